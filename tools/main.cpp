// dbutil: builds and queries a song catalogue database from the command
// line with libdbutil.
#include "cli.h"
#include "command_table.h"
#include "shown_name.h"

#include <sqlite3.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace dbcli {

namespace {

constexpr std::string_view kVersion = "dbutil 1.0.0";

constexpr std::string_view kOverviewHead =
    "Usage: dbutil COMMAND [ARGUMENTS]\n"
    "Builds and queries a song catalogue database (SQLite).\n"
    "\n"
    "Commands:\n";

constexpr std::string_view kOverviewTail =
    "\n"
    "  dbutil help COMMAND     help on a command (or dbutil COMMAND --help)\n"
    "  dbutil --version        print the version\n"
    "\n";

// Every command, in the overview's order: its help and overview line come
// from its table.
const CommandSpec *const kCommandTables[] = {
    &kInitCommand,   &kImportCommand, &kSyncCommand,   &kCsvCommand,     &kGetCommand,    &kListCommand,
    &kSearchCommand, &kIndexCommand,  &kStatsCommand,  &kBookCommand,    &kCheckCommand,  &kFingerprintCommand,
    &kDiffCommand,   &kApplyCommand,  &kKeygenCommand, &kPublishCommand, &kUpdateCommand,
};

// Names must match exactly, case included. The result is null for an unknown name, and the callers
// decide whether that is an error.
const CommandSpec *find_table(std::string_view name) {
    for (const CommandSpec *command : kCommandTables) {
        if (command->name == name) return command;
    }
    return nullptr;
}

std::string unknown_command(std::string_view name) {
    return "unknown command " + shown_name(name) + " (try dbutil --help)";
}

constexpr std::size_t kOverviewColumn = 34;  // where a command's summary starts

void print_overview() {
    std::string text(kOverviewHead);
    for (const CommandSpec *command : kCommandTables) {
        std::string head = "  " + std::string(command->name) + " " + std::string(command->synopsis);
        // Pads to the summary column when at least two blanks fit, otherwise adds just two and
        // lets the summary start further right. "  keygen -o NAME" has 16 characters and gets 18
        // blanks; a head of 33 gets 2 and its summary starts at 35.
        head.append(head.size() + 2 <= kOverviewColumn ? kOverviewColumn - head.size() : 2, ' ');
        text += head + std::string(command->summary) + "\n";
    }
    text += kOverviewTail;
    text += exit_status_text();
    std::fputs(text.c_str(), stdout);
}

// args comes without the program's name. Errors leave as exceptions, which main turns into a
// message and an exit status; the value returned is the status of a command that ran to its end.
int run(const std::vector<std::string> &args) {
    if (args.empty()) throw UsageError("no command given (try dbutil --help)");
    const std::string &first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        // Only the word "help" takes a command name. After --help or -h further arguments are
        // ignored and the overview is printed.
        if (first == "help" && args.size() > 1) {
            if (args.size() > 2) throw UsageError("help takes one command name (try dbutil --help)");
            const CommandSpec *command = find_table(args[1]);
            if (!command) throw UsageError(unknown_command(args[1]));
            return print_help(*command);
        }
        print_overview();
        return kExitOk;
    }
    if (first == "--version") {
        // A string_view promises no null at its end, but this one covers a whole literal, so %s
        // stops in the right place.
        std::printf("%s\n", kVersion.data());
        return kExitOk;
    }
    // The command gets the arguments after its own name, which is why its parser never meets that
    // name.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const CommandSpec *command = find_table(first);
    if (!command) throw UsageError(unknown_command(first));
    return command->run(rest);
}

}  // namespace

// Printed in this order by exit_status_text. A meaning breaks its own lines and ends without a
// line feed, because the indent and the last line feed are added there.
const ExitStatusMeaning kExitStatuses[7] = {
    {kExitOk, "done (update: the catalogue was updated)"},
    {kExitProblems,
     "some input was refused or failed (the summary says which), an update\n"
     "or a channel was refused (the message says why; trying again will not\n"
     "help until it changes), or the database stayed locked by another\n"
     "program past --wait (update: 75)"},
    {kExitUsage,
     "a bad command line (the message says what to give instead), or a\n"
     "database, key or file that cannot be used as given"},
    {kExitCurrent, "update: the catalogue is the channel's already"},
    {kExitTryLater,
     "update, publish: try again later (no connection, a timeout, a server\n"
     "error or 429, a cut download; the box's database locked by another\n"
     "writer, the channel's folder by another publish)"},
    {kExitSigint, "stopped by SIGINT (Ctrl-C; import keeps what it committed)"},
    {kExitSigterm, "stopped by SIGTERM, as by SIGINT"},
};

std::string exit_status_text() {
    constexpr std::size_t kMeaningColumn = 7;
    std::string text = "Exit status:\n";
    for (const ExitStatusMeaning &entry : kExitStatuses) {
        std::string head = "  " + std::to_string(entry.status);
        // Two blanks and a status of three digits make 5 characters, so 2 blanks follow. A head
        // longer than the column would make the unsigned difference wrap around.
        head.append(kMeaningColumn - head.size(), ' ');
        text += head;
        std::string_view meaning = entry.meaning;
        // Each round writes one line and the indent for the next, then cuts that line and its line
        // feed off the view. The last line, or the whole of a meaning without line feeds, is left
        // for the append after the loop.
        for (std::size_t end; (end = meaning.find('\n')) != std::string_view::npos; meaning.remove_prefix(end + 1)) {
            text.append(meaning.substr(0, end)).append("\n").append(kMeaningColumn, ' ');
        }
        text.append(meaning).append("\n");
    }
    return text;
}

// Lets a command print its help by name alone. An unknown name shows the overview here, whereas
// "dbutil help NAME" reports it as an error.
void print_command_help(std::string_view name) {
    if (const CommandSpec *command = find_table(name)) print_help(*command);
    else print_overview();
}

}  // namespace dbcli

// The SQLite settings come first because sqlite3_config is refused once the library is
// initialized, which opening a database would do.
int main(int argc, char **argv) {
    // Database names are file names, never URIs: before SQLite starts.
    sqlite3_config(SQLITE_CONFIG_URI, 0);
    // Nothing here reads SQLite's memory statistics, which cost a global
    // mutex on every allocation.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    try {
        // Running inside the try block means that an exception unwinds the stack, so open
        // connections and transactions are closed by their destructors before the message is
        // printed.
        return dbcli::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "dbutil: %s\n", error.what());
        // The exception is caught by reference, so its real type is still there to ask for. Bad
        // arguments and database errors share one status, and every other exception ends as
        // kExitProblems.
        const bool usage =
            dynamic_cast<const dbcli::UsageError *>(&error) || dynamic_cast<const dbcli::DatabaseError *>(&error);
        return usage ? dbcli::kExitUsage : dbcli::kExitProblems;
    }
}
