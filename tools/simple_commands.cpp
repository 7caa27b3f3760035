// dbutil init and get.
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "shown_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace dbcli {

namespace {

constexpr OptionSpec kInitOptions[] = {
    {"--open-song", "", "create op_tb instead of cr_tb"},
};

int run_init(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kInitCommand);
    if (parsed.help) return print_help(kInitCommand);
    if (parsed.positional.size() != 1) throw UsageError("init needs exactly one database");
    const bool open_song = has_option(parsed, "--open-song");
    const Connection db(database_argument(parsed.positional.front()), OpenMode::create);
    // Must exist before ensure_schema runs, since only output written during its lifetime is
    // escaped.
    const EscapedStdout escaped;  // the library's schema lines
    ensure_schema(db, open_song);
    return kExitOk;
}

}  // namespace

const CommandSpec kInitCommand = {
    "init",
    "DB [--open-song]",
    "create the tables (safe to repeat)",
    "Opens or creates the SQLite file DB and creates song_tb, singer_tb and\n"
    "the extension table cr_tb (op_tb with --open-song). Tables that exist\n"
    "already are kept, so init can be repeated.\n",
    kInitOptions,
    std::size(kInitOptions),
    "",
    run_init,
};

namespace {

// One byte is kept for the terminating NUL, so at most 65535 bytes of a value are printed.
constexpr std::size_t kValueBufferSize = 64 * 1024;

// Reads one value into a fixed buffer and maps the library's result to output and exit status: 1
// is a whole value, 2 a cut one, 0 a missing row, and anything else a failed read.
int run_get(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kGetCommand);
    if (parsed.help) return print_help(kGetCommand);
    if (parsed.positional.size() != 4) throw UsageError("get needs a database, a table, a song id and a column");
    const std::string &database = database_argument(parsed.positional[0]);
    const std::string &table = parsed.positional[1];
    // The range is that of a 32-bit int, so the cast loses nothing.
    const int sid = static_cast<int>(integer_argument("the song id", parsed.positional[2], INT32_MIN, INT32_MAX));
    const std::string &column = parsed.positional[3];

    const Connection db(database, OpenMode::read_only);
    std::vector<char> value(kValueBufferSize, '\0');
    int result;
    {
        // The inner block puts the real stdout back before the value is printed. Otherwise the
        // value would be escaped even when it goes to a pipe or a file.
        const EscapedStdout escaped;  // the library's SQL failures name the column
        result = dbutil_get_db_member_value_n(db.get(), table.c_str(), sid, column.c_str(), value.data(), value.size());
    }
    switch (result) {
    case 1:
    case 2:
        // Exact for a program; escaped as a file name on a terminal.
        std::printf("%s\n", isatty(STDOUT_FILENO) ? shown_name(value.data()).c_str() : value.data());
        // Flushed first so that the value comes out ahead of the notice on standard error, which
        // is not held back by stdout's buffer.
        std::fflush(stdout);
        // A cut value still counts as success; only the notice tells of it.
        if (result == 2) {
            std::fprintf(stderr, "dbutil: the value is longer than %zu bytes and was cut\n", kValueBufferSize - 1);
        }
        return kExitOk;
    case 0:
        std::fprintf(stderr, "dbutil: no row with SID %d in %s\n", sid, shown_name(table).c_str());
        return kExitProblems;
    default:
        // The table and column come from the command line, so they are escaped before they reach
        // standard error.
        std::fprintf(stderr, "dbutil: cannot read %s of %s\n", shown_name(column).c_str(), shown_name(table).c_str());
        return kExitProblems;
    }
}

}  // namespace

const CommandSpec kGetCommand = {
    "get",
    "DB TABLE SID COLUMN",
    "print one column of one song",
    "Prints COLUMN of the row of TABLE whose SID is SID: every byte as stored,\n"
    "or escaped as file names are when standard output is a terminal. Exit\n"
    "status 1 when there is no such row or the column or table does not\n"
    "exist.\n",
    nullptr,
    0,
    "",
    run_get,
};

}  // namespace dbcli
