// Fuzzes the derivation rules on an arbitrary record.
//
// The input fills, in order: the flags, installation_type, the optional
// stored singer row (S, CB), song_name and singer_name (up to 511 bytes
// each), then the value and the text of every column (each text up to 127
// bytes and terminated; the bytes after its terminator are not zero, so a
// rule that reads past the terminator shows). Then patch_val runs for
// columns 1 to 53 in order, as the import runs it, on an in-memory
// catalogue, so that the singer lookup of S runs for real.
#include "fuzz_common.h"
#include "read/columns.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Column ids of the library's own column list.
constexpr int kA = dbutil::column_A;
constexpr int kS = dbutil::column_S;
constexpr int kJ = dbutil::column_J;
constexpr int kL = dbutil::column_L;
constexpr int kST = dbutil::column_ST;
constexpr int kW = dbutil::column_W;
constexpr int kW2 = dbutil::column_W2;
constexpr int kW3 = dbutil::column_W3;
constexpr int kWA = dbutil::column_WA;
constexpr int kWA2 = dbutil::column_WA2;
constexpr int kWA3 = dbutil::column_WA3;
constexpr int kTYPE = dbutil::column_TYPE;
constexpr int kGN = dbutil::column_GN;
constexpr int kAL = dbutil::column_AL;
constexpr int kYNINT = dbutil::column_YNINT;
constexpr int kISTL = dbutil::column_ISTL;

// Columns whose rule may change their value or text.
constexpr int kRuleColumns[] = {kJ, kL, kST, kW, kW2, kW3, kWA, kWA2, kWA3, kTYPE, kGN, kAL, kYNINT, kISTL};
// Columns that must not hold -1 once the rules ran. W, WA and YNINT stand in kRuleColumns too, so
// their value may change from other starting values as well.
constexpr int kZeroDefaults[] = {dbutil::column_HR,    dbutil::column_S,  dbutil::column_HD, dbutil::column_NOS,
                                 dbutil::column_SCN,   dbutil::column_NL, dbutil::column_W,  dbutil::column_WA,
                                 dbutil::column_YNINT, dbutil::column_JW, dbutil::column_JWA};

sqlite3 *catalogue = nullptr;
// The record as the input filled it, copied just before the first patch_val; the checks tell kept
// from changed fields by it.
TableItem before[DBUTIL_TABLE_ITEMS];

bool has_rule(int id) {
    return std::find(std::begin(kRuleColumns), std::end(kRuleColumns), id) != std::end(kRuleColumns);
}
bool has_zero_default(int id) {
    return std::find(std::begin(kZeroDefaults), std::end(kZeroDefaults), id) != std::end(kZeroDefaults);
}

// strnlen keeps the read inside the buffer even when a rule lost the terminator.
std::string text_of(const char *text, size_t size) { return std::string(text, strnlen(text, size)); }
std::string text_of(const TableItem &item) { return text_of(item.text, sizeof item.text); }

// Fills buffer[size] with a terminated text of at most size - 1 bytes
// from the input and a non-zero pattern behind the terminator.
void fill_text(FuzzedDataProvider &input, char *buffer, size_t size) {
    std::memset(buffer, 0xCC, size);
    const size_t length = input.ConsumeIntegralInRange<size_t>(0, size - 1);
    // Fewer bytes than asked for come back when the input runs out, so the terminator goes at
    // bytes.size(), not at length. A zero byte among them ends the text earlier.
    const std::string bytes = input.ConsumeBytesAsString(length);
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
}

