// dbutil import: info files into song_tb and singer_tb, in batches of one
// transaction each.
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "encoding_option.h"
#include "file_walk.h"
#include "progress.h"
#include "run_control.h"
#include "shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>

namespace dbcli {

namespace {

// Without --batch a transaction ends after the file during which it has
// run this long: a commit rewrites every page the batch touched, which at a
// few hundred thousand songs costs tens of milliseconds, while a crash, a
// full disk or a waiting writer is kept waiting or loses no more than that.
constexpr auto kBatchTime = std::chrono::seconds(2);
// Files handed to the library per call; a transaction spans as many calls
// as it takes.
constexpr std::size_t kFilesPerCall = 4096;
// The import's page cache, twice SQLite's default: a singer row that a
// later file replaces may lie anywhere in singer_tb, and the pages that
// fall out of the cache are read and written again (about 20% of the time
// of 1,000,000 files). It is this connection's alone and not stored.
constexpr const char kImportPageCache[] = "PRAGMA cache_size = -4096";
constexpr std::size_t kListBufferSize = DBUTIL_LIST_CAPACITY;  // what the hand-back entry needs per list
constexpr std::size_t kFailuresShown = 5;
// Output held back while the progress line is up, written at a redraw.
constexpr std::size_t kHeldOutputBytes = 1 << 18;
char held_stdout[kHeldOutputBytes];
char held_log[kHeldOutputBytes];

struct ImportOptions {
    std::string database;
    std::vector<std::string> paths;
    int encoding = DBUTIL_ENCODING_AUTO;
    bool open_song = false;
    bool force_type = false;
    bool dry_run = false;
    bool quiet = false;
    bool verbose = false;  // the library's lines on standard output
    bool installation_type_given = false;
    int installation_type = 0;
    std::string log_path;
    int batch = 0;  // files per transaction; 0: kBatchTime of work
    int jobs = 0;   // 0: the default for this machine
    int wait_seconds = kDefaultWaitSeconds;
    bool help = false;
};

// The setter of the encoding options (--encoding, --big5, --utf8): the
// last one given wins.
void set_encoding(void *options, const ParsedOption &option) {
    apply_encoding_option(option, target_of<ImportOptions>(options).encoding);
}

constexpr OptionSpec kImportOptions[] = {
    {kEncodingOption, kEncodingValues,
     "how the text is read (default auto: each\n"
     "file is UTF-8 when it starts with a UTF-8\n"
     "byte-order mark or its bytes are all valid\n"
     "UTF-8 with a non-ASCII character, else Big5)",
     false, set_encoding},
    {kBig5Option, "",
     "short for --encoding big5, --encoding utf8; a\n"
     "file whose bytes say otherwise gets a warning",
     false, set_encoding},
    {kUtf8Option, "", "", true, set_encoding},
    {"--open-song", "", "open-song mode (op_tb, duplicate test always)", false,
     [](void *options, const ParsedOption &) { target_of<ImportOptions>(options).open_song = true; }},
    {"--force-type", "", "keep a TYPE code of a file unchanged", false,
     [](void *options, const ParsedOption &) { target_of<ImportOptions>(options).force_type = true; }},
    {"--installation-type", "N", "ISTL of songs whose file gives none", false,
     [](void *options, const ParsedOption &option) {
         ImportOptions &import = target_of<ImportOptions>(options);
         import.installation_type = integer_option(option, INT32_MIN, INT32_MAX);
         import.installation_type_given = true;
     }},
    {"--log", "FILE", "append file problems to FILE (default: stderr)", false,
     [](void *options, const ParsedOption &option) {
         if (option.value.empty()) throw UsageError(option.name + " needs a file name");
         target_of<ImportOptions>(options).log_path = option.value;
     }},
    {"--batch", "N", "files per transaction (default: 2 seconds of work)", false,
     [](void *options, const ParsedOption &option) {
         target_of<ImportOptions>(options).batch = integer_option(option, 1, INT32_MAX);
     }},
    {"--jobs", "N",
     "threads reading files (default: one fewer than the\n"
     "cores, 2 to 8; 1: the serial import)",
     false,
     [](void *options, const ParsedOption &option) {
         target_of<ImportOptions>(options).jobs = integer_option(option, 1, kMostJobs);
     }},
    {"--wait", "SECONDS",
     "how long to wait for another writer or a reader\n"
     "holding the database " DBCLI_WAIT_DEFAULT,
     false,
     [](void *options, const ParsedOption &option) {
         target_of<ImportOptions>(options).wait_seconds = integer_option(option, 0, kLongestWaitSeconds);
     }},
    {"--dry-run", "", "print the value lists; write nothing", false,
     [](void *options, const ParsedOption &) { target_of<ImportOptions>(options).dry_run = true; }},
    {"--quiet", "", "no progress line", false,
     [](void *options, const ParsedOption &) { target_of<ImportOptions>(options).quiet = true; }},
    {"--verbose", "",
     "also the library's own lines on standard output\n"
     "(a refused duplicate, an SQL failure)",
     false, [](void *options, const ParsedOption &) { target_of<ImportOptions>(options).verbose = true; }},
};

ImportOptions parse_import_options(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kImportCommand);
    ImportOptions options;
    if (parsed.help) {
        options.help = true;
        return options;
    }
    apply_options(parsed, kImportCommand, options);
    if (parsed.positional.empty()) throw UsageError("import needs a database and at least one PATH");
    if (parsed.positional.size() < 2) throw UsageError("import needs at least one PATH after the database");
    options.database = database_argument(parsed.positional.front());
    options.paths.assign(parsed.positional.begin() + 1, parsed.positional.end());
    // A mistyped PATH is a usage error, found before the database is
    // created or opened for writing.
    for (const std::string &path : options.paths) {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            throw UsageError(shown_name(path) + ": no such file or folder");
        }
    }
    return options;
}

