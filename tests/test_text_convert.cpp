// Big5ToUtf8 and Utf8ToBig5: mapped characters (code page 950 and the
// Hong Kong characters beyond it), replacements, room and in-place use,
// and Hong Kong titles through the info-file import.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Conversion = int (*)(const char *, char *);

// Tests both converters with hand-written cases, with growth and random input, and against iconv
// for the two-byte pairs and the code points up to U+FFFF. Most conversions go through
// convert_checked, which runs a converter apart and in place in exactly the documented room, so
// the case tables check bounds as well as text. The iconv helpers give expected values that do not
// come from the library; where a converter is not installed, a test skips or drops that
// comparison. The last part imports info files into a catalogue and reads names and stroke counts
// back, with the library state reset around each test.
constexpr char kGuard = '\x5A';
constexpr std::size_t kGuardBytes = 4;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kQuestion = "\xA1\x48";         // full-width "?" in Big5

std::string hex(const std::string &bytes) {
    std::string out;
    char byte[4];
    // The loop variable is unsigned so that 0xA4 prints as "A4"; a negative char would be widened
    // to an int and print more digits than the buffer holds. Two digits, a space and the zero fill
    // the four bytes.
    for (unsigned char c : bytes) {
        std::snprintf(byte, sizeof byte, "%02X ", c);
        out += byte;
    }
    return out;
}

std::string repeat(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Converts in with iconv; false when iconv refuses any of it.
bool system_convert(iconv_t cd, const std::string &in, std::string &out) {
    std::string input = in;
    // Enough for the single pair or character the callers pass. A longer result makes iconv fail
    // for lack of room, which reads as a refusal here.
    char buffer[16];
    char *in_ptr = input.data();
    char *out_ptr = buffer;
    std::size_t in_left = input.size();
    std::size_t out_left = sizeof buffer;
    // With null buffers iconv returns to its initial state. The callers reuse one descriptor for
    // thousands of inputs, and a refused one must not affect the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) return false;
    out.assign(buffer, sizeof buffer - out_left);
    return true;
}

// Holds for 0x80 to 0xFFFF only: there is no one-byte or four-byte form, and the caller leaves out
// the surrogates. U+611B takes the second branch and gives E6 84 9B.
std::string encode_utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (cp & 0x3F));
    return s;
}

// iconv_open reports failure as -1 cast to iconv_t, not as a null pointer.
bool is_open(iconv_t cd) { return cd != reinterpret_cast<iconv_t>(std::intptr_t{-1}); }

// Converts input once into a separate buffer and once in place, each
// buffer exactly growth * strlen + 1 bytes long and followed by guard
// bytes. Both ways must agree, return the result's length, leave the
// guards and (apart) the source untouched. Returns the result.
std::string convert_checked(Conversion convert, std::size_t growth, const std::string &input) {
    // For the lone byte 0x80 and growth 3 this is 4: three bytes of U+FFFD and the zero.
    const std::size_t room = growth * input.size() + 1;
    const std::string source = input;

    std::vector<char> apart(room + kGuardBytes, kGuard);
    const int apart_result = convert(source.c_str(), apart.data());
    // The buffer starts full of non-zero guard bytes and strnlen stops at its end. A converter
    // that writes no zero thus gives a result longer than the room, which the first expectation
    // below reports, instead of a read past the vector.
    const std::string result(apart.data(), strnlen(apart.data(), apart.size()));

    std::vector<char> in_place(room + kGuardBytes, kGuard);
    // The copy includes the terminating zero, and it fits because the growth is at least 1.
    std::memcpy(in_place.data(), input.c_str(), input.size() + 1);
    const int in_place_result = convert(in_place.data(), in_place.data());
    const std::string in_place_text(in_place.data(), strnlen(in_place.data(), in_place.size()));

    EXPECT_LT(result.size(), room) << "no terminating zero within the room";
    EXPECT_EQ(apart_result, static_cast<int>(result.size()));
    EXPECT_EQ(hex(in_place_text), hex(result)) << "in place";
    EXPECT_EQ(in_place_result, apart_result) << "in place";
    EXPECT_EQ(source, input) << "the source was written";
    for (std::size_t i = room; i < room + kGuardBytes; ++i) {
        EXPECT_EQ(apart[i], kGuard) << "apart, byte " << i << " beyond the room";
        EXPECT_EQ(in_place[i], kGuard) << "in place, byte " << i << " beyond the room";
    }
    return result;
}

