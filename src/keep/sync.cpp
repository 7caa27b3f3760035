// The folder sync: walks the info files, tells from the manifest which
// changed, and imports, re-imports and prunes so that the catalogue ends as
// a fresh import of the same folders would leave it.
//
// How every case is decided. A fresh import stores, for each song id, the
// row of the last file of that id (in walk order) that it does not refuse,
// and it refuses a file whose import runs the duplicate test while the row
// of an earlier stored file of that id is a normal-mode song. For each
// singer it stores the row of the last stored file naming the singer. The
// sync first learns those facts of every file (from the manifest for the
// files whose stat or hash is as recorded, from the file itself for the
// others), plays the fresh import through on them, and so knows each
// file's outcome, each song id's winning file and each singer's last file.
// It then imports, in walk order, every file that is stored now but was
// not stored as it is, and every winning or last file whose row is not the
// one it wrote; an import of a file that does not win its song id or is
// not its singer's last makes that row stale again for the later winner.
// A song id that will be imported has its row deleted first, so the
// duplicate test sees only the rows of this walk, as in a fresh import.
// A plain sync trusts that a row a recorded file wrote is still the one it
// wrote; with verify, each winning and last file is also imported into a
// scratch database of the catalogue's own schema, and a row that differs
// from the stored one makes that file stale.
#include "keep/sync.h"

#include "dbutil.h"
#include "import/batch.h"
#include "internal.h"
#include "keep/manifest.h"
#include "keep/walk.h"
#include "read/check.h"
#include "read/keys.h"
#include "write/schema.h"
#include "write/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dbutil {
namespace {

constexpr const char kDeleteSong[] = "DELETE FROM song_tb WHERE SID=?1";
constexpr const char kDeleteSinger[] = "DELETE FROM singer_tb WHERE A=?1";
constexpr const char kSongNamesSinger[] = "SELECT 1 FROM song_tb WHERE A=?1 LIMIT 1";
// The scratch database of the hand-back that learns a changed file's
// singer and TYPE: just what the duplicate test and the singer lookup read.
constexpr const char kScratchSchema[] = "create table song_tb(SID, TYPE); create table singer_tb(A, S, CB);";
// Files handed to the import per call.
constexpr std::size_t kFilesPerCall = 4096;

enum class Outcome { stored, refused, failed };

// One file of the walk.
struct WalkedFile {
    const ManifestEntry *recorded = nullptr;  // its manifest row, if any
    std::unique_ptr<ManifestEntry> now;       // its facts now, when the file was opened
    bool read = false;                        // now was learnt from the file
    bool refreshed = false;                   // stat changed, content did not
    Outcome outcome = Outcome::failed;
    dbutil_import_report failure{};  // failed: why
    bool import = false;
    const ManifestEntry &facts() const { return now ? *now : *recorded; }
    // Stored before, as it is now, in the same mode.
    bool stored_as_recorded(bool open_song) const {
        return recorded && recorded->stored && !read && recorded->open_song == open_song;
    }
};

struct SongState {
    bool normal_stored = false;             // the fresh import has stored a normal-mode row so far
    std::ptrdiff_t winner = -1;             // the last stored file of the id
    const ManifestEntry *holder = nullptr;  // the recorded file whose row is stored
    bool differs = false;                   // verify: the stored row is not the winner's
    bool stale = false;                     // the winner must be imported
    bool deleted = false;                   // its row is deleted before the imports
};

struct SingerState {
    std::ptrdiff_t last = -1;  // the last stored file naming the singer
    const ManifestEntry *holder = nullptr;
    bool differs = false;
    bool stale = false;
};

// True when path lies under folder (a path as the walk joins them).
bool path_under(std::string_view path, std::string_view folder) {
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

// Where the sync's imports go: the sync's connection and sinks, a record
// of its own, and the report and hash of the file just done.
struct SyncRecord {
    OwnedRecord storage;
    dbutil_import_report last_report{};
};

class SyncTarget final : private SyncRecord, public ImportTarget {
public:
    SyncTarget(sqlite3 *connection, const WriterSinks &writer_sinks, const ImportSettings &settings, std::FILE *log)
        : ImportTarget(connection, writer_sinks, storage.record(), &last_report), settings_(settings), log_(log) {}

    ImportSettings settings() const override { return settings_; }
    std::FILE *log() const override { return log_; }
    void publish_more(const FileImport &file) override {
        read_whole_ = file.hasher && file.hasher->complete();
        if (read_whole_) {
            read_stat_ = file.hasher->stat();
            read_hash_ = file.hasher->digest();
        }
    }
    // The stat and hash of the last file's read, when it was read whole.
    bool last_read(FileStat &stat, ContentHash &hash) const {
        if (!read_whole_) return false;
        stat = read_stat_;
        hash = read_hash_;
        return true;
    }
    const TableItem *items() const { return storage.items; }

private:
    const ImportSettings settings_;
    std::FILE *const log_;
    bool read_whole_ = false;
    FileStat read_stat_;
    ContentHash read_hash_;
};

struct ScratchCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};

// The plain tables of the catalogue (SQLite's and the library's own left
// out), to build a scratch database whose rows compare with the
// catalogue's: the same declared types give the same stored values.
constexpr const char kCatalogueSchema[] =
    "SELECT sql FROM sqlite_master WHERE type='table' AND sql LIKE 'CREATE TABLE%'"
    " AND name NOT LIKE 'sqlite%' AND name NOT LIKE 'dbutil%'";
constexpr const char kScratchTables[] = "SELECT name FROM sqlite_master WHERE type='table'";
constexpr const char kSongRow[] = "SELECT * FROM song_tb WHERE SID=?1";
constexpr const char kSingerRow[] = "SELECT * FROM singer_tb WHERE A=?1";

// True when two current rows hold the same values (the columns named in
// skip aside), compared as SQLite stored them: type and bytes.
bool same_row(sqlite3_stmt *a, sqlite3_stmt *b, std::initializer_list<const char *> skip) {
    const int columns = sqlite3_column_count(a);
    if (columns != sqlite3_column_count(b)) return false;
    for (int i = 0; i < columns; ++i) {
        const char *name = sqlite3_column_name(a, i);
        if (name && std::any_of(skip.begin(), skip.end(), [&](const char *s) { return std::strcmp(s, name) == 0; }))
            continue;
        const int type = sqlite3_column_type(a, i);
        if (type != sqlite3_column_type(b, i)) return false;
        switch (type) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER:
            if (sqlite3_column_int64(a, i) != sqlite3_column_int64(b, i)) return false;
            break;
        case SQLITE_FLOAT:
            if (!(sqlite3_column_double(a, i) == sqlite3_column_double(b, i))) return false;
            break;
        default: {
            const void *x = sqlite3_column_blob(a, i);
            const void *y = sqlite3_column_blob(b, i);
            const int size = sqlite3_column_bytes(a, i);
            if (size != sqlite3_column_bytes(b, i) ||
                (size > 0 && std::memcmp(x, y, static_cast<std::size_t>(size)) != 0))
                return false;
        }
        }
    }
    return true;
}

