// The file manifest's table, its statements, and the facts of a file that
// it records (stat, content hash, what the import stored from it).
#include "keep/manifest.h"

#include "dbutil.h"
#include "read/columns.h"
#include "read/keys.h"
#include "read/regular_file.h"
#include "write/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace dbutil {
namespace {

// The table's name holds a ':', which no host table of this catalogue uses
// (they are plain identifiers ending in _tb); it is always quoted.
#define DBUTIL_MANIFEST "\"dbutil:file_manifest\""
constexpr const char kManifestName[] = "dbutil:file_manifest";
// The columns in the order every statement below binds and reads them.
// Besides a row per file, the table holds a row per song id and per
// singer whose catalogue row a recorded file wrote: its path is a key that
// no file path can be (a zero byte, then 's' and the song id, or 'a' and
// the singer), its holder the path of that file. One small row changes
// when a file takes a row over, wherever the file before it lies. The
// change time comes last, as a table made before it was recorded gets it
// added (-1, which no stat has, so that each file is read once more).
constexpr const char kCreateManifest[] =
    "CREATE TABLE IF NOT EXISTS " DBUTIL_MANIFEST
    "(path BLOB PRIMARY KEY NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, device INTEGER NOT NULL, hash BLOB NOT NULL, song_id INTEGER NOT NULL,"
    " singer TEXT NOT NULL, stored INTEGER NOT NULL, checks INTEGER NOT NULL, normal INTEGER NOT NULL,"
    " open_song INTEGER NOT NULL, holder BLOB, ctime_ns INTEGER NOT NULL DEFAULT -1) WITHOUT ROWID";
constexpr const char kHasChangeTime[] = "SELECT 1 FROM pragma_table_info(?1) WHERE name='ctime_ns'";
constexpr const char kAddChangeTime[] =
    "ALTER TABLE " DBUTIL_MANIFEST " ADD COLUMN ctime_ns INTEGER NOT NULL DEFAULT -1";
constexpr int kChangeTimeColumn = 13;
constexpr const char kCountRows[] = "SELECT count(*) FROM " DBUTIL_MANIFEST;
constexpr const char kSelectAll[] = "SELECT * FROM " DBUTIL_MANIFEST " ORDER BY path";
constexpr const char kUpsert[] =
    "INSERT OR REPLACE INTO " DBUTIL_MANIFEST " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,NULL,?13)";
constexpr const char kUpsertHolder[] =
    "INSERT OR REPLACE INTO " DBUTIL_MANIFEST " VALUES(?1,0,0,0,0,x'',0,'',0,0,0,0,?2,0)";
constexpr const char kUpdateStat[] =
    "UPDATE " DBUTIL_MANIFEST " SET size=?2,mtime_ns=?3,inode=?4,device=?5,ctime_ns=?6 WHERE path=?1";
constexpr const char kDeleteOne[] = "DELETE FROM " DBUTIL_MANIFEST " WHERE path=?1";
#undef DBUTIL_MANIFEST

constexpr std::size_t kReadChunk = 64 * 1024;

// The keys of the holder rows.
constexpr char kSongHolder = 's';
constexpr char kSingerHolder = 'a';

std::string song_holder_key(int32_t song_id) {
    const auto bits = static_cast<uint32_t>(song_id) ^ 0x80000000u;  // in song id order
    std::string key{'\0', kSongHolder};
    for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((bits >> shift) & 0xFFu);
    return key;
}

std::string singer_holder_key(std::string_view singer) {
    std::string key{'\0', kSingerHolder};
    key.append(singer);
    return key;
}

int bind_path(sqlite3_stmt *stmt, int index, std::string_view path) {
    return sqlite3_bind_blob64(stmt, index, path.data(), path.size(), SQLITE_STATIC);
}

// A file changed again within its file system's timestamp granularity
// (a jiffy on ext4, two seconds on FAT) keeps its stat if its size stays:
// a stat taken this close after the file's last modification or change is
// recorded with a size no file has, so that the next sync reads and hashes
// the file instead of trusting it. The age is measured at the moment the
// stat was taken, however long after it the row is written.
constexpr int64_t kTrustedStatAge = 3 * int64_t{1000000000};

int64_t recorded_size(const FileStat &stat) {
    const int64_t newest = std::max(stat.mtime_ns, stat.ctime_ns);
    return stat.taken_ns == 0 || stat.taken_ns - newest < kTrustedStatAge ? kUntrustedSize : stat.size;
}

// Binds the stat's five columns: size, mtime, inode and device from first
// on, and the change time at change_time.
int bind_stat(sqlite3_stmt *stmt, int first, int change_time, const FileStat &stat) {
    int rc = sqlite3_bind_int64(stmt, first, recorded_size(stat));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 1, stat.mtime_ns);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 2, stat.inode);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 3, stat.device);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, change_time, stat.ctime_ns);
    return rc;
}

