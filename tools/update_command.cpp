// dbutil update: brings a box's catalogue to its channel's latest, from a
// URL or a folder, through the library's checks.
#include "channel_fetch.h"
#include "channel_files.h"
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "shown_name.h"
#include "text_output.h"
#include "update_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace dbcli {

namespace {

struct Settings {
    std::string database;
    std::string source;
    std::string key;
    std::string key_path;  // the file of key
    bool dry_run = false;
    bool json = false;
    FetchLimits limits;
    int wait_seconds = kDefaultWaitSeconds;
};

constexpr OptionSpec kUpdateOptions[] = {
    {"--key", "PUBKEY", "the file holding the publisher's public key (required)", false,
     [](void *settings, const ParsedOption &option) { target_of<Settings>(settings).key_path = option.value; }},
    {"--dry-run", "", "fetch and check everything, apply and roll back", false,
     [](void *settings, const ParsedOption &) { target_of<Settings>(settings).dry_run = true; }},
    {"--json", "", "print one JSON object on standard output", false,
     [](void *settings, const ParsedOption &) { target_of<Settings>(settings).json = true; }},
    {"--timeout", "SECONDS", "give a download up when it moves no byte this long\n(default 30)", false,
     [](void *settings, const ParsedOption &option) {
         target_of<Settings>(settings).limits.stall_seconds = integer_option(option, 1, 3600);
     }},
    {"--wait", "SECONDS", "how long to wait for another writer " DBCLI_WAIT_DEFAULT, false,
     [](void *settings, const ParsedOption &option) {
         target_of<Settings>(settings).wait_seconds = integer_option(option, 0, kLongestWaitSeconds);
     }},
};

// Refuses a channel source that cannot be a channel's folder: a folder
// that does not exist, or a file (the index itself, given in place of the
// folder that holds it), also as a file:// URL.
void check_source(const std::string &source) {
    constexpr std::string_view kFileScheme = "file://";
    const bool file_url = source.compare(0, kFileScheme.size(), kFileScheme) == 0;
    if (is_url(source) && !file_url) return;
    const std::string path = file_url ? source.substr(kFileScheme.size()) : source;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) throw UsageError("the channel folder " + shown_name(source) + " does not exist");
        return;  // said when its index cannot be read
    }
    if (S_ISDIR(status.st_mode)) return;
    std::string folder = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    if (folder.empty()) folder = path.find('/') == 0 ? "/" : ".";
    throw UsageError(shown_name(source) + " is a file, not a channel folder; give the folder that holds the index: " +
                     (file_url ? std::string(kFileScheme) : std::string()) + shown_name(folder));
}

Settings read_settings(const ParsedArguments &parsed) {
    Settings settings;
    if (parsed.positional.size() != 2) throw UsageError("update needs a database and a channel URL or folder");
    settings.database = database_argument(parsed.positional[0]);
    settings.source = parsed.positional[1];
    if (settings.source.empty()) throw UsageError("the channel URL or folder is empty");
    check_source(settings.source);
    apply_options(parsed, kUpdateCommand, settings);
    if (settings.key_path.empty()) throw UsageError("update needs --key PUBKEY");
    settings.key = read_public_key_file(settings.key_path);
    return settings;
}

// The exit status of a run: kExitTryLater for what fetching again may
// mend (a failed fetch but a lasting one, a file cut short, a database
// busy or full), kExitProblems for a refusal.
int exit_status_of(int status, int reason, bool fetch_failed, bool lasting) {
    if (fetch_failed) return lasting ? kExitProblems : kExitTryLater;
    switch (status) {
    case DBUTIL_CHANNEL_UPDATED: return kExitOk;
    case DBUTIL_CHANNEL_CURRENT: return kExitCurrent;
    case DBUTIL_CHANNEL_REFUSED: return reason == DBUTIL_CHANNEL_FILE_SHORT ? kExitTryLater : kExitProblems;
    default: return kExitTryLater;
    }
}

