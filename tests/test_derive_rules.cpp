// The derivation rules of patch_val, column by column, and TOUPPER.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using testing_support::CapturedStream;
using testing_support::Database;

namespace {

// Columns by name, found in table_item as any host finds them.
int column(const char *name) {
    // The last entry of table_item is the terminator, so the search stops one short of
    // DBUTIL_TABLE_ITEMS.
    for (int i = 0; i < DBUTIL_TABLE_ITEMS - 1; ++i) {
        if (std::strcmp(table_item[i].name, name) == 0) return i;
    }
    // The lookups below run while the program's globals are being initialised, before any test
    // starts. A missing name therefore ends the whole run instead of handing a bad index to the
    // tests.
    std::fprintf(stderr, "no column %s in table_item\n", name);
    std::abort();
}

// Indexes are looked up by name, so the tests hold if columns change places in the table. The
// names in table_item must already be in place when these initialisers run.
const int kK = column("K");
const int kM = column("M");
const int kF = column("F");
const int kX = column("X");
const int kOM = column("OM");
const int kOF = column("OF");
const int kOX = column("OX");
const int kHR = column("HR");
const int kS = column("S");
const int kJ = column("J");
const int kL = column("L");
const int kST = column("ST");
const int kW = column("W");
const int kW2 = column("W2");
const int kW3 = column("W3");
const int kWA = column("WA");
const int kTYPE = column("TYPE");
const int kYN = column("YN");
const int kCD = column("CD");
const int kFM1 = column("FM1");
const int kFM2 = column("FM2");
const int kFV1 = column("FV1");
const int kFV2 = column("FV2");
const int kFX = column("FX");
const int kGN = column("GN");
const int kCB = column("CB");
const int kAL = column("AL");
const int kYNINT = column("YNINT");
const int kISTL = column("ISTL");
// The terminator after the last column.
constexpr int kEnd = DBUTIL_TABLE_ITEMS - 1;

// The rules read and write globals such as table_item, ForOpenSong, ForceDbType and IsUTF8. The
// reset on both sides of a test lets it leave them changed without touching the next one.
class Rules : public ::testing::Test {
protected:
    void SetUp() override { testing_support::reset_library_state(); }
    void TearDown() override { testing_support::reset_library_state(); }
    static void set_text(int col, const std::string &text) { std::strcpy(table_item[col].text, text.c_str()); }
    // Columns not listed keep what construct_reset gave them, which is -1 for unset. Listing a
    // column with 0 is thus different from leaving it out.
    static void set_values(const std::vector<std::pair<int, int>> &values) {
        for (const auto &[col, value] : values) table_item[col].value = value;
    }
};

// One input with the TYPE expected for ForOpenSong 0 (normal) and 1 (open_song).
struct TypeCase {
    const char *label;
    std::vector<std::pair<int, int>> values;  // TYPE and the flag columns; the rest unset
    int normal;
    int open_song;
};

// A TYPE whose low byte is 16 or more is kept: 528 is 2 * 256 + 16, so it stays. Below that only 1
// to 4 have a meaning, and the rest become 256 or 512; 259 has low byte 3 but is not taken as 3.
// Unset and 1 both go by the flag columns, where CD 1 gives 259, and FM1 with FM2 and FV1 gives
// 258 even when FV2 is set too.
TEST_F(Rules, TypeFlagWordInBothModes) {
    const TypeCase cases[] = {
        {"not given, CD 1", {{kCD, 1}}, 259, 528},
        {"not given, CD 2", {{kCD, 2}}, 257, 528},
        {"not given, FM1 FM2 FV1", {{kFM1, 1}, {kFM2, 1}, {kFV1, 1}}, 258, 528},
        {"not given, all four", {{kFM1, 1}, {kFM2, 1}, {kFV1, 1}, {kFV2, 1}}, 258, 528},
        {"not given, FM1 FV1 FV2 FX", {{kFM1, 1}, {kFV1, 1}, {kFV2, 1}, {kFX, 1}}, 261, 529},
        {"not given, FM1 FV1 FV2", {{kFM1, 1}, {kFV1, 1}, {kFV2, 1}}, 260, 529},
        {"not given, nothing", {}, 257, 528},
        {"given 1, CD 1", {{kTYPE, 1}, {kCD, 1}}, 259, 528},
        {"given 1, FM1 FM2 FV1", {{kTYPE, 1}, {kFM1, 1}, {kFM2, 1}, {kFV1, 1}}, 258, 528},
        {"given 1", {{kTYPE, 1}}, 257, 528},
        {"given 2", {{kTYPE, 2}}, 260, 529},
        {"given 3", {{kTYPE, 3}}, 261, 529},
        {"given 4", {{kTYPE, 4}}, 262, 530},
        {"given 0", {{kTYPE, 0}}, 256, 512},
        {"given 5", {{kTYPE, 5}}, 256, 512},
        {"given 15", {{kTYPE, 15}}, 256, 512},
        {"given 259", {{kTYPE, 259}}, 256, 512},
        {"given 16", {{kTYPE, 16}}, 16, 16},
        {"given 200", {{kTYPE, 200}}, 200, 200},
        {"given 528", {{kTYPE, 528}}, 528, 528},
        {"given -2 (low byte 254)", {{kTYPE, -2}}, -2, -2},
        {"given INT32_MIN (low byte 0)", {{kTYPE, INT32_MIN}}, 256, 512},
    };
    for (const TypeCase &c : cases) {
        for (int open_song = 0; open_song < 2; ++open_song) {
            // patch_val writes its result over its input, so each mode needs a fresh table. For CD
            // 1 the first pass leaves 259, which the second would read as a given code and turn
            // into 512 instead of 528.
            construct_reset(table_item);
            set_values(c.values);
            ForOpenSong = open_song;
            patch_val(kTYPE);
            EXPECT_EQ(table_item[kTYPE].value, open_song ? c.open_song : c.normal) << c.label << " open=" << open_song;
        }
    }
}

// Under ForceDbType a given 3 is not turned into 261, nor 259 or 0 into 256. The flag is set once
// for all cases, so it has to outlast construct_reset.
TEST_F(Rules, ForcedTypeKeepsAGivenCode) {
    ForceDbType = 1;
    const std::pair<int, int> cases[] = {{3, 3}, {259, 259}, {0, 0}, {16, 16}};
    for (const auto &[given, expected] : cases) {
        construct_reset(table_item);
        table_item[kTYPE].value = given;
        patch_val(kTYPE);
        EXPECT_EQ(table_item[kTYPE].value, expected) << given;
    }
    construct_reset(table_item);
    table_item[kCD].value = 1;  // not given: derived as usual
    patch_val(kTYPE);
    EXPECT_EQ(table_item[kTYPE].value, 259);
}

// The first rule that matches decides. S 2 or 3 gives 3 or 4 ahead of everything else; a set OX,
// OM or OF gives 3, 1 or 2 whatever its value; then K is compared with X, M and F. If nothing
// matches, GN keeps its own value. K and X both unset are equal at -1, but that must not count as
// a match, or the empty case would give 3 instead of -1.
TEST_F(Rules, GroupNumberDecisionList) {
    struct Case {
        const char *label;
        std::vector<std::pair<int, int>> values;
        int expected;
    };
    const Case cases[] = {
        {"S 2 wins", {{kS, 2}, {kOM, 1}, {kK, 1}, {kM, 1}}, 3},
        {"S 3", {{kS, 3}, {kOX, 1}}, 4},
        {"OX 0 counts as set", {{kOX, 0}}, 3},
        {"OM", {{kOM, 5}}, 1},
        {"OF", {{kOF, 5}}, 2},
        {"K equals X", {{kK, 4}, {kX, 4}}, 3},
        {"K equals M", {{kK, 4}, {kX, 5}, {kM, 4}}, 1},
        {"K equals F", {{kK, 4}, {kX, 1}, {kM, 2}, {kF, 4}}, 2},
        {"K and X unset", {}, -1},
        {"K unset, X unset, GN given", {{kGN, 7}}, 7},
        {"S 1 and nothing else", {{kS, 1}, {kGN, 9}}, 9},
    };
    for (const Case &c : cases) {
        construct_reset(table_item);
        set_values(c.values);
        patch_val(kGN);
        EXPECT_EQ(table_item[kGN].value, c.expected) << c.label;
    }
}

// The text is split at a separator, '-' or '_', into year and month. Years 1 to 299 get 1911
// added, and a month outside 1 to 12 becomes 00. The result is the year's digits followed by two
// month digits, read as one number; text without a separator gives 0.
TEST_F(Rules, YearMonthNumber) {
    struct Case {
        const char *yn;
        int expected;
    };
    // 98-7 becomes 2009 and 07, so 200907, while 300-1 is past the added range and gives 30001. In
    // 2009_07-01 the '-' is preferred to the earlier '_', so the month is 01. Joining digits is
    // not the same as year * 100 + month: -7 gives -7 and 07, so -707 and not -693. 21474836-1
    // joins to 2147483601, which still fits in 32 bits, but 21474837-1 joins to 2147483701, which
    // does not and gives 0.
    const Case cases[] = {
        {"98-7", 200907},
        {"99_12", 201012},
        {"2010-05", 201005},
        {"1-1", 191201},
        {"299-12", 221012},
        {"300-1", 30001},
        {"0-5", 5},
        {"98-13", 200900},
        {"98-", 200900},
        {"-7", -707},
        {"2009_07-01", 200901},
        {"2009", 0},
        {"98/7", 0},
        {" 98-7", 200907},
        {"abc-def", 0},
        {"98--5", 200900},
        // Out of the 32-bit range: the year, the month, or the joined digits.
        {"99999999999-1", 0},
        {"2000-99999999999", 0},
        {"2147483647-12", 0},
        {"21474836-1", 2147483601},
        {"21474837-1", 0},
    };
    for (const Case &c : cases) {
        construct_reset(table_item);
        set_text(kYN, c.yn);
        patch_val(kYNINT);
        EXPECT_EQ(table_item[kYNINT].value, c.expected) << c.yn;
    }
    construct_reset(table_item);
    table_item[kYNINT].value = 201101;  // empty YN keeps the file's value
    patch_val(kYNINT);
    EXPECT_EQ(table_item[kYNINT].value, 201101);
    // With neither a text nor a given number the column ends at 0, not at the unset -1.
    construct_reset(table_item);
    patch_val(kYNINT);
    EXPECT_EQ(table_item[kYNINT].value, 0);
}

TEST_F(Rules, LongYearMonthTextUsesItsFirst63Bytes) {
    // The separator stands after byte 63, so it is not seen.
    construct_reset(table_item);
    set_text(kYN, std::string(63, '9') + "-1");
    patch_val(kYNINT);
    EXPECT_EQ(table_item[kYNINT].value, 0);
    construct_reset(table_item);
    // The text is longer than 63 bytes, but its separator and month come early, so cutting the
    // trailing blanks changes nothing.
    set_text(kYN, "98-7" + std::string(100, ' '));
    patch_val(kYNINT);
    EXPECT_EQ(table_item[kYNINT].value, 200907);
}

// Parts between '+' signs are upper-cased and put in brackets, six at most, so the g of the
// seven-part case is dropped. The first empty part ends the list: a++b loses its b, and +a gives
// an empty text. Bytes outside ASCII pass through unchanged.
TEST_F(Rules, TagLists) {
    struct Case {
        const char *before;
        const char *after;
    };
    const Case cases[] = {
        {"pop+rock", "[POP][ROCK]"},
        {"Love Song", "[LOVE SONG]"},
        {"a+b+c+d+e+f+g", "[A][B][C][D][E][F]"},
        {"a++b", "[A]"},
        {"a+", "[A]"},
        {"+a", ""},
        {"", ""},
        {"流行+rock", "[流行][ROCK]"},
    };
    // J and ST follow the same rule, so each case runs on both.
    for (const int col : {kJ, kST}) {
        for (const Case &c : cases) {
            construct_reset(table_item);
            set_text(col, c.before);
            patch_val(col);
            EXPECT_STREQ(table_item[col].text, c.after) << c.before;
        }
    }
}

TEST_F(Rules, LongTagPartsStayWholeAndFit) {
    // Parts longer than 9 characters are kept whole; the list stops before
    // a part whose bracketed form would pass 127 bytes.
    const std::string forty(40, 'x');
    construct_reset(table_item);
    set_text(kJ, forty + "+" + forty + "+" + forty);  // 122 bytes; brackets make 126
    patch_val(kJ);
    EXPECT_EQ(std::string(table_item[kJ].text),
              "[" + std::string(40, 'X') + "][" + std::string(40, 'X') + "][" + std::string(40, 'X') + "]");
    construct_reset(table_item);
    set_text(kJ, "ab+" + std::string(122, 'y'));  // [AB] and 124 more bytes would be 128
    patch_val(kJ);
    EXPECT_STREQ(table_item[kJ].text, "[AB]");
    construct_reset(table_item);
    // One byte less than the case above: 4 for [AB] and 123 for the second part. A total of 127 is
    // still accepted, so the limit is inclusive.
    set_text(kJ, "ab+" + std::string(121, 'y'));  // exactly 127 bytes with brackets
    patch_val(kJ);
    EXPECT_EQ(std::string(table_item[kJ].text), "[AB][" + std::string(121, 'Y') + "]");
}

// AL takes the text of L only when it has none itself, and L must be patched first for the copy to
// be upper-cased. A given AL is left exactly as it is, so x does not become X.
TEST_F(Rules, LanguageUpperCasedAndCopiedToSingerLanguage) {
    construct_reset(table_item);
    set_text(kL, "en");
    patch_val(kL);
    patch_val(kAL);
    EXPECT_STREQ(table_item[kL].text, "EN");
    EXPECT_STREQ(table_item[kAL].text, "EN");
    construct_reset(table_item);
    set_text(kL, "en");
    set_text(kAL, "x");
    patch_val(kL);
    patch_val(kAL);
    EXPECT_STREQ(table_item[kAL].text, "x");
}

// W, W2 and W3 take the stroke counts of the first three characters of the song name. If the first
// has no count, W holds a class instead: 80 for a letter, 70 for a digit, 60 for anything else,
// and 0 for an empty name. W2 and W3 get no class, so ABC gives 80, 0, 0.
TEST_F(Rules, StrokeColumnsAndFirstByteClass) {
    struct Case {
        const char *song;  // raw, as read (Big5 unless utf8)
        int utf8;
        int w, w2, w3;
    };
    const Case cases[] = {
        {"ABC", 0, 80, 0, 0},      {"abc", 0, 80, 0, 0},
        {"1999", 0, 70, 0, 0},     {" x", 0, 60, 0, 0},
        {"\xA1\x40", 0, 60, 0, 0},  // full-width blank: no stroke count
        {"", 0, 0, 0, 0},          {"\xA9\x50\xAA\x4E\xAD\xDB", 0, 8, 8, 10},
        {"周杰倫", 1, 8, 8, 10},   {"愛", 1, 13, 0, 0},
        {"é", 1, 60, 0, 0},  // no Big5 form: replaced, no count, class of its first byte
    };
    for (const Case &c : cases) {
        construct_reset(table_item);
        // Tells the rule how to read the bytes of song_name. The three-character name gives 8, 8
        // and 10 in either encoding.
        IsUTF8 = c.utf8;
        std::strcpy(song_name, c.song);
        table_item[kW].value = 99;  // a given value is always overwritten
        patch_val(kW);
        patch_val(kW2);
        patch_val(kW3);
        EXPECT_EQ(table_item[kW].value, c.w) << c.song;
        EXPECT_EQ(table_item[kW2].value, c.w2) << c.song;
        EXPECT_EQ(table_item[kW3].value, c.w3) << c.song;
        EXPECT_STREQ(song_name, c.song);  // the name itself is never converted
    }
    construct_reset(table_item);
    // The loop ends with IsUTF8 at 1, while the bytes below are Big5, so the flag is set again. WA
    // applies the same count to singer_name.
    IsUTF8 = 0;
    std::strcpy(singer_name, "\xA9\x50");
    patch_val(kWA);
    EXPECT_EQ(table_item[kWA].value, 8);
}

TEST_F(Rules, DefaultsOfUnsetColumns) {
    construct_reset(table_item);
    installation_type = 2;
    // Patches in table order from column 1 up to the terminator, which is known by its empty name.
    // Column 0 is not patched.
    for (int col = 1; table_item[col].name[0]; ++col) patch_val(col);
    for (const char *name : {"HR", "S", "HD", "NOS", "SCN", "NL", "W", "WA", "YNINT", "JW", "JWA"})
        EXPECT_EQ(table_item[column(name)].value, 0) << name;
    // No default: K, VC, TRK, GN, CB stay unset.
    for (const char *name : {"K", "VC", "TRK", "GN", "CB"}) EXPECT_EQ(table_item[column(name)].value, -1) << name;
    // An unset ISTL takes the value of installation_type.
    EXPECT_EQ(table_item[kISTL].value, 2);
    construct_reset(table_item);
    // Only -1 means unset, so a 0 from the file is a given value and installation_type does not
    // replace it.
    table_item[kISTL].value = 0;
    patch_val(kISTL);
    EXPECT_EQ(table_item[kISTL].value, 0);
}

// Patching S looks up the singer named in column 2 and leaves that row's S and CB in singer_s_val
// and singer_cb_val. The song's own S is not filled from the singer's 5.
TEST_F(Rules, SingerRuleReadsTheStoredRow) {
    Database db;
    ASSERT_TRUE(testing_support::make_catalogue(db));
    db.exec("insert into singer_tb (A, S, CB) values ('Amy', 5, 1)");
    construct_reset(table_item);
    set_text(2, "Amy");
    patch_val(kS);
    EXPECT_EQ(singer_s_val, 5);
    EXPECT_EQ(singer_cb_val, 1);
    EXPECT_EQ(table_item[kS].value, 0);  // its own value only gets the default
    // db is local to this test, so the global handle is cleared before db goes out of scope and
    // cannot outlive it.
    qordb = nullptr;
}

TEST_F(Rules, OutOfRangeColumnsAreIgnored) {
    construct_reset(table_item);
    // kEnd is a real entry of the array, though not a column. A copy taken beforehand shows
    // whether patch_val wrote to it.
    const TableItem before = table_item[kEnd];
    for (const int col : {-1, kEnd, kEnd + 1, 1000, INT32_MIN}) patch_val(col);
    EXPECT_EQ(std::memcmp(&before, &table_item[kEnd], sizeof before), 0);
}

// TOUPPER changes the text in place, so the inputs are writable arrays rather than pointers to
// literals. Bytes above 127 must stay as they are, even a lone 0xFF, which is -1 where char is
// signed; changing one would break a multi-byte character.
TEST(Toupper, MapsAsciiLettersOnly) {
    char mixed[] = "Mix-3b";
    TOUPPER(mixed);
    EXPECT_STREQ(mixed, "MIX-3B");
    char empty[] = "";
    TOUPPER(empty);
    EXPECT_STREQ(empty, "");
    char utf8[] = "愛é\xff";
    TOUPPER(utf8);
    EXPECT_STREQ(utf8, "愛é\xff");
}

}  // namespace
