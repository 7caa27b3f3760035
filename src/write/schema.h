// Schema creation and the test for a schema object, with the connection,
// the column table, the mode and the sinks given: no global is read or
// written. create_table and ek_check_table_exit are these on the
// globals (api/classic.cpp). Nothing here is exported.
#ifndef DBUTIL_SCHEMA_H
#define DBUTIL_SCHEMA_H

#include "dbutil.h"
#include "write/sinks.h"

#include <string>

namespace dbutil {

struct SchemaRequest {
    sqlite3 *db;
    const TableItem *columns;  // the table the two record tables are declared from
    bool append;               // song_tb and singer_tb exist already
    bool open_song;            // the extension table of open-song mode
    WriterSinks sinks;         // the lines printed, the error text
    int *table_check;          // receives the result of each table test made
};

// create_table for the request: 1 when the extension table exists at the
// end, -1 on failure.
int create_schema(const SchemaRequest &request);

// "create table NAME (COLUMNS)": song_tb or singer_tb declared from the
// column table columns as create_schema declares them; any other name is
// an extension table (SID and K). The updates that bring a catalogue's
// tables along create them with it.
std::string create_table_statement(const TableItem *columns, const char *table);

// ek_check_table_exit: 1 when db's schema has an object of exactly this
// name; SQLite's error text (null after success) goes to the sinks.
int table_exists(sqlite3 *db, const char *table, const WriterSinks &sinks);

// The one test of the library for an ordinary table: whether schema (main,
// temp or an attached database) of db holds a table of this name, of
// exactly that name or, with any_case, in any letter case. SQLITE_ROW when
// it does, SQLITE_DONE when not, else SQLite's failure code.
int find_table(sqlite3 *db, const char *schema, const char *name, bool any_case = false);

}  // namespace dbutil

#endif
