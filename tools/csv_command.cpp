// dbutil csv: comma-separated files loaded into a table, one transaction
// each, with the library's own counts of each load.
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "shown_name.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace dbcli {

namespace {

// What one command line asks for; the initial values of header and wait_seconds stand when their
// options are not given.
struct CsvRequest {
    std::string database;
    std::string table;
    std::vector<std::string> files;
    bool header = true;  // a first line of column names is a header
    int wait_seconds = kDefaultWaitSeconds;
};

constexpr OptionSpec kCsvOptions[] = {
    {"--no-header", "", "load a first line of column names as a row", false,
     [](void *request, const ParsedOption &) { target_of<CsvRequest>(request).header = false; }},
    {"--wait", "SECONDS", "how long to wait for another writer or a reader\n" DBCLI_WAIT_DEFAULT, false,
     [](void *request, const ParsedOption &option) {
         // The upper bound keeps the later conversion to milliseconds inside an int: 2000000
         // seconds become 2000000000, below 2147483647.
         target_of<CsvRequest>(request).wait_seconds = integer_option(option, 0, kLongestWaitSeconds);
     }},
};

CsvRequest parse_request(const ParsedArguments &parsed) {
    CsvRequest request;
    apply_options(parsed, kCsvCommand, request);
    // Checked before the indexing below, so a request that is returned has at least one file.
    if (parsed.positional.size() < 3) throw UsageError("csv needs a database, a table and at least one FILE");
    request.database = database_argument(parsed.positional[0]);
    request.table = parsed.positional[1];
    // All that follows the table is a file, in the order given: "DB T a.csv b.csv" gives a.csv,
    // then b.csv.
    request.files.assign(parsed.positional.begin() + 2, parsed.positional.end());
    return request;
}

// Prints what a stored load did; true when it skipped a line.
bool report_load(const std::string &file, const std::string &table, const dbutil_csv_load &load) {
    const std::string shown = shown_name(file);
    if (load.header) {
        std::fprintf(stderr, "dbutil: %s: line 1 names the columns of %s: skipped as a header\n", shown.c_str(),
                     shown_name(table).c_str());
    }
    // A line the table dropped without an error is no row either.
    const long long skipped = load.skipped + load.ignored;
    // Stays empty unless the table dropped lines. With load.skipped 2 and load.ignored 1 the
    // message counts 3 skipped lines and says that 1 of them was dropped.
    std::string dropped;
    if (load.ignored > 0) {
        dropped = " (" + std::to_string(load.ignored) + " dropped by the table without an error)";
    }
    std::fprintf(stderr, "dbutil: %s: %s loaded, %s skipped%s\n", shown.c_str(),
                 count_of(static_cast<std::size_t>(load.stored), "row").c_str(),
                 count_of(static_cast<std::size_t>(skipped), "line").c_str(), dropped.c_str());
    return skipped > 0;
}

int run_csv(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kCsvCommand);
    if (parsed.help) return print_help(kCsvCommand);
    const CsvRequest request = parse_request(parsed);
    const std::size_t total = request.files.size();
    // The index of the failed file is also the number of files loaded before it, because the loop
    // goes in order and stops at the first failure: index 2 of 5 means two are stored. The problem
    // brings its own leading punctuation, or is empty.
    const auto not_loaded = [&](std::size_t index, const std::string &problem) {
        std::fprintf(stderr, "dbutil: %s not loaded into %s%s; stopped after %zu of %s\n",
                     shown_name(request.files[index]).c_str(), shown_name(request.table).c_str(), problem.c_str(),
                     index, count_of(total, "file").c_str());
        return kExitProblems;
    };
    std::unique_ptr<Connection> db;
    try {
        // One connection serves all the files. Only a lock that outlasts the wait is turned into a
        // message here; any other DatabaseError leaves run_csv.
        db = std::make_unique<Connection>(request.database, OpenMode::read_write, request.wait_seconds);
    } catch (const LockedError &) {
        // As when the lock stays past the wait at the first file's BEGIN.
        return not_loaded(0, ": " + failure_text(SQLITE_BUSY));
    }
    bool skipped_any = false;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string &file = request.files[i];
        // Set up anew for each file, so that no counts carry over from the one before.
        dbutil_csv_load load = DBUTIL_CSV_LOAD_INIT;
        load.skip_header = request.header ? 1 : 0;
        std::string problem;
        bool stored = false;
        {
            // The block ends the transaction's life before anything is reported: whatever was not
            // committed is rolled back by the destructor first.
            WriteTransaction transaction(*db);
            int rc = transaction.begin();
            if (rc != SQLITE_OK) {
                problem = ": " + failure_text(rc);
            } else {
                const int result = dbutil_import_csv_counts(db->get(), request.table.c_str(), file.c_str(), &load);
                // Only 1 goes on to the commit. 0 gets its own explanation, and any other result
                // adds no reason to the message.
                if (result != 1) {
                    problem = result == 0 ? " (the table has no columns)" : "";
                } else if (rc = transaction.commit(); rc != SQLITE_OK) {
                    problem = ": " + failure_text(rc);
                } else {
                    stored = true;
                }
            }
        }
        // Files committed in earlier rounds stay in the table; only this one is undone.
        if (!stored) return not_loaded(i, problem);
        // report_load stands on the left so that it runs for each stored file. The other way
        // round, || would leave out the reports after the first file with a skipped line.
        skipped_any = report_load(file, request.table, load) || skipped_any;
    }
    // A skipped line gives kExitProblems even though every file was committed.
    return skipped_any ? kExitProblems : kExitOk;
}

}  // namespace

const CommandSpec kCsvCommand = {
    "csv",
    "DB TABLE FILE... [OPTIONS]",
    "load comma-separated files into a table",
    "Loads each comma-separated FILE, in order, into the existing TABLE of\n"
    "DB: one row per line, no quoting. A first line whose fields are the\n"
    "table's column names (any letter case) is a header: it is skipped,\n"
    "with a line that says so. Each file is one transaction and gets a line\n"
    "with the rows loaded and the lines skipped, as the load counts them.\n"
    "Stops at the first file that is not loaded.\n",
    kCsvOptions,
    std::size(kCsvOptions),
    "Exit status 1 when a line was skipped, a file was not loaded or the\n"
    "database stayed locked by another program.\n",
    run_csv,
};

}  // namespace dbcli