std::string os_reason(const char *what, int error) {
    return std::string(what) + " (" + (error != 0 ? std::strerror(error) : "not a regular file") + ")";
}

class Sync {
public:
    Sync(sqlite3 *db, const dbutil_sync_options &options, dbutil_sync_summary &summary, const SyncContext &context)
        : db_(db), options_(options), summary_(summary), context_(context), open_song_(context.settings.open_song),
          manifest_(db) {}

    int run(const char *const *roots, int root_count);
    // The import's callback of one file.
    int imported(int index, int result, const dbutil_import_report &report);

private:
    int load_manifest();
    int walk(const char *const *roots, int root_count);
    // After the walk of a root that yielded no file: holds back the
    // recorded files under it unless forced.
    void hold_empty_root(const char *root);
    // verify: marks the songs and singers whose stored row is not the one
    // their current winning or last file would store.
    int compare_rows();
    // Imports the file into the comparison scratch; false when it cannot.
    bool import_into_scratch(std::size_t index, int &rc);
    std::vector<char> stats_as_recorded() const;
    // Learns the facts of a file that is new or whose stat changed.
    void learn(const char *path, WalkedFile &file);
    void play_fresh_import();
    void choose_imports();
    int execute();
    int delete_song_rows();
    int import_files();
    int record_others();
    int prune();
    // The callbacks of the walk's files up to (not including) index end,
    // and of the folders met before it.
    int report_until(std::size_t end);
    int report_problems(std::size_t upto);
    int report(std::size_t index, const dbutil_import_report *import_report);
    int report_removed();
    bool under_failed_folder(std::string_view path) const;

    sqlite3 *db_;
    const dbutil_sync_options &options_;
    dbutil_sync_summary &summary_;
    const SyncContext &context_;
    const bool open_song_;
    Manifest manifest_;
    // A manifest row and whether the walk found its file.
    struct Recorded : ManifestEntry {
        enum Seen : unsigned char { unseen, read, failed } seen = unseen;
    };
    // The manifest's file rows in path order (the walk's order within a
    // root), found by a search that moves forward with the walk: their
    // paths back to back in one buffer, the rows beside them.
    class RecordedRows final : public ManifestRows {
    public:
        void reserve(std::size_t rows) override {
            paths_.reserve(rows);
            rows_.reserve(rows);
        }
        ManifestEntry &add(std::string_view path) override {
            paths_.add(path);
            return rows_.emplace_back();
        }
        std::size_t size() const override { return rows_.size(); }
        ManifestEntry &entry(std::size_t i) override { return rows_[i]; }
        Recorded &row(std::size_t i) { return rows_[i]; }
        const Recorded &row(std::size_t i) const { return rows_[i]; }
        std::string_view path(std::size_t i) const override { return paths_[i]; }
        const char *c_str(std::size_t i) const { return paths_.c_str(i); }
        bool empty() const { return rows_.empty(); }
        void sort() override;

    private:
        PathList paths_;
        std::vector<Recorded> rows_;
    };
    RecordedRows recorded_;
    // The row of path, searched from recorded_[from] on; null when none.
    Recorded *find_recorded(std::string_view path, std::size_t &from);
    PathList paths_;
    std::vector<WalkedFile> files_;
    std::vector<std::pair<std::size_t, WalkProblem>> folder_problems_;  // before which file
    // Every root yielded nothing while files are recorded (elsewhere than
    // under the roots too): no recorded file is taken as gone unless forced.
    bool hold_all_ = false;
    std::unordered_map<int32_t, SongState> songs_;
    std::unordered_map<std::string, SingerState> singers_;
    std::unique_ptr<sqlite3, ScratchCloser> scratch_;
    std::unique_ptr<sqlite3, ScratchCloser> compare_;  // verify: the catalogue's schema, emptied per file
    const SyncTarget *target_ = nullptr;               // of the imports, while they run
    std::vector<std::size_t> imports_;                 // files to import, in walk order
    std::size_t call_start_ = 0;                       // imports_ index of the import call's first file
    std::size_t reported_ = 0;                         // files reported so far
    std::size_t problems_reported_ = 0;
    int stop_rc_ = SQLITE_OK;
};

