// Turns between dbutil processes that write to one database.
#ifndef DBUTIL_CLI_WRITER_TURN_H
#define DBUTIL_CLI_WRITER_TURN_H

#include <bitset>
#include <chrono>
#include <string>

namespace dbcli {

// SQLite's busy handler alone lets a writer that commits and begins again
// at once keep the database: a waiting writer wakes up only to find it
// locked again. dbutil's writers therefore take turns with two advisory
// locks (open-file-description locks on bytes of the database file that
// SQLite never locks): the turn byte, held for a whole write transaction,
// and the waiting bytes, one held by each writer that waits for the turn.
// A writer that ends a transaction while another one waits keeps out until
// that one has its turn, for one hand-over at most: a waiter that did not
// take the turn in that time (a stopped process) loses its claim on this
// writer, which waits for it no more until it sees its byte let go. Writers of other programs still meet
// dbutil's through SQLite's locks and busy handler alone.
class WriterTurns {
public:
    using Clock = std::chrono::steady_clock;

    // For the database file at path (opened here; nothing is written).
    // When it cannot be opened for writing, turns are not taken and
    // SQLite's locks alone decide.
    explicit WriterTurns(const std::string &path);
    ~WriterTurns();
    WriterTurns(const WriterTurns &) = delete;
    WriterTurns &operator=(const WriterTurns &) = delete;

    // Waits for the turn until deadline; false when it did not come, or
    // when stop() became true while waiting.
    bool take(Clock::time_point deadline, bool (*stop)());
    // Gives the turn up. When another writer waits, returns only once it
    // has taken the turn (or has stopped waiting).
    void give_up();

private:
    static constexpr int kWaitingSlots = 64;
    using Claims = std::bitset<kWaitingSlots>;  // waiting bytes, by slot

    bool lock(long long offset, short type, bool wait_for_it) const;
    bool held_by_another(long long offset, short type) const;
    // Takes the first free waiting byte: its slot, or -1 when all are held.
    int claim_waiting_byte() const;
    // The waiting bytes other writers hold.
    Claims waiting_claims() const;

    int fd_ = -1;  // closed only after SQLite's connection (closing drops its locks)
    bool supported_ = true;
    bool holding_ = false;
    Claims stale_;  // claims waited for in vain, still held
};

// Holds the turn for a scope: taken by take(), given up at the end.
class WriterTurn {
public:
    explicit WriterTurn(WriterTurns *turns) : turns_(turns) {}
    ~WriterTurn() {
        if (taken_) turns_->give_up();
    }
    WriterTurn(const WriterTurn &) = delete;
    WriterTurn &operator=(const WriterTurn &) = delete;
    // True once the turn is this scope's (at once without turns).
    bool take(WriterTurns::Clock::time_point deadline, bool (*stop)()) {
        if (!turns_) return true;
        taken_ = turns_->take(deadline, stop);
        return taken_;
    }

private:
    WriterTurns *turns_;
    bool taken_ = false;
};

}  // namespace dbcli

#endif
