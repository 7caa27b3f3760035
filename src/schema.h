// The schema's statements, shared by create_table and the updates that
// bring a catalogue's tables along. Nothing here is exported.
#ifndef DBUTIL_SCHEMA_H
#define DBUTIL_SCHEMA_H

#include <string>

namespace dbutil {

// "create table NAME (COLUMNS)" of song_tb or singer_tb as create_table
// declares them from the column table; any other name is an extension
// table (SID and K).
std::string create_table_statement(const char *table);

}  // namespace dbutil

#endif
