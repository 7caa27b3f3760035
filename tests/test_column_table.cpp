// The column table, its reset and the library's initial state.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

// Checks the library's global table_item against a hand-written copy of its 54 columns, and checks
// what construct_reset changes and what it leaves alone. Both the initial-state test and the reset
// test call expect_fixed_fields_intact, so the same expectations hold before and after a reset.
// All the tests share the library's globals, and the reset tests overwrite them, so the
// initial-state test has to come first in its process.
struct Column {
    const char *name;
    // 2 marks the text columns counted below; 1 marks the others, which all have length 0 here.
    int type;
    unsigned length;
    unsigned flags;
};

// The 54 columns as documented, in song_tb order.
constexpr Column kColumns[54] = {
    {"SID", 1, 0, 0x01},      {"N", 2, 128, 0x01},      {"A", 2, 128, 0x11},      {"B", 2, 128, 0x01},
    {"C", 2, 128, 0x01},      {"K", 1, 0, 0x01},        {"M", 1, 0, 0x01},        {"F", 1, 0, 0x01},
    {"X", 1, 0, 0x01},        {"O", 1, 0, 0x01},        {"OM", 1, 0, 0x01},       {"OF", 1, 0, 0x01},
    {"OX", 1, 0, 0x01},       {"VC", 1, 0, 0x01},       {"H", 1, 0, 0x01},        {"HR", 1, 0, 0x01},
    {"S", 1, 0, 0x11},        {"J", 2, 128, 0x01},      {"L", 2, 16, 0x01},       {"ST", 2, 16, 0x01},
    {"HD", 1, 0, 0x01},       {"NOS", 1, 0, 0x01},      {"SCN", 1, 0, 0x01},      {"V", 1, 0, 0x01},
    {"NL", 1, 0, 0x01},       {"W", 1, 0, 0x01},        {"W2", 1, 0, 0x01},       {"W3", 1, 0, 0x01},
    {"WA", 1, 0, 0x11},       {"WA2", 1, 0, 0x11},      {"WA3", 1, 0, 0x11},      {"TYPE", 1, 0, 0x01},
    {"YN", 2, 16, 0x01},      {"TOP", 2, 16, 0x01},     {"LY", 2, 16, 0x01},      {"LIT", 2, 16, 0x01},
    {"CD", 1, 0, 0x01},       {"FM1", 1, 0, 0x01},      {"FM2", 1, 0, 0x01},      {"FV1", 1, 0, 0x01},
    {"FV2", 1, 0, 0x01},      {"FX", 1, 0, 0x01},       {"GN", 1, 0, 0x11},       {"TRK", 1, 0, 0x01},
    {"CB", 1, 0, 0x11},       {"AL", 2, 16, 0x10},      {"YNINT", 1, 0, 0x01},    {"JW", 1, 0, 0x01},
    {"JWA", 1, 0, 0x11},      {"ISTL", 1, 0, 0x01},     {"RREEVV0", 2, 16, 0x11}, {"RREEVV1", 2, 128, 0x11},
    {"RREEVV2", 2, 16, 0x11}, {"RREEVV3", 2, 16, 0x11},
};

// Covers only what a reset must not touch, so value and text are left to the callers. The
// expectations are non-fatal, so one run reports every column that differs.
void expect_fixed_fields_intact() {
    for (int i = 0; i < 54; ++i) {
        SCOPED_TRACE(kColumns[i].name);
        EXPECT_EQ(table_item[i].id, i);
        EXPECT_STREQ(table_item[i].name, kColumns[i].name);
        EXPECT_EQ(table_item[i].type, kColumns[i].type);
        EXPECT_EQ(table_item[i].length, kColumns[i].length);
        EXPECT_EQ(table_item[i].flags, kColumns[i].flags);
    }
    // The entry after the last column ends the table: its empty name is the stop mark, and its id
    // is 60 rather than its index 54.
    EXPECT_EQ(table_item[54].id, 60);
    EXPECT_STREQ(table_item[54].name, "");
    EXPECT_EQ(table_item[54].type, 0);
    EXPECT_EQ(table_item[54].flags, 0x11u);
}

