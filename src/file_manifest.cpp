// The file manifest's table, its statements, and the facts of a file that
// it records (stat, content hash, what the import stored from it).
#include "file_manifest.h"

#include "columns.h"
#include "dbutil.h"
#include "info_keys.h"
#include "regular_file.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <cerrno>
#include <new>
#include <vector>

namespace dbutil {
namespace {

// The table's name holds a ':', which no host table of this catalogue uses
// (they are plain identifiers ending in _tb); it is always quoted.
#define DBUTIL_MANIFEST "\"dbutil:file_manifest\""
// Bare name without the SQL quotes, because it is bound as a value and compared with the name
// column of sqlite_master; with quotes it would match nothing.
constexpr const char kManifestName[] = "dbutil:file_manifest";
constexpr const char kManifestExists[] = "select 1 from sqlite_master where type='table' and name=?1";
// The columns in the order every statement below binds and reads them.
constexpr const char kCreateManifest[] =
    "CREATE TABLE IF NOT EXISTS " DBUTIL_MANIFEST
    "(path BLOB PRIMARY KEY NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, device INTEGER NOT NULL, hash BLOB NOT NULL, song_id INTEGER NOT NULL,"
    " singer TEXT NOT NULL, stored INTEGER NOT NULL, checks INTEGER NOT NULL, normal INTEGER NOT NULL,"
    " open_song INTEGER NOT NULL, holds_song INTEGER NOT NULL, holds_singer INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS \"dbutil:file_manifest_song\" ON " DBUTIL_MANIFEST
    "(song_id) WHERE holds_song;"
    "CREATE INDEX IF NOT EXISTS \"dbutil:file_manifest_singer\" ON " DBUTIL_MANIFEST "(singer) WHERE holds_singer;";
// read_row picks columns by index, so the * depends on the column order of the CREATE text. Paths
// are BLOBs, so the order is by bytes.
constexpr const char kSelectAll[] = "SELECT * FROM " DBUTIL_MANIFEST " ORDER BY path";
// No column list: ?1 to ?14 land in table order. A row with the same path is replaced whole, so
// put must bind every column.
constexpr const char kUpsert[] =
    "INSERT OR REPLACE INTO " DBUTIL_MANIFEST " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";
// Repeating holds_song as a condition lets SQLite use the partial index, which covers just those
// rows. The row of path ?2 is left to the upsert that follows.
constexpr const char kReleaseSong[] =
    "UPDATE " DBUTIL_MANIFEST " SET holds_song=0 WHERE song_id=?1 AND holds_song AND path<>?2";
constexpr const char kReleaseSinger[] =
    "UPDATE " DBUTIL_MANIFEST " SET holds_singer=0 WHERE singer=?1 AND holds_singer AND path<>?2";
constexpr const char kUpdateStat[] =
    "UPDATE " DBUTIL_MANIFEST " SET size=?2,mtime_ns=?3,inode=?4,device=?5 WHERE path=?1";
constexpr const char kDeleteOne[] = "DELETE FROM " DBUTIL_MANIFEST " WHERE path=?1";
#undef DBUTIL_MANIFEST

constexpr std::size_t kReadChunk = 64 * 1024;

// Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005. An inode
// or device above the int64 range turns negative, but equal values stay equal.
FileStat stat_of(const struct stat &info) {
    FileStat stat;
    stat.size = static_cast<int64_t>(info.st_size);
    stat.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(info.st_mtim.tv_nsec);
    stat.inode = static_cast<int64_t>(info.st_ino);
    stat.device = static_cast<int64_t>(info.st_dev);
    return stat;
}

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the path's bytes must outlive
// the step. A blob also keeps names that are not valid UTF-8 unchanged.
int bind_path(sqlite3_stmt *stmt, int index, std::string_view path) {
    return sqlite3_bind_blob64(stmt, index, path.data(), path.size(), SQLITE_STATIC);
}

// Fills four parameters in a row from first on. Both statements that take a stat have it at 2 to
// 5, in the order size, mtime, inode, device.
int bind_stat(sqlite3_stmt *stmt, int first, const FileStat &stat) {
    int rc = sqlite3_bind_int64(stmt, first, stat.size);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 1, stat.mtime_ns);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 2, stat.inode);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 3, stat.device);
    return rc;
}

