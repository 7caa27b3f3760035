// Songs printed as dbutil list prints them, for the commands that find
// songs their own way (dbutil search).
#ifndef DBUTIL_CLI_SONG_LIST_H
#define DBUTIL_CLI_SONG_LIST_H

#include "cli.h"
#include "command_table.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dbcli {

// How songs are printed: what list's output options (--format, --columns)
// ask for.
struct SongOutput {
    enum class Format { table, tsv, csv, json };
    struct Column {
        std::string key;  // header, JSON key
        std::string sql;  // select expression(s)
        int sql_count;    // expressions it takes: 1, or 3 for the stroke counts
        bool numeric;     // right-aligned in a table
    };
    // Table on a terminal, tab-separated otherwise.
    SongOutput();

    Format format;
    std::vector<Column> columns;  // empty: the first seven named columns
};

// The rows of the output options, setting a SongOutput.
constexpr std::size_t kSongOutputRowCount = 2;
extern const OptionSpec kSongOutputRows[kSongOutputRowCount];

// The output options as a group of the command table of a command whose
// settings Request hold them in a SongOutput named output.
template <typename Request>
inline const OptionGroup kSongOutputOptions = {"Output:", kSongOutputRows, kSongOutputRowCount,
                                               part_of<Request, &Request::output>};

// Prints the songs of db with these SIDs, in this order, as output says.
// Returns kExitOk, or kExitProblems when standard output failed; throws
// DatabaseError.
int print_songs(sqlite3 *db, const SongOutput &output, const std::vector<int64_t> &sids);

}  // namespace dbcli

#endif
