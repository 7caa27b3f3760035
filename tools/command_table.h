// The commands of dbutil as tables: one CommandSpec per command drives both
// the parsing of its command line and its help text, so an option is
// written down once.
#ifndef DBUTIL_COMMAND_TABLE_H
#define DBUTIL_COMMAND_TABLE_H

#include "cli.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dbcli {

// Sets what an option asks for in the target of its command's parse: the
// command's own struct of settings, which apply_options hands over.
using OptionSetter = void (*)(void *target, const ParsedOption &option);

// The target of a setter, as the command's struct it is.
template <typename Target>
Target &target_of(void *target) {
    return *static_cast<Target *>(target);
}

// One option of a command.
struct OptionSpec {
    std::string_view name;   // "--jobs"
    std::string_view value;  // the value's name in the help ("N"); empty: a flag
    std::string_view help;   // its help, lines separated by '\n'; empty: not listed
                             // (an alias that another option's help names)
    // True: listed on the line of the option before it, its name after a
    // comma ("-o, --output FILE", "--big5, --utf8"); its help is not shown.
    bool joins_previous = false;
    // What the option sets in the command's settings (see apply_options);
    // null: the command asks for it with has_option.
    OptionSetter set = nullptr;
};

// The part of the command's settings Request that a group's setters set:
// its member Member (a group's rows serve commands of several settings).
template <typename Request, auto Member>
void *part_of(void *settings) {
    return &(target_of<Request>(settings).*Member);
}

// Options a command lists under a heading of their own, after its
// "Options:" (the song filters of list and book).
struct OptionGroup {
    std::string_view heading;  // "Filters (all must hold):"
    const OptionSpec *options;
    std::size_t option_count;
    // The target of the rows' setters within the command's settings (a
    // part_of); null: the settings themselves.
    void *(*part)(void *settings) = nullptr;
};

// One command: its name, its help and its options.
struct CommandSpec {
    std::string_view name;         // "import"
    std::string_view synopsis;     // after "Usage: dbutil NAME " and in the overview: "DB PATH... [OPTIONS]"
    std::string_view summary;      // one line of the overview
    std::string_view description;  // the text between the usage line and the options
    const OptionSpec *options;     // option_count entries, in help order
    std::size_t option_count;
    std::string_view epilogue;  // the text after the options (may be empty)
    int (*run)(const std::vector<std::string> &args);
    // Further options, each group listed under its heading after the
    // options and parsed as they are.
    const OptionGroup *const *groups = nullptr;
    std::size_t group_count = 0;
};

// The help of a command: "Usage: dbutil NAME SYNOPSIS", the description,
// "Options:" and one entry per listed option (name and value in a column
// of 24, help beside and below it), each group under its heading, then the
// epilogue.
std::string command_help(const CommandSpec &command);

// Splits the arguments after the command name into positional arguments
// and the options of command (its groups' included); "--" ends the
// options, "-h" and "--help" set help. Throws UsageError.
ParsedArguments parse_arguments(const std::vector<std::string> &args, const CommandSpec &command);

// Runs the setter of each option of parsed, in command-line order, on the
// command's settings: the row of an option says what it sets, so no code
// names the option again.
void apply_options(const ParsedArguments &parsed, const CommandSpec &command, void *settings);
template <typename Settings>
void apply_options(const ParsedArguments &parsed, const CommandSpec &command, Settings &settings) {
    apply_options(parsed, command, static_cast<void *>(&settings));
}

// The options of command found in parsed, by name: true when given.
bool has_option(const ParsedArguments &parsed, std::string_view name);

// Prints the help of command to standard output; returns kExitOk, so that
// a command answers --help with "return print_help(kItsCommand);".
int print_help(const CommandSpec &command);

}  // namespace dbcli

#endif
