// Single-row queries: the duplicate count, the stored singer's S and CB,
// and one column of one song for the host.
#include "write/queries.h"

#include "dbutil.h"
#include "internal.h"
#include "read/record.h"
#include "write/sql_texts.h"
#include "write/statements.h"

#include <string>

namespace dbutil {

std::string formatted(const char *format, std::va_list args) {
    std::va_list measuring;
    va_copy(measuring, args);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
    return text;
}

std::string prepare_failure_line(int rc, sqlite3 *db) {
    return "ERROR:masterDB sqlite3_prepare failed: " + std::to_string(rc) + " " + sqlite3_errmsg(db) + "\n";
}

namespace {

int32_t column_as_int(sqlite3_stmt *stmt, int column) {
    const unsigned char *text = sqlite3_column_text(stmt, column);
    return atoi_saturating(reinterpret_cast<const char *>(text));
}

}  // namespace

void keep_singer_values(sqlite3_stmt *stmt, int &s_value, int &cb_value) {
    if (sqlite3_step(stmt) != SQLITE_ROW) return;
    const int32_t s = column_as_int(stmt, 0);
    if (s > 1) s_value = s;
    if (column_as_int(stmt, 1) == 1) cb_value = 1;
}

}  // namespace dbutil

namespace {

// Quotes a name as an identifier in backquotes (doubling any backquote):
// unlike double quotes, a backquoted name that matches no column is an
// error, never a string literal.
std::string quote_identifier(std::string_view name) {
    std::string quoted = "`";
    for (const char c : name) {
        if (c == '`') quoted += '`';
        quoted += c;
    }
    quoted += '`';
    return quoted;
}

// True when name (letter case ignored, as SQLite compares it) is one of
// the databases of db: main, temp or an attached one.
bool is_database_of(sqlite3 *db, std::string_view name) {
    int rc = SQLITE_OK;
    dbutil::Statement list = dbutil::prepare(db, dbutil::sql::kDatabaseList, rc);
    if (rc != SQLITE_OK || !list) return false;
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
        const char *database = reinterpret_cast<const char *>(sqlite3_column_text(list.get(), 1));
        if (database && std::strlen(database) == name.size() &&
            sqlite3_strnicmp(database, name.data(), static_cast<int>(name.size())) == 0)
            return true;
    }
    return false;
}

// A table name as SQL: "SCHEMA.TABLE" whose SCHEMA is a database of db is
// that database's table, each part quoted on its own; any other name is one
// quoted identifier.
std::string quote_table(sqlite3 *db, const char *table) {
    const std::string_view name = table ? table : "";
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
        if (is_database_of(db, name.substr(0, dot)))
            return quote_identifier(name.substr(0, dot)) + "." + quote_identifier(name.substr(dot + 1));
    }
    return quote_identifier(name);
}

}  // namespace

namespace dbutil {

MemberValue read_member_value(sqlite3 *db, const char *table, int sid, const char *column, const WriterSinks &sinks) {
    using namespace dbutil::sql;
    const std::string sql = kSelect + quote_identifier(column ? column : "") + kFrom + quote_table(db, table) +
                            kWhereSid + std::to_string(sid);
    int rc = SQLITE_OK;
    dbutil::Statement stmt = dbutil::prepare(db, sql, rc);
    if (rc != SQLITE_OK || !stmt) {
        sinks.say("%s", prepare_failure_line(rc, db).c_str());
        return {-1, {}};
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return {0, {}};
    const unsigned char *text = sqlite3_column_text(stmt.get(), 0);
    return {1, text ? reinterpret_cast<const char *>(text) : ""};
}

int first_integer(sqlite3 *db, const char *sql, const WriterSinks &sinks) {
    SqliteText text(sqlite3_mprintf("%s", sql ? sql : ""));
    if (!text) return 0;
    int rc = SQLITE_OK;
    Statement stmt = prepare(db, text.get(), rc);
    if (rc != SQLITE_OK) {
        sinks.say("%s", prepare_failure_line(rc, db).c_str());
        return 0;
    }
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int(stmt.get(), 0);
}

void stored_singer_values(sqlite3 *db, const char *singer, int &s_value, int &cb_value, const WriterSinks &sinks) {
    if (!singer || !singer[0]) return;
    int rc = SQLITE_OK;
    const StatementHandle lookup = StatementHandle::fresh(db, sql::kSingerValues, rc);
    if (!lookup) {
        sinks.say("%s", prepare_failure_line(rc, db).c_str());
        return;
    }
    sqlite3_bind_text(lookup.get(), 1, singer, -1, SQLITE_STATIC);
    keep_singer_values(lookup.get(), s_value, cb_value);
}

}  // namespace dbutil
