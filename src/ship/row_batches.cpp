// The hand-over of encoded rows to the hashing thread (see row_batches.h).
#include "ship/row_batches.h"

#include <pthread.h>
#include <signal.h>

namespace dbutil {

namespace {

// The names keep the order of tables, so one index reaches a table's name here, its sums in lanes_
// and its entry in finish().
std::vector<const char *> names_of(const std::vector<TableState> &tables) {
    std::vector<const char *> names;
    for (const TableState &table : tables) names.push_back(table.name);
    return names;
}

}  // namespace

RowBatches::RowBatches(const std::vector<TableState> &tables)
    : names_(names_of(tables)), lanes_(tables.size(), Lanes{}) {
    current_ = &batches_[0];
    // Batch 0 starts with the caller and batches 1 to 3 wait in empty_. From here on one side at a
    // time holds a batch: current_, a queue or the hashing thread.
    for (std::size_t i = 1; i < kBatches; ++i) empty_.push_back(&batches_[i]);
    if (!hasher_.ok() || std::thread::hardware_concurrency() < 2) return;
    // The thread starts with every signal blocked, so that none of the
    // host's handlers ever runs on it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the mask is set before the thread starts
    // and put back afterwards.
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // No thread: batches are hashed on the caller's thread.
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

RowBatches::~RowBatches() { stop(); }

bool RowBatches::hash(const RowBatch &batch) {
    std::size_t start = 0;
    for (const std::size_t end : batch.ends) {
        // ends holds offsets, not lengths: with ends 40 and 100 the first row is 40 bytes and the
        // second 60.
        if (!hasher_.apply(names_[batch.table], batch.rows.data() + start, end - start, lanes_[batch.table], false))
            return false;
        start = end;
    }
    return true;
}

void RowBatches::run() {
    for (;;) {
        RowBatch *batch = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Closing alone does not end the thread: batches still in full_ are hashed first.
            work_.wait(lock, [this] { return !full_.empty() || closing_; });
            if (full_.empty()) return;
            batch = full_.front();
            full_.pop_front();
        }
        // The mutex is not held while hashing, so the caller can go on filling its batch. A batch
        // that failed goes back to empty_ too, or the caller could wait for room without end.
        const bool hashed = hash(*batch);
        batch->clear();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            empty_.push_back(batch);
            failed_ = failed_ || !hashed;
        }
        room_.notify_one();
    }
}

void RowBatches::stop() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    work_.notify_one();
    thread_.join();
}

RowBatch *RowBatches::filling(std::size_t table) {
    if (!current_->ends.empty() && current_->table != table && !hand_over()) return nullptr;
    current_->table = table;
    return current_;
}

bool RowBatches::hand_over() {
    if (current_->ends.empty()) return !failed_;
    if (!thread_.joinable()) {
        const bool hashed = hash(*current_);
        current_->clear();
        failed_ = failed_ || !hashed;
        return !failed_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    full_.push_back(current_);
    work_.notify_one();
    room_.wait(lock, [this] { return !empty_.empty(); });
    current_ = empty_.front();
    empty_.pop_front();
    return !failed_;
}

bool RowBatches::finish(std::vector<TableState> &tables) {
    const bool handed = hand_over();
    stop();
    // failed_ is looked at again after the join, since queued batches may fail after hand_over()
    // has returned.
    if (!handed || failed_) return false;
    for (std::size_t t = 0; t < tables.size() && t < lanes_.size(); ++t) {
        // Lanes add modulo 65536: 65000 plus 1000 leaves 464.
        for (std::size_t i = 0; i < kLanes; ++i)
            tables[t].lanes[i] = static_cast<uint16_t>(tables[t].lanes[i] + lanes_[t][i]);
    }
    return true;
}

}  // namespace dbutil