// Steps a bound statement that returns no row, then resets it.
int run(sqlite3_stmt *stmt) {
    const int rc = sqlite3_step(stmt);
    // The step's code is already kept in rc. Clearing the bindings as well matters because they
    // point into the caller's memory, while the statement is cached and lives on.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

bool stat_file(const char *path, FileStat &stat, int &error) noexcept {
    struct stat info {};
    if (::stat(path, &info) != 0) {
        error = errno;
        return false;
    }
    stat = stat_of(info);
    return true;
}

bool hash_file(const char *path, FileStat &stat, ContentHash &hash, int &error) noexcept {
    const RegularFile file(path);
    if (!file.is_open()) {
        error = file.error();
        return false;
    }
    struct stat info {};
    // Asking the open descriptor, not the path, ties the stat to the very file that is hashed,
    // even if the path is replaced meanwhile. It is taken before the first read, so it describes
    // the file as it was when hashing began. The stat is set even when a later read fails; the
    // hash is not.
    if (::fstat(file.fd(), &info) != 0) {
        error = errno;
        return false;
    }
    stat = stat_of(info);
    XXH3_state_t *state = XXH3_createState();
    if (!state) {
        error = ENOMEM;
        return false;
    }
    XXH3_128bits_reset(state);
    unsigned char buffer[kReadChunk];
    bool ok = true;
    for (;;) {
        const ssize_t got = file.read(buffer, sizeof buffer);
        if (got < 0) {
            error = errno;
            ok = false;
            // Leaves the loop instead of returning, so that the hash state is still freed below.
            break;
        }
        if (got == 0) break;
        XXH3_128bits_update(state, buffer, static_cast<std::size_t>(got));
    }
    if (ok) {
        XXH128_canonical_t canonical;
        // The canonical form has a fixed byte order, so the stored hash is the same on machines of
        // either endianness.
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
        std::memcpy(hash.bytes, canonical.digest, sizeof hash.bytes);
    }
    XXH3_freeState(state);
    return ok;
}

// Fills all of entry but stat and hash from the import's status and globals, so it must run after
// the import in question and before the next one. Any outcome other than stored or duplicate
// returns false and leaves entry untouched.
bool entry_of_last_import(ManifestEntry &entry) {
    dbutil_import_report report{};
    ek_get_import_status(&report);
    const bool stored = report.status == DBUTIL_IMPORT_STORED || report.status == DBUTIL_IMPORT_STORED_WITHOUT_NAME;
    if (!stored && report.status != DBUTIL_IMPORT_DUPLICATE) return false;
    // After a stored import the TYPE is the one stored; after a refusal,
    // the one the file gave (the rules did not run).
    const int32_t type = table_item[kTypeColumn].value;
    const bool open_kind = type != -1 && is_open_song_kind(type);
    entry.stored = stored;
    entry.open_song = ForOpenSong != 0;
    entry.checks = entry.open_song || open_kind;
    // A refused file would be stored with its open-song kind as given, or
    // with the open-song base.
    entry.normal = stored || open_kind ? type < kOpenSongBase : false;
    // A is read as it is stored (no rule changes it), refused or not.
    entry.singer.assign(table_item[kSingerColumn].text);
    entry.song_id = table_item[kSongIdColumn].value;
    // A refused duplicate holds neither mark, so put skips both releases and the rows that hold
    // the song and the singer keep them.
    entry.holds_song = entry.holds_singer = stored;
    return true;
}

// Looks without creating anything. A failed prepare or bind gives false too, the same answer as a
// missing table.
bool Manifest::exists() {
    int rc = SQLITE_OK;
    Statement stmt = prepare(db_, kManifestExists, rc);
    if (rc != SQLITE_OK || sqlite3_bind_text(stmt.get(), 1, kManifestName, -1, SQLITE_STATIC) != SQLITE_OK) {
        return false;
    }
    return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

// Can be repeated, since each statement has IF NOT EXISTS; a table already there keeps its columns
// as they are. sqlite3_exec stops at the first statement that fails.
int Manifest::create() { return sqlite3_exec(db_, kCreateManifest, nullptr, nullptr, nullptr); }

// Prepares each statement at its first use and keeps it. kTexts is indexed by Kind, so its order
// must follow the enumerators. On failure the result is null with the cause in rc, and the next
// call tries again; preparing fails while the table does not exist.
sqlite3_stmt *Manifest::statement(Kind kind, int &rc) {
    static constexpr const char *kTexts[kinds] = {kSelectAll,     kUpsert,     kReleaseSong,
                                                  kReleaseSinger, kUpdateStat, kDeleteOne};
    rc = SQLITE_OK;
    if (!statements_[kind]) statements_[kind] = prepare(db_, kTexts[kind], rc);
    return statements_[kind].get();
}

// Column 0, the path, is not read here.
void Manifest::read_row(sqlite3_stmt *stmt, ManifestEntry &entry) {
    entry.stat.size = sqlite3_column_int64(stmt, 1);
    entry.stat.mtime_ns = sqlite3_column_int64(stmt, 2);
    entry.stat.inode = sqlite3_column_int64(stmt, 3);
    entry.stat.device = sqlite3_column_int64(stmt, 4);
    // Reset first, so a reused entry cannot keep the hash of an earlier row when this blob is
    // absent or has another length.
    entry.hash = ContentHash{};
    const int hash_size = sqlite3_column_bytes(stmt, 5);
    if (const void *hash = sqlite3_column_blob(stmt, 5);
        hash && hash_size == static_cast<int>(sizeof entry.hash.bytes)) {
        std::memcpy(entry.hash.bytes, hash, sizeof entry.hash.bytes);
    }
    entry.song_id = sqlite3_column_int(stmt, 6);
    // The text is fetched before its byte count, because fetching may convert the value and change
    // the length.
    const unsigned char *singer = sqlite3_column_text(stmt, 7);
    entry.singer.assign(singer ? reinterpret_cast<const char *>(singer) : "",
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 7)));
    entry.stored = sqlite3_column_int(stmt, 8) != 0;
    entry.checks = sqlite3_column_int(stmt, 9) != 0;
    entry.normal = sqlite3_column_int(stmt, 10) != 0;
    entry.open_song = sqlite3_column_int(stmt, 11) != 0;
    entry.holds_song = sqlite3_column_int(stmt, 12) != 0;
    entry.holds_singer = sqlite3_column_int(stmt, 13) != 0;
}

