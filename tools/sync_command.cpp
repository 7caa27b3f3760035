// dbutil sync: keeps a catalogue equal to a fresh import of its folders,
// as a thin host of the library's folder sync.
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "encoding_option.h"
#include "file_walk.h"
#include "progress.h"
#include "run_control.h"
#include "shown_name.h"
#include "text_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace dbcli {
namespace {

// Bounds the refusals list as well as the failures one. The totals come from the library's
// summary, so with 8 failed files five are named and print_summary() adds "and 3 more failed".
constexpr std::size_t kFailuresShown = 5;

// The library member goes to the library as it stands, and is filled in three stages: the option
// setters write its flags and encoding, parse_sync_options() its workers, and run_sync() its
// callback and context. The other members are for the host alone.
struct SyncOptions {
    std::string database;
    std::vector<std::string> folders;
    dbutil_sync_options library = DBUTIL_SYNC_OPTIONS_INIT;
    bool open_song = false;
    bool json = false;
    bool quiet = false;
    int jobs = 0;
    int wait_seconds = kDefaultWaitSeconds;
};

// The cast is unchecked, so the setters below work only on the SyncOptions that
// parse_sync_options() hands to apply_options().
SyncOptions &sync_of(void *options) { return target_of<SyncOptions>(options); }

// The setter of the encoding options (--encoding, --big5, --utf8): the
// last one given wins.
void set_encoding(void *options, const ParsedOption &option) {
    apply_encoding_option(option, sync_of(options).library.encoding);
}

// Each setter only stores its value; what depends on several values or on the disk waits for
// parse_sync_options(). jobs is kept apart from library.workers because import_workers() has yet
// to turn it into a thread count, and it stays 0 when --jobs is not given.
constexpr OptionSpec kSyncOptions[] = {
    {"--prune", "", "delete the songs whose files are all gone (without it\nnothing is deleted)", false,
     [](void *options, const ParsedOption &) { sync_of(options).library.prune = 1; }},
    {"--dry-run", "", "tell what a sync would do; write nothing", false,
     [](void *options, const ParsedOption &) { sync_of(options).library.dry_run = 1; }},
    {"--verify", "",
     "read and hash every file, even those whose stat is as\nrecorded, and write again every row that differs "
     "from\nwhat its file gives",
     false, [](void *options, const ParsedOption &) { sync_of(options).library.verify = 1; }},
    {"--force", "",
     "take the recorded files under a FOLDER that holds no\ninfo file as gone (without it they are kept)", false,
     [](void *options, const ParsedOption &) { sync_of(options).library.force = 1; }},
    {"--jobs", "N", "threads reading files (as import)", false,
     [](void *options, const ParsedOption &option) { sync_of(options).jobs = integer_option(option, 1, kMostJobs); }},
    {kEncodingOption, kEncodingValues, "how the text is read (as import; default auto)", false, set_encoding},
    {kBig5Option, "", "short for --encoding big5", false, set_encoding},
    {kUtf8Option, "", "short for --encoding utf8", false, set_encoding},
    {"--open-song", "", "open-song mode (op_tb, duplicate test always)", false,
     [](void *options, const ParsedOption &) { sync_of(options).open_song = true; }},
    {"--json", "",
     "JSON Lines on standard output: one object per added,\nchanged, removed, refused or failed file, then "
     "one\nsummary object",
     false, [](void *options, const ParsedOption &) { sync_of(options).json = true; }},
    {"--wait", "SECONDS", "how long to wait for another writer or a reader\nholding the database " DBCLI_WAIT_DEFAULT,
     false,
     [](void *options, const ParsedOption &option) {
         sync_of(options).wait_seconds = integer_option(option, 0, kLongestWaitSeconds);
     }},
    {"--quiet", "", "no progress line", false,
     [](void *options, const ParsedOption &) { sync_of(options).quiet = true; }},
};

// Throws UsageError for a bad command line before anything is opened or created, so a mistyped
// command leaves no new database behind.
SyncOptions parse_sync_options(const ParsedArguments &parsed) {
    SyncOptions options;
    apply_options(parsed, kSyncCommand, options);
    if (parsed.positional.size() < 2) throw UsageError("sync needs a database and at least one FOLDER");
    options.database = database_argument(parsed.positional.front());
    // The order given is kept: where two files give one song id, the later in walk order counts,
    // so swapping two FOLDERs can change the result.
    options.folders.assign(parsed.positional.begin() + 1, parsed.positional.end());
    for (const std::string &folder : options.folders) {
        // Checked before the database is opened: a mistyped or unmounted
        // FOLDER would otherwise take every file recorded under it as gone.
        struct stat info {};
        // stat follows symbolic links, so a link to a folder passes as a folder.
        if (::stat(folder.c_str(), &info) != 0) {
            // Only a path that does not exist is refused here. Another error, such as EACCES, lets
            // the folder through to the library, as files under an unreadable folder are not to be
            // taken as gone.
            if (errno == ENOENT || errno == ENOTDIR) throw UsageError(shown_name(folder) + ": no such folder");
        } else if (!S_ISDIR(info.st_mode)) {
            throw UsageError(shown_name(folder) + ": not a folder");
        }
    }
    options.library.workers = import_workers(options.jobs);
    return options;
}

// Indexed by dbutil_sync_file::change, so the order must follow the values of the DBUTIL_SYNC_
// constants. A change added there needs its name here, or SyncReport::file() leaves such files out
// of the JSON.
constexpr const char *kChangeNames[] = {"added", "changed", "unchanged", "removed", "refused", "failed"};

// What the host keeps of the files as the library reports them.
class SyncReport {
public:
    // Both arguments are kept by reference and must outlive the report; run_sync() declares them
    // before it.
    SyncReport(const SyncOptions &options, Progress &progress) : options_(options), progress_(progress) {}