// Steps a bound statement that returns no row, then resets it.
int run(sqlite3_stmt *stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

bool stat_file(const char *path, FileStat &stat, int &error) noexcept {
    struct stat info {};
    const int64_t taken = realtime_ns();  // before the stat: its age is never overstated
    if (::stat(path, &info) != 0) {
        error = errno;
        return false;
    }
    stat = stat_of(info, taken);
    return true;
}

bool stat_file_at(int dir, const char *name, FileStat &stat, int &error) noexcept {
    struct stat info {};
    const int64_t taken = realtime_ns();
    if (::fstatat(dir, name, &info, 0) != 0) {
        error = errno;
        return false;
    }
    stat = stat_of(info, taken);
    return true;
}

bool hash_file(const char *path, FileStat &stat, ContentHash &hash, int &error) noexcept {
    const RegularFile file(path);
    if (!file.is_open()) {
        error = file.error();
        return false;
    }
    ContentHasher hasher;
    hasher.begin(file.info());
    unsigned char buffer[kReadChunk];
    for (;;) {
        const ssize_t got = file.read(buffer, sizeof buffer);
        if (got < 0) {
            error = errno;
            return false;
        }
        if (got == 0) break;
        hasher.update(buffer, static_cast<std::size_t>(got));
    }
    stat = hasher.stat();
    hash = hasher.digest();
    return true;
}

bool entry_of_import(ManifestEntry &entry, const dbutil_import_report &report, const TableItem *items, bool open_song) {
    const bool stored = report.status == DBUTIL_IMPORT_STORED || report.status == DBUTIL_IMPORT_STORED_WITHOUT_NAME;
    if (!stored && report.status != DBUTIL_IMPORT_DUPLICATE) return false;
    // After a stored import the TYPE is the one stored; after a refusal,
    // the one the file gave (the rules did not run).
    const int32_t type = items[kTypeColumn].value;
    const bool open_kind = type != -1 && is_open_song_kind(type);
    entry.stored = stored;
    entry.open_song = open_song;
    entry.checks = entry.open_song || open_kind;
    // A refused file would be stored with its open-song kind as given, or
    // with the open-song base.
    entry.normal = stored || open_kind ? type < kOpenSongBase : false;
    // A is read as it is stored (no rule changes it), refused or not.
    entry.singer.assign(items[kSingerColumn].text);
    entry.song_id = items[kSongIdColumn].value;
    entry.holds_song = entry.holds_singer = stored;
    return true;
}

bool Manifest::exists() { return find_table(db_, "main", kManifestName) == SQLITE_ROW; }

int64_t Manifest::rows() {
    int rc = SQLITE_OK;
    Statement stmt = prepare(db_, kCountRows, rc);
    return rc == SQLITE_OK && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

int Manifest::create() {
    int rc = sqlite3_exec(db_, kCreateManifest, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    Statement has = prepare(db_, kHasChangeTime, rc);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_text(has.get(), 1, kManifestName, -1, SQLITE_STATIC);
    const int step = sqlite3_step(has.get());
    if (step == SQLITE_ROW) return SQLITE_OK;
    if (step != SQLITE_DONE) return step;
    has.reset();
    // The statements prepared so far name the table as it was.
    for (Statement &statement : statements_) statement.reset();
    return sqlite3_exec(db_, kAddChangeTime, nullptr, nullptr, nullptr);
}

sqlite3_stmt *Manifest::statement(Kind kind, int &rc) {
    static constexpr const char *kTexts[kinds] = {kSelectAll, kUpsert, kUpsertHolder, kUpdateStat, kDeleteOne};
    rc = SQLITE_OK;
    if (!statements_[kind]) statements_[kind] = prepare(db_, kTexts[kind], rc);
    return statements_[kind].get();
}

void Manifest::read_row(sqlite3_stmt *stmt, ManifestEntry &entry) {
    entry.stat.size = sqlite3_column_int64(stmt, 1);
    entry.stat.mtime_ns = sqlite3_column_int64(stmt, 2);
    entry.stat.inode = sqlite3_column_int64(stmt, 3);
    entry.stat.device = sqlite3_column_int64(stmt, 4);
    entry.hash = ContentHash{};
    const int hash_size = sqlite3_column_bytes(stmt, 5);
    if (const void *hash = sqlite3_column_blob(stmt, 5);
        hash && hash_size == static_cast<int>(sizeof entry.hash.bytes)) {
        std::memcpy(entry.hash.bytes, hash, sizeof entry.hash.bytes);
    }
    entry.song_id = sqlite3_column_int(stmt, 6);
    const unsigned char *singer = sqlite3_column_text(stmt, 7);
    entry.singer.assign(singer ? reinterpret_cast<const char *>(singer) : "",
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 7)));
    entry.stored = sqlite3_column_int(stmt, 8) != 0;
    entry.checks = sqlite3_column_int(stmt, 9) != 0;
    entry.normal = sqlite3_column_int(stmt, 10) != 0;
    entry.open_song = sqlite3_column_int(stmt, 11) != 0;
    // A table not yet migrated has no change time: no stat matches -1.
    entry.stat.ctime_ns =
        sqlite3_column_count(stmt) > kChangeTimeColumn ? sqlite3_column_int64(stmt, kChangeTimeColumn) : -1;
    entry.holds_song = entry.holds_singer = false;
}

bool Manifest::read_holder(sqlite3_stmt *stmt, std::string_view key) {
    if (key.size() < 2 || key[0] != '\0') return false;
    const void *holder = sqlite3_column_blob(stmt, 12);
    std::string path(holder ? static_cast<const char *>(holder) : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, 12)));
    if (key[1] == kSongHolder && key.size() == 6) {
        uint32_t bits = 0;
        for (std::size_t i = 2; i < 6; ++i) bits = (bits << 8) | static_cast<unsigned char>(key[i]);
        song_holders_[static_cast<int32_t>(bits ^ 0x80000000u)] = std::move(path);
    } else if (key[1] == kSingerHolder) {
        singer_holders_[std::string(key.substr(2))] = {std::move(path), false};
    }
    return true;
}

