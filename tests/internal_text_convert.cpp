// Text conversion on a system without a code page 950 converter.
#include "text_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kQuestion = "\xA1\x48";

TEST(TextConvertWithoutConverter, OnlyAsciiPassesAndEveryOtherCharacterIsReplaced) {
    // The tables are large: keep them off the stack.
    const auto tables = std::make_unique<dbutil::Cp950Tables>("NO-SUCH-CODE-PAGE-950");
    ASSERT_FALSE(tables->has_converter());

    struct Case {
        std::string input;
        std::string expected;
    };
    const Case big5[] = {
        {"Song 12", "Song 12"},
        {"A\xB7\x52z", "A" + kReplacement + "z"},  // a pair is still one character
        {"\xA4" "1\x80", kReplacement + "1" + kReplacement},
    };
    const Case utf8[] = {
        {"Song 12", "Song 12"},
        {std::string("A") + u8"愛" + "z", "A" + kQuestion + "z"},
        {"\xFF" "1", kQuestion + "1"},
    };
    char apart[64];
    char in_place[64];
    for (const Case &c : big5) {
        SCOPED_TRACE(c.input);
        const std::size_t length = dbutil::big5_to_utf8(*tables, c.input.c_str(), apart);
        EXPECT_EQ(std::string(apart, length), c.expected);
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

}  // namespace