// The factors are the worst case of one input byte: a lone byte becomes the three bytes of U+FFFD
// on the way to UTF-8, and an invalid byte becomes the two bytes of the full-width question mark
// on the way to Big5.
std::string to_utf8(const std::string &big5) { return convert_checked(Big5ToUtf8, 3, big5); }
std::string to_big5(const std::string &utf8) { return convert_checked(Utf8ToBig5, 2, utf8); }

struct Case {
    const char *what;
    std::string input;
    std::string expected;
};

template <std::size_t N>
void expect_conversions(std::string (*convert)(const std::string &), const Case (&cases)[N]) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Compared as hex, so that a failure shows bytes even where the text is not valid in
        // either encoding.
        EXPECT_EQ(hex(convert(c.input)), hex(c.expected));
    }
}

TEST(Big5ToUtf8, ConvertsCharactersAndReplacesWhatIsNoBig5) {
    // Some literals are split because a hex escape takes in every hex digit after it: \x52
    // followed directly by b would be one escape. As for replacements, A4 before "1" costs only
    // the lead byte and the "1" survives, A4 80 gives two replacements, and A3 C0, a well-formed
    // pair without a character, gives one for both bytes.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii passes", "Hello, World! 0123 ~\x7F\x01", "Hello, World! 0123 ~\x7F\x01"},
        {"one", "\xA4\x40", u8"一"},
        {"love", "\xB7\x52", u8"愛"},
        {"a name", "\xA9\x50\xAA\x4E\xAD\xDB", u8"周杰倫"},
        {"between ascii",
         "A\xB7\x52"
         "b",
         u8"A愛b"},
        {"trail byte in the ascii range", "\xA3\x5C", u8"α"},
        {"two-byte utf-8 form", "\xA1\xB1", u8"§"},
        {"pairs sharing a character", "\xA2\xCC\xA4\x51\xF9\xF9\xA2\xA4", u8"十十══"},
        {"lone byte 0x80", "a\x80z", "a" + kReplacement + "z"},
        {"lone byte 0xFF", "\xFF", kReplacement},
        {"lead byte before ascii that is no trail",
         "\xA4"
         "12\xA4\x40",
         kReplacement + u8"12一"},
        {"lead byte before a byte that is no trail", "\xA4\x80\xA4\x40", kReplacement + kReplacement + u8"一"},
        {"lead byte at the end", "ab\xA4", "ab" + kReplacement},
        {"valid pair without mapping is one character",
         "\xA3\xC0"
         "x\xA4\x40",
         kReplacement + u8"x一"},
        {"pairs that neither table maps are one character each", "\x81\x40\x86\xFE", kReplacement + kReplacement},
    };
    expect_conversions(to_utf8, cases);
}

TEST(Big5ToUtf8, DecodesHongKongCharactersThatCodePage950LacksAsTheirOwnCharacters) {
    // One pair can give four bytes of UTF-8 here, either as one character (87 45 is U+27267) or as
    // two (88 62 is U+00CA and U+0304, two bytes each). That still fits the room of a lone pair, 3
    // * 2 + 1 = 7.
    const Case cases[] = {
        {"Cantonese characters", "\x9D\xEF\x9D\xF6\x95\xDA\x9D\xCF", u8"嘅喺啱嘢"},
        {"between code page 950 characters", "\xCA\x5C\x9D\xEF\xBA\x71", u8"佢嘅歌"},
        {"beyond the BMP: four bytes", "a\x87\x45z", u8"a\U00027267z"},
        {"a Latin letter", "\x88\x56", u8"\u0100"},
        {"a letter with its combining mark is one pair", "\x88\x62\x88\xA5", u8"\u00CA\u0304\u00EA\u030C"},
        {"of the user area", "\xFA\x40", u8"\U00020547"},
        {"lead byte of the extension before ascii",
         "\x87"
         "1",
         kReplacement + "1"},
        {"extension lead byte at the end", "\x9D\xEF\x9D", u8"嘅" + kReplacement},
    };
    expect_conversions(to_utf8, cases);
}