void Sync::RecordedRows::sort() {
    std::vector<std::size_t> order(rows_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto by_path = [this](std::size_t a, std::size_t b) { return paths_[a] < paths_[b]; };
    if (std::is_sorted(order.begin(), order.end(), by_path)) return;
    std::sort(order.begin(), order.end(), by_path);
    PathList paths;
    paths.reserve(order.size());
    std::vector<Recorded> rows;
    rows.reserve(order.size());
    for (const std::size_t i : order) {
        paths.add(paths_[i]);
        rows.push_back(std::move(rows_[i]));
    }
    paths_ = std::move(paths);
    rows_ = std::move(rows);
}

int Sync::load_manifest() { return manifest_.load(recorded_); }

Sync::Recorded *Sync::find_recorded(std::string_view path, std::size_t &from) {
    // The first row from from on whose path is not below path.
    std::size_t low = from;
    std::size_t high = recorded_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (recorded_.path(middle) < path) low = middle + 1;
        else high = middle;
    }
    from = low;
    return low < recorded_.size() && recorded_.path(low) == path ? &recorded_.row(low) : nullptr;
}

void Sync::learn(const char *path, WalkedFile &file) {
    file.read = true;
    file.now = std::make_unique<ManifestEntry>();
    ManifestEntry &now = *file.now;
    // One read: the import hands the file's lists back on a scratch
    // database that stores nothing, with the singer and TYPE derived as a
    // real import derives them, and hashes the bytes it reads.
    if (!scratch_) {
        sqlite3 *scratch = nullptr;
        if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
            sqlite3_exec(scratch, kScratchSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(scratch);
            throw std::bad_alloc();
        }
        scratch_.reset(scratch);
    }
    // The import itself reports the file: no messages here.
    ImportSettings settings = context_.settings;
    settings.utf8 = options_.encoding == DBUTIL_ENCODING_UTF8;
    settings.force_type = false;
    const bool start_utf8 = settings.utf8;
    SyncTarget scratch(scratch_.get(), WriterSinks{nullptr, nullptr, nullptr}, settings, nullptr);
    ImportSession session(scratch_.get());
    ContentHasher hasher;
    import_one(session, scratch, 1, path, nullptr, nullptr, options_.encoding, &start_utf8, &hasher);
    const dbutil_import_report &report = *scratch.report;
    if (!hasher.complete()) {
        // Not read whole: it cannot be opened, or its read failed.
        file.failure = report;
        if (file.failure.status == DBUTIL_IMPORT_STORED || file.failure.status == DBUTIL_IMPORT_STORED_WITHOUT_NAME)
            file.failure.status = DBUTIL_IMPORT_READ_ERROR;
        return;
    }
    now.stat = hasher.stat();
    now.hash = hasher.digest();
    if (file.recorded && file.recorded->hash == now.hash && file.recorded->open_song == open_song_) {
        // Only the stat changed: the recorded facts stand.
        const FileStat stat = now.stat;
        now = *file.recorded;
        now.stat = stat;
        file.read = false;
        file.refreshed = true;
        return;
    }
    const FileStat stat = now.stat;
    const ContentHash hash = now.hash;
    if (!entry_of_import(now, report, scratch.items(), open_song_) || !now.stored) {
        file.failure = report;
        if (file.failure.status == DBUTIL_IMPORT_STORED) file.failure.status = DBUTIL_IMPORT_READ_ERROR;
        return;
    }
    now.stat = stat;
    now.hash = hash;
}

// True for each file whose stat is as recorded (in the same mode), so
// that it need not be opened. The files go to the workers in runs of one
// folder each: a worker opens the folder once and stats its files by name
// (fstatat), so the kernel looks up each full path's folders once a run,
// not once a file.
std::vector<char> Sync::stats_as_recorded() const {
    std::vector<char> same(files_.size(), 0);
    if (options_.verify) return same;
    constexpr std::size_t kRunFiles = 512;
    struct Run {
        std::size_t begin, end, name_at;  // files [begin, end) of one folder, their names at name_at
    };
    std::vector<Run> runs;
    std::string_view folder;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const std::string_view path = paths_[i];
        const std::size_t slash = path.rfind('/');
        const std::string_view here = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (runs.empty() || here != folder || i - runs.back().begin >= kRunFiles) {
            runs.push_back({i, i, slash == std::string_view::npos ? 0 : slash + 1});
            folder = here;
        }
        runs.back().end = i + 1;
    }
    const bool open_song = open_song_;
    std::atomic<std::size_t> next{0};
    const auto check = [&] {
        std::string folder_path;
        for (std::size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs.size();) {
            const Run &run = runs[r];
            const char *first = paths_.c_str(run.begin);
            folder_path.assign(first, run.name_at);
            const int dir = ::open(folder_path.empty() ? "." : folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (std::size_t i = run.begin; i < run.end; ++i) {
                const ManifestEntry *recorded = files_[i].recorded;
                if (!recorded || recorded->open_song != open_song) continue;
                FileStat stat;
                int error = 0;
                // Without the folder open, each file by its full path.
                const bool got = dir >= 0 ? stat_file_at(dir, paths_.c_str(i) + run.name_at, stat, error)
                                          : stat_file(paths_.c_str(i), stat, error);
                same[i] = got && stat == recorded->stat;
            }
            if (dir >= 0) ::close(dir);
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(options_.workers, 1)), runs.size());
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(check);
    } catch (...) {
        // With fewer threads the others and the caller's share it.
    }
    check();
    for (std::thread &helper : helpers) helper.join();
    return same;
}