    // Runs once for each callback of the library, in the middle of the sync. It updates the
    // progress line, keeps the first few problems for print_summary() and writes the JSON line at
    // once, so memory does not grow with the number of files.
    int file(const dbutil_sync_file &file) {
        // A removed file is not on disk, so the walk that gave the progress total did not count
        // it; counting it here could take the figure past the total.
        if (file.change != DBUTIL_SYNC_REMOVED) progress_.update(++done_);
        if (file.change == DBUTIL_SYNC_FAILED && failures_.size() < kFailuresShown) {
            // The reason may be null, and a null char pointer must not reach the string
            // concatenation.
            failures_.push_back(shown_name(file.path) + ": " + (file.reason ? file.reason : "failed"));
        }
        if (file.change == DBUTIL_SYNC_REFUSED && refusals_.size() < kFailuresShown) {
            refusals_.push_back(shown_name(file.path) + ": a normal-mode song " + std::to_string(file.song_id) +
                                " comes before it");
        }
        // An unchanged file is left out unless it was imported again, in which case its line reads
        // "change":"unchanged" with "imported":true. The two range tests guard the index into
        // kChangeNames.
        if (options_.json && (file.change != DBUTIL_SYNC_UNCHANGED || file.imported) && file.change >= 0 &&
            file.change < static_cast<int>(std::size(kChangeNames))) {
            std::string line = "{\"path\":\"";
            append_json_string(line, file.path);
            line += "\",\"change\":\"" + std::string(kChangeNames[file.change]) + "\"";
            line += ",\"song_id\":" + std::to_string(file.song_id);
            line += ",\"imported\":" + std::string(file.imported ? "true" : "false");
            // "pruned" appears only for removed files and "reason" only when the library gives
            // one, so a reader of the JSON has to treat both as optional.
            if (file.change == DBUTIL_SYNC_REMOVED)
                line += ",\"pruned\":" + std::string(file.pruned ? "true" : "false");
            if (file.reason) {
                line += ",\"reason\":\"";
                append_json_string(line, file.reason);
                line += '"';
            }
            line += "}\n";
            // The object is built whole and written by one call: should memory run out while it is
            // built, no half line reaches standard output.
            std::fputs(line.c_str(), stdout);
        }
        // Asked after the file is recorded, so the file at hand is still counted and printed when
        // a signal has come in. A nonzero result asks the library to stop.
        return stop_requested() ? 1 : 0;
    }

