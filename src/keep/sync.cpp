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

#include <algorithm>
#include <cerrno>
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
    bool stale = false;                     // the winner must be imported
    bool deleted = false;                   // its row is deleted before the imports
};

struct SingerState {
    std::ptrdiff_t last = -1;  // the last stored file naming the singer
    const ManifestEntry *holder = nullptr;
    bool stale = false;
};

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
    std::unordered_map<std::string, Recorded> recorded_;
    PathList paths_;
    std::vector<WalkedFile> files_;
    std::vector<std::pair<std::size_t, WalkProblem>> folder_problems_;  // before which file
    std::unordered_map<int32_t, SongState> songs_;
    std::unordered_map<std::string, SingerState> singers_;
    std::unique_ptr<sqlite3, ScratchCloser> scratch_;
    const SyncTarget *target_ = nullptr;  // of the imports, while they run
    std::vector<std::size_t> imports_;    // files to import, in walk order
    std::size_t call_start_ = 0;          // imports_ index of the import call's first file
    std::size_t reported_ = 0;            // files reported so far
    std::size_t problems_reported_ = 0;
    int stop_rc_ = SQLITE_OK;
};

int Sync::load_manifest() {
    if (!manifest_.exists()) return SQLITE_OK;
    recorded_.reserve(static_cast<std::size_t>(manifest_.rows()));
    return manifest_.each([this](std::string_view path, const ManifestEntry &entry) {
        Recorded row;
        static_cast<ManifestEntry &>(row) = entry;
        recorded_.emplace(std::string(path), std::move(row));
        return true;
    });
}

void Sync::learn(const char *path, WalkedFile &file) {
    file.read = true;
    file.now = std::make_unique<ManifestEntry>();
    ManifestEntry &now = *file.now;
    int error = 0;
    if (!hash_file(path, now.stat, now.hash, error)) {
        file.failure.status = DBUTIL_IMPORT_CANNOT_OPEN;
        file.failure.os_error = error;
        return;
    }
    if (file.recorded && file.recorded->hash == now.hash && file.recorded->open_song == open_song_) {
        // Only the stat changed: the recorded facts stand.
        const FileStat stat = now.stat;
        now = *file.recorded;
        now.stat = stat;
        file.read = false;
        file.refreshed = true;
        return;
    }
    dbutil_check_file checked{};
    if (check_info_file(path, options_.encoding, open_song_, nullptr, nullptr, &checked) < 0) {
        file.failure.status = DBUTIL_IMPORT_READ_ERROR;
        file.failure.os_error = errno != 0 ? errno : EIO;
        return;
    }
    if (!checked.has_song_id) {
        int32_t id = 0;
        std::string_view base;
        file.failure.status = parse_song_id(path, id, base) == SongIdResult::out_of_range
                                  ? DBUTIL_IMPORT_ID_OUT_OF_RANGE
                                  : DBUTIL_IMPORT_NO_SONG_ID;
        return;
    }
    // The singer and TYPE as the import derives them, handed back on a
    // scratch database that stores nothing.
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
    settings.utf8 = checked.encoding == DBUTIL_ENCODING_UTF8;
    settings.force_type = false;
    SyncTarget scratch(scratch_.get(), WriterSinks{nullptr, nullptr, nullptr}, settings, nullptr);
    ImportSession session(scratch_.get());
    import_one(session, scratch, 1, path, nullptr, nullptr);
    if (!entry_of_import(now, *scratch.report, scratch.items(), open_song_) || !now.stored) {
        file.failure = *scratch.report;
        if (file.failure.status == DBUTIL_IMPORT_STORED) file.failure.status = DBUTIL_IMPORT_READ_ERROR;
        return;
    }
    now.song_id = checked.song_id;
    now.checks = (checked.flags & DBUTIL_CHECK_REFUSES_REPLACING) != 0;
}

