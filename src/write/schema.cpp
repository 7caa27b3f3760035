// Schema creation: song_tb and singer_tb declared from a column table, and
// the extension table of the mode, on the connection and sinks given.
#include "write/schema.h"

#include "internal.h"
#include "read/columns.h"
#include "write/sql_texts.h"
#include "write/transaction.h"

#include <cstring>
#include <string>

namespace dbutil {
namespace {

const char *error_text(const WriterSinks &sinks) {
    return sinks.error_text && *sinks.error_text ? *sinks.error_text : "(null)";
}

// Runs sql on db; SQLite's error text replaces the previous one.
int execute(sqlite3 *db, const WriterSinks &sinks, const char *sql) {
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    sinks.keep_error(error);
    return rc;
}

void append_declaration(std::string &columns, const TableItem &item) {
    columns += ',';
    columns += item.name;
    if (item.type == DBUTIL_TYPE_INTEGER) {
        columns += dbutil::sql::kIntegerColumn;
    } else if (item.type == DBUTIL_TYPE_TEXT) {
        columns += dbutil::sql::kTextColumn + std::to_string(item.length) + ")";
    }
    // Any other type: the name alone, so the column still holds its place.
}

std::string song_table_columns(const TableItem *table) {
    std::string columns = std::string(table[0].name) + dbutil::sql::kSongKey;
    for (const TableItem *item = &table[1]; item->name[0]; ++item) append_declaration(columns, *item);
    return columns;
}

std::string singer_table_columns(const TableItem *table) {
    std::string columns = dbutil::sql::kSingerKey;
    for (const TableItem *item = &table[1]; item->name[0]; ++item) {
        if (dbutil::is_singer_column(*item)) append_declaration(columns, *item);
    }
    return columns;
}

// Prints and runs "create table NAME (COLUMNS)"; false after the failure
// message.
bool create_record_table(const SchemaRequest &request, const char *table, const char *label) {
    const WriterSinks &sinks = request.sinks;
    sinks.say("start create %s table\n", table);
    const std::string statement = create_table_statement(request.columns, table);
    sinks.say("[%s]\n", statement.c_str());
    const int rc = execute(request.db, sinks, statement.c_str());
    if (rc != SQLITE_OK) {
        sinks.say("create %s table fail %d (%s)\n", label, rc, error_text(sinks));
        return false;
    }
    sinks.say("create %s table OK\n", label);
    return true;
}

// The transaction around the creates could not be started or committed.
int schema_failure(const SchemaRequest &request, int rc) {
    request.sinks.keep_error(sqlite3_mprintf("%s", sqlite3_errmsg(request.db)));
    request.sinks.say("create tables fail %d (%s)\n", rc, error_text(request.sinks));
    return -1;
}

int note_table(void *found, int, char **, char **) {
    *static_cast<int *>(found) = 1;
    return 0;
}

// table_exists, with the result also in *request.table_check.
int check_table(const SchemaRequest &request, const char *table) {
    return *request.table_check = table_exists(request.db, table, request.sinks);
}

}  // namespace

std::string create_table_statement(const TableItem *columns, const char *table) {
    if (std::strcmp(table, dbutil::sql::kSongTable) == 0)
        return std::string(dbutil::sql::kCreateTable) + table + " (" + song_table_columns(columns) + ")";
    if (std::strcmp(table, dbutil::sql::kSingerTable) == 0)
        return std::string(dbutil::sql::kCreateTable) + table + " (" + singer_table_columns(columns) + ")";
    return std::string(dbutil::sql::kCreateTable) + table + dbutil::sql::kExtensionColumns;
}

int table_exists(sqlite3 *db, const char *table, const WriterSinks &sinks) {
    // %q keeps the name one quoted literal, whatever quotes it holds.
    SqliteText query(sqlite3_mprintf(dbutil::sql::kObjectNamed, table ? table : ""));
    if (!query) return 0;
    int found = 0;
    char *error = nullptr;
    sqlite3_exec(db, query.get(), note_table, &found, &error);
    sinks.keep_error(error);
    return found;
}

int find_table(sqlite3 *db, const char *schema, const char *name, bool any_case) {
    int rc = SQLITE_OK;
    const Statement exists = prepare(db, dbutil::sql::kTableExists, rc);
    if (rc != SQLITE_OK) return rc;
    if ((rc = sqlite3_bind_text(exists.get(), 1, schema, -1, SQLITE_STATIC)) != SQLITE_OK ||
        (rc = sqlite3_bind_text(exists.get(), 2, name, -1, SQLITE_STATIC)) != SQLITE_OK ||
        (rc = sqlite3_bind_int(exists.get(), 3, any_case ? 1 : 0)) != SQLITE_OK)
        return rc;
    return sqlite3_step(exists.get());
}

int create_schema(const SchemaRequest &request) {
    return without_exceptions(-1, [&] {
        const char *extension =
            request.open_song ? dbutil::sql::kOpenSongExtensionTable : dbutil::sql::kNormalExtensionTable;
        if (request.append && check_table(request, extension)) return 1;
        // All the tables, or none of them.
        TransactionStatements statements("dbutil_schema");
        Transaction schema(request.db, statements);
        if (schema.rc() != SQLITE_OK) return schema_failure(request, schema.rc());
        if (!request.append) {
            if (!create_record_table(request, dbutil::sql::kSongTable, "song")) return -1;
            if (!create_record_table(request, dbutil::sql::kSingerTable, "singer")) return -1;
        }
        const bool extension_missing = request.append || !check_table(request, extension);
        // A check that failed for want of memory may have ended the
        // transaction: nothing more may run outside it.
        if (!schema.active()) return schema_failure(request, SQLITE_ABORT);
        if (extension_missing) {
            const std::string statement = create_table_statement(request.columns, extension);
            if (execute(request.db, request.sinks, statement.c_str()) != SQLITE_OK) {
                request.sinks.say("ERROR: fail to create extend table %s\n", extension);
                return -1;
            }
        }
        const int rc = schema.commit();
        return rc == SQLITE_OK ? 1 : schema_failure(request, rc);
    });
}

}  // namespace dbutil