// Keeps at most one holder per song id and per singer. If path b stores song 7 that path a held,
// a's row stays but its holds_song becomes 0, then b's row is written with 1. No transaction is
// opened here: unless the caller has one, each statement commits by itself.
int Manifest::put(std::string_view path, const ManifestEntry &entry) {
    int rc = SQLITE_OK;
    if (entry.holds_song) {
        sqlite3_stmt *release = statement(release_song, rc);
        if (!release) return rc;
        sqlite3_bind_int(release, 1, entry.song_id);
        bind_path(release, 2, path);
        if ((rc = run(release)) != SQLITE_OK) return rc;
    }
    if (entry.holds_singer) {
        sqlite3_stmt *release = statement(release_singer, rc);
        if (!release) return rc;
        // Compared byte for byte, the column having no collation of its own, so singers differing
        // in letter case are separate holders.
        sqlite3_bind_text64(release, 1, entry.singer.data(), entry.singer.size(), SQLITE_STATIC, SQLITE_UTF8);
        bind_path(release, 2, path);
        if ((rc = run(release)) != SQLITE_OK) return rc;
    }
    sqlite3_stmt *stmt = statement(upsert, rc);
    if (!stmt) return rc;
    rc = bind_path(stmt, 1, path);
    if (rc == SQLITE_OK) rc = bind_stat(stmt, 2, entry.stat);
    if (rc == SQLITE_OK) rc = sqlite3_bind_blob(stmt, 6, entry.hash.bytes, sizeof entry.hash.bytes, SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 7, entry.song_id);
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_text64(stmt, 8, entry.singer.data(), entry.singer.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    // Must follow the table's last six columns: index 0 to 5 goes to parameters 9 to 14.
    const bool flags[] = {entry.stored,    entry.checks,     entry.normal,
                          entry.open_song, entry.holds_song, entry.holds_singer};
    for (int i = 0; rc == SQLITE_OK && i < static_cast<int>(std::size(flags)); ++i) {
        rc = sqlite3_bind_int(stmt, 9 + i, flags[i] ? 1 : 0);
    }
    if (rc != SQLITE_OK) {
        // run, which normally drops the bindings, is not reached here, and the cached statement
        // must not keep pointers into path and entry.
        sqlite3_clear_bindings(stmt);
        return rc;
    }
    return run(stmt);
}

// Replaces the four stat values and leaves the hash and the import's facts alone. A path without a
// row changes nothing and still gives SQLITE_OK.
int Manifest::refresh(std::string_view path, const FileStat &stat) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(update_stat, rc);
    if (!stmt) return rc;
    bind_path(stmt, 1, path);
    bind_stat(stmt, 2, stat);
    return run(stmt);
}