void Sync::hold_empty_root(const char *root) {
    struct stat info {};
    if (::stat(root, &info) != 0 || !S_ISDIR(info.st_mode)) return;
    std::size_t under = 0;
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        if (path_under(recorded_.path(i), root)) ++under;
    }
    if (under == 0 || options_.force) return;
    ++summary_.roots_held;
    folder_problems_.emplace_back(files_.size(),
                                  WalkProblem{root, "holds no info file, while " + std::to_string(under) +
                                                        (under == 1 ? " recorded file lies" : " recorded files lie") +
                                                        " under it: none is taken as gone unless forced"});
}

int Sync::walk(const char *const *roots, int root_count) {
    // A re-sync finds about the files recorded: room for them at once,
    // not grown by doubling.
    files_.reserve(recorded_.size());
    paths_.reserve(recorded_.size());
    // One root at a time, in the order given, as the import takes them.
    for (int r = 0; r < root_count; ++r) {
        const std::size_t first = files_.size();
        const std::size_t problems = folder_problems_.size();
        FileWalk walk(std::vector<std::string>{roots[r]});
        std::size_t cursor = 0;  // the walk of a root goes up in path order
        while (walk.next()) {
            for (WalkProblem &problem : walk.problems())
                folder_problems_.emplace_back(files_.size(), std::move(problem));
            walk.problems().clear();
            const std::string &path = walk.path();
            paths_.add(path);
            files_.emplace_back();
            files_.back().recorded = find_recorded(path, cursor);
        }
        for (WalkProblem &problem : walk.problems()) folder_problems_.emplace_back(files_.size(), std::move(problem));
        if (files_.size() == first && folder_problems_.size() == problems) hold_empty_root(roots[r]);
    }
    if (files_.empty() && folder_problems_.empty() && !recorded_.empty() && !options_.force && root_count > 0) {
        // A mistyped or unmounted folder that happens to exist: the walk
        // found nothing at all, so nothing recorded is taken as gone.
        hold_all_ = true;
        ++summary_.roots_held;
        const std::size_t recorded = recorded_.size();
        folder_problems_.emplace_back(
            0, WalkProblem{roots[0], std::string(root_count == 1 ? "holds" : "and the other folders hold") +
                                         " no info file, while " + std::to_string(recorded) +
                                         (recorded == 1 ? " file is" : " files are") +
                                         " recorded: none is taken as gone unless forced"});
    }
    const std::vector<char> same = stats_as_recorded();
    for (std::size_t i = 0; i < files_.size(); ++i) {
        WalkedFile &file = files_[i];
        if (!same[i]) learn(paths_.c_str(i), file);
        file.outcome = file.failure.status == DBUTIL_IMPORT_STORED ? Outcome::stored : Outcome::failed;
        if (file.recorded) {
            auto &recorded = static_cast<Recorded &>(const_cast<ManifestEntry &>(*file.recorded));
            recorded.seen = file.outcome == Outcome::failed ? Recorded::failed : Recorded::read;
        }
    }
    summary_.files = static_cast<long long>(files_.size());
    return SQLITE_OK;
}

void Sync::play_fresh_import() {
    const std::size_t most = std::max(recorded_.size(), files_.size());
    songs_.reserve(most);
    singers_.reserve(most);
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        const Recorded &entry = recorded_.row(i);
        if (entry.holds_song) songs_[entry.song_id].holder = &entry;
        if (entry.holds_singer) singers_[entry.singer].holder = &entry;
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
        WalkedFile &file = files_[i];
        if (file.outcome == Outcome::failed) continue;
        const ManifestEntry &facts = file.facts();
        SongState &song = songs_[facts.song_id];
        if (facts.checks && song.normal_stored) {
            file.outcome = Outcome::refused;
            continue;
        }
        file.outcome = Outcome::stored;
        song.normal_stored = facts.normal;
        song.winner = static_cast<std::ptrdiff_t>(i);
        singers_[facts.singer].last = static_cast<std::ptrdiff_t>(i);
    }
}

