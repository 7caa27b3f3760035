// dbutil diff: the update that takes one catalogue to another.
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "safe_file.h"
#include "update_io.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace dbcli {

namespace {

// Two spellings of one setting. They have no handler of their own: run_diff reads their values
// from the parsed options.
constexpr OptionSpec kDiffOptions[] = {
    {"-o", "UPDATE", "the update file to write (required)"},
    {"--output", "UPDATE", ""},
};

// Gives a buffer made by the library back to the library's own free function; the default deleter
// cannot delete a void pointer.
struct LibraryFree {
    void operator()(void *memory) const noexcept { dbutil_free(memory); }
};

int run_diff(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kDiffCommand);
    if (parsed.help) {
        print_command_help(kDiffCommand.name);
        return kExitOk;
    }
    if (parsed.positional.size() != 2) throw UsageError("diff needs two databases: OLD.db NEW.db");
    std::string output;
    // Both options mean the output, so the last one given wins: "-o a --output b" writes b.
    for (const ParsedOption &option : parsed.options) output = option.value;
    if (output.empty()) throw UsageError("diff needs the update file to write: -o UPDATE");
    // Comes before the databases are opened, so an unsuitable output name costs no diff and
    // touches no file.
    refuse_output(output, {parsed.positional[0], parsed.positional[1]}, "-o UPDATE");
    const Connection old_db(database_argument(parsed.positional[0]), OpenMode::read_only);
    const Connection new_db(database_argument(parsed.positional[1]), OpenMode::read_only);
    void *raw = nullptr;
    std::size_t size = 0;
    char why[256];
    const int rc = dbutil_diff_catalogues_text(old_db.get(), new_db.get(), &raw, &size, why, sizeof why);
    // Takes ownership before rc is looked at, so that each return below frees the buffer.
    const std::unique_ptr<void, LibraryFree> update(raw);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "dbutil: diff: %s\n", *why ? why : sqlite3_errstr(rc));
        return kExitProblems;
    }
    dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
    // Reads the update back from memory before the output is touched: one that cannot be read is
    // never written. This also fills info, which the summary below prints.
    if (dbutil_read_update(update.get(), size, &info) != DBUTIL_UPDATE_DONE) {
        std::fprintf(stderr, "dbutil: diff: the update made cannot be read back: %s\n", info.message);
        return kExitProblems;
    }
    // A failed write ends in a message and kExitProblems, without the summary.
    try {
        write_file_atomically(output, update.get(), size);
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "dbutil: %s\n", error.what());
        return kExitProblems;
    }
    // Reached only once the file is in place, so standard output never describes an update that
    // was not written.
    std::printf("%zu bytes\n  from %s\n  to   %s\n", size, info.base, info.target);
    for (int i = 0; i < info.table_count; ++i) {
        std::fputs(changes_line(info.tables[i]).c_str(), stdout);
    }
    return kExitOk;
}

}  // namespace

const CommandSpec kDiffCommand = {
    "diff",
    "OLD.db NEW.db -o UPDATE",
    "write the update from one catalogue to another",
    "Writes UPDATE, one file that takes the catalogue of OLD.db to that of\n"
    "NEW.db: a header with both fingerprints and the rows inserted, updated\n"
    "and deleted per table, then the changes (compressed), then a checksum.\n"
    "Both databases must hold the same catalogue tables with the same\n"
    "columns; neither is written. The same two databases always give the\n"
    "same bytes, and two equal catalogues give a valid update with no\n"
    "change. UPDATE is written under a new name beside it and renamed at the\n"
    "end, so it is the whole update or what it was before. UPDATE may be\n"
    "neither database, by any name or link, nor any other SQLite database.\n",
    kDiffOptions,
    std::size(kDiffOptions),
    "",
    run_diff,
};

}  // namespace dbcli
