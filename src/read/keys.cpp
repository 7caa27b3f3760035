#include "read/keys.h"

#include "internal.h"
#include "read/lines.h"

#include <cstring>

namespace dbutil {

namespace {

constexpr unsigned char upper_ascii(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// A key of at most 7 bytes in capitals, packed with its length into one
// number, so that a key is compared with a name in one step.
constexpr uint64_t pack_key(std::string_view key) {
    uint64_t packed = key.size();
    for (std::size_t i = 0; i < key.size(); ++i)
        packed |= static_cast<uint64_t>(upper_ascii(static_cast<unsigned char>(key[i]))) << (8 * (i + 1));
    return packed;
}

// The column names, hashed once from the column table (whose names never
// change): 128 slots, open addressing, so a key costs a multiply and
// usually one comparison instead of a walk over every column.
struct KeyTable {
    static constexpr std::size_t kSlots = 128;
    uint64_t packed[kSlots];
    int column[kSlots];  // -1: empty

    static std::size_t slot_of(uint64_t packed_key) {
        return static_cast<std::size_t>((packed_key * 0x9E3779B97F4A7C15ull) >> 57);
    }
    int find(uint64_t packed_key) const {
        for (std::size_t s = slot_of(packed_key);; s = (s + 1) % kSlots) {
            if (column[s] < 0) return -1;
            if (packed[s] == packed_key) return column[s];
        }
    }
};

const KeyTable &key_table() {
    static const KeyTable table = [] {
        KeyTable t{};
        for (int &c : t.column) c = -1;
        for (int i = 0; kColumnTable[i].name[0]; ++i) {
            const std::string_view name(kColumnTable[i].name);
            if (name.size() > kKeyWidth) continue;  // a longer name matches no key
            const uint64_t packed = pack_key(name);
            if (t.find(packed) >= 0) continue;  // the first column of a name wins, as a walk would find it
            std::size_t s = KeyTable::slot_of(packed);
            while (t.column[s] >= 0) s = (s + 1) % KeyTable::kSlots;
            t.packed[s] = packed;
            t.column[s] = i;
        }
        return t;
    }();
    return table;
}

}  // namespace

SongIdResult parse_song_id(const char *path, int32_t &id, std::string_view &base, bool *has_digits) {
    base = path;
    const std::size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
    const std::size_t dot = base.find('.');
    if (dot == std::string_view::npos) return SongIdResult::no_dot;
    const ParsedInt parsed = parse_int(base.substr(0, dot));
    if (parsed.overflow) return SongIdResult::out_of_range;
    if (has_digits) *has_digits = parsed.has_digits;
    id = parsed.value;
    return SongIdResult::ok;
}

bool same_name_ignoring_case(std::string_view key, const char *name) {
    std::size_t i = 0;
    for (; i < key.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(name[i]);
        if (b == 0 || upper_ascii(static_cast<unsigned char>(key[i])) != upper_ascii(b)) return false;
    }
    return name[i] == '\0';
}

const TableItem *column_for_key(std::string_view key) {
    if (key.empty() || key.size() > kKeyWidth) return nullptr;
    const int column = key_table().find(pack_key(key));
    return column >= 0 ? &kColumnTable[column] : nullptr;
}

}  // namespace dbutil