// Pairs that code page 950 maps and the extension maps otherwise (or not
// at all): a Taiwan pack decodes as before.
TEST(Big5ToUtf8, PairsOfCodePage950KeepTheirCharacterWhereTheExtensionDiffers) {
    const Case cases[] = {
        {"hyphenation point", "\xA1\x45", u8"\u2027"},
        {"small ideographic comma", "\xA1\x4E", u8"\uFE51"},
        {"macron", "\xA1\xC2", u8"\u00AF"},
        {"full-width tilde", "\xA1\xE3", u8"\uFF5E"},
        {"full-width yen", "\xA2\x44", u8"\uFFE5"},
        {"euro sign", "\xA3\xE1", u8"\u20AC"},
        {"private use at the start of C6", "\xC6\xA1", u8"\uF6B1"},
        {"private use in C8", "\xC8\x7E", u8"\uF7EA"},
        {"box drawing at the end of F9", "\xF9\xFE", u8"\u2593"},
    };
    // Without this converter the test still checks the expected characters and drops only the
    // comparison with the extension.
    iconv_t hkscs = iconv_open("UTF-8", "BIG5-HKSCS");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(to_utf8(c.input)), hex(c.expected));
        // The case is one: the extension's own answer is another.
        std::string other;
        // Where the extension refuses the pair, other is empty, and that too differs from the
        // expected character.
        if (is_open(hkscs) && !system_convert(hkscs, c.input, other)) other.clear();
        if (is_open(hkscs)) EXPECT_NE(hex(other), hex(c.expected));
    }
    if (is_open(hkscs)) iconv_close(hkscs);
}

TEST(Utf8ToBig5, ConvertsCharactersAndReplacesEachInvalidByte) {
    // A valid character without a Big5 form gives one question mark whatever its length, so C2 80
    // gives one. A malformed sequence gives one for each byte: E6 84 before "A" gives two and
    // keeps the "A", and the overlong forms of two and three bytes give five.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii passes", "Hello, World! 0123 ~\x7F\x01", "Hello, World! 0123 ~\x7F\x01"},
        {"characters", u8"愛周杰倫一", "\xB7\x52\xA9\x50\xAA\x4E\xAD\xDB\xA4\x40"},
        {"between ascii", u8"A愛 1", "A\xB7\x52 1"},
        {"two-byte utf-8 forms", u8"§α", "\xA1\xB1\xA3\x5C"},
        // Several pairs give these; the system's own choice counts.
        {"shared characters", u8"十═", "\xA4\x51\xA2\xA4"},
        {"no big5 form", u8"é愛", kQuestion + "\xB7\x52"},
        {"four-byte character", u8"😀x", kQuestion + "x"},
        {"U+0080", "\xC2\x80", kQuestion},
        {"invalid byte keeps later positions", std::string(u8"愛") + "\xFF" + u8"一",
         "\xB7\x52" + kQuestion + "\xA4\x40"},
        {"lone continuation byte",
         "\x80"
         "a",
         kQuestion + "a"},
        {"cut sequence before ascii",
         "\xE6\x84"
         "A",
         kQuestion + kQuestion + "A"},
        {"cut sequence at the end", std::string(u8"愛") + "\xE6\x84", "\xB7\x52" + kQuestion + kQuestion},
        {"overlong forms", "\xC0\xAF\xE0\x80\xAF", repeat(kQuestion, 5)},
        {"surrogate", "\xED\xA0\x80", repeat(kQuestion, 3)},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", repeat(kQuestion, 4)},
        {"never a lead byte", "\xF5\x80\x80\x80", repeat(kQuestion, 4)},
    };
    expect_conversions(to_big5, cases);
}