void Manifest::mark_holds(std::string_view path, ManifestEntry &entry) {
    const auto song = song_holders_.find(entry.song_id);
    entry.holds_song = entry.stored && song != song_holders_.end() && song->second == path;
    const auto singer = singer_holders_.find(entry.singer);
    entry.holds_singer = entry.stored && singer != singer_holders_.end() && singer->second.first == path;
    if (entry.holds_singer) singer->second.second = true;
}

int Manifest::put_holder(const std::string &key, std::string_view path) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(upsert_holder, rc);
    if (!stmt) return rc;
    sqlite3_bind_blob64(stmt, 1, key.data(), key.size(), SQLITE_STATIC);
    bind_path(stmt, 2, path);
    return run(stmt);
}

int Manifest::release_song(int32_t song_id) { return remove(song_holder_key(song_id)); }

int Manifest::release_singer(std::string_view singer) { return remove(singer_holder_key(singer)); }

int Manifest::put(std::string_view path, const ManifestEntry &entry) {
    int rc = SQLITE_OK;
    if (entry.holds_song && (rc = put_holder(song_holder_key(entry.song_id), path)) != SQLITE_OK) return rc;
    if (entry.holds_singer && (rc = put_holder(singer_holder_key(entry.singer), path)) != SQLITE_OK) return rc;
    sqlite3_stmt *stmt = statement(upsert, rc);
    if (!stmt) return rc;
    rc = bind_path(stmt, 1, path);
    if (rc == SQLITE_OK) rc = bind_stat(stmt, 2, 13, entry.stat);
    if (rc == SQLITE_OK) rc = sqlite3_bind_blob(stmt, 6, entry.hash.bytes, sizeof entry.hash.bytes, SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 7, entry.song_id);
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_text64(stmt, 8, entry.singer.data(), entry.singer.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    const bool flags[] = {entry.stored, entry.checks, entry.normal, entry.open_song};
    for (int i = 0; rc == SQLITE_OK && i < static_cast<int>(std::size(flags)); ++i) {
        rc = sqlite3_bind_int(stmt, 9 + i, flags[i] ? 1 : 0);
    }
    if (rc != SQLITE_OK) {
        sqlite3_clear_bindings(stmt);
        return rc;
    }
    return run(stmt);
}

int Manifest::refresh(std::string_view path, const FileStat &stat) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(update_stat, rc);
    if (!stmt) return rc;
    bind_path(stmt, 1, path);
    bind_stat(stmt, 2, 6, stat);
    return run(stmt);
}

int Manifest::remove(std::string_view path) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(delete_one, rc);
    if (!stmt) return rc;
    bind_path(stmt, 1, path);
    return run(stmt);
}

int record_import(Manifest &manifest, const char *path, ManifestEntry &entry) {
    if (!entry.stored) {
        // A refused file names no song id in its record: its name does.
        std::string_view base;
        if (parse_song_id(path, entry.song_id, base) != SongIdResult::ok) return SQLITE_OK;
    }
    return manifest.put(path, entry);
}

}  // namespace dbutil

dbutil_manifest *dbutil_manifest_open(sqlite3 *db, int *rc) {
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

void dbutil_manifest_close(dbutil_manifest *manifest) { delete manifest; }
