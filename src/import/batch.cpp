#include "import/batch.h"

#include "import/scheduler.h"
#include "internal.h"
#include "read/read_budget.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace dbutil {

namespace {

// The file's report goes to the target, and what else it leaves.
void publish(ImportTarget &target, const FileImport &file) {
    *target.report = file.report;
    target.publish_more(file);
}

// Memory exhausted outside SQLite counts as a failed insert with SQLite's
// out-of-memory code.
void report_out_of_memory(ImportTarget &target) {
    target.report->status = DBUTIL_IMPORT_INSERT_FAILED;
    target.report->sqlite_code = SQLITE_NOMEM;
    target.report->os_error = 0;
}

int import_file(ImportSession &session, ImportTarget &target, int mode, const char *path, char *song_list,
                char *singer_list, int encoding, const bool *start_utf8, ContentHasher *hasher) {
    ImportSettings settings = target.settings();
    if (start_utf8) settings.utf8 = *start_utf8;
    FileImport file(path, target.record, settings, Log(target.log()));
    file.hasher = hasher;
    int result = -1;
    if (read_info_file(file, encoding)) result = finish_file(session, target.sinks, file, mode, song_list, singer_list);
    publish(target, file);
    return result;
}

}  // namespace

int import_one(ImportSession &session, ImportTarget &target, int mode, const char *path, char *song_list,
               char *singer_list, int encoding, const bool *start_utf8, ContentHasher *hasher) noexcept {
    const int result = without_exceptions(-2, [&] {
        return import_file(session, target, mode, path, song_list, singer_list, encoding, start_utf8, hasher);
    });
    if (result != -2) return result;
    report_out_of_memory(target);
    return -1;
}

namespace {

// Calls the host's callback for a finished file; true to go on.
bool tell_host(const ImportTarget &target, const BatchRequest &request, int index, int result) {
    if (request.on_report) return request.on_report(request.context, index, result, target.report) == 0;
    if (request.on_done) return request.on_done(request.context, index, result) == 0;
    return true;
}

// Notices the end of the host's transaction under a call that began inside
// it: SQLite rolls a transaction back on its own after a full disk, an I/O
// error or no memory, and every later file would then commit by itself.
class HostTransaction {
public:
    explicit HostTransaction(sqlite3 *db) : db_(db), inside_(db && !sqlite3_get_autocommit(db)) {}
    // After a file's own work: the transaction the file ran in is gone.
    bool lost() const { return inside_ && sqlite3_get_autocommit(db_); }
    // After the host's callback, which may end or begin one itself.
    void retake() { inside_ = db_ && !sqlite3_get_autocommit(db_); }

private:
    sqlite3 *db_;
    bool inside_;
};

// The files from index on, never tried, each failed as lost with the
// cause of the file that lost the transaction; returns the files done.
int fail_untried_files(ImportTarget &target, const BatchRequest &request, int index, int count, int cause) {
    while (index < count) {
        *target.report = dbutil_import_report{};
        target.report->status = DBUTIL_IMPORT_TRANSACTION_LOST;
        target.report->sqlite_code = cause;
        ++index;
        if (!tell_host(target, request, index - 1, cause)) break;
    }
    return index;
}

// The loop of a many-files call: file(index) imports one file and gives
// its result; the host hears of each in file order. A call that began
// inside the host's transaction stops when that transaction is lost.
template <typename ImportFile>
int import_in_order(ImportTarget &target, int count, const BatchRequest &request, ImportFile &&file) {
    HostTransaction host(target.db);
    int done = 0;
    while (done < count) {
        const int result = file(done);
        const bool lost = host.lost();
        const int cause = target.report->sqlite_code != SQLITE_OK ? target.report->sqlite_code
                          : result > 1                            ? result
                                                                  : SQLITE_ABORT;
        ++done;
        if (!tell_host(target, request, done - 1, result)) break;
        if (lost) return fail_untried_files(target, request, done, count, cause);
        host.retake();
    }
    return done;
}

int import_serially(ImportTarget &target, const char *const *paths, int count, const BatchRequest &request) {
    ImportSession session(target.db);
    const bool start_utf8 = target.settings().utf8;
    ContentHasher hasher;
    ContentHasher *const hashing = request.hash_content ? &hasher : nullptr;
    return import_in_order(target, count, request, [&](int index) {
        return import_one(session, target, 0, paths[index], nullptr, nullptr, request.encoding, &start_utf8, hashing);
    });
}

// One file read by a worker: its own record, what it found, and the
// messages it keeps until the caller's thread writes them.
struct Slot {
    OwnedRecord storage;
    std::string path;  // the worker's copy of the file's path
    std::vector<std::string> messages;
    std::unique_ptr<FileImport> file;
    ContentHasher hasher;
    bool read_ok = false;
    bool out_of_memory = false;
};

// The workers' part of a many-files call, and the slots they fill. Shared
// with the workers, so it owns all they touch: the settings, the slots,
// the budget, a copy of each path taken.
class InfoReadAhead final : public ReadAheadJob {
public:
    InfoReadAhead(const char *const *paths, int window, int encoding, const ImportSettings &settings,
                  std::size_t budget, bool hash_content)
        : slots(static_cast<std::size_t>(window)), paths_(paths), encoding_(encoding), settings_(settings),
          budget_(budget), hash_content_(hash_content) {}