struct FileCloser {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Failure {
    std::string path;  // as shown
    std::string reason;
};

// Counts of one run and the first few failures.
// What the summary warns of: files stored with a fault the import keeps.
struct SummaryWarning {
    unsigned flag;     // the DBUTIL_READ_* bit of the report
    const char *text;  // after "PATH: "
};
constexpr SummaryWarning kSummaryWarnings[] = {
    {DBUTIL_READ_SONG_ID_ZERO, "no song id in the file name; stored as song id 0"},
    {DBUTIL_READ_UNCONVERTED_CA, "CA value stored unconverted: not UTF-8"},
    {DBUTIL_READ_NO_STROKE_COUNT, "a first character without a stroke count; sorts under other names"},
};

struct Tally {
    std::size_t attempted = 0;
    std::size_t imported = 0;
    std::size_t refused = 0;
    std::size_t failed = 0;  // files that failed on their own
    std::size_t lost = 0;    // files of a batch that was rolled back
    std::size_t nameless = 0;
    std::size_t folders_failed = 0;        // folders that could not be read, counted in failed too
    std::vector<Failure> folder_failures;  // the first kFailuresShown of them
    std::vector<Failure> failures;         // the first kFailuresShown files that failed
    std::size_t read_as_big5 = 0;
    std::size_t read_as_utf8 = 0;
    std::size_t hkscs = 0;                  // Big5 files with HKSCS characters
    std::vector<std::string> hkscs_shown;   // the first kFailuresShown of them
    std::vector<std::string> contradicted;  // files whose bytes say otherwise than the named encoding
    // Files stored with a fault the import keeps, by kSummaryWarnings.
    struct Warned {
        std::size_t count = 0;
        std::vector<std::string> shown;  // the first kFailuresShown of them
    };
    Warned warned[std::size(kSummaryWarnings)];

    void fail(std::string_view path, std::string reason) {
        ++failed;
        if (failures.size() < kFailuresShown) failures.push_back({shown_name(path), std::move(reason)});
    }

