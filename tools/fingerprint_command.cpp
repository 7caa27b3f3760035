// dbutil fingerprint: the identity of a database's catalogue.
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "text_output.h"

#include <cstdio>
#include <iterator>

namespace dbcli {

namespace {

constexpr OptionSpec kFingerprintOptions[] = {
    {"--json", "", "one JSON object: the fingerprint and, per table, its name,\nrows and fingerprint"},
};

// Opens the database read-only, has the library fill one result struct, and builds the whole
// output in a string before printing it. A usage or database error leaves by exception before
// that, so standard output never holds part of a listing.
int run_fingerprint(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kFingerprintCommand);
    if (parsed.help) {
        print_command_help(kFingerprintCommand.name);
        return kExitOk;
    }
    // Tested after --help, which needs no database, and before front(), which must not be called
    // on an empty list.
    if (parsed.positional.size() != 1) throw UsageError("fingerprint needs exactly one database");
    const Connection db(database_argument(parsed.positional.front()), OpenMode::read_only);
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    const int rc = dbutil_catalogue_fingerprint(db.get(), &fingerprint);
    if (rc != SQLITE_OK) {
        // An empty message starts with its terminator, so SQLite's general text for rc is used
        // instead.
        throw DatabaseError("cannot fingerprint " + db.path() + ": " +
                            (*fingerprint.message ? fingerprint.message : sqlite3_errstr(rc)));
    }
    std::string out;
    if (has_option(parsed, "--json")) {
        out = "{\"fingerprint\":\"" + std::string(fingerprint.fingerprint) + "\",\"tables\":[";
        for (int i = 0; i < fingerprint.table_count; ++i) {
            const dbutil_table_fingerprint &table = fingerprint.tables[i];
            // The comma goes before each table but the first: two tables give [{...},{...}], and
            // none gives [].
            out += i ? ",{\"name\":\"" : "{\"name\":\"";
            append_json_string(out, table.name);
            out += "\",\"rows\":" + std::to_string(table.rows) + ",\"fingerprint\":\"" + table.fingerprint + "\"}";
        }
        out += "]}\n";
    } else {
        out = std::string(fingerprint.fingerprint) + "\n";
        for (int i = 0; i < fingerprint.table_count; ++i) {
            const dbutil_table_fingerprint &table = fingerprint.tables[i];
            // A 10-column name, a 10-column count and a 64-digit fingerprint take 95 characters
            // with the newline. snprintf would cut a line past 159, newline included.
            char line[160];
            std::snprintf(line, sizeof line, "  %-10s %10lld rows  %s\n", table.name,
                          static_cast<long long>(table.rows), table.fingerprint);
            out += line;
        }
    }
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

}  // namespace

// The initialisers go by position, so their order must match CommandSpec. run_fingerprint parses
// against this entry and takes its help name from it.
const CommandSpec kFingerprintCommand = {
    "fingerprint",
    "DB [--json]",
    "print the identity of the catalogue",
    "Prints the fingerprint of the catalogue of DB (64 hexadecimal digits on\n"
    "the first line), then each catalogue table's rows and fingerprint. It\n"
    "covers every row of song_tb, singer_tb, cr_tb and op_tb, each value with\n"
    "its type, and nothing else: two databases with the same rows give the\n"
    "same fingerprint whatever their row order, page size, journal mode or\n"
    "machine, and any changed value gives another. Nothing is written.\n",
    kFingerprintOptions,
    std::size(kFingerprintOptions),
    "",
    run_fingerprint,
};

}  // namespace dbcli
