/*
 * Turns an info file's path into a song id and a line's key into its entry in table_item. Both
 * lookups ignore ASCII case only, so other bytes must match exactly. column_for_key compares
 * against a capitalised copy of the names, built on the first call and indexed like table_item, so
 * both arrays are walked with one index.
 */
#include "info_keys.h"

#include "info_line.h"
#include "internal.h"

#include <cstring>

namespace dbutil {

namespace {

constexpr unsigned char upper_ascii(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Column names in capitals with their lengths, taken once from the column
// table (whose names never change), so a key is matched by length and
// bytes.
struct ColumnKey {
    std::size_t length;
    char upper[kKeyWidth];
};

const ColumnKey *column_keys() {
    static const auto keys = [] {
        struct Keys {
            ColumnKey entries[DBUTIL_TABLE_ITEMS];
        } table{};
        for (int i = 0; table_item[i].name[0]; ++i) {
            const std::size_t length = std::strlen(table_item[i].name);
            ColumnKey &key = table.entries[i];
            key.length = length <= kKeyWidth ? length : kKeyWidth + 1;  // a longer name matches no key
            for (std::size_t c = 0; c < length && c < kKeyWidth; ++c)
                key.upper[c] = static_cast<char>(upper_ascii(static_cast<unsigned char>(table_item[i].name[c])));
        }
        return table;
    }();
    return keys.entries;
}

}  // namespace

// "x/12.3.txt" gives base "12.3.txt" and id 12; a name without leading digits, such as ".txt",
// gives 0. On no_dot and out_of_range id keeps its old value.
SongIdResult parse_song_id(const char *path, int32_t &id, std::string_view &base) {
    base = path;
    const std::size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
    const std::size_t dot = base.find('.');
    if (dot == std::string_view::npos) return SongIdResult::no_dot;
    const ParsedInt parsed = parse_int(base.substr(0, dot));
    if (parsed.overflow) return SongIdResult::out_of_range;
    id = parsed.value;
    return SongIdResult::ok;
}

bool same_name_ignoring_case(std::string_view key, const char *name) {
    std::size_t i = 0;
    for (; i < key.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(name[i]);
        // The zero test stops at the end of name, even when key itself holds a zero byte.
        if (b == 0 || upper_ascii(static_cast<unsigned char>(key[i])) != upper_ascii(b)) return false;
    }
    return name[i] == '\0';
}

TableItem *column_for_key(std::string_view key) {
    // Keeps the copy below inside upper.
    if (key.size() > kKeyWidth) return nullptr;
    char upper[kKeyWidth];
    for (std::size_t i = 0; i < key.size(); ++i)
        upper[i] = static_cast<char>(upper_ascii(static_cast<unsigned char>(key[i])));
    const ColumnKey *keys = column_keys();
    for (int i = 0; table_item[i].name[0]; ++i) {
        // Lengths are compared first because upper has no terminating zero; an empty key matches
        // nothing, since listed names are never empty.
        if (keys[i].length == key.size() && std::memcmp(keys[i].upper, upper, key.size()) == 0) return &table_item[i];
    }
    return nullptr;
}

}  // namespace dbutil
