// The search index: its tables and triggers, how it is derived from
// song_tb, trusted, and read to answer a query.
//
// Songs are numbered in the box's order (box_before): ordinal 0 is the
// first song a list shows. Every fact a query asks about a song is a term
// (an initials prefix of the name or singer in one system, a character or
// a pair of characters of the folded name or singer, a language, a stroke
// count, a character count, a year, a kind), and each term keeps the
// ordinals of its songs as one packed list, ascending. A query is then an
// intersection of lists that is already in the order the screen shows, so
// its page needs song_tb only for the songs shown (see search.h).
#ifndef DBUTIL_SEARCH_INDEX_H
#define DBUTIL_SEARCH_INDEX_H

#include "search/query.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dbutil::search {

// Initials prefixes are kept for the first kPrefixDepth elements of a
// name; initials typed longer than kInitialsDepth take the songs of the
// index's answer for their first kInitialsDepth as candidates, decided on
// their rows. A name whose readings give more
// than kMaxPrefixes prefixes of one length keeps none from that length on
// and is a candidate for every longer query, decided on its row.
constexpr std::size_t kPrefixDepth = 3;
// Past the prefixes, the initials of each element up to kInitialsDepth
// are kept by position (an element matches by any of its initials,
// whatever the others), so typed initials up to that length are answered
// from the index alone.
constexpr std::size_t kInitialsDepth = 5;
constexpr std::size_t kMaxPrefixes = 32;

// Up to this many marked SIDs are decided on their rows at each search;
// above it, a search that may write builds the index anew first.
constexpr int64_t kMarksDecidedEachTime = 256;

// The initials prefixes of a name in one system that the index keeps:
// every choice of one initial per element over its first 1 to
// kPrefixDepth elements (none past an element without initials), each as
// UTF-8. partial_from: 0, or the length from which none are kept because
// there would be more than kMaxPrefixes of it.
std::vector<std::string> initials_prefixes(const std::vector<Element> &elements, System system,
                                           std::size_t &partial_from);

enum class IndexState { none = 0, trusted = 1, untrusted = 2 };

// The state of the index on db ("main"), and the number of marked SIDs.
// older (may be null) is set when the index is one of this library's in
// another format or of other readings, which a build replaces.
int index_state(sqlite3 *db, IndexState &state, int64_t &marked, bool *older = nullptr);

// Builds the index anew / removes it (with any older format's tables),
// inside the caller's transaction.
int build_index(sqlite3 *db);
int drop_index(sqlite3 *db);

// Answers query from a trusted index: the page (offset and limit of
// query) in the box's order, and *total the number of songs that match.
// Songs in marks (sorted SIDs, those marked since the build) are decided
// on their rows; every other song is answered from the index. Returns
// SQLite's result code.
int index_search(sqlite3 *db, const Query &query, const std::vector<int64_t> &marks, std::vector<Found> &page,
                 int64_t &total);

// The marked SIDs, sorted.
int marked_sids(sqlite3 *db, std::vector<int64_t> &out);

// Packed lists: each ordinal as the unsigned LEB128 varint of its distance
// from the previous one, less one (the first from -1).
void append_ordinal(std::string &list, int64_t &last, uint32_t ordinal);
// Appends the ordinals of a packed list to out; false when it is malformed.
bool decode_list(const unsigned char *bytes, std::size_t size, std::vector<uint32_t> &out);

}  // namespace dbutil::search

#endif
