#include "writer_turn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace dbcli {

namespace {
// Just above SQLite's own lock bytes (the pending, reserved and 510
// shared bytes from 1 GiB on).
constexpr long long kTurnByte = 0x40000000LL + 1024;
// The waiting bytes: each waiting writer holds one of them alone, the
// first that is free, so that a writer giving the turn up sees which
// claims are there. The first is the one byte that all waiters once
// shared.
constexpr long long kWaitingByte = kTurnByte + 1;

constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(10);
// How long a writer that gave up the turn waits for a waiting one to take
// it; a waiter only has to wake up, so this is never reached in practice.
constexpr auto kHandOverLimit = std::chrono::seconds(2);

struct flock byte_lock(long long offset, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    lock.l_pid = 0;  // open-file-description locks want 0
    return lock;
}
}  // namespace

WriterTurns::WriterTurns(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}

WriterTurns::~WriterTurns() {
    if (fd_ >= 0) close(fd_);
}

bool WriterTurns::lock(long long offset, short type, bool wait_for_it) const {
    struct flock lock = byte_lock(offset, type);
    int rc;
    do {
        rc = fcntl(fd_, wait_for_it ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR && wait_for_it);
    return rc == 0;
}

bool WriterTurns::held_by_another(long long offset, short type) const {
    struct flock lock = byte_lock(offset, type);
    if (fcntl(fd_, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

int WriterTurns::claim_waiting_byte() const {
    for (int slot = 0; slot < kWaitingSlots; ++slot) {
        if (lock(kWaitingByte + slot, F_WRLCK, false)) return slot;
    }
    return -1;  // more waiters than bytes: this one waits unseen
}

WriterTurns::Claims WriterTurns::waiting_claims() const {
    Claims claims;
    for (int slot = 0; slot < kWaitingSlots; ++slot) {
        if (held_by_another(kWaitingByte + slot, F_WRLCK)) claims.set(static_cast<std::size_t>(slot));
    }
    return claims;
}

bool WriterTurns::take(Clock::time_point deadline, bool (*stop)()) {
    if (fd_ < 0 || !supported_) return true;
    const int slot = claim_waiting_byte();
    auto pause = kFirstPoll;
    bool taken = false;
    for (;;) {
        if (lock(kTurnByte, F_WRLCK, false)) {
            taken = true;
            break;
        }
        if (errno != EAGAIN && errno != EACCES) {
            // No advisory locks here (a file system without them): SQLite
            // alone decides.
            // The descriptor stays open: closing it would drop SQLite's
            // own locks of this process on the file.
            taken = true;
            supported_ = false;
            break;
        }
        if ((stop && stop()) || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPoll);
    }
    if (slot >= 0) lock(kWaitingByte + slot, F_UNLCK, false);
    holding_ = taken && supported_;
    return taken;
}

void WriterTurns::give_up() {
    if (!holding_) return;
    lock(kTurnByte, F_UNLCK, false);
    holding_ = false;
    // A claim that was here through a whole hand-over in vain (a writer
    // stopped with Ctrl-Z or SIGSTOP while it waited) is not waited for
    // again; a claim seen released is forgotten, and any other claim is
    // waited for.
    const auto limit = Clock::now() + kHandOverLimit;
    Claims claims = waiting_claims();
    stale_ &= claims;
    while ((claims & ~stale_).any() && !held_by_another(kTurnByte, F_WRLCK)) {
        if (Clock::now() >= limit) {
            stale_ |= claims;
            return;
        }
        std::this_thread::sleep_for(kFirstPoll);
        claims = waiting_claims();
        stale_ &= claims;
    }
}

}  // namespace dbcli