TEST(TextConvert, ChineseTextRoundTrips) {
    const std::string utf8 = u8"周杰倫的歌：愛在西元前，一首好歌。 Track 12";
    const std::string big5 = to_big5(utf8);
    // Seventeen Chinese characters and punctuation marks at two bytes each, and the nine ASCII
    // bytes of " Track 12".
    EXPECT_EQ(big5.size(), 2 * 17 + 9u);
    EXPECT_EQ(to_utf8(big5), utf8);
}

TEST(TextConvert, WorstCaseGrowthFitsTheDocumentedRoom) {
    // convert_checked gives exactly 3n+1 (2n+1) bytes and checks the guards.
    EXPECT_EQ(to_utf8(std::string(100, '\x80')), repeat(kReplacement, 100));
    EXPECT_EQ(to_big5(std::string(100, '\xFF')), repeat(kQuestion, 100));
    // Growth first, then text that shrinks (UTF-8) or grows less (Big5):
    // in place, the unread rest must stay ahead of the output.
    EXPECT_EQ(to_big5(std::string(50, '\xFF') + repeat(u8"愛", 50)), repeat(kQuestion, 50) + repeat("\xB7\x52", 50));
    // In place the output falls behind and catches up again: after three characters 9 bytes are
    // read and 6 written, after the three invalid bytes it is 12 and 12, and at the end 22 and 20.
    EXPECT_EQ(to_big5(repeat(u8"愛", 3) + std::string(3, '\xFF') + repeat(u8"一", 3) + "\xFF"),
              repeat("\xB7\x52", 3) + repeat(kQuestion, 3) + repeat("\xA4\x40", 3) + kQuestion);
    EXPECT_EQ(to_utf8(std::string(20, '\xFF') + repeat("\xA1\xB1", 20) + "ab"),
              repeat(kReplacement, 20) + repeat(u8"§", 20) + "ab");
    // Pairs of four bytes double, less than lone bytes triple.
    EXPECT_EQ(to_utf8(repeat("\x87\x45", 100)), repeat(u8"\U00027267", 100));
    // Here 61 bytes grow to 143: 60 from the first lone bytes, 80 from the twenty pairs and 3 from
    // the last byte.
    EXPECT_EQ(to_utf8(std::string(20, '\xFF') + repeat("\x88\x62", 20) + "\xFF"),
              repeat(kReplacement, 20) + repeat(u8"\u00CA\u0304", 20) + kReplacement);
    EXPECT_EQ(to_utf8(repeat("\x87\x45", 300) + std::string(300, '\x80')),
              repeat(u8"\U00027267", 300) + repeat(kReplacement, 300));
    // The same with text far longer than the library's own values.
    EXPECT_EQ(to_utf8(std::string(400, '\x80')), repeat(kReplacement, 400));
    EXPECT_EQ(to_utf8(repeat("\xA4\x40", 300) + std::string(300, '\xFF') + "ab"),
              repeat(u8"一", 300) + repeat(kReplacement, 300) + "ab");
    EXPECT_EQ(to_big5(std::string(300, '\xFF') + repeat(u8"愛", 300)),
              repeat(kQuestion, 300) + repeat("\xB7\x52", 300));
    EXPECT_EQ(to_big5(repeat(u8"愛", 300) + std::string(400, '\xFF') + "a"),
              repeat("\xB7\x52", 300) + repeat(kQuestion, 400) + "a");
}

TEST(TextConvert, InPlaceAgreesWithSeparateBuffersOnMixedInput) {
    // Bytes that start, continue or break characters of either encoding.
    const unsigned char alphabet[] = {'A',  '1',  ' ',  0x40, 0x45, 0x52, 0x5C, 0x62, 0x7E, 0x80, 0x81,
                                      0x84, 0x87, 0x88, 0x9B, 0x9D, 0xA1, 0xA4, 0xB1, 0xB7, 0xBF, 0xC2,
                                      0xC0, 0xE6, 0xED, 0xEF, 0xF0, 0x9F, 0xF4, 0xF9, 0xFA, 0xFE, 0xFF};
    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937 random(950);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<int> short_length(1, 40);
    std::uniform_int_distribution<int> long_length(300, 1500);
    // Stops at the first round that fails, so that the trace shows one input and not hundreds.
    for (int round = 0; round < 2000 && !testing::Test::HasFailure(); ++round) {
        std::string text;
        // Every tenth round takes 300 to 1500 bytes, the others 1 to 40. The alphabet has no zero
        // byte, so the converters see the whole text.
        for (int n = round % 10 == 0 ? long_length(random) : short_length(random); n > 0; --n)
            text += static_cast<char>(alphabet[pick(random)]);
        SCOPED_TRACE(hex(text));
        // The results are dropped because the expectations inside convert_checked are the test.
        to_utf8(text);
        to_big5(text);
    }
}