// Looks at bytes, not characters: a Big5 trail byte from 0x61 to 0x7A counts as a lower-case
// letter too.
bool has_ascii_lower(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The value expected at position 1 when the name's first pair has no stroke count: '7' gives 70,
// 'q' gives 80, '%' or a byte of 0x80 or above gives 60.
int32_t first_byte_class(unsigned char c) {
    if (c >= '0' && c <= '9') return 70;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 80;
    return 60;
}

// Stroke count of character position of a Big5 name, every character two
// bytes wide.
int32_t big5_strokes(const std::string &name, int position) {
    // Positions count from 1: position 2 is bytes 2 and 3, so a name of three bytes gives 0 there.
    // The pair A4 40 is looked up as 164 * 256 + 64 = 42048.
    const size_t offset = static_cast<size_t>(position - 1) * 2;
    if (name.size() < offset + 2) return 0;
    const int code = static_cast<unsigned char>(name[offset]) * 256 + static_cast<unsigned char>(name[offset + 1]);
    return get_stroke_from_table(code);
}

// Compares a stroke column with the count worked out from the name. The value the input gave the
// column plays no part, so the rule must overwrite it whatever it was.
void check_strokes(int id, const std::string &name, int position) {
    const int32_t value = table_item[id].value;
    const char *where = table_item[id].name;
    if (IsUTF8) {
        // The UTF-8 path is checked in depth by fuzz_get_stroke.
        const bool count = value >= 0 && value <= 32;
        FUZZ_CHECK(count || (position == 1 && (value == 60 || value == 70 || value == 80)), where);
        return;
    }
    // Only position 1 falls back to the byte class, and only for a name that is not empty: the
    // name "7" expects 70 at position 1 and 0 at positions 2 and 3.
    int32_t expected = big5_strokes(name, position);
    if (expected == 0 && position == 1 && !name.empty())
        expected = first_byte_class(static_cast<unsigned char>(name[0]));
    FUZZ_CHECK(value == expected,
               std::string(where) + " " + std::to_string(value) + " expected " + std::to_string(expected));
}

// A tag list ends up empty or in brackets, without '+' and without lower-case ASCII letters.
void check_tag_list(int id) {
    const std::string text = text_of(table_item[id]);
    const std::string where = table_item[id].name;  // short: no allocation
    FUZZ_CHECK(text.find('+') == std::string::npos, where);
    FUZZ_CHECK(!has_ascii_lower(text), where);
    if (!text.empty()) FUZZ_CHECK(text.front() == '[' && text.back() == ']', where + ": " + text);
    // A first part that fits its brackets within 127 bytes is kept.
    const std::string source = text_of(before[id]);
    // For "pop+rock" the first part is "pop", so the result needs at least 5 bytes. Without a '+',
    // find gives npos and the whole text is the first part. A part of 126 bytes or more cannot fit
    // with its brackets and is not checked.
    const std::string first_part = source.substr(0, source.find('+'));
    if (!first_part.empty() && first_part.size() + 2 <= 127)
        FUZZ_CHECK(text.size() >= first_part.size() + 2, where + " lost its first part: " + source);
}

void check_type(int32_t given) {
    const int32_t type = table_item[kTYPE].value;
    const int32_t base = ForOpenSong ? 512 : 256;
    const std::string where = "TYPE " + std::to_string(given) + " -> " + std::to_string(type);
    // This case has to come first: the low byte of -1 is 0xFF, which the next branch would take
    // for a type to keep.
    if (given == -1) {
        // Subtracted in 64 bits, since a type near the lowest int32_t would overflow.
        const int64_t kind = int64_t{type} - base;
        FUZZ_CHECK(ForOpenSong ? (kind == 16 || kind == 17) : (kind >= 1 && kind <= 5), where);
    } else if ((static_cast<uint32_t>(given) & 0xFFu) >= 16 || ForceDbType) {
        FUZZ_CHECK(type == given, where);
    } else {
        // A low byte under 16 may be mapped: 3 with ForOpenSong clear must end between 256 and
        // 262.
        const int64_t kind = int64_t{type} - base;
        FUZZ_CHECK(ForOpenSong ? (kind == 0 || (kind >= 16 && kind <= 18)) : (kind >= 0 && kind <= 6), where);
    }
}

// What the rules promise, and that they touch nothing else.
void check_rules(bool singer_stored, int32_t stored_s, int32_t stored_cb) {
    for (int id = 1; id < DBUTIL_TABLE_ITEMS - 1; ++id) {
        const TableItem &now = table_item[id];
        const TableItem &was = before[id];
        const std::string where = now.name;
        // Type 1 columns carry their data in value and type 2 columns in text; a rule must leave
        // the other field alone. The whole buffer is compared, so a write behind the terminator
        // shows too.
        if (now.type == 1) FUZZ_CHECK(std::memcmp(now.text, was.text, sizeof now.text) == 0, where + " text changed");
        if (now.type == 2) FUZZ_CHECK(now.value == was.value, where + " value changed");
        if (has_zero_default(id)) FUZZ_CHECK(now.value != -1, where + " kept -1");
        // Columns with a rule of their own are checked one by one after the loop.
        if (has_rule(id)) continue;
        if (now.type == 1 && !(has_zero_default(id) && was.value == -1))
            FUZZ_CHECK(now.value == was.value, where + " value changed");
        if (now.type == 2) FUZZ_CHECK(std::memcmp(now.text, was.text, sizeof now.text) == 0, where + " text changed");
    }

    const std::string song = text_of(song_name, sizeof song_name);
    const std::string singer = text_of(singer_name, sizeof singer_name);
    check_strokes(kW, song, 1);
    check_strokes(kW2, song, 2);
    check_strokes(kW3, song, 3);
    check_strokes(kWA, singer, 1);
    check_strokes(kWA2, singer, 2);
    check_strokes(kWA3, singer, 3);
    check_type(before[kTYPE].value);
    check_tag_list(kJ);
    check_tag_list(kST);

    const std::string language = text_of(table_item[kL]);
    FUZZ_CHECK(!has_ascii_lower(language), "L " + language);
    const std::string given_al = text_of(before[kAL]);
    // An empty AL takes the text of L as its rule left it, not as the input gave it.
    FUZZ_CHECK(text_of(table_item[kAL]) == (given_al.empty() ? language : given_al), "AL");

    const int32_t group = table_item[kGN].value;
    FUZZ_CHECK(group == before[kGN].value || (group >= 1 && group <= 4), "GN " + std::to_string(group));
    // S 2 and S 3 fix the group, whatever GN the input gave.
    if (table_item[kS].value == 2) FUZZ_CHECK(group == 3, "GN with S 2");
    if (table_item[kS].value == 3) FUZZ_CHECK(group == 4, "GN with S 3");

    // A given -1 is left to the loop above, which demands that it was replaced.
    if (text_of(before[dbutil::column_YN]).empty() && before[kYNINT].value != -1)
        FUZZ_CHECK(table_item[kYNINT].value == before[kYNINT].value, "YNINT without YN");
    FUZZ_CHECK(table_item[kISTL].value == (before[kISTL].value == -1 ? installation_type : before[kISTL].value),
               "ISTL");

    // The lookup needs a stored row and a singer in A. Of the row, only an S above 1 and a CB of
    // exactly 1 are passed on; a stored S of 0 or 1 leaves singer_s_val at -1.
    const bool looked_up = singer_stored && table_item[kA].text[0] != '\0';
    FUZZ_CHECK(singer_s_val == (looked_up && stored_s > 1 ? stored_s : -1), "singer_s_val");
    FUZZ_CHECK(singer_cb_val == (looked_up && stored_cb == 1 ? 1 : -1), "singer_cb_val");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    fuzz::remember_fixed_fields();
    // Stays open for the whole run. open_catalogue also puts it on qordb, so the library sees the
    // rows stored here.
    catalogue = fuzz::open_catalogue();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The provider takes integers from the end of the data and text bytes from the front, so a
    // hand-made seed is not laid out in reading order. Once the data is used up, an int32_t comes
    // out as its lowest value and a text as empty.
    FuzzedDataProvider input(data, size);
    const uint8_t flags = input.ConsumeIntegral<uint8_t>();
    ForOpenSong = flags & 1;
    ForceDbType = (flags >> 1) & 1;
    IsUTF8 = (flags >> 2) & 1;
    const bool singer_stored = flags & 8;
    installation_type = input.ConsumeIntegral<int32_t>();
    const int32_t stored_s = input.ConsumeIntegral<int32_t>();
    const int32_t stored_cb = input.ConsumeIntegral<int32_t>();
    fill_text(input, song_name, sizeof song_name);
    fill_text(input, singer_name, sizeof singer_name);
    // The last entry is the terminator of the column table and is not filled.
    for (int i = 0; i < DBUTIL_TABLE_ITEMS - 1; ++i) {
        table_item[i].value = input.ConsumeIntegral<int32_t>();
        fill_text(input, table_item[i].text, sizeof table_item[i].text);
    }
    // These globals outlive an input; a result left from the previous one would fail the check for
    // -1.
    singer_s_val = -1;
    singer_cb_val = -1;

    // The catalogue is shared by the inputs, so a singer of an earlier one must not be found.
    fuzz::exec(catalogue, "delete from singer_tb");
    if (singer_stored) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(catalogue, "insert into singer_tb (A, S, CB) values (?, ?, ?)", -1, &stmt, nullptr);
        const std::string singer = text_of(table_item[kA]);
        sqlite3_bind_text(stmt, 1, singer.data(), static_cast<int>(singer.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, stored_s);
        sqlite3_bind_int(stmt, 3, stored_cb);
        FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_DONE);
        sqlite3_finalize(stmt);
    }

    std::memcpy(before, table_item, sizeof before);
    for (int col = 1; col <= 53; ++col) patch_val(col);

    // Comes before check_rules, which relies on the names and types in the record being unchanged.
    fuzz::check_record();
    check_rules(singer_stored, stored_s, stored_cb);
    return 0;
}