bool Sync::import_into_scratch(std::size_t index, int &rc) {
    rc = SQLITE_OK;
    if (!compare_) {
        sqlite3 *scratch = nullptr;
        if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close(scratch);
            throw std::bad_alloc();
        }
        compare_.reset(scratch);
        Statement schema = prepare(db_, kCatalogueSchema, rc);
        if (rc != SQLITE_OK) return false;
        while ((rc = sqlite3_step(schema.get())) == SQLITE_ROW) {
            // A table that cannot be made is left out: an import that
            // needs it fails, and its rows count as differing.
            const auto *sql = reinterpret_cast<const char *>(sqlite3_column_text(schema.get(), 0));
            sqlite3_exec(scratch, sql, nullptr, nullptr, nullptr);
        }
        if (rc != SQLITE_DONE) return false;
        rc = SQLITE_OK;
    }
    // Emptied, so that the file meets no earlier row.
    std::vector<std::string> tables;
    {
        Statement names = prepare(compare_.get(), kScratchTables, rc);
        if (rc != SQLITE_OK) return false;
        while (sqlite3_step(names.get()) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(names.get(), 0)));
    }
    for (const std::string &table : tables) {
        std::string sql = "DELETE FROM \"";
        for (const char c : table) sql += c == '"' ? std::string("\"\"") : std::string(1, c);
        sql += '"';
        if ((rc = sqlite3_exec(compare_.get(), sql.c_str(), nullptr, nullptr, nullptr)) != SQLITE_OK) return false;
    }
    ImportSettings settings = context_.settings;
    settings.utf8 = options_.encoding == DBUTIL_ENCODING_UTF8;
    settings.force_type = false;
    const bool start_utf8 = settings.utf8;
    SyncTarget target(compare_.get(), WriterSinks{nullptr, nullptr, nullptr}, settings, nullptr);
    ImportSession session(compare_.get());
    ContentHasher hasher;
    if (import_one(session, target, 0, paths_.c_str(index), nullptr, nullptr, options_.encoding, &start_utf8,
                   &hasher) != 1) {
        return false;
    }
    // Bytes other than those the plan was made on: not comparable.
    return hasher.complete() && hasher.digest() == files_[index].facts().hash;
}

int Sync::compare_rows() {
    const auto is_current = [this](std::ptrdiff_t index, const ManifestEntry *holder) {
        const WalkedFile &file = files_[static_cast<std::size_t>(index)];
        return holder && holder == file.recorded && file.stored_as_recorded(open_song_);
    };
    int rc = SQLITE_OK;
    Statement stored_song = prepare(db_, kSongRow, rc);
    if (rc != SQLITE_OK) return rc;
    Statement stored_singer = prepare(db_, kSingerRow, rc);
    if (rc != SQLITE_OK) return rc;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const WalkedFile &file = files_[i];
        if (file.outcome != Outcome::stored) continue;
        const ManifestEntry &facts = file.facts();
        SongState &song = songs_[facts.song_id];
        SingerState &singer = singers_[facts.singer];
        const auto index = static_cast<std::ptrdiff_t>(i);
        const bool check_song = index == song.winner && is_current(index, song.holder);
        const bool check_singer = index == singer.last && is_current(index, singer.holder);
        if (!check_song && !check_singer) continue;
        if (!import_into_scratch(i, rc)) {
            if (rc != SQLITE_OK) return rc;
            song.differs = check_song;
            singer.differs = check_singer;
            continue;
        }
        const auto compare = [&](sqlite3_stmt *stored, const char *sql, std::initializer_list<const char *> skip,
                                 const auto &bind) {
            Statement fresh = prepare(compare_.get(), sql, rc);
            if (rc != SQLITE_OK) return false;
            bind(stored);
            bind(fresh.get());
            const int a = sqlite3_step(stored);
            const int b = sqlite3_step(fresh.get());
            // Neither holds the row (the file writes none), or both hold
            // it alike.
            const bool same = (a == SQLITE_DONE && b == SQLITE_DONE) ||
                              (a == SQLITE_ROW && b == SQLITE_ROW && same_row(stored, fresh.get(), skip));
            if (a != SQLITE_ROW && a != SQLITE_DONE) rc = a;
            else if (b != SQLITE_ROW && b != SQLITE_DONE) rc = b;
            sqlite3_reset(stored);
            return same;
        };
        if (check_song) {
            song.differs = !compare(stored_song.get(), kSongRow, {},
                                    [&](sqlite3_stmt *stmt) { sqlite3_bind_int(stmt, 1, facts.song_id); });
            if (rc != SQLITE_OK) return rc;
        }
        if (check_singer) {
            // The S and CB values an import keeps from a stored row aside.
            singer.differs = !compare(stored_singer.get(), kSingerRow, {"S", "CB"}, [&](sqlite3_stmt *stmt) {
                sqlite3_bind_text64(stmt, 1, facts.singer.data(), facts.singer.size(), SQLITE_STATIC, SQLITE_UTF8);
            });
            if (rc != SQLITE_OK) return rc;
        }
    }
    return SQLITE_OK;
}

void Sync::choose_imports() {
    const auto is_current = [this](std::ptrdiff_t index, const ManifestEntry *holder) {
        const WalkedFile &file = files_[static_cast<std::size_t>(index)];
        return holder && holder == file.recorded && file.stored_as_recorded(open_song_);
    };
    // A song id that gets any import has all of its stored files imported,
    // in walk order, so that each duplicate test meets the row it meets in
    // a fresh import; those imports may touch further song ids, until none
    // is added.
    for (bool grown = true; grown;) {
        for (auto &[id, song] : songs_) {
            song.stale = song.winner >= 0 && (song.differs || !is_current(song.winner, song.holder));
        }
        for (auto &[name, singer] : singers_) {
            singer.stale = singer.last >= 0 && (singer.differs || !is_current(singer.last, singer.holder));
        }
        imports_.clear();
        for (std::size_t i = 0; i < files_.size(); ++i) {
            WalkedFile &file = files_[i];
            if (file.outcome != Outcome::stored) continue;
            const ManifestEntry &facts = file.facts();
            SongState &song = songs_[facts.song_id];
            SingerState &singer = singers_[facts.singer];
            const auto index = static_cast<std::ptrdiff_t>(i);
            file.import = song.deleted || !file.stored_as_recorded(open_song_) ||
                          (index == song.winner && song.stale) || (index == singer.last && singer.stale);
            if (!file.import) continue;
            imports_.push_back(i);
            // Whatever this file writes, the later winner must write again.
            if (index != song.winner) song.stale = true;
            if (index != singer.last) singer.stale = true;
        }
        grown = false;
        for (const std::size_t i : imports_) {
            SongState &song = songs_[files_[i].facts().song_id];
            if (!song.deleted) song.deleted = grown = true;
        }
    }
}

