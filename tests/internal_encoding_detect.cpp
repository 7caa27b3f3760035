// Per-file encoding detection: the rule, its reasons, and what a named
// encoding that the bytes contradict looks like.
#include "dbutil.h"
#include "read/encodings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dbutil::EncodingReason;
// The value of first_invalid when no malformed sequence was found.
constexpr std::size_t kNone = std::string::npos;

TEST(EncodingDetect, TableOfFiles) {
    struct Case {
        const char *what;
        std::string bytes;
        int encoding;
        EncodingReason reason;
        std::size_t first_invalid;
    };
    const int big5 = DBUTIL_ENCODING_BIG5;
    const int utf8 = DBUTIL_ENCODING_UTF8;
    // A byte order mark decides first, even when malformed bytes follow it. Without one, plain
    // ASCII counts as Big5, well-formed text with other characters as UTF-8, and the rest as Big5.
    // first_invalid is the offset at which the malformed sequence starts, not the byte where it
    // breaks: in the cut 3-byte case the second E8 stands at 5 and the text ends after 6. A mark
    // counts towards the offset, so 3 bytes of mark and "N " give 5. Of the malformed forms, C0 AF
    // and E0 80 AF are long spellings of a slash, ED A0 80 would be U+D800 and F4 90 80 80 would
    // be U+110000.
    const Case cases[] = {
        {"empty file", "", big5, EncodingReason::ascii_only, kNone},
        {"ASCII", "N Song\nA Amy\n", big5, EncodingReason::ascii_only, kNone},
        {"BOM", "\xEF\xBB\xBFN Song\n", utf8, EncodingReason::byte_order_mark, kNone},
        {"BOM, then a Big5 byte", "\xEF\xBB\xBFN \xA4\xA4\n", utf8, EncodingReason::byte_order_mark, 5},
        {"BOM not at the start", "N x\n\xEF\xBB\xBFN y\n", utf8, EncodingReason::valid_utf8, kNone},
        {"UTF-8 茉莉花", "N \xE8\x8C\x89\xE8\x8E\x89\xE8\x8A\xB1\n", utf8, EncodingReason::valid_utf8, kNone},
        {"UTF-8 after a long ASCII run", "RREEVV1 0123456789abcdef \xE8\x8C\x89\n", utf8, EncodingReason::valid_utf8,
         kNone},
        {"UTF-8 beyond the BMP", "N \xF0\x9F\x8E\xA4\n", utf8, EncodingReason::valid_utf8, kNone},
        {"Big5 茉莉花", "N \xAD\x5B\xB2\xFA\xAA\xE1\n", big5, EncodingReason::not_utf8, 2},
        // 癒瞽 are C2 A1 C2 A2 in Big5, well-formed UTF-8 by chance; 中 (A4 A4) is not.
        {"Big5 癒瞽中, partly valid UTF-8", "N \xC2\xA1\xC2\xA2\xA4\xA4\n", big5, EncodingReason::not_utf8, 6},
        // The rule does not guess: Big5 禮 (C2 A7) alone is well-formed UTF-8 (U+00A7).
        {"Big5 禮 alone", "N \xC2\xA7\n", utf8, EncodingReason::valid_utf8, kNone},
        {"cut 3-byte sequence at the end", "N \xE8\x8C\x89\xE8\x8C", big5, EncodingReason::not_utf8, 5},
        {"cut 4-byte sequence before a line end", "N \xF0\x9F\x8E\n", big5, EncodingReason::not_utf8, 2},
        {"cut 2-byte sequence", "N \xC3", big5, EncodingReason::not_utf8, 2},
        {"stray continuation byte", "N a\x80", big5, EncodingReason::not_utf8, 3},
        {"overlong slash", "N \xC0\xAF", big5, EncodingReason::not_utf8, 2},
        {"overlong 3-byte", "N \xE0\x80\xAF", big5, EncodingReason::not_utf8, 2},
        {"surrogate", "N \xED\xA0\x80", big5, EncodingReason::not_utf8, 2},
        {"above U+10FFFF", "N \xF4\x90\x80\x80", big5, EncodingReason::not_utf8, 2},
        {"byte FF", "N \xFF", big5, EncodingReason::not_utf8, 2},
    };
    for (const Case &c : cases) {
        const dbutil::EncodingChoice choice = dbutil::choose_encoding(DBUTIL_ENCODING_AUTO, c.bytes);
        EXPECT_EQ(choice.encoding, c.encoding) << c.what;
        EXPECT_EQ(choice.reason, c.reason) << c.what;
        EXPECT_EQ(choice.first_invalid, c.first_invalid) << c.what;
        // With automatic choice nothing was named that could be contradicted, not even when a
        // malformed byte follows the mark.
        EXPECT_FALSE(choice.contradicted) << c.what;
    }
}

