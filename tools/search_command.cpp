// dbutil search: songs found as a box's screen finds them; dbutil index:
// the search index of a catalogue built, rebuilt or removed.
#include "catalogue_view.h"
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "shown_name.h"
#include "song_list.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace dbcli {

namespace {

// Gathers everything the command line can set before any of it reaches the library. The member
// output must keep its name and type, because kSongOutputOptions<SearchRequest> takes its address.
// The initials are kept as strings here since options holds only pointers to them.
struct SearchRequest {
    SongFilter filter;
    SongOutput output;
    std::string initials;
    std::string singer_initials;
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
};

// The option callbacks receive the request as void*, so this is correct only while apply_options
// is given a SearchRequest together with the tables of kSearchCommand.
SearchRequest &search_of(void *request) { return target_of<SearchRequest>(request); }

constexpr OptionSpec kSearchOptions[] = {
    {"--initials", "X",
     "initials of the title: Latin letters as pinyin\n"
     "(ZJL), zhuyin symbols as zhuyin (ㄓㄐㄌ)",
     false, [](void *request, const ParsedOption &option) { search_of(request).initials = option.value; }},
    {"--singer-initials", "X", "initials of the singer, the same way", false,
     [](void *request, const ParsedOption &option) { search_of(request).singer_initials = option.value; }},
    {"--jyutping", "", "Latin initials are Jyutping", false,
     [](void *request, const ParsedOption &) { search_of(request).options.jyutping = 1; }},
    {"--kind", "K", "TYPE's low byte is K", false,
     [](void *request, const ParsedOption &option) {
         // 0 to 255 is the full range of one byte, so a larger K could match no low byte of a
         // TYPE.
         search_of(request).options.type_kind = integer_option(option, 0, 255);
     }},
    {"--limit", "N", "at most N songs", false,
     [](void *request, const ParsedOption &option) {
         search_of(request).options.limit = integer_option(option, 0, INT32_MAX);
     }},
    {"--offset", "N", "skip the first N songs", false,
     [](void *request, const ParsedOption &option) {
         search_of(request).options.offset = integer_option(option, 0, INT32_MAX);
     }},
};

// Turns the parsed request into the library's C options, collects the matching SIDs in the
// library's order and hands them to print_songs. The options hold borrowed pointers into text,
// request and languages, so these must stay alive and unchanged until dbutil_search has returned.
int run_search(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kSearchCommand);
    // Help is answered before the arguments are counted, so that it works without a database.
    if (parsed.help) return print_help(kSearchCommand);
    if (parsed.positional.empty() || parsed.positional.size() > 2)
        throw UsageError("search needs one database and at most one text");
    const std::string path = database_argument(parsed.positional.front());
    SearchRequest request;
    apply_options(parsed, kSearchCommand, request);
    const SongFilter &filter = request.filter;
    dbutil_search_options &options = request.options;
    // A named string rather than a temporary, because options.text points into it for the whole
    // search.
    const std::string text = parsed.positional.size() == 2 ? parsed.positional[1] : std::string();
    options.text = text.c_str();
    options.initials = request.initials.c_str();
    options.singer_initials = request.singer_initials.c_str();
    // A title or singer filter that was not given becomes a null pointer, which keeps it apart
    // from one given as an empty string.
    options.title = filter.title ? filter.title->c_str() : nullptr;
    options.singer = filter.singer ? filter.singer->c_str() : nullptr;
    std::vector<const char *> languages;
    for (const std::string &language : filter.languages) languages.push_back(language.c_str());
    // Taken only after the loop, since push_back may move the array while it grows.
    options.languages = languages.data();
    options.language_count = static_cast<int>(languages.size());
    options.stroke_count = static_cast<int>(filter.strokes.size());
    for (std::size_t i = 0; i < filter.strokes.size(); ++i) options.strokes[i] = filter.strokes[i];
    // The optional numbers have no empty state in the C struct, so -1 is passed for one that was
    // not set.
    options.characters = filter.characters.value_or(-1);
    options.first_year = filter.first_year.value_or(-1);
    options.last_year = filter.last_year.value_or(-1);
    options.mode = filter.mode == SongFilter::Mode::normal      ? DBUTIL_SEARCH_NORMAL_SONGS
                   : filter.mode == SongFilter::Mode::open_song ? DBUTIL_SEARCH_OPEN_SONGS
                                                                : DBUTIL_SEARCH_ANY_SONG;

