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
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace dbutil {
namespace {

// The tables' names hold a ':', which no host table of this catalogue uses
// (they are plain identifiers ending in _tb); they are always quoted.
#define DBUTIL_FILES "\"dbutil:file_manifest\""
#define DBUTIL_FOLDERS "\"dbutil:manifest_folder\""
#define DBUTIL_NOTES "\"dbutil:manifest_writer\""
constexpr const char kManifestName[] = "dbutil:file_manifest";
// See the class's comment for why the tables look as they do. written is
// the rowid: an insert takes the largest plus one.
constexpr const char kCreateManifest[] =
    "CREATE TABLE IF NOT EXISTS " DBUTIL_FOLDERS
    "(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS " DBUTIL_FILES
    "(written INTEGER PRIMARY KEY, folder INTEGER NOT NULL, name BLOB NOT NULL, size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, device INTEGER NOT NULL,"
    " hash BLOB NOT NULL, song_id INTEGER NOT NULL, singer TEXT NOT NULL, flags INTEGER NOT NULL,"
    " UNIQUE(folder, name));"
    "CREATE TABLE IF NOT EXISTS " DBUTIL_NOTES
    "(key BLOB PRIMARY KEY NOT NULL, written INTEGER NOT NULL) WITHOUT ROWID";
// The layout before had a holder column (and, before that, no ctime_ns).
constexpr const char kIsLegacy[] = "SELECT 1 FROM pragma_table_info(?1) WHERE name='holder'";
constexpr int kLegacyChangeTimeColumn = 13;
constexpr const char kDropLegacy[] = "DROP TABLE " DBUTIL_FILES;
constexpr const char kCountRows[] = "SELECT count(*) FROM " DBUTIL_FILES;
constexpr const char kSelectLegacy[] = "SELECT * FROM " DBUTIL_FILES " ORDER BY path";
constexpr const char kSelectFiles[] =
    "SELECT d.path, f.name, f.written, f.size, f.mtime_ns, f.ctime_ns, f.inode, f.device, f.hash, f.song_id,"
    " f.singer, f.flags FROM " DBUTIL_FILES " f JOIN " DBUTIL_FOLDERS " d ON d.id = f.folder ORDER BY f.folder, f.name";
constexpr const char kSelectNotes[] = "SELECT key, written FROM " DBUTIL_NOTES;
// The statements of one file take its folder's path as ?1 and its name as
// ?2; an insert into a folder not yet added fails its NOT NULL (and adds
// it, then runs again).
#define DBUTIL_FOLDER_OF "(SELECT id FROM " DBUTIL_FOLDERS " WHERE path=?1)"
constexpr const char kAddFolder[] = "INSERT OR IGNORE INTO " DBUTIL_FOLDERS "(path) VALUES(?1)";
constexpr const char kFindFile[] =
    "SELECT written, flags, singer FROM " DBUTIL_FILES " WHERE folder=" DBUTIL_FOLDER_OF " AND name=?2";
constexpr const char kInsertFile[] = "INSERT OR REPLACE INTO " DBUTIL_FILES
                                     "(folder, name, size, mtime_ns, ctime_ns, inode, device, hash, song_id,"
                                     " singer, flags) VALUES(" DBUTIL_FOLDER_OF ",?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr const char kUpdateStat[] =
    "UPDATE " DBUTIL_FILES " SET size=?3,mtime_ns=?4,ctime_ns=?5,inode=?6,device=?7 WHERE folder=" DBUTIL_FOLDER_OF
    " AND name=?2";
constexpr const char kDeleteFile[] = "DELETE FROM " DBUTIL_FILES " WHERE folder=" DBUTIL_FOLDER_OF " AND name=?2";
constexpr const char kPutNote[] =
    "INSERT INTO " DBUTIL_NOTES " VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET written=max(written, excluded.written)";
constexpr const char kDeleteNote[] = "DELETE FROM " DBUTIL_NOTES " WHERE key=?1";
#undef DBUTIL_FILES
#undef DBUTIL_FOLDERS
#undef DBUTIL_NOTES
#undef DBUTIL_FOLDER_OF

// The flags column's bits.
enum : int { kStoredFlag = 1, kChecksFlag = 2, kNormalFlag = 4, kOpenSongFlag = 8 };

constexpr std::size_t kReadChunk = 64 * 1024;

// The keys of the notes, and of the holder rows of the layout before:
// a kind byte, then the song id (four bytes, in song id order) or the
// singer.
constexpr char kSongKey = 's';
constexpr char kSingerKey = 'a';

std::string song_key(int32_t song_id) {
    const auto bits = static_cast<uint32_t>(song_id) ^ 0x80000000u;
    std::string key(1, kSongKey);
    for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((bits >> shift) & 0xFFu);
    return key;
}

bool song_of_key(std::string_view key, int32_t &song_id) {
    if (key.size() != 5 || key[0] != kSongKey) return false;
    uint32_t bits = 0;
    for (std::size_t i = 1; i < 5; ++i) bits = (bits << 8) | static_cast<unsigned char>(key[i]);
    song_id = static_cast<int32_t>(bits ^ 0x80000000u);
    return true;
}

// path split after its last '/': the folder ("" for a bare name) and the name.
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t at = slash == std::string_view::npos ? 0 : slash + 1;
    return {path.substr(0, at), path.substr(at)};
}

std::string_view column_bytes(sqlite3_stmt *stmt, int column) {
    const void *blob = sqlite3_column_blob(stmt, column);
    return {blob ? static_cast<const char *>(blob) : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

void read_hash(sqlite3_stmt *stmt, int column, ContentHash &hash) {
    hash = ContentHash{};
    const std::string_view bytes = column_bytes(stmt, column);
    if (bytes.size() == sizeof hash.bytes) std::memcpy(hash.bytes, bytes.data(), sizeof hash.bytes);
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

// Binds the stat's five columns from first on: size, mtime, change
// time, inode and device.
int bind_stat(sqlite3_stmt *stmt, int first, const FileStat &stat) {
    int rc = sqlite3_bind_int64(stmt, first, recorded_size(stat));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 1, stat.mtime_ns);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 2, stat.ctime_ns);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 3, stat.inode);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, first + 4, stat.device);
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

bool Manifest::legacy() {
    int rc = SQLITE_OK;
    Statement is = prepare(db_, kIsLegacy, rc);
    if (rc != SQLITE_OK) return false;
    sqlite3_bind_text(is.get(), 1, kManifestName, -1, SQLITE_STATIC);
    return sqlite3_step(is.get()) == SQLITE_ROW;
}

int64_t Manifest::rows() {
    int rc = SQLITE_OK;
    Statement stmt = prepare(db_, kCountRows, rc);
    return rc == SQLITE_OK && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

int Manifest::create() {
    if (exists() && legacy()) return migrate();
    return sqlite3_exec(db_, kCreateManifest, nullptr, nullptr, nullptr);
}

sqlite3_stmt *Manifest::statement(Kind kind, int &rc) {
    static constexpr const char *kTexts[kinds] = {kSelectLegacy, kSelectFiles, kSelectNotes, kAddFolder, kFindFile,
                                                  kInsertFile,   kUpdateStat,  kDeleteFile,  kPutNote,   kDeleteNote};
    rc = SQLITE_OK;
    if (!statements_[kind]) statements_[kind] = prepare(db_, kTexts[kind], rc);
    return statements_[kind].get();
}

namespace {

// The rows as (path, entry) pairs.
class PlainRows final : public ManifestRows {
public:
    explicit PlainRows(std::vector<std::pair<std::string, ManifestEntry>> &rows) : rows_(rows) {}
    void reserve(std::size_t rows) override { rows_.reserve(rows); }
    ManifestEntry &add(std::string_view path) override {
        return rows_.emplace_back(std::string(path), ManifestEntry()).second;
    }
    std::size_t size() const override { return rows_.size(); }
    ManifestEntry &entry(std::size_t i) override { return rows_[i].second; }
    std::string_view path(std::size_t i) const override { return rows_[i].first; }
    void sort() override {
        const auto by_path = [](const auto &a, const auto &b) { return a.first < b.first; };
        if (!std::is_sorted(rows_.begin(), rows_.end(), by_path)) std::sort(rows_.begin(), rows_.end(), by_path);
    }

private:
    std::vector<std::pair<std::string, ManifestEntry>> &rows_;
};

}  // namespace

int Manifest::load(ManifestRows &rows) {
    orphan_singers_.clear();
    needless_notes_.clear();
    if (!exists()) return SQLITE_OK;
    rows.reserve(static_cast<std::size_t>(std::max<int64_t>(this->rows(), 0)));
    return read_all(rows);
}

int Manifest::read_all(ManifestRows &rows) {
    if (legacy()) return read_legacy(rows);
    if (const int rc = read_current(rows); rc != SQLITE_OK) return rc;
    return derive_holders(rows);
}

int Manifest::read_current(ManifestRows &rows) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(select_files, rc);
    if (!stmt) return rc;
    std::string path;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        path.assign(column_bytes(stmt, 0));
        path.append(column_bytes(stmt, 1));
        ManifestEntry &entry = rows.add(path);
        entry.written = sqlite3_column_int64(stmt, 2);
        entry.stat.size = sqlite3_column_int64(stmt, 3);
        entry.stat.mtime_ns = sqlite3_column_int64(stmt, 4);
        entry.stat.ctime_ns = sqlite3_column_int64(stmt, 5);
        entry.stat.inode = sqlite3_column_int64(stmt, 6);
        entry.stat.device = sqlite3_column_int64(stmt, 7);
        read_hash(stmt, 8, entry.hash);
        entry.song_id = sqlite3_column_int(stmt, 9);
        entry.singer.assign(column_bytes(stmt, 10));
        const int flags = sqlite3_column_int(stmt, 11);
        entry.stored = (flags & kStoredFlag) != 0;
        entry.checks = (flags & kChecksFlag) != 0;
        entry.normal = (flags & kNormalFlag) != 0;
        entry.open_song = (flags & kOpenSongFlag) != 0;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return rc;
    // By folder and name, which is path order when the folders were added
    // in path order and none lies inside another one that has files of
    // its own; else sorted (SQLite orders the blobs as memcmp does, and so
    // does std::string).
    rows.sort();
    return SQLITE_OK;
}

int Manifest::read_legacy(ManifestRows &rows) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(select_legacy, rc);
    if (!stmt) return rc;
    // The holder rows (keys of a zero byte, then a kind byte and the song
    // id or singer) sort before every file's row; a singer's with whether
    // its holder still names it.
    std::unordered_map<int32_t, std::string> song_holders;
    std::unordered_map<std::string, std::pair<std::string, bool>> singer_holders;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const std::string_view path = column_bytes(stmt, 0);
        if (path.size() >= 2 && path[0] == '\0') {
            std::string holder(column_bytes(stmt, 12));
            int32_t song_id = 0;
            if (song_of_key(path.substr(1), song_id)) song_holders[song_id] = std::move(holder);
            else if (path[1] == kSingerKey) singer_holders[std::string(path.substr(2))] = {std::move(holder), false};
            continue;
        }
        ManifestEntry &entry = rows.add(path);
        entry.stat.size = sqlite3_column_int64(stmt, 1);
        entry.stat.mtime_ns = sqlite3_column_int64(stmt, 2);
        entry.stat.inode = sqlite3_column_int64(stmt, 3);
        entry.stat.device = sqlite3_column_int64(stmt, 4);
        read_hash(stmt, 5, entry.hash);
        entry.song_id = sqlite3_column_int(stmt, 6);
        entry.singer.assign(column_bytes(stmt, 7));
        entry.stored = sqlite3_column_int(stmt, 8) != 0;
        entry.checks = sqlite3_column_int(stmt, 9) != 0;
        entry.normal = sqlite3_column_int(stmt, 10) != 0;
        entry.open_song = sqlite3_column_int(stmt, 11) != 0;
        // A table without a change time: no stat matches -1.
        entry.stat.ctime_ns = sqlite3_column_count(stmt) > kLegacyChangeTimeColumn
                                  ? sqlite3_column_int64(stmt, kLegacyChangeTimeColumn)
                                  : -1;
        entry.written = static_cast<int64_t>(rows.size());
        const auto song = song_holders.find(entry.song_id);
        entry.holds_song = entry.stored && song != song_holders.end() && song->second == path;
        const auto singer = singer_holders.find(entry.singer);
        entry.holds_singer = entry.stored && singer != singer_holders.end() && singer->second.first == path;
        if (entry.holds_singer) singer->second.second = true;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return rc;
    for (auto &[singer, holder] : singer_holders) {
        if (!holder.second) orphan_singers_.push_back(singer);
    }
    return SQLITE_OK;
}

