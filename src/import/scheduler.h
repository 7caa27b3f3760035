// The scheduler of a many-files call with workers: N threads read files
// ahead of the caller's thread, which takes them in file order. It knows
// nothing of info files: what a worker does with file i is the job's
// read(), and what the caller does is its own business between wait() and
// release(). Nothing here is exported.
#ifndef DBUTIL_BATCH_SCHEDULER_H
#define DBUTIL_BATCH_SCHEDULER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dbutil {

// What the workers do. The job is shared with the workers: a worker left
// behind inside a file call (see BatchScheduler::stop) keeps it alive, so
// it must own everything read() touches (copies of the paths included).
class ReadAheadJob {
public:
    virtual ~ReadAheadJob() = default;
    // On a worker thread: reads file index into slot (index % window). Must
    // not throw.
    virtual void read(int index, std::size_t slot) noexcept = 0;
};

// The hand-over between the workers and the caller.
//
// File i goes into slot i % window. Fields and their invariants:
//   next_      the next file a worker takes; only grows (fetch_add), so each
//              file is taken by exactly one worker.
//   consumed_  files the caller has released; only the caller writes it.
//              A worker starts file i only while i < consumed_ + window, so
//              the slot of file i is free: its earlier file, i - window,
//              was released.
//   ready_[s]  set by the worker that filled slot s, cleared by the caller
//              before it releases the file. The store of true follows
//              every write of read() (sequentially consistent atomics), so
//              the caller that sees true sees the whole slot.
//   awaited_   the file the caller sleeps for, -1 when it sleeps for none.
//   sleeping_  workers asleep on room_.
//   stopping_  set once by stop(); a worker that sees it takes no file.
//   states_    per worker: inside a file call (watched by RegularFile),
//              and finished.
//
// No wake-up is lost. Every sleep waits on a predicate under mutex_, and
// every change that can make a predicate true is followed by a notify
// under mutex_:
//   - the caller sets awaited_ under mutex_ and then tests ready_ in the
//     wait's predicate; a worker stores ready_ and then reads awaited_: if
//     it reads the index, it notifies under mutex_ (after the caller
//     either still tests the predicate, which sees ready_, or sleeps, and
//     is woken); if it reads another value, the caller's store of
//     awaited_ came later, so its predicate sees ready_ (both sequentially
//     consistent) and it does not sleep;
//   - a worker raises sleeping_ under mutex_ before it tests its
//     predicate; the caller stores consumed_ and then reads sleeping_, and
//     wakes the sleepers under mutex_ when half of the window is free and
//     at the last file, which is what a sleeper's predicate waits for
//     (room for its file plus half a window, or plus what is left);
//   - stop() sets stopping_ and notifies room_ under mutex_; a finishing
//     worker notifies finished_ under mutex_, and stop() also polls, as
//     entering a file call is not notified.
class BatchScheduler {
public:
    // Starts workers threads over count files with a window of slots; null
    // when no thread could be started.
    static std::shared_ptr<BatchScheduler> start(int workers, int count, int window,
                                                 std::shared_ptr<ReadAheadJob> job) noexcept;

    BatchScheduler(int count, int window, std::shared_ptr<ReadAheadJob> job);
    BatchScheduler(const BatchScheduler &) = delete;
    BatchScheduler &operator=(const BatchScheduler &) = delete;

    // The caller's wait until file index is in its slot.
    void wait(int index);
    // The caller is done with file index (the last one it took): its slot
    // may take file index + window.
    void release(int index);
    // Stops the workers: waits for each one until it has finished or is
    // inside a file call (an open or read that may never return), joins
    // the finished ones and leaves the others behind, detached: each ends
    // on its own once its call returns, touching only the job and this
    // scheduler, which it keeps alive. Called by the caller's thread once.
    void stop() noexcept;

private:
    struct WorkerState {
        std::atomic<bool> in_call{false};
        std::atomic<bool> finished{false};
    };

    void work(std::shared_ptr<BatchScheduler> self, std::size_t worker) noexcept;
    bool wait_for_room(int index);
    void wake_workers();
    bool settled() const;

    const int count_;
    const int window_;
    const int stride_;  // the caller wakes sleeping workers every stride_ files
    std::shared_ptr<ReadAheadJob> job_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::unique_ptr<WorkerState[]> states_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;                  // only for sleeping and waking
    std::condition_variable ready_cv_;  // the awaited file is ready
    std::condition_variable room_;      // slots are free, or the batch stops
    std::condition_variable finished_;  // a worker finished
    std::atomic<int> next_{0};
    std::atomic<int> consumed_{0};
    std::atomic<int> awaited_{-1};
    std::atomic<int> sleeping_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace dbutil

#endif
