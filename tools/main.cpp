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

// The overview's lines of the commands that have no table yet.
constexpr std::string_view kOverviewLines =
    "  import DB PATH... [OPTIONS]   import info files and folders of them\n"
    "  csv DB TABLE FILE...          load comma-separated files into a table\n"
    "  get DB TABLE SID COLUMN       print one column of one song\n"
    "  list DB [FILTERS] [OPTIONS]   list songs (table, tsv, csv or json)\n"
    "  stats DB [--json]             figures of the catalogue\n"
    "  book DB -o FILE.html          write a printable song book\n"
    "  check PATH... [OPTIONS]       report what import would lose or refuse\n";

constexpr std::string_view kOverviewTail =
    "\n"
    "  dbutil help COMMAND     help on a command (or dbutil COMMAND --help)\n"
    "  dbutil --version        print the version\n"
    "\n"
    "Exit status: 0 success, 1 some input was refused or failed,\n"
    "2 bad command line or a database that cannot be opened.\n";

constexpr std::string_view kImportHelp =
    "Usage: dbutil import DB PATH... [OPTIONS]\n"
    "Imports info files into DB (created, with its tables, when missing).\n"
    "A PATH that is a folder is walked recursively in byte order of the\n"
    "paths, taking files whose names end in \".inf\" (any letter case) and\n"
    "skipping hidden names; a PATH naming a file is taken whatever its name.\n"
    "\n"
    "Options:\n"
    "  --encoding auto|big5|utf8  how the text is read (default auto: each\n"
    "                          file is UTF-8 when it starts with a UTF-8\n"
    "                          byte-order mark or its bytes are all valid\n"
    "                          UTF-8 with a non-ASCII character, else Big5)\n"
    "  --big5, --utf8          short for --encoding big5, --encoding utf8; a\n"
    "                          file whose bytes say otherwise gets a warning\n"
    "  --open-song             open-song mode (op_tb, duplicate test always)\n"
    "  --force-type            keep a TYPE code of a file unchanged\n"
    "  --installation-type N   ISTL of songs whose file gives none\n"
    "  --log FILE              append file problems to FILE (default: stderr)\n"
    "  --batch N               files per transaction (default: 2 seconds of work)\n"
    "  --jobs N                threads reading files (default: one fewer than the\n"
    "                          cores, 2 to 8; 1: the serial import)\n"
    "  --wait SECONDS          how long to wait for another writer or a reader\n"
    "                          holding the database (default 60)\n"
    "  --dry-run               print the value lists; write nothing\n"
    "  --quiet                 no progress line\n"
    "\n"
    "A summary goes to standard error: the counts, the files read as each\n"
    "encoding and the Big5 files that held HKSCS characters. Exit status: 0\n"
    "when every file was imported, 1 when some were refused or failed or a\n"
    "batch was rolled back (a full disk, say), 130 after SIGINT and 143\n"
    "after SIGTERM (the files done so far are committed; a second signal\n"
    "ends the run at once, losing only the batch in progress), 2 for a bad\n"
    "command line or a database that cannot be opened.\n";

constexpr std::string_view kCsvHelp =
    "Usage: dbutil csv DB TABLE FILE... [--wait SECONDS]\n"
    "Loads each comma-separated FILE, in order, into the existing TABLE of\n"
    "DB: one row per line, no header line, no quoting. Each file is one\n"
    "transaction and gets a line with the rows loaded and the lines skipped.\n"
    "Stops at the first file that is not loaded. --wait: how long to wait for\n"
    "another writer or a reader (default 60 s). Exit status 1 when a line\n"
    "was skipped or a file was not loaded.\n";

constexpr std::string_view kGetHelp =
    "Usage: dbutil get DB TABLE SID COLUMN\n"
    "Prints COLUMN of the row of TABLE whose SID is SID. Exit status 1 when\n"
    "there is no such row or the column or table does not exist.\n";

constexpr std::string_view kListHelp =
    "Usage: dbutil list DB [FILTERS] [--sort KEY[,KEY...]] [--format F] [--limit N]\n"
    "                 [--columns C[,C...]]\n"
    "Prints the songs of DB, one per line.\n"
    "\n"
    "  --sort KEYS      book (song-book order: language, title length, stroke\n"
    "                   counts of the first three characters), sid, title,\n"
    "                   singer, year, lang, chars, strokes (default sid)\n"
    "  --format F       table (default on a terminal; columns aligned by\n"
    "                   display width), tsv (default otherwise), csv, json\n"
    "                   (one object per line)\n"
    "  --limit N        at most N songs\n"
    "  --columns C      sid, title, singer, lang, type, year, strokes, chars or\n"
    "                   any song_tb column (default: the first seven)\n"
    "\n";

constexpr std::string_view kStatsHelp =
    "Usage: dbutil stats DB [--json]\n"
    "Prints the songs and singers in all and the songs per language, type,\n"
    "title length, first-character stroke count and year, and the songs\n"
    "without a name or a singer; --json prints one JSON object instead.\n";