    void read(int index, std::size_t slot) noexcept override { read_into(slots[slot], paths_[index], &budget_); }

    // Everything up to the rules, unless the file meets the duplicate test
    // first (its rules then run after the test). budget: the bytes a worker
    // may hold; null on the caller's turn, which reads any file.
    void read_into(Slot &slot, const char *path, ReadAheadBudget *budget) noexcept {
        slot.messages.clear();
        slot.out_of_memory = false;
        slot.read_ok = false;
        try {
            slot.path.assign(path ? path : "");
            slot.file =
                std::make_unique<FileImport>(slot.path.c_str(), slot.storage.record(), settings_, Log(&slot.messages));
            FileImport &file = *slot.file;
            file.budget = budget;
            if (hash_content_) file.hasher = &slot.hasher;
            slot.read_ok = read_info_file(file, encoding_);
            if (slot.read_ok && !needs_duplicate_test(file)) derive_record(file);
        } catch (...) {
            slot.out_of_memory = true;
        }
    }

    std::vector<Slot> slots;

private:
    const char *const *paths_;
    const int encoding_;
    const ImportSettings settings_;
    ReadAheadBudget budget_;
    const bool hash_content_;
};

// The caller's side of a many-files call with workers: it takes the files
// in order and does everything that touches the database, the globals or
// the host.
class ParallelBatch {
public:
    ParallelBatch(ImportTarget &target, const char *const *paths, int count, const BatchRequest &request)
        : target_(target), paths_(paths), count_(count), request_(request),
          window_(std::min(count, request.workers * 16)),
          job_(std::make_shared<InfoReadAhead>(paths, window_, request.encoding, target.settings(),
                                               request.read_ahead_bytes, request.hash_content)) {}

    ~ParallelBatch() {
        if (scheduler_) scheduler_->stop();
    }

    // Starts the workers; false when no thread could be started.
    bool start() {
        scheduler_ = BatchScheduler::start(request_.workers, count_, window_, job_);
        return scheduler_ != nullptr;
    }

    int run() {
        ImportSession session(target_.db);
        return import_in_order(target_, count_, request_, [&](int index) {
            scheduler_->wait(index);
            const int result = finish(session, job_->slots[static_cast<std::size_t>(index % window_)], index);
            scheduler_->release(index);
            return result;
        });
    }

private:
    // The caller's part, in file order.
    int finish(ImportSession &session, Slot &slot, int index) {
        // A file too large for the bytes left to read ahead is read now.
        if (slot.file && slot.file->deferred) job_->read_into(slot, paths_[index], nullptr);
        if (std::FILE *log = target_.log()) {
            for (const std::string &message : slot.messages) std::fwrite(message.data(), 1, message.size(), log);
        }
        if (slot.out_of_memory || !slot.file) {
            report_out_of_memory(target_);
            return -1;
        }
        FileImport &file = *slot.file;
        int result = -1;
        if (slot.read_ok) {
            result =
                without_exceptions(-2, [&] { return finish_file(session, target_.sinks, file, 0, nullptr, nullptr); });
        }
        if (file.stage >= FileImport::Stage::read)
            target_.take_record(slot.storage, file.stage == FileImport::Stage::derived);
        publish(target_, file);
        if (result == -2) {
            report_out_of_memory(target_);
            result = -1;
        }
        return result;
    }

    ImportTarget &target_;
    const char *const *paths_;
    const int count_;
    const BatchRequest request_;
    const int window_;
    std::shared_ptr<InfoReadAhead> job_;
    std::shared_ptr<BatchScheduler> scheduler_;
};

}  // namespace

int import_files(ImportTarget &target, const char *const *paths, int count, const BatchRequest &request) {
    if (!paths || count <= 0) return 0;
    // A null entry is the caller's mistake: nothing is imported, the
    // report and the error text say so.
    for (int index = 0; index < count; ++index) {
        if (paths[index]) continue;
        if (target.report) {
            *target.report = dbutil_import_report{};
            target.report->status = DBUTIL_IMPORT_INSERT_FAILED;
            target.report->sqlite_code = SQLITE_MISUSE;
        }
        target.sinks.keep_error(sqlite3_mprintf("bad call (paths[%d] is null)", index));
        return -1;
    }
    if (request.workers > 1 && count > 1) {
        BatchRequest parallel = request;
        parallel.workers = std::min(request.workers, DBUTIL_MAX_WORKERS);
        const int done = without_exceptions(-1, [&] {
            ParallelBatch batch(target, paths, count, parallel);
            return batch.start() ? batch.run() : -1;
        });
        if (done >= 0) return done;
        // No thread, or no memory for the slots: the caller's thread alone.
    }
    return import_serially(target, paths, count, request);
}
}  // namespace dbutil