    std::size_t done() const { return done_; }
    const std::vector<std::string> &failures() const { return failures_; }
    const std::vector<std::string> &refusals() const { return refusals_; }

private:
    const SyncOptions &options_;
    Progress &progress_;
    std::size_t done_ = 0;
    std::vector<std::string> failures_;
    std::vector<std::string> refusals_;
};

}  // namespace
}  // namespace dbcli

extern "C" {
// The library calls through a C function pointer, hence the C linkage and the untyped context,
// which must be the SyncReport that run_sync() sets. An exception gives the same 1 as a stop
// request; run_sync() tells the two apart by whether a signal was received.
static int dbcli_sync_file(void *context, const dbutil_sync_file *file) {
    try {
        return static_cast<dbcli::SyncReport *>(context)->file(*file);
    } catch (...) {
        return 1;  // nothing may unwind through the library
    }
}
}

namespace dbcli {
namespace {

// Called only after a sync that succeeded. Text for people goes to standard error and the JSON
// object to standard output, so the latter can be piped to a parser.
void print_summary(const SyncOptions &options, const dbutil_sync_summary &summary, const SyncReport &report,
                   double seconds) {
    const bool dry = options.library.dry_run != 0;
    std::fprintf(stderr,
                 "dbutil: %ssync of %s: %lld added, %lld changed, %lld unchanged, %lld removed, %lld refused, "
                 "%lld failed\n",
                 dry ? "dry run: " : "", count_of(static_cast<std::size_t>(summary.files), "file").c_str(),
                 summary.added, summary.changed, summary.unchanged, summary.removed, summary.refused, summary.failed);
    // With --prune the number is printed even when it is zero; without it the hint appears only
    // when there is something to delete.
    if (options.library.prune) {
        std::fprintf(stderr, "dbutil: %s %s\n",
                     count_of(static_cast<std::size_t>(summary.songs_pruned), "song").c_str(),
                     dry ? "would be deleted" : "deleted");
    } else if (summary.songs_prunable > 0) {
        std::fprintf(stderr, "dbutil: --prune would delete %s whose files are gone\n",
                     count_of(static_cast<std::size_t>(summary.songs_prunable), "song").c_str());
    }
    for (const std::string &refusal : report.refusals()) std::fprintf(stderr, "dbutil: refused: %s\n", refusal.c_str());
    // The difference is what the capped list left out: 7 refused with 5 kept prints "and 2 more
    // refused".
    if (summary.refused > static_cast<long long>(report.refusals().size())) {
        std::fprintf(stderr, "dbutil: and %lld more refused\n",
                     summary.refused - static_cast<long long>(report.refusals().size()));
    }
    for (const std::string &failure : report.failures()) std::fprintf(stderr, "dbutil: failed: %s\n", failure.c_str());
    if (summary.failed > static_cast<long long>(report.failures().size())) {
        std::fprintf(stderr, "dbutil: and %lld more failed\n",
                     summary.failed - static_cast<long long>(report.failures().size()));
    }
    // Files imported beyond the added and changed ones: unchanged files
    // whose song or singer row was not the one a fresh build writes (a
    // changed file shares their song id or singer, or --verify found the
    // row changed).
    const long long again = std::max(0LL, summary.imported - summary.added - summary.changed);
    const std::string imported = count_of(static_cast<std::size_t>(summary.imported), "file");
    std::string why;
    // With 12 imported, 7 added and 3 changed, again is 2 and the reason is spelled out. When
    // added and changed account for every import, why stays empty and the line below ends without
    // it.
    if (again > 0) {
        why = " (" + std::to_string(summary.added) + " added, " + std::to_string(summary.changed) + " changed, " +
              std::to_string(again) + " again, for the rule: their song or singer rows were not a fresh build's)";
    }
    if (dry)
        std::fprintf(stderr, "dbutil: dry run: would import %s%s, %.2f s\n", imported.c_str(), why.c_str(), seconds);
    else std::fprintf(stderr, "dbutil: %s imported%s, %.2f s\n", imported.c_str(), why.c_str(), seconds);
    if (summary.roots_held > 0) {
        std::fprintf(stderr,
                     "dbutil: %s held no info file while the catalogue records files under %s: nothing there is "
                     "taken as gone (is the pack there? --force takes them as gone)\n",
                     count_of(static_cast<std::size_t>(summary.roots_held), "FOLDER").c_str(),
                     summary.roots_held == 1 ? "it" : "them");
    }
    // Comes after the lines SyncReport::file() wrote during the sync, and "summary":true tells it
    // from them. A sync that was stopped or failed prints file lines but no such object, so a
    // reader should wait for it before relying on them.
    if (options.json) {
        std::printf(
            "{\"summary\":true,\"dry_run\":%s,\"files\":%lld,\"added\":%lld,\"changed\":%lld,"
            "\"unchanged\":%lld,\"removed\":%lld,\"refused\":%lld,\"failed\":%lld,\"imported\":%lld,"
            "\"songs_pruned\":%lld,\"songs_prunable\":%lld,\"roots_held\":%lld}\n",
            dry ? "true" : "false", summary.files, summary.added, summary.changed, summary.unchanged, summary.removed,
            summary.refused, summary.failed, summary.imported, summary.songs_pruned, summary.songs_prunable,
            summary.roots_held);
    }
}

// Order matters throughout: options are checked before the database is opened, the schema exists
// before the library gets its handle, and all writes of the sync fall inside one transaction.
// Locals are destroyed in reverse, so each is declared after what it depends on.
int run_sync(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kSyncCommand);
    if (parsed.help) {
        print_command_help(kSyncCommand.name);
        return kExitOk;
    }
    SyncOptions options = parse_sync_options(parsed);
    // The line is redrawn in place, which makes sense only on a terminal; --json turns it off too.
    const bool show_progress = !options.quiet && !options.json && isatty(STDERR_FILENO) == 1;
    // Set up before the counting walk, which polls stop_requested and can be long on a large tree.
    const StopSignals signals;
    // Counting means walking the folders one extra time, so it is done only when a total will be
    // shown.
    const std::size_t total = show_progress ? FileWalk(options.folders).count_rest(stop_requested) : 0;