// Removing an unknown path is also SQLITE_OK. Marks held by the removed row pass to no other row.
int Manifest::remove(std::string_view path) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(delete_one, rc);
    if (!stmt) return rc;
    bind_path(stmt, 1, path);
    return run(stmt);
}

}  // namespace dbutil

// The exported recorder is the manifest's statements and nothing else.
struct dbutil_manifest {
    explicit dbutil_manifest(sqlite3 *db) : statements(db) {}
    dbutil::Manifest statements;
};

// Creates the table and indexes if needed, so opening may write to the database. On failure the
// result is null and the code goes to rc, which may itself be null; a null db gives SQLITE_MISUSE.
dbutil_manifest *ek_manifest_open(sqlite3 *db, int *rc) {
    int result = SQLITE_MISUSE;
    dbutil_manifest *manifest = nullptr;
    if (db) {
        manifest = new (std::nothrow) dbutil_manifest(db);
        result = manifest ? manifest->statements.create() : SQLITE_NOMEM;
        if (result != SQLITE_OK) {
            delete manifest;
            manifest = nullptr;
        }
    }
    if (rc) *rc = result;
    return manifest;
}

// Call it right after the import of path, whose results it takes from the globals. SQLITE_OK does
// not prove that a row was written: an import neither stored nor duplicate, a file that cannot be
// hashed, and a refused file without a song id in its name all return it. The path is the key as
// spelled, so two spellings of one file make two rows.
int ek_manifest_record(dbutil_manifest *manifest, const char *path) {
    if (!manifest || !path) return SQLITE_MISUSE;
    return dbutil::without_exceptions(SQLITE_NOMEM, [&] {
        dbutil::ManifestEntry entry;
        if (!dbutil::entry_of_last_import(entry)) return SQLITE_OK;
        int error = 0;
        if (!dbutil::hash_file(path, entry.stat, entry.hash, error)) return SQLITE_OK;
        if (!entry.stored) {
            // A refused file names no song id in table_item: its name does.
            std::string_view base;
            if (dbutil::parse_song_id(path, entry.song_id, base) != dbutil::SongIdResult::ok) return SQLITE_OK;
        }
        return manifest->statements.put(path, entry);
    });
}

// Null is accepted, as delete ignores it. Close the recorder before the connection, because its
// prepared statements belong to that connection.
void ek_manifest_close(dbutil_manifest *manifest) { delete manifest; }
