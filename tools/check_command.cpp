// dbutil check: what the import would lose, change or refuse in info
// files, found by the library's check entry; writes nothing.
#include "cli.h"
#include "command_table.h"
#include "dbutil.h"
#include "encoding_option.h"
#include "file_walk.h"
#include "shown_name.h"
#include "text_output.h"

#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace dbcli {

namespace {

// Names of the finding kinds in the JSON output, by dbutil_check_kind.
constexpr const char *kKindNames[] = {
    "encoding",     "hkscs",        "cannot_read",  "file_name",       "invalid_bytes", "value_cut",
    "line_split",   "unknown_key",  "repeated_key", "no_name",         "no_singer",     "not_a_number",
    "unknown_type", "duplicate_id", "unconverted",  "no_stroke_count",
};
// Taken from the array itself, so that the assert below stops the build when a kind is added at
// the end of the enum without a name. It compares counts alone: the names must be kept in the
// enum's order by hand.
constexpr int kKinds = static_cast<int>(sizeof kKindNames / sizeof kKindNames[0]);
static_assert(kKinds == DBUTIL_CHECK_NO_STROKE_COUNT + 1, "a name per kind");

// Notes do not count as problems and so leave the exit status alone. Other kinds, one without a
// name included, are problems.
bool is_note(int kind) { return kind == DBUTIL_CHECK_ENCODING || kind == DBUTIL_CHECK_HKSCS; }

// Filled by the setters in kCheckOptions, except for paths and help, which parse_check_options
// copies from the parsed arguments.
struct CheckOptions {
    std::vector<std::string> paths;
    int encoding = DBUTIL_ENCODING_AUTO;
    bool json = false;
    bool open_song = false;
    bool notes = false;  // print the notes too (their counts are in the summary anyway)
    bool help = false;
};

// The setter of the encoding options (--encoding, --big5, --utf8).
void set_encoding(void *options, const ParsedOption &option) {
    apply_encoding_option(option, target_of<CheckOptions>(options).encoding);
}

// The order of rows matters: one that joins the previous must stand right after it, as --utf8 does
// after --big5 and --verbose after --notes. --verbose sets the same field as --notes.
constexpr OptionSpec kCheckOptions[] = {
    {kEncodingOption, kEncodingValues,
     "how the text is read (default auto: a UTF-8\n"
     "byte-order mark, or bytes that are all valid\n"
     "UTF-8 with a non-ASCII character, mean UTF-8;\n"
     "anything else is Big5)",
     false, set_encoding},
    {kBig5Option, "", "short for --encoding big5, --encoding utf8", false, set_encoding},
    {kUtf8Option, "", "", true, set_encoding},
    {"--open-song", "",
     "as import --open-song (decides which of two\n"
     "files with one song id the import keeps)",
     false, [](void *options, const ParsedOption &) { target_of<CheckOptions>(options).open_song = true; }},
    {"--json", "",
     "JSON Lines: one object per finding, then one\n"
     "summary object",
     false, [](void *options, const ParsedOption &) { target_of<CheckOptions>(options).json = true; }},
    {"--notes", "",
     "also the notes (how each file is read, its\n"
     "HKSCS characters); without, a clean file\n"
     "prints nothing and the summary counts them",
     false, [](void *options, const ParsedOption &) { target_of<CheckOptions>(options).notes = true; }},
    {"--verbose", "", "", true,
     [](void *options, const ParsedOption &) { target_of<CheckOptions>(options).notes = true; }},
};

CheckOptions parse_check_options(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kCheckCommand);
    CheckOptions options;
    options.help = parsed.help;
    // Returns before the test for a PATH, so that --help works alone.
    if (options.help) return options;
    apply_options(parsed, kCheckCommand, options);
    if (parsed.positional.empty()) throw UsageError("check needs at least one PATH");
    options.paths = parsed.positional;
    return options;
}

// A JSON string, always valid UTF-8 (see append_json_string).
std::string json_string(std::string_view text) {
    std::string out = "\"";
    append_json_string(out, text);
    return out + "\"";
}