// The report of one run: a line on standard error, or one JSON object.
// fetch_problem, when not empty, says what could not be fetched; lasting
// says that fetching again will not mend it.
int report(const Settings &settings, const dbutil_channel_result &result, const std::string &fetch_problem,
           std::size_t fetched, bool lasting = false) {
    const bool fetch_failed = !fetch_problem.empty();
    const int status = fetch_failed ? DBUTIL_CHANNEL_FAILED : result.status;
    const std::string message = fetch_failed ? fetch_problem : result.message;
    const int exit_status = exit_status_of(status, result.reason, fetch_failed, lasting);
    if (!settings.json) {
        std::fprintf(stderr, "dbutil: %s%s\n", shown_name(message).c_str(),
                     exit_status == kExitTryLater ? " (try again later)" : "");
        return exit_status;
    }
    std::string out = "{\"status\":\"";
    out += fetch_failed ? "fetch-failed" : dbutil_channel_status_name(status);
    out += "\",\"reason\":\"";
    out += dbutil_channel_reason_name(result.reason);
    out += "\",\"message\":\"";
    append_json_string(out, message);
    out += "\",\"channel\":\"";
    append_json_string(out, result.channel);
    out += "\",\"version\":" + std::to_string(result.version);
    out += ",\"accepted_version\":" + std::to_string(result.accepted_version);
    out += ",\"file\":\"";
    append_json_string(out, result.file);
    out += "\",\"snapshot\":" + std::string(result.snapshot ? "true" : "false");
    out += ",\"bytes_fetched\":" + std::to_string(fetched);
    out += ",\"from\":\"" + std::string(result.fingerprint) + "\",\"to\":\"" + std::string(result.target) + "\"";
    out += ",\"dry_run\":" + std::string(settings.dry_run ? "true" : "false") + "}\n";
    std::fputs(out.c_str(), stdout);
    return exit_status;
}

// The box's database. One that is missing is created with the tables of
// "dbutil init", as import does, so that a new box takes the snapshot; a
// dry run creates nothing and checks against an empty catalogue in
// memory. Throws DatabaseError or LockedError.
std::unique_ptr<Connection> open_box(const Settings &settings) {
    struct stat status {};
    if (stat(settings.database.c_str(), &status) == 0 || errno != ENOENT)
        return std::make_unique<Connection>(settings.database, OpenMode::read_write, settings.wait_seconds);
    auto db = std::make_unique<Connection>(settings.database, settings.dry_run ? OpenMode::memory : OpenMode::create,
                                           settings.wait_seconds);
    const StdoutSilencer silence;
    ensure_schema(*db, false);
    if (!settings.dry_run) std::fprintf(stderr, "dbutil: created %s\n", shown_name(settings.database).c_str());
    return db;
}

