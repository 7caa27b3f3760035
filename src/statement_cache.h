// Statements kept prepared while one library call imports info files.
// A session lives inside one call only: the host may close its connection
// between calls, which fails while a statement is alive.
#ifndef DBUTIL_STATEMENT_CACHE_H
#define DBUTIL_STATEMENT_CACHE_H

#include "internal.h"
#include "transaction.h"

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
    sqlite3 *db() const { return db_; }
    // The statements of the guard around the two rows of one file.
    TransactionStatements &file_transaction() { return file_transaction_; }

private:
    sqlite3 *db_;
    Statement statements_[static_cast<int>(CachedQuery::count)];
    TransactionStatements file_transaction_{"dbutil_file"};
};

}  // namespace dbutil

#endif