// Counts of the run.
struct CheckTally {
    // Counts folders that could not be read too, and files that failed to be read, so big5 + utf8
    // may be less than this.
    std::size_t files = 0;
    std::size_t big5 = 0;
    std::size_t utf8 = 0;
    // Files with such characters, not the characters themselves.
    std::size_t hkscs = 0;
    std::size_t problems = 0;
    // Goes up once for a file, however many problems it has.
    std::size_t files_with_problems = 0;
};

// For each song id met so far, the file the import would keep and what
// the check entry said of it. The paths are held as bytes in one block: a
// file's folder (with its closing '/') once for each run of files in the
// same folder, then its name; so a walk of many files holds a few dozen
// bytes a file, not a path string each.
class KeptFiles {
public:
    // Offsets and not pointers, because bytes_ moves its contents when it grows.
    struct Kept {
        std::size_t folder;  // offsets of zero-terminated texts in bytes_
        std::size_t name;
        unsigned flags;
    };
    // The kept file of id, or null when id is new.
    Kept *find(int id) {
        // The pointer outlasts later insertions into the map, but keep() for the same id
        // overwrites the entry it points to.
        const auto at = kept_.find(id);
        return at == kept_.end() ? nullptr : &at->second;
    }
    // Makes path the kept file of id.
    void keep(int id, const std::string &path, unsigned flags) {
        // A replaced entry leaves its old name in bytes_, which only grows.
        kept_[id] = Kept{intern_folder(path), add_name(path), flags};
    }
    std::string path(const Kept &kept) const { return std::string(text(kept.folder)) + text(kept.name); }

private:
    // For "a/b.txt" this is 2, so the folder is "a/" and the name "b.txt". A path without a slash
    // gives 0 and an empty folder.
    static std::size_t name_start(const std::string &path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? 0 : slash + 1;
    }
    // The pointer holds until the next add, which may move the block.
    const char *text(std::size_t at) const { return bytes_.data() + at; }
    // The closing zero is what lets text() find the end again; a file path cannot contain one
    // itself.
    std::size_t add(std::string_view text) {
        const std::size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back('\0');
        return at;
    }
    // Compares with the last folder alone. Paths in /a, /a, /b and /a store "/a/", "/b/" and "/a/"
    // again, which costs some bytes but still gives right paths.
    std::size_t intern_folder(const std::string &path) {
        const std::string_view folder(path.data(), name_start(path));
        // has_folder_ tells "none stored yet" from a stored empty folder; without it the first
        // call would read from an empty block.
        if (!has_folder_ || folder != std::string_view(text(last_folder_))) {
            last_folder_ = add(folder);
            has_folder_ = true;
        }
        return last_folder_;
    }
    std::size_t add_name(const std::string &path) { return add(std::string_view(path).substr(name_start(path))); }

    std::vector<char> bytes_;
    std::size_t last_folder_ = 0;
    bool has_folder_ = false;
    std::unordered_map<int, Kept> kept_;
};

// A catalogue handle that only checks, with the run's settings.
struct CheckHandle {
    // Opened with a null path, so no database file is named; only the settings matter. A null
    // handle is reported as lack of memory.
    explicit CheckHandle(const CheckOptions &options) {
        dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
        settings.open_song = options.open_song ? 1 : 0;
        settings.encoding = options.encoding;
        catalogue = dbutil_catalogue_open(nullptr, &settings);
        if (!catalogue) throw std::bad_alloc();
    }
    ~CheckHandle() { dbutil_catalogue_close(catalogue); }
    // A copy would close the same handle a second time.
    CheckHandle(const CheckHandle &) = delete;
    CheckHandle &operator=(const CheckHandle &) = delete;
    dbutil_catalogue *catalogue;
};

// One run over all the files. check_file hands itself to the library as the callback's context;
// findings come back through dbcli_check_found to finding() and end in print(), which both counts
// and writes them. Holds a reference to the options, which must outlive it.
class CheckRun {
public:
    explicit CheckRun(const CheckOptions &options) : options_(options), handle_(options) {}

    void check_file(const std::string &path);
    void walk_problem(const WalkProblem &problem);
    void print_summary() const;
    const CheckTally &tally() const { return tally_; }

    // One finding of the current file.
    void finding(int kind, int line, int64_t offset, int column, const char *message);

private:
    void print(const std::string &path, int kind, int line, int64_t offset, int column, std::string_view message);