TEST(EncodingDetect, NamedEncodingsAreKeptAndDoubtsNoted) {
    struct Case {
        int requested;
        std::string bytes;
        int encoding;
        bool contradicted;
    };
    const std::string utf8_text = "N \xE8\x8C\x89\n";
    // AD cannot start a UTF-8 sequence, so these bytes are malformed as UTF-8.
    const std::string big5_text = "N \xAD\x5B\n";
    // Big5 is contradicted by text that is well-formed UTF-8 and goes beyond ASCII, UTF-8 by a
    // malformed sequence. Pure ASCII reads the same either way and contradicts neither. The named
    // encoding is kept even when it is contradicted; the flag only reports the doubt.
    const Case cases[] = {
        {DBUTIL_ENCODING_BIG5, utf8_text, DBUTIL_ENCODING_BIG5, true},
        {DBUTIL_ENCODING_BIG5, big5_text, DBUTIL_ENCODING_BIG5, false},
        {DBUTIL_ENCODING_BIG5, "N a\n", DBUTIL_ENCODING_BIG5, false},
        {DBUTIL_ENCODING_UTF8, big5_text, DBUTIL_ENCODING_UTF8, true},
        {DBUTIL_ENCODING_UTF8, utf8_text, DBUTIL_ENCODING_UTF8, false},
        {DBUTIL_ENCODING_UTF8, "N a\n", DBUTIL_ENCODING_UTF8, false},
        {7, utf8_text, DBUTIL_ENCODING_BIG5, true},  // any other value is Big5
    };
    for (const Case &c : cases) {
        const dbutil::EncodingChoice choice = dbutil::choose_encoding(c.requested, c.bytes);
        EXPECT_EQ(choice.encoding, c.encoding) << c.requested << " " << c.bytes;
        // The reason stays "requested" whatever the bytes look like, so a contradiction shows in
        // the flag alone.
        EXPECT_EQ(choice.reason, EncodingReason::requested);
        EXPECT_EQ(choice.contradicted, c.contradicted) << c.requested << " " << c.bytes;
    }
}

TEST(EncodingDetect, SequenceLengths) {
    struct Case {
        std::string text;
        std::size_t at;
        std::size_t length;
    };
    // Length 0 means that no well-formed sequence starts at that offset: a continuation byte, a
    // cut sequence, the overlong C1 BF, or F5, which would lie above U+10FFFF. EF BF BD is the
    // replacement character U+FFFD itself, an ordinary 3-byte character and not a sign of an
    // error.
    const Case cases[] = {
        {"a", 0, 1},           {"\xC3\xA9", 0, 2},         {"\xC3\xA9", 1, 0}, {"\xE8\x8C\x89", 0, 3},
        {"\xE8\x8C", 0, 0},    {"\xF0\x9F\x8E\xA4", 0, 4}, {"\xC1\xBF", 0, 0}, {"\xF5\x80\x80\x80", 0, 0},
        {"\xEF\xBF\xBD", 0, 3}};
    for (const Case &c : cases) EXPECT_EQ(dbutil::utf8_sequence_length(c.text, c.at), c.length) << c.at;
}

}  // namespace
