// The hidden helpers under the parsers: numbers read the way atoi does,
// whole-character cuts of UTF-8, and the info-line tokenizer.
#include "internal.h"
#include "read/lines.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

TEST(ParseInt, ReadsLikeAtoiAndSaturates) {
    struct Case {
        const char *text;
        int32_t value;
        bool overflow;
    };
    // Text without a number gives 0 and no overflow, and a sign counts only directly before its
    // digits. The limits themselves are not overflows; one step beyond, the value stays at the
    // limit and the flag is set. Leading zeros do not count towards the size.
    const Case cases[] = {
        {"", 0, false},
        {"abc", 0, false},
        {"12abc", 12, false},
        {"  \t-3", -3, false},
        {"+7", 7, false},
        {"- 7", 0, false},
        {"2147483647", INT_MAX, false},
        {"2147483648", INT_MAX, true},
        {"-2147483648", INT_MIN, false},
        {"-2147483649", INT_MIN, true},
        {"000000000000000000042", 42, false},
        {"99999999999999999999999", INT_MAX, true},
        {"\n\v\f\r 5", 5, false},
    };
    for (const Case &c : cases) {
        const dbutil::ParsedInt parsed = dbutil::parse_int(c.text);
        EXPECT_EQ(parsed.value, c.value) << c.text;
        EXPECT_EQ(parsed.overflow, c.overflow) << c.text;
    }
    EXPECT_EQ(dbutil::atoi_saturating(nullptr), 0);
}

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::size_t expected;
    };
    // The limit is in bytes, and 愛 takes 3 of them: a limit of 5 falls inside the second one and
    // is cut back to 3. A run of continuation bytes has no character start to go back to, so there
    // the cut stays at the limit.
    const Case cases[] = {
        {"abc", 5, 3}, {"abc", 2, 2}, {"愛愛", 5, 3}, {"愛愛", 6, 6}, {"愛愛", 2, 0},
        {"a愛", 3, 1}, {"é", 1, 0},   {"😀x", 3, 0},   {"😀x", 4, 4},   {"\x80\x80\x80\x80\x80", 2, 2},
        {"", 0, 0},    {"ab", 0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(dbutil::utf8_prefix(c.text, c.limit), c.expected) << c.text << " " << c.limit;
}

// What the scan format gives for a piece, for comparison.
struct Scanned {
    std::string key, value, rest;
};

Scanned scan(const char *piece) {
    // Zeroed, so that a field the scan does not reach reads as empty. The widths below leave one
    // byte in each array for the terminator.
    char key[8] = {}, value[128] = {}, rest[128] = {};
    std::sscanf(piece, "%7s %127s %127[^\r\n]", key, value, rest);
    return {key, value, rest};
}

TEST(InfoLine, SplitsExactlyAsTheScanFormat) {
    // A key longer than 7 characters spills over: RREEVV12 abc gives the key RREEVV1, the value 2
    // and the rest abc. Likewise 200 v's fill the value with 127, and the other 73 start the rest.
    const std::string pieces[] = {
        "",
        "   \t  ",
        "N x",
        "N  Hello   big  world  \r\n",
        "RREEVV12 abc",
        "TYPEXYZW 5",
        "K\n",
        "K \r\n",
        "N " + std::string(200, 'v') + " tail",
        "N a " + std::string(300, 'r') + "\n",
        "\v\fN\vx\fy z\r",
        "N x\ry\n",
        "ABCDEFGHIJKLMNOP",
        "N \xA9\x50 \xAA\x4E",
    };
    for (const std::string &piece : pieces) {
        const dbutil::InfoLine line = dbutil::split_info_line(piece.c_str());
        const Scanned expected = scan(piece.c_str());
        EXPECT_EQ(std::string(line.key), expected.key) << piece;
        EXPECT_EQ(std::string(line.value), expected.value) << piece;
        EXPECT_EQ(std::string(line.rest), expected.rest) << piece;
    }
}

TEST(InfoLine, JoinsValueAndRestWhenTheyFit) {
    // Room for 127 characters and the terminator.
    char out[128];
    dbutil::InfoLine line{"N", "a", std::string_view("b c ")};
    EXPECT_EQ(dbutil::join_line_value(line, out), 6u);
    EXPECT_STREQ(out, "a b c ");
    // Named because line.rest only views it; a temporary would be gone before the join.
    const std::string long_rest(126, 'r');
    line.rest = long_rest;
    // When the two do not fit together, the rest is dropped whole and the value stands alone.
    EXPECT_EQ(dbutil::join_line_value(line, out), 1u);  // 1 + 1 + 126 > 127
    line.rest = std::string_view(long_rest).substr(0, 125);
    EXPECT_EQ(dbutil::join_line_value(line, out), 127u);
}

}  // namespace