int Manifest::derive_holders(ManifestRows &rows) {
    // The last written stored file of each song id and singer, unless a
    // note of a later write says no file writes it now.
    struct Writer {
        int64_t written = 0;
        ManifestEntry *entry = nullptr;
    };
    std::unordered_map<int32_t, Writer> songs(rows.size());
    std::unordered_map<std::string_view, Writer> singers(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ManifestEntry *entry = &rows.entry(i);
        entry->holds_song = entry->holds_singer = false;
        if (!entry->stored) continue;
        for (Writer *writer : {&songs[entry->song_id], &singers[entry->singer]}) {
            if (entry->written > writer->written) *writer = {entry->written, entry};
        }
    }
    std::vector<std::pair<std::string, int64_t>> notes;
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(select_notes, rc);
    if (!stmt) return rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        notes.emplace_back(std::string(column_bytes(stmt, 0)), sqlite3_column_int64(stmt, 1));
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return rc;
    for (const auto &[key, written] : notes) {
        int32_t song_id = 0;
        const bool song = song_of_key(key, song_id);
        if (!song && (key.empty() || key[0] != kSingerKey)) continue;
        Writer &writer = song ? songs[song_id] : singers[std::string_view(key).substr(1)];
        if (writer.entry && writer.written > written) {
            needless_notes_.push_back(key);
            continue;
        }
        writer = {written, nullptr};
        if (!song) orphan_singers_.push_back(key.substr(1));
    }
    for (auto &[id, writer] : songs) {
        if (writer.entry) writer.entry->holds_song = true;
    }
    for (auto &[name, writer] : singers) {
        if (writer.entry) writer.entry->holds_singer = true;
    }
    return SQLITE_OK;
}

