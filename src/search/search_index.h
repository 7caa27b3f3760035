// The search index: its tables and triggers, how it is derived from
// song_tb, kept current, trusted, and read for candidates.
#ifndef DBUTIL_SEARCH_INDEX_H
#define DBUTIL_SEARCH_INDEX_H

#include "search/query.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dbutil::search {

// Initials keys hold the first kKeyLength elements of a name; a name
// whose readings give more than kMaxKeys keys keeps shorter ones, marked
// partial.
constexpr std::size_t kKeyLength = 6;
constexpr std::size_t kMaxKeys = 32;

// The keys of a name's initials in one system: every choice of one initial
// per element over the first elements (at most kKeyLength, and none past
// an element without initials), each as UTF-8. partial: the keys are
// shorter than that because there would be too many.
std::vector<std::string> initials_keys(const std::vector<Element> &elements, System system, bool &partial);

// The grams of a folded text: each unit followed by the next one, or by
// "\x01" for the last.
std::vector<std::string> text_grams(std::string_view folded);

enum class IndexState { none = 0, trusted = 1, untrusted = 2 };

// The state of the index on db ("main"), and the number of marked SIDs.
int index_state(sqlite3 *db, IndexState &state, int64_t &marked);

// Builds the index anew / removes it, inside the caller's transaction.
int build_index(sqlite3 *db);
int drop_index(sqlite3 *db);
// Derives the marked SIDs into the index and removes their marks, inside
// the caller's transaction.
int fold_marks(sqlite3 *db);

// Candidate SIDs, sorted and unique.
using SidList = std::vector<int64_t>;
// Appends to out the SIDs whose index entry may match query; sets
// narrowed false (and out untouched) when the query names nothing the
// index narrows by.
int index_candidates(sqlite3 *db, const Query &query, SidList &out, bool &narrowed);
// The marked SIDs.
int marked_sids(sqlite3 *db, SidList &out);

}  // namespace dbutil::search

#endif