// Code points of a UTF-8 text that is valid.
std::size_t code_points(const std::string &utf8) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx; every other byte starts a character.
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    return count;
}

TEST(TextConvert, EveryPairAndCodePointConvertsAsTheSystemDoes) {
    iconv_t from_cp950 = iconv_open("UTF-8", "CP950");
    iconv_t to_cp950 = iconv_open("CP950", "UTF-8");
    iconv_t from_hkscs = iconv_open("UTF-8", "BIG5-HKSCS");
    if (!is_open(from_cp950) || !is_open(to_cp950) || !is_open(from_hkscs))
        DBUTIL_SKIP_LACKING("iconv's CP950 or BIG5-HKSCS converter");

    // Differences are collected and reported once at the end, since a wrong table could otherwise
    // give thousands of failures.
    std::vector<std::string> mismatches;
    int mapped_pairs = 0;
    int extension_pairs = 0;
    char out[16];
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            // No trail byte lies between 7E and A1, which leaves 63 + 94 = 157 trails for each of
            // the 126 lead bytes.
            if (trail > 0x7E && trail < 0xA1) continue;
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            std::string expected;
            std::string way_back;
            // Code page 950 first: one non-ASCII character. Else the
            // extension: up to four bytes of non-ASCII characters, whose
            // way back knows code page 950 only. Else no character at all.
            if (system_convert(from_cp950, pair, expected) && expected.size() >= 2 &&
                expected.size() == (static_cast<unsigned char>(expected[0]) < 0xE0 ? 2u : 3u)) {
                // The answer of code page 950 counts only when its length fits one character: two
                // bytes if the first is below E0, else three. A1 B1 gives C2 A7, two bytes.
                ++mapped_pairs;
            } else if (system_convert(from_hkscs, pair, expected) && !expected.empty() && expected.size() <= 4 &&
                       static_cast<unsigned char>(expected[0]) >= 0xC2) {
                ++extension_pairs;
                // One question mark per code point, not per pair: 88 62 decodes to a letter and a
                // mark, so two come back.
                way_back = repeat(kQuestion, static_cast<int>(code_points(expected)));
            } else {
                expected = kReplacement;
            }
            const int length = Big5ToUtf8(pair.c_str(), out);
            if (std::string(out, static_cast<std::size_t>(length)) != expected || out[length] != '\0')
                mismatches.push_back("pair " + hex(pair) + "-> " + hex(out));
            // This call overwrites out, so it has to follow the check of the pair itself.
            if (!way_back.empty() && Utf8ToBig5(expected.c_str(), out) >= 0 && out != way_back)
                mismatches.push_back("way back of pair " + hex(pair) + "-> " + hex(out));
        }
    }
    int mapped_code_points = 0;
    for (uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string utf8 = encode_utf8(cp);
        std::string expected;
        // The system's single byte for U+0080 is no Big5 character.
        if (system_convert(to_cp950, utf8, expected) && expected.size() == 2) ++mapped_code_points;
        else expected = kQuestion;
        const int length = Utf8ToBig5(utf8.c_str(), out);
        if (std::string(out, static_cast<std::size_t>(length)) != expected || out[length] != '\0')
            mismatches.push_back("code point " + hex(utf8) + "-> " + hex(out));
    }
    iconv_close(from_cp950);
    iconv_close(to_cp950);
    iconv_close(from_hkscs);

    // Lower bounds, so that the test cannot pass merely because iconv refused nearly everything
    // and replacements were compared with replacements.
    EXPECT_GT(mapped_pairs, 13000);
    EXPECT_GT(extension_pairs, 4000);
    EXPECT_GT(mapped_code_points, 13000);
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first: " << mismatches.front();
}

