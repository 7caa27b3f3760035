// Schema creation: song_tb and singer_tb declared from the column table,
// and the extension table of the current mode.
#include "schema.h"
#include "columns.h"
#include "dbutil.h"
#include "internal.h"
#include "sql_texts.h"
#include "transaction.h"

#include <cstring>
#include <string>

namespace {

const char *error_text() { return errMsg ? errMsg : "(null)"; }

// Runs sql on qordb; SQLite's error text replaces the previous one.
int execute(const char *sql) {
    dbutil::clear_error_text();
    return sqlite3_exec(qordb, sql, nullptr, nullptr, &errMsg);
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

std::string song_table_columns() {
    std::string columns = std::string(table_item[0].name) + dbutil::sql::kSongKey;
    for (const TableItem *item = &table_item[1]; item->name[0]; ++item) append_declaration(columns, *item);
    return columns;
}

std::string singer_table_columns() {
    std::string columns = dbutil::sql::kSingerKey;
    for (const TableItem *item = &table_item[1]; item->name[0]; ++item) {
        if (dbutil::is_singer_column(*item)) append_declaration(columns, *item);
    }
    return columns;
}

// Prints and runs "create table NAME (COLUMNS)"; false after the failure
// message.
bool create_record_table(const char *table, const char *label) {
    std::printf("start create %s table\n", table);
    const std::string statement = dbutil::create_table_statement(table);
    std::printf("[%s]\n", statement.c_str());
    const int rc = execute(statement.c_str());
    if (rc != SQLITE_OK) {
        std::printf("create %s table fail %d (%s)\n", label, rc, error_text());
        return false;
    }
    std::printf("create %s table OK\n", label);
    return true;
}

// The transaction around the creates could not be started or committed.
int schema_failure(int rc) {
    dbutil::set_error_text(sqlite3_mprintf("%s", sqlite3_errmsg(qordb)));
    std::printf("create tables fail %d (%s)\n", rc, error_text());
    return -1;
}

int table_callback(void *, int, char **, char **) {
    CheckTableExist = 1;
    return 0;
}

}  // namespace

std::string dbutil::create_table_statement(const char *table) {
    if (std::strcmp(table, dbutil::sql::kSongTable) == 0)
        return std::string(dbutil::sql::kCreateTable) + table + " (" + song_table_columns() + ")";
    if (std::strcmp(table, dbutil::sql::kSingerTable) == 0)
        return std::string(dbutil::sql::kCreateTable) + table + " (" + singer_table_columns() + ")";
    return std::string(dbutil::sql::kCreateTable) + table + dbutil::sql::kExtensionColumns;
}

extern "C" {

int create_table(void) {
    return dbutil::without_exceptions(-1, [] {
        const char *extension = ForOpenSong ? dbutil::sql::kOpenSongExtensionTable : dbutil::sql::kNormalExtensionTable;
        if (AppendRecorder && ek_check_table_exit(qordb, extension)) return 1;
        // All the tables, or none of them.
        dbutil::TransactionStatements statements("dbutil_schema");
        dbutil::Transaction schema(qordb, statements);
        if (schema.rc() != SQLITE_OK) return schema_failure(schema.rc());
        if (!AppendRecorder) {
            if (!create_record_table(dbutil::sql::kSongTable, "song")) return -1;
            if (!create_record_table(dbutil::sql::kSingerTable, "singer")) return -1;
        }
        const bool extension_missing = AppendRecorder || !ek_check_table_exit(qordb, extension);
        // A check that failed for want of memory may have ended the
        // transaction: nothing more may run outside it.
        if (!schema.active()) return schema_failure(SQLITE_ABORT);
        if (extension_missing) {
            const std::string statement = dbutil::create_table_statement(extension);
            if (execute(statement.c_str()) != SQLITE_OK) {
                std::printf("ERROR: fail to create extend table %s\n", extension);
                return -1;
            }
        }
        const int rc = schema.commit();
        return rc == SQLITE_OK ? 1 : schema_failure(rc);
    });
}

int ek_check_table_exit(sqlite3 *db, const char *table) {
    CheckTableExist = 0;
    // %q keeps the name one quoted literal, whatever quotes it holds.
    dbutil::SqliteText query(sqlite3_mprintf(dbutil::sql::kObjectNamed, table ? table : ""));
    if (!query) return 0;
    dbutil::clear_error_text();
    sqlite3_exec(db, query.get(), table_callback, nullptr, &errMsg);
    return CheckTableExist;
}

}  // extern "C"