int Manifest::migrate() {
    // What a load before found is kept for its caller.
    const std::vector<std::string> loaded_orphans = orphan_singers_;
    orphan_singers_.clear();
    std::vector<std::pair<std::string, ManifestEntry>> rows;
    PlainRows target(rows);
    int rc = read_legacy(target);
    if (rc != SQLITE_OK) return rc;
    for (Statement &statement : statements_) statement.reset();
    if ((rc = sqlite3_exec(db_, kDropLegacy, nullptr, nullptr, nullptr)) != SQLITE_OK) return rc;
    if ((rc = sqlite3_exec(db_, kCreateManifest, nullptr, nullptr, nullptr)) != SQLITE_OK) return rc;
    // The rows in path order; where the holders worked out from that order
    // are not the ones the holder rows named, a note says no file writes
    // that row now, so that the next sync writes it again.
    std::vector<std::pair<bool, bool>> held;
    held.reserve(rows.size());
    for (auto &[path, entry] : rows) {
        held.emplace_back(entry.holds_song, entry.holds_singer);
        if ((rc = put(path, entry)) != SQLITE_OK) return rc;
        entry.written = sqlite3_last_insert_rowid(db_);
    }
    const std::vector<std::string> orphans = std::move(orphan_singers_);
    orphan_singers_.clear();
    if ((rc = derive_holders(target)) != SQLITE_OK) return rc;
    // A note covers the rows written up to its number, the last one too.
    const int64_t after_all = rows.empty() ? 0 : rows.back().second.written;
    for (std::size_t i = 0; i < rows.size() && rc == SQLITE_OK; ++i) {
        const ManifestEntry &entry = rows[i].second;
        if (held[i].first != entry.holds_song) rc = note(kSongKey, song_key(entry.song_id).substr(1), after_all);
        if (rc == SQLITE_OK && held[i].second != entry.holds_singer) rc = note(kSingerKey, entry.singer, after_all);
    }
    for (std::size_t i = 0; i < orphans.size() && rc == SQLITE_OK; ++i) rc = note(kSingerKey, orphans[i], after_all);
    orphan_singers_ = loaded_orphans;
    needless_notes_.clear();
    return rc;
}

