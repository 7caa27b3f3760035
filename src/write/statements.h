// Statements kept prepared while one library call imports info files.
// A session lives inside one call only: the host may close its connection
// between calls, which fails while a statement is alive.
#ifndef DBUTIL_STATEMENT_CACHE_H
#define DBUTIL_STATEMENT_CACHE_H

#include "internal.h"
#include "write/bindings.h"
#include "write/transaction.h"

#include <string_view>
#include <utility>

namespace dbutil {

enum class CachedQuery { singer_lookup, duplicate_count, song_insert, singer_insert, count };

class ImportSession {
public:
    explicit ImportSession(sqlite3 *db);
    ImportSession(const ImportSession &) = delete;
    ImportSession &operator=(const ImportSession &) = delete;

    // The statement, prepared on first use; null with rc set when it
    // cannot be prepared (it is tried again on the next use).
    sqlite3_stmt *get(CachedQuery which, int &rc);
    // What the statement's parameters hold (see StatementHandle::borrow_bound).
    KeptBindings &bindings(CachedQuery which) { return bindings_[static_cast<int>(which)]; }
    sqlite3 *db() const { return db_; }
    // The statements of the guard around the two rows of one file.
    TransactionStatements &file_transaction() { return file_transaction_; }

private:
    sqlite3 *db_;
    Statement statements_[static_cast<int>(CachedQuery::count)];
    KeptBindings bindings_[static_cast<int>(CachedQuery::count)];
    TransactionStatements file_transaction_{"dbutil_file"};
};

// One use of a statement: borrowed from a session (reset, with its
// bindings cleared, when the handle goes), borrowed with its bindings kept
// for the next use (bound through the session's KeptBindings only), or
// prepared fresh and owned (finalised when the handle goes). Empty when the
// prepare failed; rc then holds SQLite's code.
class StatementHandle {
public:
    static StatementHandle borrow(ImportSession &session, CachedQuery which, int &rc) {
        return StatementHandle(session.get(which, rc), Statement());
    }
    static StatementHandle borrow_bound(ImportSession &session, CachedQuery which, int &rc) {
        StatementHandle handle(session.get(which, rc), Statement());
        handle.keep_bindings_ = true;
        return handle;
    }
    static StatementHandle fresh(sqlite3 *db, std::string_view sql, int &rc) {
        Statement owned = prepare(db, sql, rc);
        if (rc != SQLITE_OK) owned.reset();
        sqlite3_stmt *raw = owned.get();
        return StatementHandle(raw, std::move(owned));
    }
    StatementHandle(StatementHandle &&other) noexcept
        : stmt_(other.stmt_), owned_(std::move(other.owned_)), keep_bindings_(other.keep_bindings_) {
        other.stmt_ = nullptr;
    }
    StatementHandle &operator=(StatementHandle &&) = delete;
    StatementHandle(const StatementHandle &) = delete;
    ~StatementHandle() {
        if (stmt_ && !owned_) {
            sqlite3_reset(stmt_);
            if (!keep_bindings_) sqlite3_clear_bindings(stmt_);
        }
    }
    sqlite3_stmt *get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    StatementHandle(sqlite3_stmt *stmt, Statement owned) : stmt_(stmt), owned_(std::move(owned)) {}
    sqlite3_stmt *stmt_;
    Statement owned_;
    bool keep_bindings_ = false;
};

}  // namespace dbutil

#endif