// A whole text through iconv; false when iconv refuses any of it.
bool iconv_text(const char *to, const char *from, const std::string &in, std::string &out) {
    iconv_t cd = iconv_open(to, from);
    if (!is_open(cd)) return false;
    std::string input = in;
    std::vector<char> buffer(4 * in.size() + 16);
    char *in_ptr = input.data();
    char *out_ptr = buffer.data();
    std::size_t in_left = input.size();
    std::size_t out_left = buffer.size();
    // The second call, without input, flushes what the converter may still hold back, such as a
    // letter that could combine with a following mark. Without it the end of the text could be
    // lost.
    const bool done = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1) &&
                      iconv(cd, nullptr, nullptr, &out_ptr, &out_left) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    out.assign(buffer.data(), buffer.size() - out_left);
    return done;
}

// The code page 950 form of UTF-8 text as iconv gives it, character by
// character, with the full-width question mark for each character that
// code page 950 lacks.
std::string cp950_form(const std::string &utf8) {
    std::string out;
    // Each step takes one lead byte with its continuation bytes. Converting characters singly
    // keeps a refusal local: in 佢嘅歌 only the middle one becomes A1 48, and the last keeps its
    // place at the fifth and sixth bytes.
    for (std::size_t at = 0; at < utf8.size();) {
        std::size_t width = 1;
        while (at + width < utf8.size() && (static_cast<unsigned char>(utf8[at + width]) & 0xC0) == 0x80) ++width;
        std::string pair;
        out += iconv_text("CP950", "UTF-8", utf8.substr(at, width), pair) ? pair : kQuestion;
        at += width;
    }
    return out;
}

class HongKongImport : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        std::string probe;
        // Converts a real Hong Kong character, since a converter that merely opens need not know
        // it.
        if (!iconv_text("BIG5-HKSCS", "UTF-8", u8"嘅", probe)) DBUTIL_SKIP_LACKING("iconv's BIG5-HKSCS converter");
        ASSERT_TRUE(testing_support::make_catalogue(db));
    }
    void TearDown() override { testing_support::reset_library_state(); }

    // Imports an info file of this id holding N and A; returns the result.
    int import(int id, const std::string &name, const std::string &singer, int utf8) {
        // The digits of the file name become the SID under which column() finds the row. The texts
        // are written byte for byte, so the caller must pass them in the encoding that the utf8
        // flag names.
        const std::string path = dir.write(std::to_string(id) + ".inf", "N " + name + "\r\nA " + singer + "\r\n");
        return ek_db_update_recoder(db, path.c_str(), utf8);
    }
    // The text is pasted into the query, so it may be an SQL expression joining several columns as
    // well as a single name.
    std::string column(int id, const std::string &columns) const {
        return db.value("select " + columns + " from song_tb where SID=" + std::to_string(id));
    }

    testing_support::Database db;
    testing_support::TempDir dir;
};