int run_update(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kUpdateCommand);
    if (parsed.help) {
        print_command_help(kUpdateCommand.name);
        return kExitOk;
    }
    const Settings settings = read_settings(parsed);
    dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
    const std::string locked = "the database stayed locked by another dbutil writer";
    std::unique_ptr<Connection> opened;
    try {
        opened = open_box(settings);
    } catch (const LockedError &error) {
        return report(settings, result, error.what(), 0);
    }
    const Connection &db = *opened;

    dbutil_channel_options options = DBUTIL_CHANNEL_OPTIONS_INIT;
    options.public_key = settings.key.c_str();
    options.dry_run = settings.dry_run ? 1 : 0;
    const Fetched index =
        fetch_channel_file(settings.source, DBUTIL_CHANNEL_INDEX_NAME, DBUTIL_CHANNEL_INDEX_MAX_SIZE, settings.limits);
    if (!index.ok) {
        // A URL of the index itself, given for the folder's.
        const std::string folder_url = settings.source.substr(0, settings.source.find_last_not_of('/') + 1);
        const std::string index_suffix = std::string("/") + DBUTIL_CHANNEL_INDEX_NAME;
        if (index.lasting && folder_url.size() > index_suffix.size() &&
            folder_url.compare(folder_url.size() - index_suffix.size(), index_suffix.size(), index_suffix) == 0)
            throw UsageError(shown_name(settings.source) + " is the channel's index, not its folder; give the URL of " +
                             "the folder that holds it: " +
                             shown_name(folder_url.substr(0, folder_url.size() - index_suffix.size() + 1)));
        return report(settings, result, "cannot fetch the channel's index: " + index.problem, 0, index.lasting);
    }
    // The writer's turn is held for each library call, never while a file
    // downloads.
    const auto deadline = [&] { return WriterTurns::Clock::now() + std::chrono::seconds(settings.wait_seconds); };
    int status = DBUTIL_CHANNEL_FAILED;
    {
        WriterTurn turn(db.turns());
        if (!turn.take(deadline(), nullptr)) return report(settings, result, locked, index.bytes.size());
        const auto commits = db.allow_library_commits();
        status = dbutil_channel_check(db.get(), index.bytes.data(), index.bytes.size(), &options, &result);
    }
    if (status != DBUTIL_CHANNEL_NEEDS_FILE) return report(settings, result, "", index.bytes.size());
    // The file goes to disk beside the database as it arrives, and the
    // library reads it from there: the box never holds it whole.
    const DownloadFile download(settings.database);
    const Fetched file =
        fetch_channel_file_to(settings.source, result.file, result.file_size, settings.limits, download.fd());
    const std::size_t fetched = index.bytes.size() + static_cast<std::size_t>(file.size);
    if (!file.ok)
        return report(settings, result, "cannot fetch " + std::string(result.file) + ": " + file.problem, fetched);
    dbutil_update_source source = DBUTIL_UPDATE_SOURCE_INIT;
    source.fd = download.fd();
    source.length = download.sync();
    WriterTurn turn(db.turns());
    if (!turn.take(deadline(), nullptr)) return report(settings, result, locked, fetched);
    const auto commits = db.allow_library_commits();
    dbutil_channel_install_source(db.get(), index.bytes.data(), index.bytes.size(), &source, &options, &result);
    return report(settings, result, "", fetched);
}

}  // namespace

const CommandSpec kUpdateCommand = {
    "update",
    "DB URL|DIR --key PUBKEY [OPTIONS]",
    "update DB from its signed channel",
    "Fetches the channel's signed index from URL (http://, https:// or\n"
    "file://, through libcurl) or from the folder DIR, and brings DB to the\n"
    "catalogue it lists. Checked, each refused with a message of its own:\n"
    "  - the index: at most 64 KiB, signed by the key in PUBKEY (another key,\n"
    "    or bytes changed after signing, are refused before anything it says\n"
    "    is read); of the channel DB follows; its version not below the one\n"
    "    DB accepted (rollback), and equal only for the very index accepted;\n"
    "    not expired (a frozen channel or a replayed old index);\n"
    "  - the file: the update whose base is DB's fingerprint, else the\n"
    "    snapshot; never more bytes read than the index gives (endless\n"
    "    data), and its size and SHA-256 those of the index (a cut, changed\n"
    "    or mixed-up file);\n"
    "  - the apply: all or nothing, as dbutil apply; the catalogue must come\n"
    "    out at the index's fingerprint, and the accepted version is written\n"
    "    in the same transaction (table dbutil_channel_state).\n"
    "Downloads stop after --timeout seconds without progress, after 15\n"
    "seconds without a connection and after an hour in all. A DB that does\n"
    "not exist is created with its tables, as dbutil import does, and takes\n"
    "the snapshot (a new box; a dry run creates nothing).\n",
    kUpdateOptions,
    std::size(kUpdateOptions),
    "Exit status: 0 updated, 3 already current, 1 refused (the message says\n"
    "why; fetching again will not help until the channel changes: a bad\n"
    "signature, an HTTP 404 or 403 for the index, a folder without one), 75\n"
    "try again later (no connection, a timeout, an HTTP 5xx or 429, a cut\n"
    "download, a database locked or full), 2 a bad command line (a key file\n"
    "that is not the public key, a file given for the channel's folder) or a\n"
    "database that cannot be opened.\n",
    run_update,
};

}  // namespace dbcli
