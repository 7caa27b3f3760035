// Statements kept prepared while one library call imports info files.
// A session lives inside one call only: the host may close its connection
// between calls, which fails while a statement is alive.
#ifndef DBUTIL_STATEMENT_CACHE_H
#define DBUTIL_STATEMENT_CACHE_H

#include "internal.h"
#include "transaction.h"

#include <string_view>
#include <utility>

namespace dbutil {

enum class CachedQuery { singer_lookup, duplicate_count, song_insert, singer_insert, count };

// The values the parameters of one kept statement are bound to, so that a
// row binds only what differs from the row before. Integers are kept by
// value; a text is bound SQLITE_STATIC, so only the empty text (one
// constant) is kept and any other is bound again each time, which leaves
// no parameter pointing at a buffer that may have been reused.
class KeptBindings {
public:
    // After the statement was prepared: nothing is known to be bound.
    void forget() noexcept { count_ = 0; }
    void bind_int(sqlite3_stmt *stmt, int parameter, int32_t value) noexcept;
    // text: length bytes, valid until the statement next runs.
    void bind_text(sqlite3_stmt *stmt, int parameter, const char *text, int length) noexcept;

private:
    enum class Kind : unsigned char { unknown, integer, empty_text };
    struct Bound {
        Kind kind;
        int32_t value;
    };
    static constexpr int kMostParameters = 64;
    // True when the parameter holds what is asked for; else notes it.
    bool holds(int parameter, Kind kind, int32_t value) noexcept;
    // A bind that failed leaves the parameter unknown.
    void bound(int parameter, int rc) noexcept;

    Bound bound_[kMostParameters];
    int count_ = 0;  // parameters 1..count_ are known
};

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