int Manifest::add_folder_of(std::string_view path) {
    int rc = SQLITE_OK;
    sqlite3_stmt *add = statement(add_folder, rc);
    if (!add) return rc;
    bind_path(add, 1, split_path(path).first);
    return run(add);
}

int Manifest::bind_file(sqlite3_stmt *stmt, std::string_view path) {
    const auto [folder, name] = split_path(path);
    const int rc = bind_path(stmt, 1, folder);
    return rc == SQLITE_OK ? bind_path(stmt, 2, name) : rc;
}

int Manifest::note(char kind, std::string_view key, int64_t written) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(put_note, rc);
    if (!stmt) return rc;
    std::string bytes(1, kind);
    bytes.append(key);
    sqlite3_bind_blob64(stmt, 1, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, written);
    return run(stmt);
}

int Manifest::release(char kind, std::string_view key) {
    // Later than every row: the largest written so far.
    int rc = SQLITE_OK;
    Statement last = prepare(db_, "SELECT coalesce(max(written), 0) FROM \"dbutil:file_manifest\"", rc);
    if (rc != SQLITE_OK) return rc;
    if ((rc = sqlite3_step(last.get())) != SQLITE_ROW) return rc;
    return note(kind, key, sqlite3_column_int64(last.get(), 0));
}