bool Sync::under_failed_folder(std::string_view path) const {
    if (hold_all_) return true;
    for (const auto &[at, problem] : folder_problems_) {
        if (path_under(path, problem.path)) return true;
    }
    return false;
}

int Sync::report(std::size_t index, const dbutil_import_report *import_report) {
    const WalkedFile &file = files_[index];
    const ManifestEntry &facts = file.facts();
    dbutil_sync_file out{};
    out.path = paths_.c_str(index);
    out.song_id = file.outcome == Outcome::failed ? 0 : facts.song_id;
    out.imported = file.import ? 1 : 0;
    out.report = import_report;
    dbutil_import_report made{};
    std::string reason;
    switch (file.outcome) {
    case Outcome::stored:
        if (file.stored_as_recorded(open_song_) || (file.refreshed && file.recorded->stored)) {
            out.change = DBUTIL_SYNC_UNCHANGED;
            ++summary_.unchanged;
        } else if (file.recorded && file.recorded->stored) {
            out.change = DBUTIL_SYNC_CHANGED;
            ++summary_.changed;
        } else {
            out.change = DBUTIL_SYNC_ADDED;
            ++summary_.added;
        }
        break;
    case Outcome::refused:
        out.change = DBUTIL_SYNC_REFUSED;
        ++summary_.refused;
        made.status = DBUTIL_IMPORT_DUPLICATE;
        if (!out.report) out.report = &made;
        break;
    case Outcome::failed:
        out.change = DBUTIL_SYNC_FAILED;
        ++summary_.failed;
        if (!out.report) out.report = &file.failure;
        switch (out.report->status) {
        case DBUTIL_IMPORT_CANNOT_OPEN: reason = os_reason("cannot open", out.report->os_error); break;
        case DBUTIL_IMPORT_READ_ERROR: reason = os_reason("read error", out.report->os_error); break;
        case DBUTIL_IMPORT_NO_SONG_ID: reason = "bad name (no \".\" in the file name)"; break;
        case DBUTIL_IMPORT_ID_OUT_OF_RANGE: reason = "bad name (song id out of range)"; break;
        default: reason = "SQL error " + std::to_string(out.report->sqlite_code); break;
        }
        out.reason = reason.c_str();
        break;
    }
    if (file.import) ++summary_.imported;
    if (options_.on_file && options_.on_file(options_.context, &out) != 0) return SQLITE_ABORT;
    return SQLITE_OK;
}

int Sync::report_problems(std::size_t upto) {
    for (; problems_reported_ < folder_problems_.size() && folder_problems_[problems_reported_].first <= upto;
         ++problems_reported_) {
        const WalkProblem &problem = folder_problems_[problems_reported_].second;
        ++summary_.failed;
        dbutil_sync_file out{};
        out.path = problem.path.c_str();
        out.change = DBUTIL_SYNC_FAILED;
        out.reason = problem.reason.c_str();
        if (options_.on_file && options_.on_file(options_.context, &out) != 0) return SQLITE_ABORT;
    }
    return SQLITE_OK;
}

int Sync::report_until(std::size_t end) {
    for (; reported_ < end; ++reported_) {
        if (const int rc = report_problems(reported_); rc != SQLITE_OK) return rc;
        // A file being imported is reported from the import's callback.
        if (files_[reported_].import && !options_.dry_run) return SQLITE_OK;
        if (const int rc = report(reported_, nullptr); rc != SQLITE_OK) return rc;
    }
    return report_problems(end);
}

int Sync::imported(int index, int result, const dbutil_import_report &report_of_file) {
    const std::size_t position = call_start_ + static_cast<std::size_t>(index);
    if (index < 0 || position >= imports_.size()) return 1;
    const std::size_t file_index = imports_[position];
    WalkedFile &file = files_[file_index];
    stop_rc_ = report_until(file_index);
    if (stop_rc_ != SQLITE_OK) return 1;
    if (result != 1) {
        // The file changed under the sync since it was read: it counts as
        // failed (and is read again by the next sync). A failure of SQLite
        // ends the sync, which then stores nothing.
        file.outcome = Outcome::failed;
        file.failure = report_of_file;
        stop_rc_ = report(file_index, &report_of_file);
        ++reported_;
        if (report_of_file.status == DBUTIL_IMPORT_INSERT_FAILED) {
            stop_rc_ = report_of_file.sqlite_code != SQLITE_OK ? report_of_file.sqlite_code : SQLITE_ERROR;
        }
        return stop_rc_ != SQLITE_OK ? 1 : 0;
    }
    // The facts the plan was made on (read with the hash recorded). A file
    // whose import read other bytes than the plan's read changed under the
    // sync: its stat is recorded as no file's, so that the next sync reads
    // it again.
    // Its hash is then recorded as none (no read gives all zero bytes but
    // by a chance of 2^-128): were it the plan's, the file put back as the
    // plan read it would look as recorded while its rows are of the bytes
    // the import read.
    ManifestEntry entry = file.facts();
    entry.stored = entry.holds_song = entry.holds_singer = true;
    FileStat read_stat;
    ContentHash read_hash;
    if (!target_->last_read(read_stat, read_hash) || read_hash != entry.hash) {
        entry.stat.size = kUntrustedSize;
        entry.hash = ContentHash{};
    }
    stop_rc_ = manifest_.put(paths_[file_index], entry);
    if (stop_rc_ == SQLITE_OK) stop_rc_ = report(file_index, &report_of_file);
    ++reported_;
    return stop_rc_ != SQLITE_OK ? 1 : 0;
}

}  // namespace
}  // namespace dbutil