    const CheckOptions &options_;
    CheckHandle handle_;
    CheckTally tally_;
    // The path check_file was given, not a copy: finding() may be called only while that
    // check_file is running.
    const std::string *current_ = nullptr;
    KeptFiles kept_;
};

// Every finding passes through here, duplicates and unreadable folders included, so this is the
// one place where problems are counted. A line of 0 means the file as a whole.
void CheckRun::print(const std::string &path, int kind, int line, int64_t offset, int column,
                     std::string_view message) {
    if (!is_note(kind)) ++tally_.problems;
    if (is_note(kind) && !options_.notes) return;
    if (options_.json) {
        // Callers with no column to give pass -1, which is printed as null.
        const bool has_column = column >= 0 && column < DBUTIL_TABLE_ITEMS - 1;
        // The strings behind the c_str() calls are temporaries that live until the whole printf
        // call is done. A line of 0 makes both line and byte null, and a kind outside the table is
        // named "unknown".
        std::printf("{\"path\":%s,\"line\":%s,\"byte\":%s,\"column\":%s,\"kind\":\"%s\",\"note\":%s,\"message\":%s}\n",
                    json_string(path).c_str(), line > 0 ? std::to_string(line).c_str() : "null",
                    line > 0 ? std::to_string(offset).c_str() : "null",
                    has_column ? json_string(table_item[column].name).c_str() : "null",
                    kind >= 0 && kind < kKinds ? kKindNames[kind] : "unknown", is_note(kind) ? "true" : "false",
                    json_string(message).c_str());
    } else if (line > 0) {
        // The precision gives the length, since a string_view need not end in a zero byte.
        std::printf("%s:%d:%lld: %.*s\n", shown_name(path).c_str(), line, static_cast<long long>(offset),
                    static_cast<int>(message.size()), message.data());
    } else {
        std::printf("%s: %.*s\n", shown_name(path).c_str(), static_cast<int>(message.size()), message.data());
    }
}

void CheckRun::finding(int kind, int line, int64_t offset, int column, const char *message) {
    print(*current_, kind, line, offset, column, message);
}

}  // namespace
}  // namespace dbcli

extern "C" {
// Has C linkage to match the library's callback. The context is the CheckRun pointer passed by
// check_file, so the cast must name that same type.
static int dbcli_check_found(void *context, int kind, int line, int64_t offset, int column, const char *message) {
    try {
        static_cast<dbcli::CheckRun *>(context)->finding(kind, line, offset, column, message);
        return 0;
    } catch (...) {
        return 1;  // nothing may unwind through the library
    }
}
}