    // The connection is declared before the snapshot, so the read transaction is destroyed first,
    // while the connection still exists.
    const Connection db(path, OpenMode::read_only);
    require_song_table(db.get(), path);
    // One state of the catalogue for the search and the printing.
    const ReadTransaction snapshot(db.get());
    std::vector<int64_t> sids;
    // The library calls this once per song with &sids as context. Having no captures, the lambda
    // converts to a plain function pointer. Only the SID is kept, and print_songs reads the
    // columns later.
    const auto add = [](void *context, const dbutil_search_song *song) {
        static_cast<std::vector<int64_t> *>(context)->push_back(song->sid);
        return 0;
    };
    // Starts empty so that a first byte of zero afterwards means the library left no message; the
    // error paths then use a text of their own.
    char why[256] = "";
    options.message = why;
    options.message_size = sizeof why;
    const int rc = dbutil_search(db.get(), &options, add, &sids, nullptr);
    // SQLITE_ERROR is reported as a mistake in the arguments, any other failure as one of the
    // database. The message passes through shown_name because it may quote outside text.
    if (rc == SQLITE_ERROR) throw UsageError(shown_name(*why ? why : "bad initials"));
    if (rc != SQLITE_OK)
        throw DatabaseError("cannot search " + db.path() + ": " + shown_name(*why ? why : sqlite3_errstr(rc)));
    return print_songs(db.get(), request.output, sids);
}

// Both groups write into the same SearchRequest as kSearchOptions does, so one apply_options call
// fills filter, output and the search options.
const OptionGroup *const kSearchGroups[] = {&kFilterOptions<SearchRequest>, &kSongOutputOptions<SearchRequest>};

constexpr OptionSpec kIndexOptions[] = {
    {"--drop", "", "remove the index and its triggers"},
};

// Builds or drops the index inside one write transaction, so that a build which fails part way is
// not committed.
int run_index(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kIndexCommand);
    if (parsed.help) return print_help(kIndexCommand);
    if (parsed.positional.size() != 1) throw UsageError("index needs exactly one database");
    const Connection db(database_argument(parsed.positional.front()), OpenMode::read_write);
    const bool drop = has_option(parsed, "--drop");
    // Only a build needs song_tb to be checked first; --drop goes on without this check.
    if (!drop) require_song_table(db.get(), db.path());
    WriteTransaction transaction(db);
    int rc = transaction.begin();
    // Each step runs only when the one before it returned SQLITE_OK, so rc ends up as the first
    // failure, and commit is not reached after a failed build or drop.
    if (rc == SQLITE_OK) rc = drop ? dbutil_search_drop_index(db.get()) : dbutil_search_build_index(db.get());
    if (rc == SQLITE_OK) rc = transaction.commit();
    if (rc != SQLITE_OK) {
        // The message is put together while transaction is still in scope, before its destructor
        // can touch the connection and with it the text of sqlite3_errmsg.
        throw DatabaseError(std::string("cannot ") + (drop ? "drop" : "build") + " the search index of " + db.path() +
                            ": " + shown_name(rc == SQLITE_MISUSE ? "no table song_tb" : sqlite3_errmsg(db.get())));
    }
    return kExitOk;
}

}  // namespace

const CommandSpec kSearchCommand = {
    "search",
    "DB [TEXT] [OPTIONS] [FILTERS]",
    "find songs as a box's screen finds them",
    "Prints the songs of DB that hold TEXT in their title or singer and match\n"
    "every option, in a box's order: exact matches of the initials first,\n"
    "then by the first character's strokes, then by title. Texts and\n"
    "initials match folded: traditional and simplified characters, full and\n"
    "half width, and Latin letters in any case are the same; a character\n"
    "with several readings matches by each. The search index (dbutil index)\n"
    "makes it fast; without one the catalogue is scanned, with the same\n"
    "result. Nothing is written.\n",
    kSearchOptions,
    std::size(kSearchOptions),
    "",
    run_search,
    kSearchGroups,
    std::size(kSearchGroups),
};

const CommandSpec kIndexCommand = {
    "index",
    "DB [--drop]",
    "build the search index (or remove it)",
    "Builds the search index of DB anew, with the triggers that keep it\n"
    "current whatever writes song_tb afterwards; --drop removes both. The\n"
    "index lives in tables of its own (\"dbutil:search_...\"), which the\n"
    "fingerprint and the update files leave out.\n",
    kIndexOptions,
    std::size(kIndexOptions),
    "",
    run_index,
};

}  // namespace dbcli
