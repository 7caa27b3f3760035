// Stroke counts by Big5 code, and of the n-th character of a name.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks stroke counts at two levels: get_stroke_from_table takes a numeric code and is held
// against known values and the rows of big5_table, while get_stroke takes a character position in
// the global stroke_name. The fixture's stroke_of fills that buffer, asks for one position and
// returns the digits written. IsUTF8 is shared too, so the fixture clears it around each test and
// the UTF-8 tests set it before they call.
TEST(StrokeTable, CodesAtBoundsOverlapsAndGaps) {
    struct Case {
        int code;
        int strokes;
    };
    // Codes wider than 16 bits are expected to count as their low 16 bits do: 0x1A440 gives 1 like
    // 0xA440, and -1 gives 1 like 0xFFFF.
    const Case cases[] = {
        {0xA440, 1},  {0xA441, 1},  {0xA442, 2},  {0xC4D7, 21}, {0xC67D, 30},    {0xC67E, 32}, {0xC940, 2},
        {0xC9BE, 5},  {0xA4FE, 5},  {0xCAF7, 6},  {0xCAF6, 7},  {0xCAF8, 7},     {0xF4B5, 19}, {0xF4B4, 20},
        {0xF4B6, 20}, {0xF7CF, 22}, {0xF7D0, 0},  {0xA47F, 0},  {0xC67F, 0},     {0xC93F, 0},  {0xCA5A, 0},
        {0x0041, 0},  {0xFFFF, 1},  {0x1A440, 1}, {-1, 1},      {0x7FFFA442, 2}, {0xACFF, 0},  {0xAD40, 9},
    };
    for (const Case &c : cases) EXPECT_EQ(get_stroke_from_table(c.code), c.strokes) << std::hex << c.code;
}

TEST(StrokeTable, HasFiftyNineRowsAndATerminator) {
    // The row whose strokes are -1 ends the table and is not counted.
    int rows = 0;
    while (big5_table[rows].strokes != -1) ++rows;
    EXPECT_EQ(rows, 59);
    for (int i = 0; i < rows; ++i) {
        EXPECT_LE(big5_table[i].low1, big5_table[i].high1) << i;
        EXPECT_LE(big5_table[i].low2, big5_table[i].high2) << i;
        EXPECT_NE(big5_table[i].strokes, 31) << i;
    }
}

class GetStroke : public ::testing::Test {
protected:
    void SetUp() override { IsUTF8 = 0; }
    void TearDown() override { IsUTF8 = 0; }
    std::string stroke_of(const std::string &name, int position, int *returned = nullptr) {
        std::strcpy(stroke_name, name.c_str());
        // Filled with non-zero letters, so that a result written without its zero makes strlen
        // differ from the returned length.
        char buf[4] = "zzz";
        const int n = get_stroke(position, buf);
        if (returned) *returned = n;
        EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
        return buf;
    }
};

TEST_F(GetStroke, PositionsOfABig5Name) {
    // 周 (A9 50) 8, 杰 (AA 4E) 8, 倫 (AD DB) 10
    const std::string name = "\xA9\x50\xAA\x4E\xAD\xDB";
    EXPECT_EQ(stroke_of(name, 1), "8");
    EXPECT_EQ(stroke_of(name, 2), "8");
    int n = 0;
    EXPECT_EQ(stroke_of(name, 3, &n), "10");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(stroke_of(name, 4), "0");
    EXPECT_EQ(stroke_of(name, 0), "0");
    EXPECT_EQ(stroke_of(name, -5), "0");
    EXPECT_EQ(stroke_of("\xA4\x40", 1), "1");
    EXPECT_EQ(stroke_of("\xC4\xD7", 1), "21");
}

TEST_F(GetStroke, ShortNamesAndShiftedPairs) {
    EXPECT_EQ(stroke_of("", 1), "0");
    // Position 2 starts at the third byte, where only "c" is left, so there is no pair to look up.
    EXPECT_EQ(stroke_of("abc", 2), "0");
    // A letter pairs with the first byte of the next character: 0x41A4.
    EXPECT_EQ(stroke_of("A\xA4\x40", 1), "0");
    EXPECT_EQ(stroke_of("ABC", 1), "0");
    // Twice this position overflows an int, and the answer must still be 0.
    EXPECT_EQ(stroke_of("x", 2147483647), "0");
}

TEST_F(GetStroke, Utf8NamesAreConvertedInPlaceFirst) {
    IsUTF8 = 1;
    EXPECT_EQ(stroke_of("愛", 1), "13");
    EXPECT_STREQ(stroke_name, "\xB7\x52");  // left in Big5 form
    EXPECT_EQ(stroke_of("周杰倫", 3), "10");
    EXPECT_EQ(stroke_of("周杰倫", 9), "0");
    // Position 9 lies past the name, yet the name was converted.
    EXPECT_STREQ(stroke_name, "\xA9\x50\xAA\x4E\xAD\xDB");
}

TEST_F(GetStroke, LongUtf8NameStaysInsideTheBuffer) {
    IsUTF8 = 1;
    // 511 bytes that are no UTF-8 would double when replaced.
    std::memset(stroke_name, 0x80, 511);
    stroke_name[511] = '\0';
    char buf[4];
    EXPECT_EQ(get_stroke(1, buf), 1);
    EXPECT_STREQ(buf, "0");
    EXPECT_LT(std::strlen(stroke_name), sizeof stroke_name);
    // A name filling the whole buffer without its zero is handled too.
    std::memset(stroke_name, 'a', sizeof stroke_name);
    EXPECT_EQ(get_stroke(2, buf), 1);
    EXPECT_LT(std::strlen(stroke_name), sizeof stroke_name);
}

}  // namespace
