// Pieces shared by the commands of the dbutil tool.
#ifndef DBUTIL_CLI_H
#define DBUTIL_CLI_H

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dbcli {

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;  // some input was refused or failed
constexpr int kExitUsage = 2;     // bad command line, or no usable database

// A bad command line; main prints "dbutil: <what>" and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A database that cannot be opened or read; also exits 2.
struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A whole decimal number in the signed 32-bit range, with an optional sign
// and nothing else around it.
std::optional<int> parse_integer(std::string_view text);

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
ParsedArguments parse_arguments(const std::vector<std::string> &args,
                                const std::vector<KnownOption> &known_options,
                                std::string_view command);

// Reads an option value as an integer of at least minimum; throws
// UsageError naming the option otherwise.
int integer_option(const ParsedOption &option, int minimum);

// The commands; each returns the exit status.
int run_init(const std::vector<std::string> &args);
int run_import(const std::vector<std::string> &args);
int run_csv(const std::vector<std::string> &args);
int run_get(const std::vector<std::string> &args);

// Prints the help of a command to standard output.
void print_command_help(std::string_view command);

}  // namespace dbcli

#endif