    // A folder that could not be read counts as one file that failed,
    // and is listed before the files that failed, wherever the walk met
    // it.
    void fail_folder(const WalkProblem &problem) {
        ++attempted;
        ++failed;
        ++folders_failed;
        if (folder_failures.size() < kFailuresShown) {
            folder_failures.push_back({shown_name(problem.path), problem.reason});
        }
    }

    // The failures listed in the summary: the folders first.
    std::vector<Failure> shown_failures() const {
        std::vector<Failure> shown = folder_failures;
        shown.insert(shown.end(), failures.begin(), failures.end());
        if (shown.size() > kFailuresShown) shown.resize(kFailuresShown);
        return shown;
    }

    // The outcome of the import of path that has just ended, as the
    // library reports it.
    // extra_flags: DBUTIL_READ_* bits the caller found out itself.
    // error: SQLite's text of a failed insert.
    void record(const char *path, const dbutil_import_report &report, unsigned extra_flags, const char *error) {
        const int status = report.status;
        ++attempted;
        note_encoding(path, status, report.encoding, report.flags | extra_flags);
        switch (status) {
        case DBUTIL_IMPORT_STORED: ++imported; break;
        case DBUTIL_IMPORT_STORED_WITHOUT_NAME:
            ++imported;
            ++nameless;
            break;
        case DBUTIL_IMPORT_DUPLICATE: ++refused; break;
        case DBUTIL_IMPORT_CANNOT_OPEN:
            fail(path, std::string("cannot open (") +
                           (report.os_error != 0 ? std::strerror(report.os_error) : "not a regular file") + ")");
            break;
        case DBUTIL_IMPORT_READ_ERROR:
            fail(path, std::string("read error (") + std::strerror(report.os_error) + ")");
            break;
        case DBUTIL_IMPORT_NO_SONG_ID: fail(path, "bad name (no \".\" in the file name)"); break;
        case DBUTIL_IMPORT_ID_OUT_OF_RANGE: fail(path, "bad name (song id out of range)"); break;
        case DBUTIL_IMPORT_LIST_TOO_LONG:
            fail(path, "value list longer than the " + std::to_string(DBUTIL_LIST_CAPACITY) + "-byte buffer");
            break;
        default:
            fail(path, "SQL error " + std::to_string(report.sqlite_code) + ": " +
                           (error ? shown_name(error) : "no error text"));
            break;
        }
    }

    // How a file that was read was read.
    void note_encoding(const char *path, int status, int encoding, unsigned flags) {
        const bool read = status != DBUTIL_IMPORT_CANNOT_OPEN && status != DBUTIL_IMPORT_READ_ERROR &&
                          status != DBUTIL_IMPORT_NO_SONG_ID && status != DBUTIL_IMPORT_ID_OUT_OF_RANGE;
        if (!read) return;
        ++(encoding == DBUTIL_ENCODING_UTF8 ? read_as_utf8 : read_as_big5);
        if (flags & DBUTIL_READ_HKSCS) {
            ++hkscs;
            if (hkscs_shown.size() < kFailuresShown) hkscs_shown.push_back(shown_name(path));
        }
        if (flags & DBUTIL_READ_OTHER_ENCODING) contradicted.push_back(shown_name(path));
        for (std::size_t i = 0; i < std::size(kSummaryWarnings); ++i) {
            if (!(flags & kSummaryWarnings[i].flag)) continue;
            ++warned[i].count;
            if (warned[i].shown.size() < kFailuresShown) warned[i].shown.push_back(shown_name(path));
        }
    }

