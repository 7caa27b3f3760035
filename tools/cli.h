// Pieces shared by the commands of the dbutil tool.
#ifndef DBUTIL_CLI_H
#define DBUTIL_CLI_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dbcli {

// Exit statuses of the tool; kExitStatuses says what each means.
constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;   // some input was refused or failed
constexpr int kExitUsage = 2;      // bad command line, or no usable database
constexpr int kExitCurrent = 3;    // update: nothing to do
constexpr int kExitTryLater = 75;  // EX_TEMPFAIL: a retry may mend it
constexpr int kExitSigint = 130;   // 128 + SIGINT
constexpr int kExitSigterm = 143;  // 128 + SIGTERM

// One exit status and what it means, lines separated by '\n'.
struct ExitStatusMeaning {
    int status;
    std::string_view meaning;
};

// Every exit status of the tool, in order: "dbutil --help" prints them
// (exit_status_text) and the README quotes that text.
extern const ExitStatusMeaning kExitStatuses[7];

// "Exit status:\n" and one entry per status, the meaning in a column
// beside it.
std::string exit_status_text();

// A bad command line; main prints "dbutil: <what>" and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A database that cannot be opened or read; also exits 2.
struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A database that another program kept locked for the whole wait: exits
// 1, as a lock that stays past the wait at any later step does.
struct LockedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when text is a whole decimal number: an optional sign and digits,
// nothing else around them, whatever its size.
bool is_decimal_integer(std::string_view text);

// Reads text, named what in messages (e.g. "--batch", "the song id"), as
// a whole decimal number from minimum to maximum. Throws UsageError
// "WHAT needs an integer, not "TEXT"" or "WHAT TEXT is out of range
// (MINIMUM to MAXIMUM)". Every integer of the command line is read here.
long long integer_argument(std::string_view what, std::string_view text, long long minimum, long long maximum);

// The database argument of a command: a file name. An empty name, and
// the names SQLite would not take as a plain file (":memory:", a
// "file:" URI), are usage errors.
const std::string &database_argument(const std::string &name);

// An option a command accepts: "--name", or "--name VALUE" / "--name=VALUE".
struct KnownOption {
    std::string_view name;
    bool takes_value;
};

struct ParsedOption {
    std::string name;
    std::string value;
};

struct ParsedArguments {
    std::vector<std::string> positional;
    std::vector<ParsedOption> options;  // in command-line order
    bool help = false;
};

// Splits the arguments after the command name into positional arguments
// and known options; "--" ends the options. Throws UsageError.
ParsedArguments parse_arguments(const std::vector<std::string> &args, const std::vector<KnownOption> &known_options,
                                std::string_view command);

// Reads an option value with integer_argument, from minimum to maximum.
int integer_option(const ParsedOption &option, int minimum, int maximum);

// "1 file", "2 files": count and noun, the noun with "s" unless count is 1.
std::string count_of(std::size_t count, std::string_view noun);

// The commands, each described by a table (command_table.h).
struct CommandSpec;
extern const CommandSpec kInitCommand;
extern const CommandSpec kImportCommand;
extern const CommandSpec kCsvCommand;
extern const CommandSpec kGetCommand;
extern const CommandSpec kListCommand;
extern const CommandSpec kStatsCommand;
extern const CommandSpec kBookCommand;
extern const CommandSpec kCheckCommand;
extern const CommandSpec kFingerprintCommand;
extern const CommandSpec kDiffCommand;
extern const CommandSpec kApplyCommand;
extern const CommandSpec kKeygenCommand;
extern const CommandSpec kPublishCommand;
extern const CommandSpec kUpdateCommand;
extern const CommandSpec kSyncCommand;
extern const CommandSpec kSearchCommand;
extern const CommandSpec kIndexCommand;

// Prints the help of a command to standard output.
void print_command_help(std::string_view command);

}  // namespace dbcli

#endif