extern "C" {
static int dbutil_sync_imported(void *context, int index, int result, const dbutil_import_report *report) {
    try {
        return static_cast<dbutil::Sync *>(context)->imported(index, result, *report);
    } catch (...) {
        return 1;
    }
}
}

namespace dbutil {
namespace {

int Sync::delete_song_rows() {
    int rc = SQLITE_OK;
    Statement stmt = prepare(db_, kDeleteSong, rc);
    if (rc != SQLITE_OK) return rc;
    for (const auto &[id, song] : songs_) {
        if (!song.deleted) continue;
        sqlite3_bind_int(stmt.get(), 1, id);
        rc = sqlite3_step(stmt.get());
        sqlite3_reset(stmt.get());
        if (rc != SQLITE_DONE) return rc;
    }
    return SQLITE_OK;
}

int Sync::import_files() {
    ImportSettings settings = context_.settings;
    settings.utf8 = options_.encoding == DBUTIL_ENCODING_UTF8;
    settings.force_type = false;
    SyncTarget target(db_, context_.sinks, settings, context_.log);
    target_ = &target;
    const BatchRequest request{
        options_.workers, options_.encoding, nullptr, dbutil_sync_imported, this, kDefaultReadAhead, true};
    std::vector<const char *> paths;
    for (call_start_ = 0; call_start_ < imports_.size();) {
        paths.clear();
        const std::size_t end = std::min(imports_.size(), call_start_ + kFilesPerCall);
        for (std::size_t i = call_start_; i < end; ++i) paths.push_back(paths_.c_str(imports_[i]));
        const int done = dbutil::import_files(target, paths.data(), static_cast<int>(paths.size()), request);
        if (stop_rc_ != SQLITE_OK) return stop_rc_;
        if (done != static_cast<int>(paths.size())) return SQLITE_ABORT;
        call_start_ = end;
    }
    return SQLITE_OK;
}

// The manifest rows of the files that were not imported: refused ones,
// and those whose stat alone changed.
int Sync::record_others() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const WalkedFile &file = files_[i];
        if (file.import) continue;
        int rc = SQLITE_OK;
        if (file.outcome == Outcome::refused && (file.read || !file.recorded || file.recorded->stored)) {
            ManifestEntry entry = file.facts();
            entry.stored = entry.holds_song = entry.holds_singer = false;
            rc = manifest_.put(paths_[i], entry);
        } else if (file.refreshed) {
            rc = manifest_.refresh(paths_[i], file.now->stat);
        }
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int Sync::prune() {
    // The recorded files that are gone, or no longer read; the song rows
    // they hold that no file of the walk writes again; and the singers
    // that files stored before and no longer do.
    std::vector<const std::string *> singers;
    for (std::size_t i = 0; i < recorded_.size(); ++i) {
        const std::string_view path = recorded_.path(i);
        const Recorded &entry = recorded_.row(i);
        const bool gone = entry.seen == Recorded::unseen;
        const bool lost = entry.seen != Recorded::read;
        if (gone && !under_failed_folder(path)) ++summary_.removed;
        if (entry.stored) singers.push_back(&entry.singer);
        if (!lost || (gone && under_failed_folder(path))) continue;
        const SongState &song = songs_[entry.song_id];
        const bool prunable = entry.holds_song && song.winner < 0;
        if (!options_.prune) {
            if (prunable) ++summary_.songs_prunable;
            continue;
        }
        if (prunable) ++summary_.songs_pruned;
        if (options_.dry_run) continue;
        if (prunable) {
            int rc = SQLITE_OK;
            Statement stmt = prepare(db_, kDeleteSong, rc);
            if (rc != SQLITE_OK) return rc;
            sqlite3_bind_int(stmt.get(), 1, entry.song_id);
            if ((rc = sqlite3_step(stmt.get())) != SQLITE_DONE) return rc;
            if ((rc = manifest_.release_song(entry.song_id)) != SQLITE_OK) return rc;
        }
        if (const int rc = manifest_.remove(path); rc != SQLITE_OK) return rc;
    }
    if (!options_.prune) return SQLITE_OK;
    // A singer row the import wrote goes when no file of the walk stores
    // the singer and no song names it.
    int rc = SQLITE_OK;
    Statement names = prepare(db_, kSongNamesSinger, rc);
    if (rc != SQLITE_OK) return rc;
    Statement remove = prepare(db_, kDeleteSinger, rc);
    if (rc != SQLITE_OK) return rc;
    // And the singers whose writer names another singer now.
    for (const std::string &name : manifest_.orphan_singers()) singers.push_back(&name);
    std::sort(singers.begin(), singers.end(), [](const std::string *a, const std::string *b) { return *a < *b; });
    singers.erase(std::unique(singers.begin(), singers.end(),
                              [](const std::string *a, const std::string *b) { return *a == *b; }),
                  singers.end());
    for (const std::string *name : singers) {
        const auto state = singers_.find(*name);
        if (state != singers_.end() && state->second.last >= 0) continue;
        sqlite3_bind_text64(names.get(), 1, name->data(), name->size(), SQLITE_STATIC, SQLITE_UTF8);
        const int step = sqlite3_step(names.get());
        sqlite3_reset(names.get());
        if (step == SQLITE_ROW) continue;
        if (step != SQLITE_DONE) return step;
        if (options_.dry_run) continue;
        sqlite3_bind_text64(remove.get(), 1, name->data(), name->size(), SQLITE_STATIC, SQLITE_UTF8);
        rc = sqlite3_step(remove.get());
        sqlite3_reset(remove.get());
        if (rc != SQLITE_DONE) return rc;
        if ((rc = manifest_.release_singer(*name)) != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int Sync::report_removed() {
    for (std::size_t i = 0; i < recorded_.size(); ++i) {  // in path order
        const Recorded &entry = recorded_.row(i);
        if (entry.seen != Recorded::unseen || under_failed_folder(recorded_.path(i))) continue;
        dbutil_sync_file out{};
        out.path = recorded_.c_str(i);
        out.change = DBUTIL_SYNC_REMOVED;
        out.song_id = entry.song_id;
        out.pruned = options_.prune && entry.holds_song && songs_[entry.song_id].winner < 0 ? 1 : 0;
        if (options_.on_file && options_.on_file(options_.context, &out) != 0) return SQLITE_ABORT;
    }
    return SQLITE_OK;
}

int Sync::execute() {
    if (!options_.dry_run) {
        if (int rc = manifest_.create(); rc != SQLITE_OK) return rc;
        if (int rc = manifest_.drop_needless_notes(); rc != SQLITE_OK) return rc;
        if (int rc = delete_song_rows(); rc != SQLITE_OK) return rc;
        if (int rc = import_files(); rc != SQLITE_OK) return rc;
        if (int rc = record_others(); rc != SQLITE_OK) return rc;
    }
    if (int rc = report_until(files_.size()); rc != SQLITE_OK) return rc;
    if (int rc = report_removed(); rc != SQLITE_OK) return rc;
    return prune();
}

int Sync::run(const char *const *roots, int root_count) {
    if (int rc = load_manifest(); rc != SQLITE_OK) return rc;
    if (int rc = walk(roots, root_count); rc != SQLITE_OK) return rc;
    play_fresh_import();
    if (options_.verify) {
        if (int rc = compare_rows(); rc != SQLITE_OK) return rc;
    }
    choose_imports();
    return execute();
}

bool has_table(sqlite3 *db, const char *name) {
    return table_exists(db, name, WriterSinks{nullptr, nullptr, nullptr}) == 1;
}

}  // namespace
}  // namespace dbutil

namespace dbutil {

int sync_info_folders(sqlite3 *db, const char *const *roots, int root_count, const dbutil_sync_options *options,
                      dbutil_sync_summary *summary, const SyncContext &context) {
    // A call it cannot run: the reason in the error text.
    const auto misuse = [&context](const std::string &why) {
        context.sinks.keep_error(sqlite3_mprintf("dbutil_sync_info_folders: bad call (%s)", why.c_str()));
        return SQLITE_MISUSE;
    };
    if (!db) return misuse("db is null");
    if (root_count < 0) return misuse("root_count is negative");
    if (!roots && root_count > 0) return misuse("roots is null");
    for (int i = 0; i < root_count; ++i) {
        if (!roots[i]) return misuse("roots[" + std::to_string(i) + "] is null");
        // A root that is not there (a typo, a pack not mounted) would take
        // every file recorded under it as gone.
        struct stat info {};
        if (::stat(roots[i], &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return misuse(std::string(roots[i]) + ": no such file or folder");
    }
    dbutil_sync_options settings = DBUTIL_SYNC_OPTIONS_INIT;
    if (!dbutil::read_sized(options, settings)) return misuse("options->size is too small");
    if (summary && summary->size < kFirstReleaseSize<dbutil_sync_summary>) return misuse("summary->size is too small");
    dbutil_sync_summary counts = DBUTIL_SYNC_SUMMARY_INIT;
    for (const char *table : {"song_tb", "singer_tb"}) {
        if (!dbutil::has_table(db, table)) return misuse(std::string("no table ") + table);
    }
    const int rc = dbutil::without_exceptions(SQLITE_NOMEM, [&] {
        dbutil::TransactionStatements statements("dbutil_sync");
        dbutil::Transaction guard(db, statements);
        if (guard.rc() != SQLITE_OK) return guard.rc();
        dbutil::Sync sync(db, settings, counts, context);
        int result = sync.run(roots, root_count);
        if (result == SQLITE_OK && !settings.dry_run) result = guard.commit();
        return result;
    });
    if (summary) write_sized(summary, counts);
    return rc;
}

}  // namespace dbutil
