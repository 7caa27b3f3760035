// What an info file's name and keys mean: the song id a base name gives,
// the column a line's key names, and the column numbers the import and
// the checker both rely on. Nothing here is exported.
#ifndef DBUTIL_INFO_KEYS_H
#define DBUTIL_INFO_KEYS_H

#include "dbutil.h"
#include "read/columns.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dbutil {

constexpr int kSongIdColumn = column_SID;
constexpr int kNameColumn = column_N;
constexpr int kSingerColumn = column_A;
constexpr int kSColumn = column_S;
constexpr int kTypeColumn = column_TYPE;
constexpr int kCbColumn = column_CB;
constexpr int kCaColumn = column_RREEVV0;  // also filled by the key "CA"
constexpr std::size_t kTextCapacity = sizeof table_item[0].text;

enum class SongIdResult { ok, no_dot, out_of_range };

// The song id: every character of the base name before its first ".",
// read like atoi. base receives the base name in every case; has_digits,
// when not null, whether those characters hold a number (without one, the
// id is 0).
SongIdResult parse_song_id(const char *path, int32_t &id, std::string_view &base, bool *has_digits = nullptr);

// True when key equals name, ASCII letters compared without case.
bool same_name_ignoring_case(std::string_view key, const char *name);

// The key "CA" (any case) names no column of its own: its value is stored,
// unconverted, in RREEVV0 (kCaColumn).
inline bool is_ca_key(std::string_view key) { return same_name_ignoring_case(key, "CA"); }

// The entry of table_item whose name the key (at most 7 bytes) names,
// letter case ignored; null when none does.
const TableItem *column_for_key(std::string_view key);

}  // namespace dbutil

#endif