    std::unique_ptr<Connection> db;
    if (options.library.dry_run) {
        db = open_for_dry_run(options.database, options.open_song, options.wait_seconds);
    } else {
        // The database and its tables are made before the transaction below begins, so a rollback
        // of the sync does not take them back.
        db = std::make_unique<Connection>(options.database, OpenMode::create, options.wait_seconds);
        ensure_schema(*db, options.open_song);
    }
    // The library's sync on a handle of the tool's own: no global is set.
    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.open_song = options.open_song ? 1 : 0;
    // Declared after db, so the handle is closed while its connection is still open.
    const std::unique_ptr<dbutil_catalogue, void (*)(dbutil_catalogue *)> catalogue(
        dbutil_catalogue_open(db->get(), &settings), dbutil_catalogue_close);
    if (!catalogue) throw std::bad_alloc();

    std::vector<const char *> roots;
    // The pointers borrow from options.folders, which must not be changed until the sync returns.
    for (const std::string &folder : options.folders) roots.push_back(folder.c_str());
    dbutil_sync_summary summary{};
    // Tells the library how large the caller's struct is, so it has to be set before the call.
    summary.size = sizeof summary;
    // The time reported includes the wait for the write lock, but not the counting walk or the
    // opening of the database.
    const auto started = Progress::Clock::now();
    int rc = SQLITE_OK;
    double seconds = 0;
    Progress progress(show_progress, total, stderr);
    SyncReport report(options, progress);
    options.library.on_file = dbcli_sync_file;
    options.library.context = &report;
    {
        // A dry run reads in a transaction of the library's own.
        WriteTransaction transaction(*db);
        // Polling stop_requested lets a signal end the wait for another writer. In a dry run
        // nothing is begun here, so nothing is committed below either.
        if (!options.library.dry_run) rc = transaction.begin(stop_requested);
        if (rc == SQLITE_OK) {
            progress.update(0, true);
            rc = dbutil_catalogue_sync(catalogue.get(), roots.data(), static_cast<int>(roots.size()), &options.library,
                                       &summary);
            // The result of the commit replaces rc, so a commit that fails is reported like a
            // failed sync. After an error the block is left without a commit.
            if (rc == SQLITE_OK && !options.library.dry_run) rc = transaction.commit();
        }
        if (show_progress) progress.update(report.done(), true);
        // Wiped before any message is printed, or the first one would run into the progress line.
        progress.clear();
        seconds = std::chrono::duration<double>(Progress::Clock::now() - started).count();
    }
    // Puts the buffered JSON lines out before the messages on standard error, which keeps the
    // order when both go to one terminal.
    std::fflush(stdout);
    // Looked at before rc, so that a stopped sync gets its own message and status rather than
    // those of a failure. The status is the shell's convention: SIGINT (2) gives 130, SIGTERM (15)
    // gives 143.
    const int signo = stop_signal_received();
    if (signo != 0) {
        std::fputs("dbutil: interrupted; nothing of this sync is stored\n", stderr);
        return 128 + signo;
    }
    if (rc != SQLITE_OK) {
        // With no signal received, the callback returns nonzero only after catching an exception,
        // which is why SQLITE_ABORT is worded as memory running out.
        std::fprintf(stderr, "dbutil: %s: the sync was rolled back; nothing of it is stored\n",
                     rc == SQLITE_ABORT ? "out of memory" : failure_text(rc).c_str());
        return kExitProblems;
    }
    print_summary(options, summary, report, seconds);
    // Problems with single files do not undo the sync: unless it was a dry run, the rest is
    // committed by now even when the status is kExitProblems.
    return summary.refused > 0 || summary.failed > 0 ? kExitProblems : kExitOk;
}

}  // namespace