namespace dbcli {
namespace {

// Checks one file in two stages: the library reports what is wrong within it, then its song id is
// compared with those of the files before it. The result of the import therefore depends on the
// order of the calls, which must be the order of the walk.
void CheckRun::check_file(const std::string &path) {
    current_ = &path;
    const std::size_t problems_before = tally_.problems;
    // Zeroed, so that a field the call leaves alone reads as 0.
    dbutil_check_file file{};
    const int result = dbutil_catalogue_check_file(handle_.catalogue, path.c_str(), dbcli_check_found, this, &file);
    ++tally_.files;
    // A negative result counts towards files but towards neither encoding.
    if (result >= 0) {
        ++(file.encoding == DBUTIL_ENCODING_UTF8 ? tally_.utf8 : tally_.big5);
        if (file.flags & DBUTIL_READ_HKSCS) ++tally_.hkscs;
    }
    if (file.has_song_id) {
        const KeptFiles::Kept *kept = kept_.find(file.song_id);
        bool refused = false;
        if (kept) {
            // Refusal needs both sides: this file must refuse to replace, and the kept one must be
            // stored as normal. In other cases the later file takes over. With files A, B and C of
            // one id, C is compared with B if B replaced A, but with A if B was refused.
            refused = (file.flags & DBUTIL_CHECK_REFUSES_REPLACING) && (kept->flags & DBUTIL_CHECK_STORED_AS_NORMAL);
            // Built before keep(), which would overwrite the entry that kept points to.
            const std::string message = "song id " + std::to_string(file.song_id) + " is also given by " +
                                        shown_name(kept_.path(*kept)) +
                                        (refused ? ": the import keeps that file and refuses this one as a duplicate"
                                                 : ": the import keeps this file, whose row replaces that one's");
            print(path, DBUTIL_CHECK_DUPLICATE_ID, 0, -1, -1, message);
        }
        if (!refused) kept_.keep(file.song_id, path, file.flags);
    }
    // Compared at the very end, so that a duplicate id counts as well as what the library found.
    if (tally_.problems != problems_before) ++tally_.files_with_problems;
}

// An unreadable folder counts as one file with one problem. It never goes through check_file, so
// both file counts are raised here.
void CheckRun::walk_problem(const WalkProblem &problem) {
    ++tally_.files;
    print(problem.path, DBUTIL_CHECK_CANNOT_READ, 0, -1, -1, "cannot read the folder: " + problem.reason);
    ++tally_.files_with_problems;
}

// The HKSCS count appears here even when the notes themselves were not printed. In JSON, the
// "summary" member tells this object from the findings.
void CheckRun::print_summary() const {
    if (options_.json) {
        std::printf(
            "{\"summary\":true,\"files\":%zu,\"big5\":%zu,\"utf8\":%zu,\"hkscs\":%zu,\"problems\":%zu,"
            "\"files_with_problems\":%zu}\n",
            tally_.files, tally_.big5, tally_.utf8, tally_.hkscs, tally_.problems, tally_.files_with_problems);
        return;
    }
    std::printf("dbutil: checked %s: %zu read as Big5 (%zu with HKSCS characters), %zu as UTF-8; %s in %s\n",
                count_of(tally_.files, "file").c_str(), tally_.big5, tally_.hkscs, tally_.utf8,
                count_of(tally_.problems, "problem").c_str(), count_of(tally_.files_with_problems, "file").c_str());
}

}  // namespace

int run_check(const std::vector<std::string> &args) {
    const CheckOptions options = parse_check_options(args);
    if (options.help) return print_help(kCheckCommand);
    CheckRun run(options);
    // Each file as the walk finds it; a folder that cannot be read is
    // reported where the walk meets it.
    FileWalk walk(options.paths);
    // Clears the list after reporting it, so that a problem is printed once although this runs
    // after each step of the walk.
    const auto report_walk_problems = [&] {
        for (const WalkProblem &problem : walk.problems()) run.walk_problem(problem);
        walk.problems().clear();
    };
    while (walk.next()) {
        // Before the file, because these problems were met on the way to it.
        report_walk_problems();
        run.check_file(walk.path());
    }
    // Once more for folders that failed after the last file, or when no file was found at all.
    report_walk_problems();
    run.print_summary();
    std::fflush(stdout);
    // A run that found nothing but notes exits with kExitOk.
    return run.tally().problems > 0 ? kExitProblems : kExitOk;
}

// The extern declaration in cli.h gives this constant external linkage; a const at namespace scope
// would otherwise be local to its source file. The values follow the member order of CommandSpec,
// and the option groups are left at their default of none.
const CommandSpec kCheckCommand = {
    "check",
    "PATH... [OPTIONS]",
    "report what import would lose or refuse",
    "Reads info files as import reads them and reports, file by file, what\n"
    "the import would lose, change or refuse. Writes nothing. A PATH that is\n"
    "a folder is walked as import walks it.\n",
    kCheckOptions,
    std::size(kCheckOptions),
    "Each finding is one line, PATH:LINE:BYTE: message (LINE from 1, BYTE the\n"
    "offset in the file from 0), or PATH: message for the file as a whole,\n"
    "then a summary line. Found: the encoding read and why, bytes that are\n"
    "no character of it, values cut at 127 bytes or split lines, keys that\n"
    "name no column or are given twice, a missing or empty N or A, file\n"
    "names without a song id (refused, or stored as song id 0), one song id\n"
    "in two files, numbers that do not read, unknown TYPE codes, a CA value\n"
    "stored unconverted, a first character of N or A without a stroke count,\n"
    "and each Hong Kong (HKSCS) character of Big5 text once per file. The\n"
    "encoding and HKSCS lines are notes; the rest are problems.\n"
    "\n"
    "Exit status: 0 when no file has a problem, 1 when some file has, 2 for\n"
    "a bad command line.\n",
    run_check,
};

}  // namespace dbcli
