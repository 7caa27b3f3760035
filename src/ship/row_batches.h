// A whole catalogue's rows hashed while they are read: the caller's thread
// steps the statements and encodes rows into batches, and a thread of the
// library's own hashes full batches into per-table lanes. Nothing here is
// exported.
#ifndef DBUTIL_ROW_BATCHES_H
#define DBUTIL_ROW_BATCHES_H

#include "ship/fingerprint.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace dbutil {

// Encoded rows of one table, one after another.
struct RowBatch {
    std::size_t table = 0;          // index into the tables being read
    RowEncoder rows;                // the rows' bytes
    std::vector<std::size_t> ends;  // where each row ends in rows
    void clear() {
        rows.clear();
        ends.clear();
    }
};

// Batches are handed over when they hold this many bytes.
constexpr std::size_t kBatchBytes = std::size_t{64} << 10;

// The hand-over of batches from the caller's thread to the hashing
// thread: a bounded number of batches go round, so the reader waits when
// the hasher is that far behind. On a machine with one processor, or
// when no thread can be started, every batch is hashed on the caller's
// thread when it is handed over. The thread is joined by finish() or the
// destructor, whichever comes first, and never calls SQLite.
class RowBatches {
public:
    // Ready for the rows of tables (their names are kept).
    explicit RowBatches(const std::vector<TableState> &tables);
    ~RowBatches();
    RowBatches(const RowBatches &) = delete;
    RowBatches &operator=(const RowBatches &) = delete;
    // False when libcrypto could not be set up (no memory).
    bool ok() const { return hasher_.ok(); }
    // The batch the caller fills with table's rows; a batch of another
    // table is handed over first. False when hashing failed.
    RowBatch *filling(std::size_t table);
    // Hands the batch being filled over to be hashed and takes an empty
    // one. False when hashing failed (libcrypto out of memory).
    bool hand_over();
    // Hashes what is left, joins the thread and adds each table's lanes
    // into tables (in the order of the indexes). False when hashing failed.
    bool finish(std::vector<TableState> &tables);

private:
    static constexpr std::size_t kBatches = 4;
    bool hash(const RowBatch &batch);
    void run();
    void stop();

    const std::vector<const char *> names_;
    std::vector<Lanes> lanes_;  // the hashing side's, one per table
    RowHasher hasher_;
    std::array<RowBatch, kBatches> batches_;
    RowBatch *current_ = nullptr;  // the caller's
    std::mutex mutex_;
    std::condition_variable work_;  // a full batch, or the end
    std::condition_variable room_;  // an empty batch, or a failure
    std::deque<RowBatch *> full_;
    std::deque<RowBatch *> empty_;
    bool closing_ = false;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace dbutil

#endif
