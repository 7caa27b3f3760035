// One guard for every all-or-nothing step of the library: a transaction of
// its own when the connection has none open, a savepoint inside the host's
// transaction otherwise. Unless committed, the guard rolls back in its
// destructor, and inside the host's transaction it never ends that
// transaction.
#ifndef DBUTIL_TRANSACTION_H
#define DBUTIL_TRANSACTION_H

#include "internal.h"

#include <chrono>

namespace dbutil {

// The statements of one named guard, prepared on first use and kept for
// the life of this object, so a guard taken once per file costs a step and
// a reset per statement. It must not outlive the connection's use by the
// library's call (statements alive at sqlite3_close make it fail).
class TransactionStatements {
public:
    // name: the savepoint name, an identifier of letters, digits and '_'.
    explicit TransactionStatements(const char *name) noexcept;
    TransactionStatements(const TransactionStatements &) = delete;
    TransactionStatements &operator=(const TransactionStatements &) = delete;

    enum Kind { begin, begin_immediate, commit, rollback, savepoint, release, rollback_to, kinds };
    // Runs the statement on db: SQLite's result code (SQLITE_OK on success).
    int run(sqlite3 *db, Kind kind) noexcept;

private:
    char texts_[kinds][64];
    sqlite3 *db_ = nullptr;
    Statement statements_[kinds];
};

// A guard that takes the write lock at its start (BEGIN IMMEDIATE) and
// tries again while the database is busy until deadline, and so does its
// COMMIT. It is always a transaction of its own: inside the host's
// transaction its BEGIN fails, as SQLite fails it, and nothing starts.
struct WriteLock {
    std::chrono::steady_clock::time_point deadline;
};

class Transaction {
public:
    // Starts the guard on db. rc() tells whether that succeeded; when it
    // did not, nothing was started and the destructor does nothing.
    Transaction(sqlite3 *db, TransactionStatements &statements) noexcept;
    // The same, taking the write lock at once (see WriteLock).
    Transaction(sqlite3 *db, TransactionStatements &statements, const WriteLock &lock) noexcept;
    ~Transaction() { rollback(); }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    int rc() const { return rc_; }
    // True while the guard's transaction or savepoint is still open: false
    // after commit or rollback, and after SQLite itself rolled the whole
    // transaction back (a full disk, an I/O error, no memory), when later
    // statements would run outside any transaction.
    bool active() const;
    // COMMIT (or RELEASE the savepoint). Returns SQLite's result code. On
    // failure the guard stays open, so SQLite's message of the failure can
    // still be read; rollback() or the destructor then undoes the work.
    int commit() noexcept;
    // ROLLBACK (or ROLLBACK TO and RELEASE the savepoint), when still open.
    void rollback() noexcept;

private:
    // Runs kind, again while busy until the write lock's deadline.
    int run_waiting(TransactionStatements::Kind kind) noexcept;

    sqlite3 *db_;
    TransactionStatements &statements_;
    bool waits_ = false;  // a WriteLock guard: busy is tried again until deadline_
    std::chrono::steady_clock::time_point deadline_{};
    bool own_ = false;  // a transaction of its own, not a savepoint
    bool open_ = false;
    int rc_ = SQLITE_OK;
};

}  // namespace dbutil

#endif
