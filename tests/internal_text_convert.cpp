// Text conversion on a system without a code page 950 converter or
// without the Hong Kong extension, and where a Big5 text needs that
// extension.
#include "read/conversion.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// U+FFFD in UTF-8, three bytes, stands for what Big5 input cannot give; A1 48, the two-byte
// full-width question mark, stands for what Big5 output cannot hold. Both are longer than one bad
// input byte, so a conversion can lengthen its text.
const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kQuestion = "\xA1\x48";

TEST(TextConvertWithoutConverter, OnlyAsciiPassesAndEveryOtherCharacterIsReplaced) {
    // The tables are large: keep them off the stack.
    const auto tables = std::make_unique<dbutil::Big5Tables>("NO-SUCH-CODE-PAGE-950", "NO-SUCH-EXTENSION");
    ASSERT_FALSE(tables->has_converter());
    EXPECT_EQ(tables->extension_pairs(), 0u);
    // With no place to write, the call only counts; 9D EF is no extension pair once the extension
    // table is empty.
    EXPECT_EQ(dbutil::hkscs_pair_offsets(*tables, "\x9D\xEF", nullptr, 0), 0u);

    struct Case {
        std::string input;
        std::string expected;
    };
    // In the last case 0x31 is no trail byte, so A4 is replaced alone and the 1 survives: three
    // bytes become seven.
    const Case big5[] = {
        {"Song 12", "Song 12"},
        {"A\xB7\x52z", "A" + kReplacement + "z"},  // a pair is still one character
        {"\xA4"
         "1\x80",
         kReplacement + "1" + kReplacement},
    };
    // The three bytes of 愛 become one mark, while FF, which can start no UTF-8 character, is
    // replaced by itself: two bytes become three.
    const Case utf8[] = {
        {"Song 12", "Song 12"},
        {std::string("A") + u8"愛" + "z", "A" + kQuestion + "z"},
        {"\xFF"
         "1",
         kQuestion + "1"},
    };
    char apart[64];
    char in_place[64];
    for (const Case &c : big5) {
        SCOPED_TRACE(c.input);
        const std::size_t length = dbutil::big5_to_utf8(*tables, c.input.c_str(), apart);
        EXPECT_EQ(std::string(apart, length), c.expected);
        // Source and target are one buffer here. As the output may outgrow the input, a conversion
        // that wrote while reading would overwrite bytes it has yet to read.
        std::strcpy(in_place, c.input.c_str());
        EXPECT_EQ(dbutil::big5_to_utf8(*tables, in_place, in_place), c.expected.size());
        EXPECT_STREQ(in_place, c.expected.c_str());
    }
    for (const Case &c : utf8) {
        SCOPED_TRACE(c.input);
        const std::size_t length = dbutil::utf8_to_big5(*tables, c.input.c_str(), apart);
        EXPECT_EQ(std::string(apart, length), c.expected);
        std::strcpy(in_place, c.input.c_str());
        EXPECT_EQ(dbutil::utf8_to_big5(*tables, in_place, in_place), c.expected.size());
        EXPECT_STREQ(in_place, c.expected.c_str());
    }
}

TEST(TextConvertWithoutExtension, CodePage950DecodesAsBeforeAndHongKongPairsAreReplaced) {
    const auto tables = std::make_unique<dbutil::Big5Tables>("CP950", "NO-SUCH-EXTENSION");
    if (!tables->has_converter()) DBUTIL_SKIP_LACKING("iconv's CP950 converter");
    EXPECT_EQ(tables->extension_pairs(), 0u);
    char out[64];
    // The unknown pair must be consumed whole: if 9D alone were replaced, EF BA would be read as
    // the next pair and 歌 (BA 71) would be lost.
    const std::size_t length = dbutil::big5_to_utf8(*tables, "\xCA\x5C\x9D\xEF\xBA\x71", out);
    EXPECT_EQ(std::string(out, length), u8"佢" + kReplacement + u8"歌");
    EXPECT_EQ(dbutil::hkscs_pair_offsets(*tables, "\xCA\x5C\x9D\xEF", nullptr, 0), 0u);
}

TEST(HkscsPairs, OffsetsOfThePairsThatOnlyTheExtensionDecodes) {
    if (dbutil::big5_tables().extension_pairs() == 0) DBUTIL_SKIP_LACKING("iconv's BIG5-HKSCS converter");
    struct Case {
        const char *what;
        std::string big5;
        std::vector<std::size_t> offsets;
    };
    // Offsets are in bytes and follow character boundaries. In the title, pairs start at 0, 2, 4,
    // 6 and 8, and only those at 2 and 6 need the extension. After A4 FA the scan goes on at 40,
    // so FA 40 is never tried.
    const Case cases[] = {
        {"empty", "", {}},
        {"ascii", "Song 12", {}},
        {"code page 950 only", "\xA9\x50\xAA\x4E\xAD\xDB", {}},
        {"a title", "\xCA\x5C\x9D\xEF\xBA\x71\x9D\xF6\xAB\xD7", {2, 6}},
        {"after ascii and a lone byte", "a\x80\x95\xDA\x95\xDA", {2, 4}},
        {"beyond the BMP and a combining pair", "\x87\x45\x88\x62", {0, 2}},
        {"a lead byte whose next byte is no trail stands alone", "\xA4\x9D\xEF", {1}},
        {"the trail of a code page 950 pair starts no pair", "\xA4\xFA\x40", {}},
        {"a lead byte at the end", "\x9D\xEF\x9D", {0}},
        {"a pair neither maps", "\x81\x40\x9D\xCF", {2}},
        {"a zero byte ends the text", std::string("\x9D\xEF\0\x9D\xEF", 5), {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t offsets[8];
        const std::size_t count = dbutil::hkscs_pair_offsets(c.big5, offsets, 8);
        // The count is the total found and may exceed the room given, hence the bound before
        // reading the array.
        EXPECT_EQ(std::vector<std::size_t>(offsets, offsets + std::min<std::size_t>(count, 8)), c.offsets);
        EXPECT_EQ(dbutil::has_hkscs_pair(c.big5), !c.offsets.empty());
    }
    // Fewer places than pairs: all are counted, the first ones written.
    const std::string many =
        "\x9D\xEF"
        "a\x9D\xEF\x9D\xEF";
    // The pairs lie at 0, 3 and 5; 99 is no possible result, so it shows that the slot beyond the
    // capacity stays untouched.
    std::size_t first[2] = {99, 99};
    EXPECT_EQ(dbutil::hkscs_pair_offsets(many, first, 1), 3u);
    EXPECT_EQ(first[0], 0u);
    EXPECT_EQ(first[1], 99u);
    EXPECT_EQ(dbutil::hkscs_pair_offsets(many, nullptr, 0), 3u);
}

}  // namespace
