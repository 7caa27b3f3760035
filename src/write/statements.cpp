/*
 * Builds the import's SQL from the column table and keeps the statements prepared within a
 * session. get() prepares an empty slot from sql_of() and resets the matching KeptBindings, and a
 * StatementHandle then borrows the statement. A failed prepare leaves the slot empty.
 */
#include "write/statements.h"

#include "dbutil.h"
#include "read/columns.h"
#include "write/sql_texts.h"

#include <string>

namespace dbutil {

namespace {

// kValues already holds the first "?", so the loop starts at 1: three parameters give "
// VALUES(?,?,?)".
std::string insert_sql(const char *table, int parameters) {
    std::string sql = std::string(sql::kInsertInto) + table + sql::kValues;
    for (int i = 1; i < parameters; ++i) sql += ",?";
    sql += ')';
    return sql;
}

int song_columns() {
    int count = 0;
    while (kColumnTable[count].name[0]) ++count;
    return count;
}

// Entry 0 is skipped because A stands in its place, as in singer_table_columns(). The count must
// match the table's columns, since the INSERT names none.
int singer_columns() {
    int count = 1;  // A, the key
    for (int i = 1; kColumnTable[i].name[0]; ++i) count += is_singer_column(kColumnTable[i]);
    return count;
}

// Statement texts, built once from the column table.
const std::string &sql_of(CachedQuery which) {
    static const std::string song = insert_sql(sql::kSongTable, song_columns());
    static const std::string singer = insert_sql(sql::kSingerTable, singer_columns());
    static const std::string lookup = sql::kSingerValues;
    static const std::string duplicates = sql::kNormalSongsWithId + std::to_string(kOpenSongBase);
    switch (which) {
    case CachedQuery::song_insert: return song;
    case CachedQuery::singer_insert: return singer;
    case CachedQuery::singer_lookup: return lookup;
    default: return duplicates;
    }
}

}  // namespace

ImportSession::ImportSession(sqlite3 *db) : db_(db) {}

sqlite3_stmt *ImportSession::get(CachedQuery which, int &rc) {
    rc = SQLITE_OK;
    Statement &slot = statements_[static_cast<int>(which)];
    if (!slot) {
        // Prepared for reuse across the files of this call.
        sqlite3_stmt *raw = nullptr;
        const std::string &sql = sql_of(which);
        rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                nullptr);
        slot.reset(raw);
        if (rc != SQLITE_OK) slot.reset();
        // A new statement has nothing bound, so the record restarts with its parameter count, or 0
        // after a failure.
        bindings(which).reset(slot ? sqlite3_bind_parameter_count(slot.get()) : 0);
    }
    return slot.get();
}

}  // namespace dbutil