    // The files of a batch were rolled back: back to the counts before
    // it, with all of its files counted as not imported.
    void lose_batch(const Tally &before, std::size_t files) {
        std::vector<Failure> shown = std::move(failures);
        *this = before;
        failures = std::move(shown);  // those listed really failed
        attempted += files;
        lost += files;
    }
};

// The library's own lines on standard output, as the classic entries print
// them.
void print_library_line(void *, const char *line) { std::fputs(line, stdout); }

// The catalogue handle of a run that writes: the run's settings, the
// library's file messages on logdump (escaped by the tool), and its
// standard-output lines only with --verbose.
class Catalogue {
public:
    Catalogue(const Connection &db, const ImportOptions &options, std::FILE *log) {
        dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
        settings.open_song = options.open_song ? 1 : 0;
        settings.installation_type = options.installation_type_given ? options.installation_type : 0;
        settings.encoding = options.encoding;
        settings.force_dbtype = options.force_type ? 1 : 0;
        settings.log = log;
        settings.on_message = options.verbose ? print_library_line : nullptr;
        settings.hash_files = 1;  // the manifest records the bytes the import read
        catalogue_ = dbutil_catalogue_open(db.get(), &settings);
        if (!catalogue_) throw std::bad_alloc();
    }
    ~Catalogue() { dbutil_catalogue_close(catalogue_); }
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;
    dbutil_catalogue *get() const { return catalogue_; }

private:
    dbutil_catalogue *catalogue_;
};

class ImportRun {
public:
    // log: where the library writes the files' messages.
    ImportRun(const ImportOptions &options, FileWalk &walk, Tally &tally, Progress &progress, std::FILE *log)
        : options_(options), walk_(walk), tally_(tally), progress_(progress), log_(log) {}

    // Imports every file in batches of one write transaction each; returns
    // false when the run stopped on a failure (reported on standard error).
    bool write_all(const Connection &db);
    // Hands every file's lists back through a catalogue handle and prints
    // them.
    void list_all(const Connection &db);
    // Walks what is left once the run has stopped: files and folders that
    // cannot be read found; the latter are counted as failures.
    void finish_walk();
    // Files of the last batch that were committed when the run stopped.
    std::size_t last_batch_done() const { return batch_done_; }
    // Files found by the walk, imported or not.
    std::size_t files_found() const { return files_found_; }
    // Files done (imported, refused or failed).
    std::size_t files_done() const { return batch_start_ + batch_done_ + lost_untried_; }
    // Called after each file of a library call; non-zero stops the call.
    int file_done(int index, int result, const dbutil_import_report &report);
    // The callback could not record a file (out of memory): stop the run.
    void callback_failed() noexcept { callback_failed_ = true; }

private:
    // The next files of the walk, at most limit of them, copied into
    // files_ (the library reads their paths during the whole call).
    void take_files(std::size_t limit);
    // True once the current batch has all its files or, without --batch,
    // has run for kBatchTime.
    bool batch_full() const;
    // Folders the walk could not read, counted as failed; taken between
    // batches, so that a lost batch does not take them with it.
    void take_walk_problems();
    // Reports a batch that is gone: rc says why.
    void report_lost_batch(int rc, std::size_t count) const;

    const ImportOptions &options_;
    FileWalk &walk_;
    Tally &tally_;
    Progress &progress_;
    std::FILE *const log_;
    PathBatch files_;             // files taken from the walk, not all imported yet
    std::size_t files_next_ = 0;  // the first of files_ not imported
    std::size_t call_start_ = 0;  // files_ index of the library call's first file
    std::size_t files_found_ = 0;
    const WriteTransaction *transaction_ = nullptr;
    std::size_t batch_start_ = 0;  // files before the current batch
    std::size_t batch_done_ = 0;   // files of the current batch done
    std::chrono::steady_clock::time_point batch_began_;
    std::size_t lost_untried_ = 0;           // files of a lost batch that were not tried
    int lost_code_ = SQLITE_OK;              // set once SQLite has ended the batch's transaction
    dbutil_catalogue *catalogue_ = nullptr;  // the handle write_all imports through
    bool callback_failed_ = false;
    dbutil_manifest *manifest_ = nullptr;  // records each file in the batch's transaction
};

}  // namespace
}  // namespace dbcli