constexpr std::string_view kBookHelp =
    "Usage: dbutil book DB -o FILE.html [FILTERS]\n"
    "Writes a printable song book (A4, one self-contained HTML file): a title\n"
    "page with figures, one section per language, in it one part per title\n"
    "length in stroke order, titles starting with a digit or a Latin letter\n"
    "in parts of their own, and a singer index.\n"
    "\n";
constexpr std::string_view kCheckHelp =
    "Usage: dbutil check PATH... [OPTIONS]\n"
    "Reads info files as import reads them and reports, file by file, what\n"
    "the import would lose, change or refuse. Writes nothing. A PATH that is\n"
    "a folder is walked as import walks it.\n"
    "\n"
    "Options:\n"
    "  --encoding auto|big5|utf8  how the text is read (default auto: a UTF-8\n"
    "                          byte-order mark, or bytes that are all valid\n"
    "                          UTF-8 with a non-ASCII character, mean UTF-8;\n"
    "                          anything else is Big5)\n"
    "  --big5, --utf8          short for --encoding big5, --encoding utf8\n"
    "  --open-song             as import --open-song (decides which of two\n"
    "                          files with one song id the import keeps)\n"
    "  --json                  JSON Lines: one object per finding, then one\n"
    "                          summary object\n"
    "\n"
    "Each finding is one line, PATH:LINE:BYTE: message (LINE from 1, BYTE the\n"
    "offset in the file from 0), or PATH: message for the file as a whole,\n"
    "then a summary line. Found: the encoding read and why, bytes that are\n"
    "no character of it, values cut at 127 bytes or split lines, keys that\n"
    "name no column or are given twice, a missing or empty N or A, file\n"
    "names without a song id, one song id in two files, numbers that do not\n"
    "read, unknown TYPE codes, and each Hong Kong (HKSCS) character of Big5\n"
    "text once per file. The encoding and HKSCS lines are notes; the rest\n"
    "are problems.\n"
    "\n"
    "Exit status: 0 when no file has a problem, 1 when some file has, 2 for\n"
    "a bad command line.\n";

// The commands with a table: their help and overview line come from it.
const CommandSpec *const kCommandTables[] = {
    &kInitCommand,
    &kSyncCommand,
};

struct Command {
    std::string_view name;
    std::string_view help;
    int (*run)(const std::vector<std::string> &);
};

constexpr Command kCommands[] = {
    {"import", kImportHelp, run_import}, {"csv", kCsvHelp, run_csv},       {"get", kGetHelp, run_get},
    {"list", kListHelp, run_list},       {"stats", kStatsHelp, run_stats}, {"book", kBookHelp, run_book},
    {"check", kCheckHelp, run_check},
};

const CommandSpec *find_table(std::string_view name) {
    for (const CommandSpec *command : kCommandTables) {
        if (command->name == name) return command;
    }
    return nullptr;
}

const Command *find_command(std::string_view name) {
    for (const Command &command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

bool command_exists(std::string_view name) { return find_table(name) || find_command(name); }

constexpr std::size_t kOverviewColumn = 32;  // where a command's summary starts

void print_overview() {
    std::string text(kOverviewHead);
    for (const CommandSpec *command : kCommandTables) {
        std::string head = "  " + std::string(command->name) + " " + std::string(command->synopsis);
        head.append(head.size() + 2 <= kOverviewColumn ? kOverviewColumn - head.size() : 2, ' ');
        text += head + std::string(command->summary) + "\n";
    }
    text += kOverviewLines;
    text += kOverviewTail;
    std::fputs(text.c_str(), stdout);
}

int run(const std::vector<std::string> &args) {
    if (args.empty()) throw UsageError("no command given (try dbutil --help)");
    const std::string &first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && args.size() > 1) {
            if (args.size() > 2 || !command_exists(args[1])) {
                throw UsageError("help takes one command name (try dbutil --help)");
            }
            print_command_help(args[1]);
            return kExitOk;
        }
        print_overview();
        return kExitOk;
    }
    if (first == "--version") {
        std::printf("%s\n", kVersion.data());
        return kExitOk;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (const CommandSpec *table = find_table(first)) return table->run(rest);
    const Command *command = find_command(first);
    if (!command) throw UsageError("unknown command " + shown_name(first) + " (try dbutil --help)");
    return command->run(rest);
}

}  // namespace

void print_command_help(std::string_view name) {
    if (const CommandSpec *table = find_table(name)) {
        std::fputs(command_help(*table).c_str(), stdout);
    } else if (const Command *command = find_command(name)) {
        std::fputs(command->help.data(), stdout);
    } else {
        print_overview();
    }
}

}  // namespace dbcli

int main(int argc, char **argv) {
    // Database names are file names, never URIs: before SQLite starts.
    sqlite3_config(SQLITE_CONFIG_URI, 0);
    // Nothing here reads SQLite's memory statistics, which cost a global
    // mutex on every allocation.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    try {
        return dbcli::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "dbutil: %s\n", error.what());
        const bool usage =
            dynamic_cast<const dbcli::UsageError *>(&error) || dynamic_cast<const dbcli::DatabaseError *>(&error);
        return usage ? dbcli::kExitUsage : dbcli::kExitProblems;
    }
}
