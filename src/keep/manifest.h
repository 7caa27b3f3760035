// The file manifest: per info file, what an import stored from it, in a
// table of the library's own beside the catalogue.
#ifndef DBUTIL_FILE_MANIFEST_H
#define DBUTIL_FILE_MANIFEST_H

#include "dbutil.h"
#include "internal.h"
#include "read/content_hash.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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
};

// The facts of an import that has just ended, from its report and the
// record it read into, in open-song mode or not: false when it neither
// stored nor refused the file. stat and hash are left to the caller.
bool entry_of_import(ManifestEntry &entry, const dbutil_import_report &report, const TableItem *items, bool open_song);

// The manifest's statements on one connection, prepared on first use.
class Manifest {
public:
    explicit Manifest(sqlite3 *db) noexcept : db_(db) {}
    Manifest(const Manifest &) = delete;
    Manifest &operator=(const Manifest &) = delete;

    sqlite3 *db() const { return db_; }
    // True when the table exists.
    bool exists();
    // Creates the table when missing.
    int create();
    // Its rows (files and holders); 0 when they cannot be counted.
    int64_t rows();
    // Calls visit(path, entry) for every file's row, in path order, with
    // its holds flags set; stops with SQLITE_ABORT when visit returns false.
    template <typename Visit>
    int each(Visit &&visit);
    // Stores the row of path; a stored entry with holds set takes the
    // song and singer rows over from whichever file held them before.
    int put(std::string_view path, const ManifestEntry &entry);
    // No recorded file holds the song row of song_id, or the singer row,
    // any more (it was deleted).
    int release_song(int32_t song_id);
    int release_singer(std::string_view singer);
    // After each(): the singers whose rows a recorded file wrote that no
    // longer names them (its singer changed since).
    const std::vector<std::string> &orphan_singers() const { return orphan_singers_; }
    // Rewrites the stat of path (its content is as recorded).
    int refresh(std::string_view path, const FileStat &stat);
    int remove(std::string_view path);

private:
    enum Kind { select_all, upsert, upsert_holder, update_stat, delete_one, kinds };
    sqlite3_stmt *statement(Kind kind, int &rc);
    // Loads the current row of a select_all statement.
    static void read_row(sqlite3_stmt *stmt, ManifestEntry &entry);
    // A holder row (key not a file path): noted, true; a file's row: false.
    bool read_holder(sqlite3_stmt *stmt, std::string_view key);
    void mark_holds(std::string_view path, ManifestEntry &entry);
    int put_holder(const std::string &key, std::string_view path);

    sqlite3 *db_;
    Statement statements_[kinds];
    // While each() runs: the holder rows, read before every file's row
    // (a singer's with whether its file still names the singer).
    std::unordered_map<int32_t, std::string> song_holders_;
    std::unordered_map<std::string, std::pair<std::string, bool>> singer_holders_;
    std::vector<std::string> orphan_singers_;
};

template <typename Visit>
int Manifest::each(Visit &&visit) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(select_all, rc);
    if (!stmt) return rc;
    ManifestEntry entry;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const void *blob = sqlite3_column_blob(stmt, 0);
        const std::string_view path(blob ? static_cast<const char *>(blob) : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        if (read_holder(stmt, path)) continue;
        read_row(stmt, entry);
        mark_holds(path, entry);
        if (!visit(path, entry)) {
            rc = SQLITE_ABORT;
            break;
        }
    }
    sqlite3_reset(stmt);
    orphan_singers_.clear();
    for (auto &[singer, holder] : singer_holders_) {
        if (!holder.second) orphan_singers_.push_back(singer);
    }
    song_holders_.clear();
    singer_holders_.clear();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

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