// Ties the option table, the help text and run_sync() together for the command table. The help
// states exit statuses and summary wording produced above, so a change there has to be repeated
// here.
const CommandSpec kSyncCommand = {
    "sync",
    "DB FOLDER... [OPTIONS]",
    "bring DB up to date with its folders",
    "Keeps DB (created, with its tables, when missing) up to date with the\n"
    "info files under the FOLDERs, walked as import walks them. Only what\n"
    "changed is read: a file whose size, modification and change times,\n"
    "inode and device are those recorded at its last import is not opened,\n"
    "and one whose content is the same is not imported again. New and\n"
    "changed files are imported; files that are gone are reported, and with\n"
    "--prune their songs go.\n"
    "\n"
    "A sync equals a fresh build: afterwards DB holds the songs and singers\n"
    "that importing the same FOLDERs into a new, empty database would give,\n"
    "however the files were added, edited, renamed, moved or deleted in\n"
    "between. Where two files give one song id, the later one in walk order\n"
    "is kept, as by import (unless import would refuse it); each singer's\n"
    "row comes from the last file naming the singer. Apart from that:\n"
    "without --prune nothing is deleted (the summary says how many songs\n"
    "--prune would delete); rows no file wrote, such as a CSV load, stay,\n"
    "unless a file gives the same song id; a singer's kept S and CB values\n"
    "stay, as import keeps them; files under a folder that cannot be read\n"
    "are not taken as gone, nor (without --force) those recorded under a\n"
    "FOLDER that holds no info file at all, such as a pack not mounted.\n"
    "\n"
    "What a plain sync trusts: the manifest, and that the rows its files\n"
    "wrote are still as they wrote them. A row changed or deleted since by\n"
    "something else (an UPDATE or DELETE of a host, a CSV load over a song\n"
    "id a file gives) stays so. --verify trusts neither: it reads every\n"
    "file, compares each song and singer row a file gives with what that\n"
    "file would store, and writes again every row that differs.\n",
    kSyncOptions,
    std::size(kSyncOptions),
    "A sync is one transaction: a sync that is stopped (a signal, a full\n"
    "disk, kill -9) stores nothing, and running it again gives the same\n"
    "catalogue. The summary on standard error reads \"sync of N files: A\n"
    "added, C changed, U unchanged, R removed, F refused, E failed\", then\n"
    "how many files were imported (a dry run: would import), and why any\n"
    "beyond the added and changed ones were.\n"
    "Exit status: 0 when no file was refused or failed, 1 when some were (a\n"
    "FOLDER held back for want of info files counts as failed) or the sync\n"
    "was rolled back, 130 after SIGINT and 143 after SIGTERM (nothing\n"
    "stored), 2 for a bad command line, a FOLDER that does not exist or is\n"
    "not a folder, or a database that cannot be opened.\n",
    run_sync,
};

}  // namespace dbcli