// The reset test leaves "kept" in stroke_name, so the last check here would fail if that test had
// already run in this process.
TEST(ColumnTable, InitialStateMatchesTheDocumentedTable) {
    // Nothing has run yet in this process: every value is as loaded.
    expect_fixed_fields_intact();
    for (int i = 0; i < 54; ++i) {
        EXPECT_EQ(table_item[i].value, -1) << kColumns[i].name;
        EXPECT_EQ(table_item[i].text[0], '\0') << kColumns[i].name;
    }
    EXPECT_EQ(qordb, nullptr);
    EXPECT_EQ(logdump, nullptr);
    // The OR is 0 only if every operand is 0, so one check covers them all, but a failure does not
    // say which one was set.
    EXPECT_EQ(AppendRecorder | ForOpenSong | ForceDbType | ImportInfFail | installation_type | IsUTF8 | CheckTableExist,
              0);
    EXPECT_EQ(errMsg, nullptr);
    EXPECT_EQ(singer_s_val, -1);
    EXPECT_EQ(singer_cb_val, -1);
    EXPECT_EQ(song_name[0] | singer_name[0] | stroke_name[0], 0);
}

TEST(ColumnTable, CountsAndNamedPositions) {
    int texts = 0, singer_columns = 0;
    for (int i = 0; i < 54; ++i) {
        texts += table_item[i].type == 2;
        // The comparison turns the masked bit into 0 or 1; adding the masked value itself would
        // not count columns.
        singer_columns += (table_item[i].flags & DBUTIL_SINGER_COLUMN) != 0;
    }
    EXPECT_EQ(texts, 16);
    EXPECT_EQ(singer_columns, 13);
    EXPECT_STREQ(table_item[31].name, "TYPE");
    EXPECT_STREQ(table_item[50].name, "RREEVV0");
    EXPECT_EQ(table_item[45].flags & 0x01u, 0u);  // AL: singer column without 0x01
}

TEST(ColumnTable, NamesAreUniqueIgnoringCase) {
    std::set<std::string> seen;
    // Walks to the empty name instead of a fixed count, so the final size check also proves that
    // the end mark sits at index 54.
    for (int i = 0; table_item[i].name[0]; ++i) {
        std::string upper = table_item[i].name;
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.insert(upper).second) << upper;
    }
    EXPECT_EQ(seen.size(), 54u);
}

TEST(ConstructReset, ClearsValuesTextsNamesAndSingerValues) {
    for (int i = 0; i < 54; ++i) {
        // Gives 1000 to 1053, so no entry already holds the -1 expected after the reset.
        table_item[i].value = 1000 + i;
        std::memset(table_item[i].text, 'x', 127);
        table_item[i].text[127] = '\0';
    }
    singer_s_val = 5;
    singer_cb_val = 1;
    std::strcpy(song_name, "song");
    std::strcpy(singer_name, "singer");
    std::strcpy(stroke_name, "kept");

    construct_reset(table_item);

    const char zeros[128] = {};
    for (int i = 0; i < 54; ++i) {
        EXPECT_EQ(table_item[i].value, -1);
        // Compares all 128 bytes: clearing only text[0] would make an empty string but leave 126
        // 'x' bytes behind.
        EXPECT_EQ(std::memcmp(table_item[i].text, zeros, 128), 0) << i;
    }
    expect_fixed_fields_intact();
    EXPECT_EQ(singer_s_val, -1);
    EXPECT_EQ(singer_cb_val, -1);
    EXPECT_STREQ(song_name, "");
    EXPECT_STREQ(singer_name, "");
    EXPECT_STREQ(stroke_name, "kept");  // every stroke lookup refills it
}

TEST(ConstructReset, EmptyTableStillResetsTheGlobals) {
    // The 7 and the 'z' are markers: they must survive, because the reset stops at the empty name
    // before changing that entry.
    TableItem only_terminator[1] = {{60, 0x11, "", 0, 0, 7, {'z'}}};
    singer_s_val = 9;
    singer_cb_val = 1;
    std::strcpy(song_name, "x");
    std::strcpy(singer_name, "y");
    construct_reset(only_terminator);
    EXPECT_EQ(only_terminator[0].value, 7);
    EXPECT_EQ(only_terminator[0].text[0], 'z');
    EXPECT_EQ(singer_s_val, -1);
    EXPECT_EQ(singer_cb_val, -1);
    EXPECT_STREQ(song_name, "");
    EXPECT_STREQ(singer_name, "");
}

}  // namespace
