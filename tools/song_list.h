// Songs printed as dbutil list prints them, for the commands that find
// songs their own way (dbutil search).
#ifndef DBUTIL_CLI_SONG_LIST_H
#define DBUTIL_CLI_SONG_LIST_H

#include "cli.h"
#include "command_table.h"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

namespace dbcli {

// list's output options (--format, --columns), a group of its command table.
extern const OptionGroup kSongOutputOptions;

// Prints the songs of db with these SIDs, in this order, in the format and
// columns that options give (the output options among them). Returns
// kExitOk, or kExitProblems when standard output failed; throws
// DatabaseError.
int print_songs(sqlite3 *db, const std::vector<ParsedOption> &options, const std::vector<int64_t> &sids);

}  // namespace dbcli

#endif
