// The file manifest: per info file, what an import stored from it, in a
// table of the library's own beside the catalogue.
#ifndef DBUTIL_FILE_MANIFEST_H
#define DBUTIL_FILE_MANIFEST_H

#include "dbutil.h"
#include "internal.h"
#include "read/content_hash.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbutil {

// The size recorded for a stat that the next sync must not trust: no
// file has it, so that sync reads the file and compares its hash.
constexpr int64_t kUntrustedSize = -1;

// stat(2) of path (symbolic links followed, as the import opens it);
// false with errno in error when it fails.
bool stat_file(const char *path, FileStat &stat, int &error) noexcept;

// The same for name in the open folder dir (fstatat).
bool stat_file_at(int dir, const char *name, FileStat &stat, int &error) noexcept;

// Reads the regular file at path whole and hashes it; stat receives the
// facts of the descriptor read. False with error set (errno; 0 when the
// path is no regular file) when it cannot be opened or read.
bool hash_file(const char *path, FileStat &stat, ContentHash &hash, int &error) noexcept;

// One row of the manifest.
struct ManifestEntry {
    FileStat stat;
    ContentHash hash;
    int32_t song_id = 0;
    std::string singer;         // A as stored (or as it would be, when refused)
    bool stored = false;        // stored (else refused)
    bool checks = false;        // its import runs the duplicate test
    bool normal = false;        // stored, its row is a normal-mode song (TYPE below 512)
    bool open_song = false;     // recorded in open-song mode
    bool holds_song = false;    // the song_tb row of song_id is the one it wrote
    bool holds_singer = false;  // the singer_tb row of singer is the one it wrote
    int64_t written = 0;        // as loaded: when it was recorded (greater is later)
};

// The facts of an import that has just ended, from its report and the
// record it read into, in open-song mode or not: false when it neither
// stored nor refused the file. stat and hash are left to the caller.
bool entry_of_import(ManifestEntry &entry, const dbutil_import_report &report, const TableItem *items, bool open_song);

// Where the manifest's rows are read to: each added at the end, then
// reached by its number in the order added (or, after sort(), in path
// order). A reference add() gives is valid until the next add().
class ManifestRows {
public:
    // Room for about rows rows, so that adding them does not grow by
    // doubling.
    virtual void reserve(std::size_t rows) = 0;
    virtual ManifestEntry &add(std::string_view path) = 0;
    virtual std::size_t size() const = 0;
    virtual ManifestEntry &entry(std::size_t i) = 0;
    virtual std::string_view path(std::size_t i) const = 0;
    // Puts the rows in path order (byte order) unless they are in it.
    virtual void sort() = 0;

protected:
    ~ManifestRows() = default;
};

// The manifest's tables and statements on one connection, prepared on
// first use.
//
// Why the tables look as they do. A sync must know, for every song id and
// singer, which recorded file wrote the catalogue's row. Each import
// writes one row here per file and nothing else: the file's row is given
// a number above every other row's when it is written (its rowid, which
// SQLite takes as the largest plus one), so the writer of a song id's row
// (or a singer's) is the stored file of that id (or naming that singer)
// written last. A sync loads the rows and works the holders out; no import
// upserts a row per song id and per singer besides the file's own. When a
// stored file's row is replaced by one that no longer names what it wrote
// (refused now, or another singer), or the sync deletes a row it wrote, a
// small row of the third table says so: a song id or singer with the
// number of that write, so that an earlier file naming it is not taken
// for its writer. Paths are split at their last '/': each folder is kept
// once in a table of folders, and a file's row holds its folder's number
// and its name, which keeps the manifest a fraction of the catalogue.
class Manifest {
public:
    explicit Manifest(sqlite3 *db) noexcept : db_(db) {}
    Manifest(const Manifest &) = delete;
    Manifest &operator=(const Manifest &) = delete;

    sqlite3 *db() const { return db_; }
    // True when the table exists (in this layout or the one before).
    bool exists();
    // Creates the tables when missing, and brings a manifest of the
    // layout before (a row per song id and singer besides the files') to
    // this one, its holders kept (a write: inside the caller's
    // transaction).
    int create();
    // Its files' rows; 0 when they cannot be counted.
    int64_t rows();
    // Loads every file's row into rows (empty before), in path order,
    // with its holds flags and written set (only reads: a manifest of the
    // layout before is read as it is).
    int load(ManifestRows &rows);
    // Stores the row of path (written after every other row).
    int put(std::string_view path, const ManifestEntry &entry);
    // The song row of song_id, or the singer row, that a recorded file
    // wrote is deleted: no recorded file is its writer any more.
    int release_song(int32_t song_id);
    int release_singer(std::string_view singer);
    // After load(): the singers whose rows a recorded file wrote that no
    // longer names them (refused since, another singer, or removed).
    const std::vector<std::string> &orphan_singers() const { return orphan_singers_; }
    // After load(): drops the notes of former writers that a later row
    // has made needless.
    int drop_needless_notes();
    // Rewrites the stat of path (its content is as recorded).
    int refresh(std::string_view path, const FileStat &stat);
    int remove(std::string_view path);

private:
    enum Kind {
        select_legacy,
        select_files,
        select_notes,
        add_folder,
        find_file,
        insert_file,
        update_stat,
        delete_file,
        put_note,
        delete_note,
        kinds
    };
    sqlite3_stmt *statement(Kind kind, int &rc);
    // The layout before: a table with a holder column.
    bool legacy();
    // Reads every file's row into rows, in path order, its holds flags
    // and written set; in either layout.
    int read_all(ManifestRows &rows);
    int read_legacy(ManifestRows &rows);
    int read_current(ManifestRows &rows);
    // Sets the holds flags of rows from their written order and the notes.
    int derive_holders(ManifestRows &rows);
    int migrate();
    // Adds the folder of path to the folders' table (when missing).
    int add_folder_of(std::string_view path);
    // Binds path's folder path and name to stmt's first two parameters.
    static int bind_file(sqlite3_stmt *stmt, std::string_view path);
    int note(char kind, std::string_view key, int64_t written);
    int release(char kind, std::string_view key);

    sqlite3 *db_;
    Statement statements_[kinds];
    std::vector<std::string> orphan_singers_;
    std::vector<std::string> needless_notes_;
};

// Records path's import, its facts in entry with stat and hash set (a
// refused file's song id is taken from its name): SQLITE_OK or SQLite's
// result code.
int record_import(Manifest &manifest, const char *path, ManifestEntry &entry);

}  // namespace dbutil

// The exported recorder is the manifest's statements and nothing else.
struct dbutil_manifest {
    explicit dbutil_manifest(sqlite3 *db) : statements(db) {}
    dbutil::Manifest statements;
};

#endif
