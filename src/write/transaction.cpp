/*
 * Runs all-or-nothing steps as a transaction or, inside one already open, as a savepoint.
 * Transaction picks the kind at its start and goes through TransactionStatements for each BEGIN,
 * COMMIT or savepoint command. SQLite can end a transaction by itself, so the guard checks
 * autocommit as well as open_ before it acts.
 */
#include "write/transaction.h"

#include "write/sql_texts.h"

namespace dbutil {

TransactionStatements::TransactionStatements(const char *name) noexcept {
    std::snprintf(texts_[begin], sizeof texts_[begin], "%s", sql::kBegin);
    std::snprintf(texts_[begin_immediate], sizeof texts_[begin_immediate], "%s", sql::kBeginImmediate);
    std::snprintf(texts_[commit], sizeof texts_[commit], "%s", sql::kCommit);
    std::snprintf(texts_[rollback], sizeof texts_[rollback], "%s", sql::kRollback);
    std::snprintf(texts_[savepoint], sizeof texts_[savepoint], "%s%s", sql::kSavepoint, name);
    std::snprintf(texts_[release], sizeof texts_[release], "%s%s", sql::kRelease, name);
    // "ROLLBACK TO " is the longest prefix: 12 of the 64 bytes, leaving 51 characters for name and
    // one for the terminator.
    std::snprintf(texts_[rollback_to], sizeof texts_[rollback_to], "%s%s", sql::kRollbackTo, name);
}

int TransactionStatements::run(sqlite3 *db, Kind kind) noexcept {
    // A prepared statement belongs to one connection, so a change of db finalises them before any
    // is prepared anew.
    if (db != db_) {
        for (Statement &s : statements_) s.reset();
        db_ = db;
    }
    Statement &slot = statements_[kind];
    if (!slot) {
        sqlite3_stmt *raw = nullptr;
        const int rc = sqlite3_prepare_v3(db, texts_[kind], -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return rc;
        }
        slot.reset(raw);
    }
    int rc = sqlite3_step(slot.get());
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    // The reset comes after success and failure alike, so the statement is ready for its next run.
    // The step's own error takes precedence over the reset's.
    const int reset_rc = sqlite3_reset(slot.get());
    return rc != SQLITE_OK ? rc : reset_rc;
}

Transaction::Transaction(sqlite3 *db, TransactionStatements &statements) noexcept
    : db_(db), statements_(statements), own_(sqlite3_get_autocommit(db) != 0) {
    rc_ = statements_.run(db_, own_ ? TransactionStatements::begin : TransactionStatements::savepoint);
    open_ = rc_ == SQLITE_OK;
}

Transaction::Transaction(sqlite3 *db, TransactionStatements &statements, const WriteLock &lock) noexcept
    : db_(db), statements_(statements), waits_(true), deadline_(lock.deadline), own_(true) {
    rc_ = run_waiting(TransactionStatements::begin_immediate);
    open_ = rc_ == SQLITE_OK;
}

int Transaction::run_waiting(TransactionStatements::Kind kind) noexcept {
    for (;;) {
        const int rc = statements_.run(db_, kind);
        // The mask reduces extended codes to the primary one: SQLITE_BUSY_SNAPSHOT, 517, becomes
        // 5, SQLITE_BUSY. The deadline is tested after the run, so even one already past allows a
        // single attempt.
        if (rc == SQLITE_OK || (rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline_) return rc;
        // A COMMIT that SQLite answered by rolling back is not tried again.
        if (kind == TransactionStatements::commit && sqlite3_get_autocommit(db_)) return rc;
        sqlite3_sleep(10);
    }
}

bool Transaction::active() const { return open_ && sqlite3_get_autocommit(db_) == 0; }

int Transaction::commit() noexcept {
    // A guard that never started returns its start error; one already committed or rolled back
    // returns SQLITE_ERROR.
    if (!open_) return rc_ == SQLITE_OK ? SQLITE_ERROR : rc_;
    if (!active()) {
        // SQLite rolled the transaction back on its own: nothing to commit.
        open_ = false;
        return SQLITE_ABORT;
    }
    const int rc = own_ && waits_
                       ? run_waiting(TransactionStatements::commit)
                       : statements_.run(db_, own_ ? TransactionStatements::commit : TransactionStatements::release);
    // A failed COMMIT leaves the guard open: SQLite's message stays readable
    // until rollback() or the destructor undoes the work.
    if (rc == SQLITE_OK) open_ = false;
    return rc;
}

void Transaction::rollback() noexcept {
    if (!open_) return;
    open_ = false;
    // After SQLite rolled back on its own there is nothing left to undo,
    // and the host's transaction (if any) is gone too.
    if (sqlite3_get_autocommit(db_)) return;
    if (own_) {
        statements_.run(db_, TransactionStatements::rollback);
    } else if (statements_.run(db_, TransactionStatements::rollback_to) == SQLITE_OK) {
        // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so RELEASE must
        // follow to remove it.
        statements_.run(db_, TransactionStatements::release);
    }
}

}  // namespace dbutil
