// Derivation rules: each column's rule completes or normalises its value
// just before the import writes it.
#include "read/rules.h"
#include "dbutil.h"
#include "internal.h"
#include "read/columns.h"
#include "read/record.h"

#include <cctype>

namespace {

// Column ids that the rules read or write.
enum Column : int {
    // These ids serve directly as indexes into record.items, kRules and kZeroDefaults.
    kN = dbutil::column_N,
    kA = dbutil::column_A,
    kK = dbutil::column_K,
    kM = dbutil::column_M,
    kF = dbutil::column_F,
    kX = dbutil::column_X,
    kOM = dbutil::column_OM,
    kOF = dbutil::column_OF,
    kOX = dbutil::column_OX,
    kHR = dbutil::column_HR,
    kS = dbutil::column_S,
    kJ = dbutil::column_J,
    kL = dbutil::column_L,
    kST = dbutil::column_ST,
    kHD = dbutil::column_HD,
    kNOS = dbutil::column_NOS,
    kSCN = dbutil::column_SCN,
    kNL = dbutil::column_NL,
    kW = dbutil::column_W,
    kW2 = dbutil::column_W2,
    kW3 = dbutil::column_W3,
    kWA = dbutil::column_WA,
    kWA2 = dbutil::column_WA2,
    kWA3 = dbutil::column_WA3,
    kTYPE = dbutil::column_TYPE,
    kYN = dbutil::column_YN,
    kCD = dbutil::column_CD,
    kFM1 = dbutil::column_FM1,
    kFM2 = dbutil::column_FM2,
    kFV1 = dbutil::column_FV1,
    kFV2 = dbutil::column_FV2,
    kFX = dbutil::column_FX,
    kGN = dbutil::column_GN,
    kAL = dbutil::column_AL,
    kYNINT = dbutil::column_YNINT,
    kJW = dbutil::column_JW,
    kJWA = dbutil::column_JWA,
    kISTL = dbutil::column_ISTL,
};

using dbutil::ImportSettings;
using dbutil::Record;

// What a rule works on: the record and the settings of the import.
struct Context {
    // Both members are references, so a Context is good only while the record and settings live;
    // derive_column builds one for each rule call.
    const Record &record;
    const ImportSettings &settings;
    int32_t &value_of(int id) const { return record.items[id].value; }
    char *text_of(int id) const { return record.items[id].text; }
};

// An unset column holds -1, so unset and 0 both count as no.
bool is_one(const Record &r, int id) { return r.items[id].value == 1; }
int32_t value_in(const Record &r, int id) { return r.items[id].value; }

// --- TYPE: base 256 (normal) or 512 (open-song) plus a kind -------------

struct KindRow {
    // Row order matters. The row that also needs FX stands before the one with the same flags
    // without it; swapped, kind 5 could never be chosen. The last row holds for every record, so a
    // search of the table always ends in a match.
    bool (*holds)(const Record &);
    int normal_kind;
    int open_song_kind;
};

// Kind derived from the CD/FM/FV/FX flags when the file gives no TYPE;
// the first row that holds decides.
constexpr KindRow kDerivedKinds[] = {
    {[](const Record &r) { return is_one(r, kCD); }, 3, 16},
    {[](const Record &r) { return is_one(r, kFM1) && is_one(r, kFM2) && is_one(r, kFV1); }, 2, 16},
    {[](const Record &r) { return is_one(r, kFM1) && is_one(r, kFV1) && is_one(r, kFV2) && is_one(r, kFX); }, 5, 17},
    {[](const Record &r) { return is_one(r, kFM1) && is_one(r, kFV1) && is_one(r, kFV2); }, 4, 17},
    {[](const Record &) { return true; }, 1, 16},
};

// Several rows may share a code. Code 1 has three: CD is tried first, then the FM1, FM2 and FV1
// flags, and the third row takes the rest. Codes 2 to 4 ignore the flags.
struct GivenCodeRow {
    int32_t code;
    bool (*holds)(const Record &);
    int normal_kind;
    int open_song_kind;
};

// Kind selected by a code 1 to 4 given in the file.
constexpr GivenCodeRow kGivenCodes[] = {
    {1, [](const Record &r) { return is_one(r, kCD); }, 3, 16},
    {1, [](const Record &r) { return is_one(r, kFM1) && is_one(r, kFM2) && is_one(r, kFV1); }, 2, 16},
    {1, [](const Record &) { return true; }, 1, 16},
    {2, [](const Record &) { return true; }, 4, 17},
    {3, [](const Record &) { return true; }, 5, 17},
    {4, [](const Record &) { return true; }, 6, 18},
};

// Replaces TYPE with base plus kind. With TYPE unset and CD at 1, the result is 256 + 3 = 259, or
// 512 + 16 = 528 for open-song. A given code 2 becomes 256 + 4 = 260, or 512 + 17 = 529.
void derive_type(const Context &c) {
    const int32_t given = c.value_of(kTYPE);
    const bool open_song = c.settings.open_song;
    const int32_t base = open_song ? dbutil::kOpenSongBase : dbutil::kNormalBase;
    auto kind = [open_song](int normal, int open_song_kind) { return open_song ? open_song_kind : normal; };
    // -1 means that the file gave no TYPE. This block always returns, as the last row of
    // kDerivedKinds holds for every record.
    if (given == -1) {
        for (const KindRow &row : kDerivedKinds) {
            if (row.holds(c.record)) {
                c.value_of(kTYPE) = base + kind(row.normal_kind, row.open_song_kind);
                return;
            }
        }
    }
    // Stands after the unset case, so force_type protects only a code that the file gave; a
    // missing TYPE is derived even then.
    if (dbutil::is_open_song_kind(given) || c.settings.force_type) return;  // kept as given
    for (const GivenCodeRow &row : kGivenCodes) {
        if (row.code == given && row.holds(c.record)) {
            c.value_of(kTYPE) = base + kind(row.normal_kind, row.open_song_kind);
            return;
        }
    }
    c.value_of(kTYPE) = base;  // any other code: kind 0
}

// --- GN ------------------------------------------------------------------

struct GroupRow {
    // Rows are tried from the top, so S outranks the OX, OM and OF columns, and those outrank a
    // match on K. With S at 2 the group is 3, even if OM is given too.
    bool (*holds)(const Record &);
    int32_t group;
};

// Without the test for -1, an unset K would equal an unset X, M or F and select a group from two
// missing values.
bool key_matches(const Record &r, int id) { return value_in(r, kK) != -1 && value_in(r, kK) == value_in(r, id); }

constexpr GroupRow kGroups[] = {
    {[](const Record &r) { return value_in(r, kS) == 2; }, 3},
    {[](const Record &r) { return value_in(r, kS) == 3; }, 4},
    {[](const Record &r) { return value_in(r, kOX) != -1; }, 3},
    {[](const Record &r) { return value_in(r, kOM) != -1; }, 1},
    {[](const Record &r) { return value_in(r, kOF) != -1; }, 2},
    {[](const Record &r) { return key_matches(r, kX); }, 3},
    {[](const Record &r) { return key_matches(r, kM); }, 1},
    {[](const Record &r) { return key_matches(r, kF); }, 2},
};

// A row that holds overwrites a GN given in the file. When none holds, GN stays as it was,
// possibly -1, since it has no zero default.
void derive_group(const Context &c) {
    for (const GroupRow &row : kGroups) {
        if (row.holds(c.record)) {
            c.value_of(kGN) = row.group;
            return;
        }
    }
}

// --- Stroke columns ----------------------------------------------------

int32_t first_byte_class(unsigned char c) {
    // Bytes of 0x80 and above fall through to OTHER, which lacks_stroke_count relies on.
    if (c >= '0' && c <= '9') return DBUTIL_FIRST_CHARACTER_DIGIT;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return DBUTIL_FIRST_CHARACTER_LETTER;
    return DBUTIL_FIRST_CHARACTER_OTHER;
}

// Each call overwrites the record's stroke_name as its work buffer; the raw name itself is not
// changed.
void derive_strokes(const Context &c, int id, const char *name, int position) {
    c.value_of(id) = dbutil::name_strokes(name, c.record.stroke_name, c.settings.utf8, position);
}

// --- J and ST tag lists --------------------------------------------------

// "a+b+c" becomes "[A][B][C]": at most six parts, ending at the first empty
// part. Parts stay whole: the list ends before a part that would not fit.
void derive_tag_list(const Context &c, int id) {
    // The list is built in the column's own buffer, so the input is copied aside first and the
    // buffer zeroed, which also terminates the result. "a+b++c" gives "[A][B]": after b the next
    // part is empty and the list ends there.
    char *text = c.text_of(id);
    constexpr std::size_t kCapacity = sizeof table_item[0].text;
    char source[kCapacity];
    std::memcpy(source, text, kCapacity);
    source[kCapacity - 1] = '\0';
    std::memset(text, 0, kCapacity);

    std::string_view rest(source);
    std::size_t used = 0;
    for (int part = 0; part < 6 && !rest.empty(); ++part) {
        const std::size_t plus = rest.find('+');
        const std::string_view piece = rest.substr(0, plus);
        if (piece.empty()) break;
        // The 2 is for the brackets, and the last byte of the buffer is kept for the terminator.
        if (used + piece.size() + 2 > kCapacity - 1) break;
        text[used++] = '[';
        // toupper needs a value in unsigned char range; a plain char of 0x80 or above could be
        // negative.
        for (const char ch : piece) text[used++] = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        text[used++] = ']';
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
}

// --- YNINT ---------------------------------------------------------------

// "98-7" becomes 200907: year (1 to 299 counted from 1911), two-digit month.
void derive_year_month(const Context &c) {
    char text[dbutil::kYearMonthWidth + 1] = {};
    const char *yn = c.text_of(kYN);
    std::memcpy(text, yn, dbutil::bounded_length(yn, dbutil::kYearMonthWidth));
    // An empty YN leaves a YNINT given in the file alone. A YN that is present but has no
    // separator or overflows sets it to 0 instead.
    if (!text[0]) return;
    const char *separator = dbutil::year_month_separator(text);
    if (!separator) {
        c.value_of(kYNINT) = 0;
        return;
    }
    const dbutil::ParsedInt year = dbutil::parse_int(text);
    const dbutil::ParsedInt month = dbutil::parse_int(separator + 1);
    if (year.overflow || month.overflow) {
        c.value_of(kYNINT) = 0;
        return;
    }
    int32_t y = year.value;
    int32_t m = month.value;
    // 98 becomes 98 + 1911 = 2009, while 0 and years from 300 up stay as written.
    if (y >= 1 && y <= 299) y += 1911;
    // A month out of range does not discard the year: month 13 of 2009 gives 200900.
    if (m < 0 || m > 12) m = 0;
    char joined[32];
    std::snprintf(joined, sizeof joined, "%04d%02d", static_cast<int>(y), static_cast<int>(m));
    // Checked for overflow again, because the two month digits can push a year that fitted by
    // itself out of range.
    const dbutil::ParsedInt number = dbutil::parse_int(joined);
    c.value_of(kYNINT) = number.overflow ? 0 : number.value;
}

// --- The rule of each column, by id ----------------------------------------

void upper_case_language(const Context &c) {
    if (c.text_of(kL)[0]) dbutil::to_upper(c.text_of(kL));
}

// Copies L as it stands at that moment: it is upper-cased only if the rule of L has already run,
// which the table order decides. An AL given in the file is kept.
void copy_language_to_singer(const Context &c) {
    if (!c.text_of(kAL)[0]) std::memcpy(c.text_of(kAL), c.text_of(kL), sizeof table_item[0].text);
}

// Only -1 counts as missing; a 0 given in the file stays.
void default_installation(const Context &c) {
    if (c.value_of(kISTL) == -1) c.value_of(kISTL) = c.settings.installation_type;
}

using Rule = void (*)(const Context &);

// The rule of each column id; null where the column keeps what it was given.
constexpr auto kRules = [] {
    // Built at compile time and indexed by column id, not by table position. It has one entry less
    // than the table because the terminator has no rule.
    struct Rules {
        Rule by_id[DBUTIL_TABLE_ITEMS - 1] = {};
    } rules{};
    rules.by_id[kJ] = [](const Context &c) { derive_tag_list(c, kJ); };
    rules.by_id[kL] = upper_case_language;
    rules.by_id[kST] = [](const Context &c) { derive_tag_list(c, kST); };
    // The stroke rules work from the raw names that store_line kept, not from the text of the N
    // and A columns, which may have been converted or cut.
    rules.by_id[kW] = [](const Context &c) { derive_strokes(c, kW, c.record.song_name, 1); };
    rules.by_id[kW2] = [](const Context &c) { derive_strokes(c, kW2, c.record.song_name, 2); };
    rules.by_id[kW3] = [](const Context &c) { derive_strokes(c, kW3, c.record.song_name, 3); };
    rules.by_id[kWA] = [](const Context &c) { derive_strokes(c, kWA, c.record.singer_name, 1); };
    rules.by_id[kWA2] = [](const Context &c) { derive_strokes(c, kWA2, c.record.singer_name, 2); };
    rules.by_id[kWA3] = [](const Context &c) { derive_strokes(c, kWA3, c.record.singer_name, 3); };
    rules.by_id[kTYPE] = derive_type;
    rules.by_id[kGN] = derive_group;
    rules.by_id[kAL] = copy_language_to_singer;
    rules.by_id[kYNINT] = derive_year_month;
    rules.by_id[kISTL] = default_installation;
    return rules;
}();

// The eleven integer columns that become 0 when still unset.
constexpr auto kZeroDefaults = [] {
    struct Defaults {
        bool by_id[DBUTIL_TABLE_ITEMS - 1] = {};
    } defaults{};
    // K, OX, OM and OF must stay out of this list: derive_group reads -1 in them as not given, and
    // a 0 in OX would select group 3. S can be listed because its rows test only for 2 and 3.
    for (const int id : {kHR, kS, kHD, kNOS, kSCN, kNL, kW, kWA, kYNINT, kJW, kJWA}) defaults.by_id[id] = true;
    return defaults;
}();

}  // namespace

namespace dbutil {

// A '-' wins over a '_' wherever they stand: in "98_7-1" the '-' is returned. Null when the text
// has neither.
const char *year_month_separator(const char *text) {
    const char *separator = std::strchr(text, '-');
    return separator ? separator : std::strchr(text, '_');
}

// Accepts the codes 1 to 4 and open-song codes whose kind is in one of the tables. Both tables are
// searched because kind 18 occurs only in kGivenCodes. Kind 0, which derive_type writes for an
// unlisted code, is in neither, so 512 is not known.
bool is_known_type_code(int32_t code) {
    for (const GivenCodeRow &row : kGivenCodes) {
        if (row.code == code) return true;
    }
    if (!is_open_song_kind(code)) return false;
    const int32_t low_byte = type_kind(code);
    for (const KindRow &row : kDerivedKinds) {
        if (row.open_song_kind == low_byte) return true;
    }
    for (const GivenCodeRow &row : kGivenCodes) {
        if (row.open_song_kind == low_byte) return true;
    }
    return false;
}

// col is a position in the table, while the rule and the value are found through the id stored
// there, so both are range-checked before use as an index.
void derive_column(const Record &record, const ImportSettings &settings, int col) {
    if (col < 0 || col >= DBUTIL_TABLE_ITEMS - 1) return;
    const int id = record.items[col].id;
    if (id < 0 || id >= DBUTIL_TABLE_ITEMS - 1) return;
    if (const Rule rule = kRules.by_id[id]) rule(Context{record, settings});
    // Runs after the rule to catch what the rule left unset: with an empty YN, derive_year_month
    // returns without writing, and an unset YNINT becomes 0 here.
    if (kZeroDefaults.by_id[id] && record.items[id].value == -1) record.items[id].value = 0;
}

}  // namespace dbutil

namespace dbutil {

// Works on a copy because stroke_count may convert its buffer in place, and the raw name is needed
// again for the next position. A name that fills the whole buffer loses its last byte to the
// terminator.
int32_t name_strokes(const char *name, char *work, bool utf8, int position) {
    const std::size_t length = bounded_length(name, kNameBufferSize);
    const std::size_t copied = length < kNameBufferSize ? length : kNameBufferSize - 1;
    std::memcpy(work, name, copied);
    work[copied] = '\0';
    const int32_t strokes = stroke_count(work, utf8, position);
    // Only the first position falls back to a class: a name starting with '7' and without a stroke
    // count gives the digit class, while positions 2 and 3 keep 0. The byte comes from name, as
    // work may have been converted.
    if (strokes == 0 && position == 1 && length > 0) return first_byte_class(static_cast<unsigned char>(name[0]));
    return strokes;
}

// Both conditions are needed: a name starting with '(' is also of class OTHER, but its byte is
// below 0x80 and so it is not reported. An empty name gives false.
bool lacks_stroke_count(const char *name, int32_t first_strokes) {
    return static_cast<unsigned char>(name[0]) >= 0x80 && first_strokes == DBUTIL_FIRST_CHARACTER_OTHER;
}

}  // namespace dbutil
