// dbutil apply: updates applied to a box's catalogue, all or nothing.
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "text_output.h"
#include "update_io.h"

#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace dbcli {

namespace {

// What apply is asked for beside its arguments.
struct ApplyRequest {
    bool dry_run = false;
    bool json = false;
    int wait_seconds = kDefaultWaitSeconds;
};

// Each handler gets the request as a bare pointer and takes it for an ApplyRequest, so these
// options may only be applied to that type.
constexpr OptionSpec kApplyOptions[] = {
    {"--dry-run", "", "check and apply everything, then roll it back", false,
     [](void *request, const ParsedOption &) { target_of<ApplyRequest>(request).dry_run = true; }},
    {"--json", "", "the outcome as one JSON object", false,
     [](void *request, const ParsedOption &) { target_of<ApplyRequest>(request).json = true; }},
    {"--wait", "S", "wait up to S seconds for other writers " DBCLI_WAIT_DEFAULT, false,
     [](void *request, const ParsedOption &option) {
         // The seconds are later multiplied by 1000 in an int, so the upper limit must stay within
         // 2147483 where int has 32 bits.
         target_of<ApplyRequest>(request).wait_seconds = integer_option(option, 0, kLongestWaitSeconds);
     }},
};

// The outcome as JSON: "to" is the chain's target, whether or
// not the catalogue got there; "committed" says whether it did, and
// "catalogue" is its fingerprint after the call.
std::string json_outcome(const dbutil_apply_result &result, bool dry_run) {
    // A dry run can end with the status of a done update although it was rolled back, so the
    // status alone does not prove a commit. A catalogue already at the target gives false too,
    // since nothing was written.
    const bool committed = result.status == DBUTIL_UPDATE_DONE && !dry_run;
    std::string out = "{\"status\":\"";
    out += dbutil_update_status_name(result.status);
    out += "\",\"dry_run\":";
    out += dry_run ? "true" : "false";
    out += ",\"committed\":";
    out += committed ? "true" : "false";
    out += ",\"message\":\"";
    append_json_string(out, result.message);
    // The three fingerprints go in without escaping, unlike the message and the table names, so
    // they must never hold a quote, a backslash or a control character.
    out += "\",\"from\":\"" + std::string(result.from) + "\",\"to\":\"" + result.target + "\",\"catalogue\":\"" +
           result.to + "\",\"tables\":[";
    for (int i = 0; i < result.table_count; ++i) {
        const dbutil_table_changes &table = result.tables[i];
        // The comma goes before each table but the first, so no tables gives a valid empty array.
        out += i ? ",{\"name\":\"" : "{\"name\":\"";
        append_json_string(out, table.name);
        out += "\",\"inserted\":" + std::to_string(table.inserted) + ",\"updated\":" + std::to_string(table.updated) +
               ",\"deleted\":" + std::to_string(table.deleted) + "}";
    }
    return out + "]}\n";
}

// Checks the command line, opens the update files, then the database, takes the writer's turn and
// leaves the apply itself to the library. Bad usage leaves by UsageError; the outcome of the apply
// comes back in result and decides the output and the exit status.
int run_apply(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kApplyCommand);
    // Help is answered before the arguments are counted, so it works without a database or an
    // update.
    if (parsed.help) {
        print_command_help(kApplyCommand.name);
        return kExitOk;
    }
    if (parsed.positional.size() < 2) throw UsageError("apply needs a database and at least one UPDATE");
    ApplyRequest request;
    apply_options(parsed, kApplyCommand, request);
    const int wait_seconds = request.wait_seconds;
    const bool json = request.json;
    dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
    options.dry_run = request.dry_run ? 1 : 0;
    // The library takes milliseconds: --wait 5 becomes 5000.
    options.wait_ms = wait_seconds * 1000;

    // Every file is opened before the database is opened for writing; one
    // that cannot be is a usage error, as a missing PATH of import. The
    // library then reads them in pieces, never whole.
    std::vector<UpdateFile> files;
    // Only the opening of the files is inside the try, so a runtime_error from the database or the
    // apply below is not turned into a usage error.
    try {
        files.reserve(parsed.positional.size() - 1);
        // Position 0 is the database; the updates start at 1 and keep the order given, which is
        // the order of the chain.
        for (std::size_t i = 1; i < parsed.positional.size(); ++i) files.emplace_back(parsed.positional[i]);
    } catch (const std::runtime_error &error) {
        throw UsageError(error.what());
    }
    std::vector<dbutil_update_source> sources;
    // Gathered in a second pass, once files has its final size. Both vectors stay alive until the
    // apply has returned.
    for (const auto &file : files) sources.push_back(file.source());

