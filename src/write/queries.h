// The single-row queries behind find_exist, update_exist_singer
// and ek_get_db_member_value(_n), with the connection and the sinks given:
// no global is read or written. Nothing here is exported.
#ifndef DBUTIL_QUERIES_H
#define DBUTIL_QUERIES_H

#include "dbutil.h"
#include "write/sinks.h"

#include <string>

namespace dbutil {

// find_exist on db: column 0 of the first row as an integer; 0 when sql
// cannot be prepared (with the prepare line) or yields no row.
int first_integer(sqlite3 *db, const char *sql, const WriterSinks &sinks);

// update_exist_singer on db: S (when above 1) into s_value and CB (when
// 1) into cb_value of the singer_tb row of singer.
void stored_singer_values(sqlite3 *db, const char *singer, int &s_value, int &cb_value, const WriterSinks &sinks);

// One value of one song read for the host.
struct MemberValue {
    int status;  // -1 prepare failed, 0 no row, 1 found
    std::string text;
};
MemberValue read_member_value(sqlite3 *db, const char *table, int sid, const char *column, const WriterSinks &sinks);

}  // namespace dbutil

#endif