// True for each file whose stat is as recorded (in the same mode), so
// that it need not be opened; the stats are spread over the workers.
std::vector<char> Sync::stats_as_recorded() const {
    std::vector<char> same(files_.size(), 0);
    if (options_.verify) return same;
    const bool open_song = open_song_;
    const auto check = [&](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < files_.size(); i += step) {
            const ManifestEntry *recorded = files_[i].recorded;
            FileStat stat;
            int error = 0;
            same[i] = recorded && recorded->open_song == open_song && stat_file(paths_.c_str(i), stat, error) &&
                      stat == recorded->stat;
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(options_.workers, 1)), files_.size() / 1024 + 1);
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(check, t, threads);
    } catch (...) {
        // Without threads the caller's thread does it all.
        for (std::thread &helper : helpers) helper.join();
        check(0, 1);
        return same;
    }
    check(0, helpers.size() + 1);
    for (std::thread &helper : helpers) helper.join();
    return same;
}

int Sync::walk(const char *const *roots, int root_count) {
    FileWalk walk(std::vector<std::string>(roots, roots + root_count));
    while (walk.next()) {
        for (WalkProblem &problem : walk.problems()) folder_problems_.emplace_back(files_.size(), std::move(problem));
        walk.problems().clear();
        const std::string &path = walk.path();
        paths_.add(path);
        files_.emplace_back();
        const auto found = recorded_.find(path);
        if (found != recorded_.end()) files_.back().recorded = &found->second;
    }
    for (WalkProblem &problem : walk.problems()) folder_problems_.emplace_back(files_.size(), std::move(problem));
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
    for (const auto &[path, entry] : recorded_) {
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
            song.stale = song.winner >= 0 && !is_current(song.winner, song.holder);
        }
        for (auto &[name, singer] : singers_) {
            singer.stale = singer.last >= 0 && !is_current(singer.last, singer.holder);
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
    for (const auto &[at, problem] : folder_problems_) {
        const std::string_view folder = problem.path;
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (folder.back() == '/' || path[folder.size()] == '/')) {
            return true;
        }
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
    ManifestEntry entry = file.facts();
    entry.stored = entry.holds_song = entry.holds_singer = true;
    FileStat read_stat;
    ContentHash read_hash;
    if (!target_->last_read(read_stat, read_hash) || read_hash != entry.hash) entry.stat.size = kUntrustedSize;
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
    for (const auto &[path, entry] : recorded_) {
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
    std::vector<const std::string *> removed;
    for (const auto &[path, entry] : recorded_) {
        if (entry.seen == Recorded::unseen && !under_failed_folder(path)) removed.push_back(&path);
    }
    std::sort(removed.begin(), removed.end(), [](const std::string *a, const std::string *b) { return *a < *b; });
    for (const std::string *path : removed) {
        const ManifestEntry &entry = recorded_.at(*path);
        dbutil_sync_file out{};
        out.path = path->c_str();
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
    if (!db || (!roots && root_count > 0) || root_count < 0) return SQLITE_MISUSE;
    dbutil_sync_options settings = DBUTIL_SYNC_OPTIONS_INIT;
    if (options) std::memcpy(&settings, options, std::min(options->size, sizeof settings));
    settings.size = sizeof settings;
    dbutil_sync_summary counts{};
    counts.size = sizeof counts;
    if (!dbutil::has_table(db, "song_tb") || !dbutil::has_table(db, "singer_tb")) return SQLITE_MISUSE;
    const int rc = dbutil::without_exceptions(SQLITE_NOMEM, [&] {
        dbutil::TransactionStatements statements("dbutil_sync");
        dbutil::Transaction guard(db, statements);
        if (guard.rc() != SQLITE_OK) return guard.rc();
        dbutil::Sync sync(db, settings, counts, context);
        int result = sync.run(roots, root_count);
        if (result == SQLITE_OK && !settings.dry_run) result = guard.commit();
        return result;
    });
    if (summary) {
        const std::size_t size = std::min(summary->size, sizeof counts);
        std::memcpy(summary, &counts, size);
        summary->size = size;
    }
    return rc;
}

}  // namespace dbutil
