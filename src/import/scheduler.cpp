#include "import/scheduler.h"

#include "read/regular_file.h"

#include <algorithm>
#include <chrono>

namespace dbutil {

namespace {

// Spins this many times on a flag before a thread goes to sleep on it: a
// file takes a few microseconds, a sleep and a wake-up about as long.
constexpr int kSpins = 256;

// How often stop() looks again at workers that neither finished nor are
// inside a file call (they are between two calls and soon do one or the
// other).
constexpr std::chrono::microseconds kStopPoll{200};

}  // namespace

BatchScheduler::BatchScheduler(int count, int window, std::shared_ptr<ReadAheadJob> job)
    : count_(count), window_(window), stride_(std::max(1, window / 2)), job_(std::move(job)),
      ready_(new std::atomic<bool>[static_cast<std::size_t>(window)]) {
    for (int i = 0; i < window; ++i) ready_[static_cast<std::size_t>(i)].store(false);
}

std::shared_ptr<BatchScheduler> BatchScheduler::start(int workers, int count, int window,
                                                      std::shared_ptr<ReadAheadJob> job) noexcept {
    try {
        auto scheduler = std::make_shared<BatchScheduler>(count, window, std::move(job));
        scheduler->states_.reset(new WorkerState[static_cast<std::size_t>(workers)]);
        scheduler->threads_.reserve(static_cast<std::size_t>(workers));
        for (int i = 0; i < workers; ++i) {
            try {
                scheduler->threads_.emplace_back(&BatchScheduler::work, scheduler.get(), scheduler,
                                                 static_cast<std::size_t>(i));
            } catch (...) {
                break;
            }
        }
        if (scheduler->threads_.empty()) return nullptr;
        // Workers that were never started count as finished.
        for (std::size_t i = scheduler->threads_.size(); i < static_cast<std::size_t>(workers); ++i)
            scheduler->states_[i].finished.store(true);
        return scheduler;
    } catch (...) {
        return nullptr;
    }
}

void BatchScheduler::wait(int index) {
    std::atomic<bool> &ready = ready_[static_cast<std::size_t>(index % window_)];
    for (int i = 0; i < kSpins; ++i) {
        if (ready.load()) return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_.store(index);
    ready_cv_.wait(lock, [&] { return ready.load(); });
    awaited_.store(-1);
}

void BatchScheduler::release(int index) {
    ready_[static_cast<std::size_t>(index % window_)].store(false);
    const int done = index + 1;
    consumed_.store(done);
    if (sleeping_.load() > 0 && (done % stride_ == 0 || done == count_)) wake_workers();
}

void BatchScheduler::wake_workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    room_.notify_all();
}

bool BatchScheduler::wait_for_room(int index) {
    const auto has_room = [&](int slack) { return index + slack < consumed_.load() + window_; };
    for (int i = 0; i < kSpins; ++i) {
        if (stopping_.load()) return false;
        if (has_room(0)) return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_.fetch_add(1);
    // Woken when half of the window is free, or at the last file.
    const int slack = std::min(stride_, count_ - 1 - index);
    room_.wait(lock, [&] { return stopping_.load() || has_room(slack); });
    sleeping_.fetch_sub(1);
    return !stopping_.load();
}

void BatchScheduler::work(std::shared_ptr<BatchScheduler> self, std::size_t worker) noexcept {
    WorkerState &state = states_[worker];
    watch_file_calls(&state.in_call);
    for (;;) {
        const int index = next_.fetch_add(1);
        if (index >= count_ || !wait_for_room(index)) break;
        const std::size_t slot = static_cast<std::size_t>(index % window_);
        job_->read(index, slot);
        ready_[slot].store(true);
        if (awaited_.load() == index) {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_cv_.notify_one();
        }
    }
    watch_file_calls(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state.finished.store(true);
        finished_.notify_all();
    }
    // A detached worker may hold the last reference: the scheduler then
    // ends here, on this thread, after the lock above was let go.
    self.reset();
}

bool BatchScheduler::settled() const {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (!states_[i].finished.load() && !states_[i].in_call.load()) return false;
    }
    return true;
}

void BatchScheduler::stop() noexcept {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_.store(true);
        room_.notify_all();
        while (!settled()) finished_.wait_for(lock, kStopPoll);
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (states_[i].finished.load()) {
            threads_[i].join();
        } else {
            threads_[i].detach();
        }
    }
    threads_.clear();
}

}  // namespace dbutil