extern "C" {
static int dbcli_file_done(void *context, int index, int result, const dbutil_import_report *report) {
    try {
        return static_cast<dbcli::ImportRun *>(context)->file_done(index, result, *report);
    } catch (...) {
        // Nothing may unwind through the library.
        static_cast<dbcli::ImportRun *>(context)->callback_failed();
        return 1;
    }
}
}

namespace dbcli {
namespace {

int ImportRun::file_done(int index, int result, const dbutil_import_report &report) {
    const std::size_t position = call_start_ + static_cast<std::size_t>(index);
    if (index < 0 || position >= files_.size()) return 1;
    tally_.record(files_.c_str(position), report, 0, dbutil_catalogue_error(catalogue_));
    files_next_ = position + 1;
    ++batch_done_;
    progress_.update(batch_start_ + batch_done_);
    if (transaction_ && transaction_->lost()) {
        // Whatever came next would run outside the batch, one file at a
        // time: stop here.
        lost_code_ = report.sqlite_code != SQLITE_OK ? report.sqlite_code : result > 1 ? result : SQLITE_ERROR;
        return 1;
    }
    if (const int rc = dbutil_catalogue_record_file(catalogue_, manifest_, files_.c_str(position)); rc != SQLITE_OK) {
        lost_code_ = rc;  // rows without their manifest: the batch goes
        return 1;
    }
    return stop_requested() || batch_full() ? 1 : 0;
}

bool ImportRun::batch_full() const {
    if (options_.batch > 0) return batch_done_ >= static_cast<std::size_t>(options_.batch);
    return std::chrono::steady_clock::now() - batch_began_ >= kBatchTime;
}

void ImportRun::take_walk_problems() {
    std::vector<WalkProblem> &problems = walk_.problems();
    for (const WalkProblem &problem : problems) tally_.fail_folder(problem);
    problems.clear();
}

void ImportRun::take_files(std::size_t limit) {
    files_.clear();
    files_next_ = 0;
    while (files_.size() < limit && walk_.next()) files_.add(walk_.path());
    files_found_ += files_.size();
}

void ImportRun::finish_walk() {
    files_found_ += walk_.count_rest();
    take_walk_problems();
}

void ImportRun::report_lost_batch(int rc, std::size_t count) const {
    progress_.clear();
    const std::size_t first = batch_start_ + 1;
    const std::size_t last = batch_start_ + count;
    const std::string files =
        first == last ? "file " + std::to_string(first) : "files " + std::to_string(first) + "-" + std::to_string(last);
    std::fprintf(stderr, "dbutil: %s: the batch of %s was rolled back; %s %s stored\n", failure_text(rc).c_str(),
                 files.c_str(), count_of(tally_.imported, "file").c_str(), tally_.imported == 1 ? "is" : "are");
}

bool ImportRun::write_all(const Connection &db) {
    const Catalogue catalogue(db, options_, log_);
    catalogue_ = catalogue.get();
    std::vector<const char *> paths;
    // A call's worth of files at a time, never more than the batch still
    // takes, so --batch sets the commits and not the paths held.
    const auto files_wanted = [this] {
        return options_.batch > 0 ? std::min(static_cast<std::size_t>(options_.batch) - batch_done_, kFilesPerCall)
                                  : kFilesPerCall;
    };
    while (!stop_requested()) {
        batch_start_ += batch_done_;
        batch_done_ = 0;
        if (files_next_ == files_.size()) take_files(files_wanted());
        if (files_next_ == files_.size() || stop_requested()) break;  // a stop during the walk starts no batch
        const Tally before = tally_;
        WriteTransaction transaction(db);
        if (const int rc = transaction.begin(stop_requested); rc != SQLITE_OK) {
            if (stop_requested()) return true;
            progress_.clear();
            std::fprintf(stderr, "dbutil: cannot start a transaction: %s; %s %s stored\n", failure_text(rc).c_str(),
                         count_of(tally_.imported, "file").c_str(), tally_.imported == 1 ? "is" : "are");
            return false;
        }
        batch_began_ = std::chrono::steady_clock::now();
        transaction_ = &transaction;
        // The batch's files, a library call at a time, until the batch is
        // full, the walk ends, or the run stops.
        for (;;) {
            if (files_next_ == files_.size()) {
                take_files(files_wanted());
                if (files_.empty() || stop_requested()) break;
            }
            call_start_ = files_next_;
            paths.clear();
            for (std::size_t i = call_start_; i < files_.size(); ++i) paths.push_back(files_.c_str(i));
            int manifest_rc = SQLITE_OK;
            const ManifestRecorder manifest(dbutil_manifest_open(db.get(), &manifest_rc));
            if (!manifest) {
                lost_code_ = manifest_rc;
                break;
            }
            manifest_ = manifest.get();
            dbutil_catalogue_import_files(catalogue_, paths.data(), static_cast<int>(paths.size()),
                                          import_workers(options_.jobs), dbcli_file_done, this);
            manifest_ = nullptr;
            if (lost_code_ != SQLITE_OK || callback_failed_ || stop_requested() || batch_full()) break;
            if (files_next_ == call_start_) break;  // the library took none of them
        }
        transaction_ = nullptr;
        const int rc = lost_code_ != SQLITE_OK ? lost_code_ : transaction.commit();
        if (rc != SQLITE_OK) {
            // The batch is every file taken for it, tried or not, and with
            // --batch the files the walk still had for it.
            transaction.rollback();
            lost_untried_ = files_.size() - files_next_;
            if (options_.batch > 0) {
                const std::size_t batch = static_cast<std::size_t>(options_.batch);
                for (; batch_done_ + lost_untried_ < batch && walk_.next(); ++lost_untried_) ++files_found_;
            }
            tally_.lose_batch(before, batch_done_ + lost_untried_);
            // Folders met during the batch were not part of it.
            take_walk_problems();
            report_lost_batch(rc, batch_done_ + lost_untried_);
            return false;
        }
        take_walk_problems();
        if (callback_failed_) {
            progress_.clear();
            std::fputs("dbutil: out of memory; stopped after the committed files\n", stderr);
            return false;
        }
    }
    return true;
}

void ImportRun::list_all(const Connection &db) {
    const Catalogue catalogue(db, options_, log_);
    std::vector<char> song(kListBufferSize);
    std::vector<char> singer(kListBufferSize);
    while (!stop_requested() && walk_.next()) {
        ++files_found_;
        take_walk_problems();
        const char *path = walk_.path();
        std::fill(song.begin(), song.end(), '\0');
        std::fill(singer.begin(), singer.end(), '\0');
        if (dbutil_catalogue_list_file(catalogue.get(), path, song.data(), singer.data()) == 0) {
            // One line per call: standard output escapes each (EscapedStdout).
            std::printf("%s\n", path);
            std::printf("  song: %s\n", song.data());
            std::printf("  singer: %s\n", singer.data());
        }
        dbutil_import_report report{};
        dbutil_catalogue_last_report(catalogue.get(), &report);
        tally_.record(path, report, 0, dbutil_catalogue_error(catalogue.get()));
        ++batch_done_;
        progress_.update(batch_done_);
    }
}

void print_summary(const ImportOptions &options, const Tally &tally, std::size_t found, double seconds) {
    std::string files = std::to_string(tally.attempted);
    if (tally.attempted != found) files += " of " + std::to_string(found);
    files += tally.attempted == 1 && tally.attempted == found ? " file" : " files";
    std::fprintf(stderr, "dbutil: %s%s: %zu %s, %zu refused, %zu failed, %zu without a name\n",
                 options.dry_run ? "dry run: " : "", files.c_str(), tally.imported,
                 options.dry_run ? "listed" : "imported", tally.refused, tally.failed + tally.lost, tally.nameless);
    const std::vector<Failure> shown = tally.shown_failures();
    for (const Failure &failure : shown) {
        std::fprintf(stderr, "dbutil: failed: %s: %s\n", failure.path.c_str(), failure.reason.c_str());
    }
    // Every failure is listed until kFailuresShown are: this line never
    // comes without a list above it. The files of a lost batch have their
    // own line.
    if (tally.failed > shown.size()) {
        std::fprintf(stderr, "dbutil: and %zu more failed\n", tally.failed - shown.size());
    }
    std::fprintf(stderr, "dbutil: read as Big5: %zu, as UTF-8: %zu; %zu Big5 with HKSCS characters\n",
                 tally.read_as_big5, tally.read_as_utf8, tally.hkscs);
    for (const std::string &path : tally.hkscs_shown)
        std::fprintf(stderr, "dbutil: HKSCS characters: %s\n", path.c_str());
    if (tally.hkscs > tally.hkscs_shown.size()) {
        std::fprintf(stderr, "dbutil: and %zu more with HKSCS characters (dbutil check names them all)\n",
                     tally.hkscs - tally.hkscs_shown.size());
    }
    const char *contradiction = options.encoding == DBUTIL_ENCODING_UTF8 ? "not valid UTF-8; stored as UTF-8"
                                                                         : "looks like UTF-8; stored as Big5";
    for (const std::string &path : tally.contradicted) {
        std::fprintf(stderr, "dbutil: warning: %s: %s\n", path.c_str(), contradiction);
    }
    for (std::size_t i = 0; i < std::size(kSummaryWarnings); ++i) {
        const Tally::Warned &warned = tally.warned[i];
        for (const std::string &path : warned.shown)
            std::fprintf(stderr, "dbutil: warning: %s: %s\n", path.c_str(), kSummaryWarnings[i].text);
        if (warned.count > warned.shown.size()) {
            std::fprintf(stderr, "dbutil: and %zu more: %s (dbutil check names them all)\n",
                         warned.count - warned.shown.size(), kSummaryWarnings[i].text);
        }
    }
    const double rate = seconds > 0 ? static_cast<double>(tally.attempted) / seconds : 0.0;
    std::fprintf(stderr, "dbutil: %.2f s, %.0f files/s\n", seconds, rate);
}

int run_import(const std::vector<std::string> &args) {
    const ImportOptions options = parse_import_options(args);
    if (options.help) return print_help(kImportCommand);
    const bool show_progress = !options.quiet && isatty(STDERR_FILENO) == 1;
    if (show_progress) {
        // Held until the progress line is cleared; must precede any output.
        std::setvbuf(stdout, held_stdout, _IOFBF, sizeof held_stdout);
    }

    File log_file;
    if (!options.log_path.empty()) {
        // Appended to; a symbolic link in its place is never followed, so a
        // link planted in a folder others can write to cannot aim the log
        // at another file.
        const int fd = open(options.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            log_file.reset(fdopen(fd, "a"));
            if (!log_file) close(fd);
        }
        if (!log_file) {
            const int error = errno;
            throw UsageError("cannot open log file " + shown_name(options.log_path) + ": " +
                             (error == ELOOP ? "it is a symbolic link" : std::strerror(error)));
        }
    } else if (show_progress) {
        // Standard error, buffered like standard output above.
        const int fd = dup(STDERR_FILENO);
        if (fd >= 0) log_file.reset(fdopen(fd, "w"));
        if (log_file) std::setvbuf(log_file.get(), held_log, _IOFBF, sizeof held_log);
        else if (fd >= 0) close(fd);
    }
    std::FILE *log = log_file ? log_file.get() : stderr;
    // The library's log lines name files: shown escaped, like dbutil's own.
    const File escaped_log{open_escaping_stream(log)};

    // The library's lines on standard output, and the dry run's lists,
    // escaped as file names are.
    const EscapedStdout escaped_stdout;
    const StopSignals signals;
    // The progress line needs the total up front: a walk that only counts
    // (and gives up on a stop signal: nothing is imported then).
    const std::size_t total = show_progress ? FileWalk(options.paths).count_rest(stop_requested) : 0;

    std::unique_ptr<Connection> db;
    const auto opened = Progress::Clock::now();
    try {
        if (options.dry_run) {
            db = open_for_dry_run(options.database, options.open_song, options.wait_seconds);
        } else {
            db = std::make_unique<Connection>(options.database, OpenMode::create, options.wait_seconds);
            ensure_schema(*db, options.open_song, options.verbose);
            db->exec(kImportPageCache);  // without it the import is only slower
        }
    } catch (const LockedError &) {
        if (options.dry_run) throw;  // it starts no transaction
        // As when the lock stays past the wait at the first batch: nothing
        // is stored, and the summary counts the files there are.
        const double waited = std::chrono::duration<double>(Progress::Clock::now() - opened).count();
        std::fprintf(stderr, "dbutil: cannot start a transaction: %s; 0 files are stored\n",
                     failure_text(SQLITE_BUSY).c_str());
        print_summary(options, Tally{}, FileWalk(options.paths).count_rest(stop_requested), waited);
        return kExitProblems;
    }

    Tally tally;
    const auto started = Progress::Clock::now();
    bool completed = true;
    std::size_t last_batch_done = 0;
    std::size_t found = 0;
    double seconds = 0;
    {
        // The files are taken from the walk as the import goes.
        FileWalk walk(options.paths);
        Progress progress(show_progress, total, log);
        progress.update(0, true);
        ImportRun run(options, walk, tally, progress, escaped_log ? escaped_log.get() : log);
        if (options.dry_run) run.list_all(*db);
        else completed = run.write_all(*db);
        last_batch_done = run.last_batch_done();
        if (show_progress) progress.update(run.files_done(), true);
        seconds = std::chrono::duration<double>(Progress::Clock::now() - started).count();
        // A run that stopped early still tells how many files there are.
        run.finish_walk();
        found = run.files_found();
    }
    std::fflush(nullptr);  // standard output, through its escaping stream
    if (log_file) std::fflush(log_file.get());

    const int signo = stop_signal_received();
    if (signo != 0) {
        if (options.dry_run) {
            std::fputs("dbutil: interrupted\n", stderr);
        } else {
            std::fprintf(stderr, "dbutil: interrupted; committed %s of the current batch\n",
                         count_of(last_batch_done, "file").c_str());
        }
    }
    print_summary(options, tally, found + tally.folders_failed, seconds);
    if (signo != 0) return 128 + signo;
    if (!completed || tally.refused > 0 || tally.failed > 0 || tally.lost > 0) return kExitProblems;
    return kExitOk;
}

}  // namespace

const CommandSpec kImportCommand = {
    "import",
    "DB PATH... [OPTIONS]",
    "import info files and folders of them",
    "Imports info files into DB (created, with its tables, when missing).\n"
    "A PATH that is a folder is walked recursively in byte order of the\n"
    "paths, taking files whose names end in \".inf\" (any letter case) and\n"
    "skipping hidden names; a PATH naming a file is taken whatever its name.\n",
    kImportOptions,
    std::size(kImportOptions),
    "A summary goes to standard error: the counts, the files read as each\n"
    "encoding and the Big5 files that held HKSCS characters. Exit status: 0\n"
    "when every file was imported, 1 when some were refused or failed, a\n"
    "batch was rolled back (a full disk, say) or another program kept the\n"
    "database locked past --wait, 130 after SIGINT and 143 after SIGTERM\n"
    "(the files done so far are committed; a second signal ends the run at\n"
    "once, losing only the batch in progress), 2 for a bad command line (a\n"
    "PATH that does not exist among them) or a database that cannot be\n"
    "opened.\n",
    run_import,
};

}  // namespace dbcli