int Manifest::release_song(int32_t song_id) { return release(kSongKey, song_key(song_id).substr(1)); }

int Manifest::release_singer(std::string_view singer) { return release(kSingerKey, singer); }

int Manifest::drop_needless_notes() {
    int rc = SQLITE_OK;
    for (const std::string &key : needless_notes_) {
        sqlite3_stmt *stmt = statement(delete_note, rc);
        if (!stmt) return rc;
        sqlite3_bind_blob64(stmt, 1, key.data(), key.size(), SQLITE_STATIC);
        if ((rc = run(stmt)) != SQLITE_OK) return rc;
    }
    needless_notes_.clear();
    return SQLITE_OK;
}

int Manifest::put(std::string_view path, const ManifestEntry &entry) {
    int rc = SQLITE_OK;
    // The row it replaces: a stored file whose new row no longer names
    // what it wrote leaves a note of that write.
    sqlite3_stmt *find = statement(find_file, rc);
    if (!find) return rc;
    if ((rc = bind_file(find, path)) != SQLITE_OK) return rc;
    rc = sqlite3_step(find);
    if (rc == SQLITE_ROW && (sqlite3_column_int(find, 1) & kStoredFlag) != 0) {
        const int64_t written = sqlite3_column_int64(find, 0);
        const std::string old_singer(column_bytes(find, 2));
        sqlite3_reset(find);
        if (!entry.stored) rc = note(kSongKey, song_key(entry.song_id).substr(1), written);
        else rc = SQLITE_OK;
        if (rc == SQLITE_OK && (!entry.stored || old_singer != entry.singer))
            rc = note(kSingerKey, old_singer, written);
        if (rc != SQLITE_OK) return rc;
    } else {
        sqlite3_reset(find);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    }
    sqlite3_stmt *stmt = statement(insert_file, rc);
    if (!stmt) return rc;
    const int flags = (entry.stored ? kStoredFlag : 0) | (entry.checks ? kChecksFlag : 0) |
                      (entry.normal ? kNormalFlag : 0) | (entry.open_song ? kOpenSongFlag : 0);
    for (bool added = false;; added = true) {
        rc = bind_file(stmt, path);
        if (rc == SQLITE_OK) rc = bind_stat(stmt, 3, entry.stat);
        if (rc == SQLITE_OK) rc = sqlite3_bind_blob(stmt, 8, entry.hash.bytes, sizeof entry.hash.bytes, SQLITE_STATIC);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 9, entry.song_id);
        if (rc == SQLITE_OK) {
            rc = sqlite3_bind_text64(stmt, 10, entry.singer.data(), entry.singer.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 11, flags);
        if (rc != SQLITE_OK) {
            sqlite3_clear_bindings(stmt);
            return rc;
        }
        // Its folder not added yet: the row's folder is null.
        if ((rc = run(stmt)) != SQLITE_CONSTRAINT || added) return rc;
        if ((rc = add_folder_of(path)) != SQLITE_OK) return rc;
    }
}

int Manifest::refresh(std::string_view path, const FileStat &stat) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(update_stat, rc);
    if (!stmt) return rc;
    if ((rc = bind_file(stmt, path)) == SQLITE_OK) rc = bind_stat(stmt, 3, stat);
    if (rc != SQLITE_OK) {
        sqlite3_clear_bindings(stmt);
        return rc;
    }
    return run(stmt);
}

int Manifest::remove(std::string_view path) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = statement(delete_file, rc);
    if (!stmt) return rc;
    if ((rc = bind_file(stmt, path)) != SQLITE_OK) {
        sqlite3_clear_bindings(stmt);
        return rc;
    }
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