    const Connection db(database_argument(parsed.positional.front()), OpenMode::read_write, wait_seconds);
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    {
        // The block ends the turn as soon as the apply is over, before anything is printed, so
        // slow output does not hold up other writers.
        WriterTurn turn(db.turns());
        // The deadline is fixed once, from the moment of asking; with --wait 0 it is already now.
        if (!turn.take(WriterTurns::Clock::now() + std::chrono::seconds(wait_seconds), nullptr)) {
            std::fprintf(stderr,
                         "dbutil: apply: another dbutil writer kept the database for %d s; nothing was changed\n",
                         wait_seconds);
            return kExitProblems;
        }
        // This has to be a named variable: a temporary would be destroyed at the end of the
        // statement, before the library call that commits.
        const auto commits = db.allow_library_commits();
        // The outcome is read from result alone, failures included.
        dbutil_apply_update_sources(db.get(), sources.data(), static_cast<int>(sources.size()), &options, &result);
    }
    if (json) {
        std::fputs(json_outcome(result, options.dry_run).c_str(), stdout);
    } else {
        // This test, the format below and the exit status rely on the order of the status values:
        // the successes are those up to DBUTIL_UPDATE_ALREADY_AT_TARGET. A new failure status must
        // be numbered above it.
        std::FILE *stream = result.status <= DBUTIL_UPDATE_ALREADY_AT_TARGET ? stdout : stderr;
        std::fprintf(stream, result.status <= DBUTIL_UPDATE_ALREADY_AT_TARGET ? "%s\n" : "dbutil: apply: %s\n",
                     result.message);
        // The status is part of the loop's condition, so the table lines appear only for an update
        // that was done, a dry run included. A catalogue already at the target gets the message
        // alone.
        for (int i = 0; result.status == DBUTIL_UPDATE_DONE && i < result.table_count; ++i)
            std::fputs(changes_line(result.tables[i]).c_str(), stdout);
    }
    return result.status <= DBUTIL_UPDATE_ALREADY_AT_TARGET ? kExitOk : kExitProblems;
}

}  // namespace

// Defined last because it needs kApplyOptions and run_apply, while run_apply itself refers back to
// it for parsing and help. The values are given by position, so their order must follow the fields
// of CommandSpec.
const CommandSpec kApplyCommand = {
    "apply",
    "DB UPDATE... [OPTIONS]",
    "bring the catalogue up to date, all or nothing",
    "Applies the updates (made by dbutil diff; several form a chain, each\n"
    "starting where the one before ends) to the catalogue of DB in one write\n"
    "transaction.\n"
    "\n"
    "Before: every UPDATE is read through in pieces, never held whole, and\n"
    "checked (its checksum, its format version, its changes read through\n"
    "against its counts) and the chain must join up; a truncated, damaged or\n"
    "foreign file is refused before anything is written. Then, holding the\n"
    "write lock, the catalogue's fingerprint must equal the first update's\n"
    "base: otherwise nothing is written and the message gives both (\"this\n"
    "update goes from X to Y; the catalogue is at Z\"), exit 1. A catalogue at\n"
    "the last target is left alone: \"already at Y\", exit 0.\n"
    "\n"
    "During: the changes are decompressed and applied as they are read; a\n"
    "row that is not as an update expects (changed, missing, or there\n"
    "already) rolls back everything.\n"
    "\n"
    "After: the fingerprint of the result, found from the one before and the\n"
    "rows the updates wrote, must equal the last target before the commit,\n"
    "else everything is rolled back. The summary gives the rows inserted,\n"
    "updated and deleted per table.\n"
    "\n"
    "Readers keep reading: in WAL mode a reader sees the old catalogue or the\n"
    "new one, never a mixture. A kill or power cut at any moment leaves the\n"
    "old catalogue or the new one.\n",
    kApplyOptions,
    std::size(kApplyOptions),
    "With --json: one object; \"to\" is the last update's target, \"committed\"\n"
    "says whether the catalogue was brought there (never in a dry run), and\n"
    "\"catalogue\" is its fingerprint afterwards.\n"
    "\n"
    "Exit status: 0 updated or already at the target (and a dry run that\n"
    "would update), 1 refused or failed (nothing changed), 2 bad command line,\n"
    "an UPDATE that cannot be read (a missing file among them) or a database\n"
    "that cannot be opened.\n",
    run_apply,
};

}  // namespace dbcli
