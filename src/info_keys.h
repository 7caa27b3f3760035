// What an info file's name and keys mean: the song id a base name gives,
// the column a line's key names, and the column numbers the import and
// the checker both rely on. Nothing here is exported.
#ifndef DBUTIL_INFO_KEYS_H
#define DBUTIL_INFO_KEYS_H

#include "dbutil.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dbutil {

constexpr int kSongIdColumn = 0;
constexpr int kNameColumn = 1;
constexpr int kSingerColumn = 2;
constexpr int kSColumn = 16;
constexpr int kTypeColumn = 31;
constexpr int kCbColumn = 44;
constexpr int kCaColumn = 50;  // RREEVV0, also filled by the key "CA"
constexpr std::size_t kTextCapacity = sizeof table_item[0].text;

enum class SongIdResult { ok, no_dot, out_of_range };

// The song id: every character of the base name before its first ".",
// read like atoi. base receives the base name in every case.
SongIdResult parse_song_id(const char *path, int32_t &id, std::string_view &base);

// True when key equals name, ASCII letters compared without case.
bool same_name_ignoring_case(std::string_view key, const char *name);

// The entry of table_item whose name the key (at most 7 bytes) names,
// letter case ignored; null when none does.
TableItem *column_for_key(std::string_view key);

}  // namespace dbutil

#endif