TEST_F(HongKongImport, CantoneseTitlesStoreAsUtf8WithTheStrokeCountsOfCodePage950) {
    struct Title {
        int id;
        const char *name;
        const char *singer;
    };
    const Title titles[] = {
        {1, u8"佢嘅歌喺度", u8"陳奕迅"},
        {2, u8"啱啱好", u8"陳奕迅"},
        {3, u8"冇嘢", u8"嘢嘢"},
    };
    // Joins the six stroke columns into one string, so that a single comparison covers both name
    // and singer.
    const std::string strokes = "W||'/'||W2||'/'||W3||' '||WA||'/'||WA2||'/'||WA3";
    for (const Title &t : titles) {
        SCOPED_TRACE(t.name);
        std::string name;
        std::string singer;
        ASSERT_TRUE(iconv_text("BIG5-HKSCS", "UTF-8", t.name, name));
        ASSERT_TRUE(iconv_text("BIG5-HKSCS", "UTF-8", t.singer, singer));
        const std::string name_cp950 = cp950_form(t.name);
        // A title that code page 950 holds completely would make the comparisons below prove
        // nothing.
        ASSERT_NE(hex(name), hex(name_cp950)) << "the title needs no Hong Kong character";

        ASSERT_EQ(import(t.id, name, singer, 0), 1);
        EXPECT_EQ(column(t.id, "N||'|'||A"), std::string(t.name) + "|" + t.singer);
        // The first two titles share a singer, so a second import must not add the name again.
        EXPECT_EQ(db.value("select count(*) from singer_tb where A='" + std::string(t.singer) + "'"), "1");
        // What code page 950 alone gives: the same title with a question
        // mark in place of each Hong Kong character, and the UTF-8 file.
        ASSERT_EQ(import(t.id + 100, name_cp950, cp950_form(t.singer), 0), 1);
        // The offsets 100 and 200 keep the three imports of a title in rows of their own.
        ASSERT_EQ(import(t.id + 200, t.name, t.singer, 1), 1);
        EXPECT_EQ(column(t.id, strokes), column(t.id + 100, strokes));
        EXPECT_EQ(column(t.id, strokes), column(t.id + 200, strokes));
        EXPECT_EQ(column(t.id + 200, "N"), t.name);
        // Positions 2 and 3 count as their code page 950 pairs do: a Hong
        // Kong character counts 0 and later characters keep their places.
        for (int position = 2; position <= 3; ++position) {
            // The titles have no ASCII, so each character is one pair: position 3 starts at byte
            // 4, which in the first title is BA 71 after the question mark for 嘅.
            const std::size_t at = static_cast<std::size_t>(position - 1) * 2;
            // The third title has two characters, 4 bytes; position 3 would need 6, so 0 is
            // expected.
            const int expected = name_cp950.size() < at + 2
                                     ? 0
                                     : get_stroke_from_table(static_cast<unsigned char>(name_cp950[at]) * 256 +
                                                             static_cast<unsigned char>(name_cp950[at + 1]));
            EXPECT_EQ(column(t.id, position == 2 ? "W2" : "W3"), std::to_string(expected)) << "position " << position;
        }
    }
    EXPECT_NE(column(1, "W3"), "0");  // 歌 after 嘅
}

TEST_F(HongKongImport, TheCutAt127BytesKeepsWholeCharacters) {
    std::string plane2;
    std::string marked;
    ASSERT_TRUE(iconv_text("BIG5-HKSCS", "UTF-8", u8"\U00027267", plane2));
    ASSERT_TRUE(iconv_text("BIG5-HKSCS", "UTF-8", u8"\u00CA\u0304", marked));
    ASSERT_EQ(plane2.size(), 2u);
    ASSERT_EQ(marked.size(), 2u);  // one pair for the letter and its mark
    struct Cut {
        int ascii;
        const std::string *pair;
        bool kept;
    };
    // Both pairs take four bytes in UTF-8, so 123 letters just fit. In the last case the letter
    // alone would end at exactly 127, but it came from one pair with its mark, and neither is to
    // be kept.
    const Cut cuts[] = {
        {123, &plane2, true},   // 127 bytes
        {124, &plane2, false},  // 128
        {125, &plane2, false},  // 129: the limit falls inside the character
        {123, &marked, true},   // 127
        {124, &marked, false},  // the limit falls inside the mark
        {125, &marked, false},  // the limit falls between letter and mark
    };
    int id = 10;
    for (const Cut &c : cuts) {
        const std::string &pair = *c.pair;
        SCOPED_TRACE(std::to_string(c.ascii) + " letters and " + hex(pair));
        std::string utf8;
        ASSERT_TRUE(iconv_text("UTF-8", "BIG5-HKSCS", pair, utf8));
        const std::string letters(static_cast<std::size_t>(c.ascii), 'a');
        // A new id for each case keeps its row apart from those of the cases before.
        ASSERT_EQ(import(++id, letters + pair, "x", 0), 1);
        EXPECT_EQ(hex(column(id, "N")), hex(letters + (c.kept ? utf8 : "")));
    }
}

}  // namespace
