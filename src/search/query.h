// A search as the library runs it: the options parsed once, the song row
// it is decided on, and the decision.
#ifndef DBUTIL_SEARCH_QUERY_H
#define DBUTIL_SEARCH_QUERY_H

#include "dbutil/search.h"
#include "search/text.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbutil::search {

// Typed initials: their system and the initials in order (a-z, 0-9 or
// zhuyin symbols), folded, spaces dropped.
struct TypedInitials {
    System system = System::pinyin;
    std::vector<uint32_t> codes;
};

// Parses typed text. Returns false, with what was wrong in error, when it
// holds something other than letters, digits, zhuyin symbols and spaces.
bool parse_initials(std::string_view typed, bool jyutping, TypedInitials &out, std::string &error);

// True when the elements' initials, by some reading of each, begin with
// typed; exact when they are the whole of them.
bool initials_match(const std::vector<Element> &elements, const TypedInitials &typed, bool &exact);

// The row a search decides on: the song_tb columns it reads.
struct SongRow {
    int64_t sid = 0;
    std::string name, singer, language;
    bool name_null = true, singer_null = true, language_null = true;
    std::optional<int64_t> type, w, w2, w3, ynint;
};

// The columns a SongRow is read from: a statement that begins with this
// text gives rows for read_row.
constexpr char kSongColumns[] = "SELECT SID, N, A, L, TYPE, W, W2, W3, YNINT FROM main.song_tb";

// Reads the current row of a statement over kSongColumns into row.
void read_row(sqlite3_stmt *statement, SongRow &row);

// The box's order of songs apart from exactness: W (NULL first), then N
// (NULL first, then by bytes), then SID. The index numbers its songs in
// this order.
bool box_before(const SongRow &a, const SongRow &b);

// A song found, and whether its initials matched exactly.
struct Found {
    SongRow row;
    bool exact = false;
};

// The box's order of songs found: exact initials first, then box_before.
inline bool found_before(const Found &a, const Found &b) {
    if (a.exact != b.exact) return a.exact;
    return box_before(a.row, b.row);
}

// The options in the form the search runs.
struct Query {
    std::string text, title, singer;  // folded; empty when not asked
    std::optional<TypedInitials> initials, singer_initials;
    std::vector<std::string> languages;
    std::vector<int> strokes;
    int characters = -1;
    int first_year = -1, last_year = -1;
    int mode = DBUTIL_SEARCH_ANY_SONG;
    int type_kind = -1;
    int64_t limit = -1, offset = 0;
};

// Reads options into query; false with error for a bad value.
bool make_query(const dbutil_search_options &options, Query &query, std::string &error);

// The decision on one row: whether it matches, and whether its initials
// matched exactly.
bool row_matches(const Query &query, const SongRow &row, bool &exact);

// The number of characters of a text as SQLite's length() counts them.
int64_t character_count(std::string_view text);

// The sort key of a name in a system (see dbutil_search_register_functions).
std::string sort_key(std::string_view text, System system);

}  // namespace dbutil::search

#endif
