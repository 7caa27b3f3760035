// The check entry: one planted fault per kind of finding, each at its
// exact line and byte offset, the encoding notes, and the facts a host
// needs to compare the files of a run.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testing_support::TempDir;

// One call of the callback. The message is copied into a string, so it stays readable after the
// callback has returned, whatever becomes of the library's pointer.
struct Finding {
    int kind;
    int line;
    int64_t offset;
    int column;
    std::string message;
};

// What one check gave back. result is the count of problems, or -1 for a path that cannot be read;
// findings keeps the order of the calls, which the tests rely on.
struct Checked {
    int result;
    std::vector<Finding> findings;
    dbutil_check_file file;
};

// context is the address of the vector that check() passes. Returning 0 lets the check go on; a
// nonzero value stops it, which the last test tries with a callback of its own.
extern "C" int collect(void *context, int kind, int line, int64_t offset, int column, const char *message) {
    static_cast<std::vector<Finding> *>(context)->push_back({kind, line, offset, column, message});
    return 0;
}

// The braces zero the file facts, so a field the library leaves alone reads as 0. findings fills
// up through collect() while the call runs, before result is assigned.
Checked check(const std::string &path, int encoding = DBUTIL_ENCODING_AUTO) {
    Checked checked{};
    checked.result = dbutil_check_info_file(path.c_str(), encoding, collect, &checked.findings, &checked.file);
    return checked;
}

// Walks the library's table up to the entry with an empty name. An unknown name gives -2 and not
// -1, because -1 is what a finding without a column carries: a misspelt name here must not match
// such a finding.
int column_of(const char *name) {
    for (int i = 0; table_item[i].name[0]; ++i)
        if (std::strcmp(table_item[i].name, name) == 0) return i;
    return -2;
}

std::string repeat(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The same character takes three bytes in UTF-8 and two in Big5. The cut cases build on this: 43
// of them are 86 bytes in a Big5 file but 129 bytes once converted, past the limit of 127.
const std::string kMo = "\xE8\x8C\x89";           // 茉 in UTF-8
const std::string kMoBig5 = "\xAD\x5B";           // 茉 in Big5
const std::string kNameAndSinger = "N a\nA b\n";  // 8 bytes

struct Expected {
    int kind;
    int line;
    int64_t offset;
    int column;
    const char *says;  // part of the message
};

// Each case is one small file whose complete list of findings is known. Both a missing finding and
// an extra one fail the case, so a new kind of finding in the library may need entries in many
// cases here.
TEST(InfoCheck, EveryPlantedFaultAtItsPosition) {
    struct Case {
        const char *what;
        std::string name;
        // Offsets count these bytes as stored, not the converted text. For 43 Big5 characters
        // after "A b", a line end and "N ", the 126 bytes kept are 42 characters, so the cut is
        // reported at 4 + 2 + 84 = 90.
        std::string bytes;
        int encoding;
        std::vector<Expected> expected;  // every finding after the encoding note
    };
    // Looked up by name, so the expected columns do not depend on the order of the table.
    const int N = column_of("N"), A = column_of("A"), K = column_of("K"), YN = column_of("YN"),
              TYPE = column_of("TYPE");
    // The first 127 bytes hold "ab", 41 whole characters (123 bytes) and two bytes of the 42nd.
    // Those two are dropped as well, which leaves the 125 bytes the case expects.
    const std::string long_word = "ab" + repeat(kMo, 42);  // 128 bytes: byte 127 is inside a character
    const Case cases[] = {
        {"clean", "1.inf", kNameAndSinger + "K 5\nYN 98-7\nTYPE 2\n", DBUTIL_ENCODING_AUTO, {}},
        {"unknown keys",
         "1.inf",
         kNameAndSinger + "SINGER Bob\nNN x\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_UNKNOWN_KEY, 3, 8, -1, "SINGER names no column"},
          {DBUTIL_CHECK_UNKNOWN_KEY, 4, 19, -1, "NN names no column"}}},
        {"key longer than 7",
         "1.inf",
         kNameAndSinger + "TYPEXYZW 5\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_UNKNOWN_KEY, 3, 8, -1, "TYPEXYZW is read as its first 7 characters, TYPEXYZ"}}},
        {"keys given twice",
         "1.inf",
         kNameAndSinger + "N c\nK 5\n\nK\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_REPEATED_KEY, 3, 8, N, "N given again (before on line 1): this line's value wins"},
          {DBUTIL_CHECK_REPEATED_KEY, 6, 17, K, "K given again without a value: the value of line 4 stays"}}},
        {"CA and RREEVV0 fill one column",
         "1.inf",
         kNameAndSinger + "CA 1\nrreevv0 2\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_REPEATED_KEY, 4, 13, column_of("RREEVV0"), "RREEVV0 given again (before on line 3)"}}},
        {"no N line", "1.inf", "A b\n", DBUTIL_ENCODING_AUTO, {{DBUTIL_CHECK_NO_NAME, 0, -1, N, "no N line"}}},
        {"empty N, no A",
         "1.inf",
         "K 1\nN\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_NO_NAME, 2, 4, N, "N is empty"}, {DBUTIL_CHECK_NO_SINGER, 0, -1, A, "no A line"}}},
        {"empty A", "1.inf", "N a\n  A  \r\n", DBUTIL_ENCODING_AUTO, {{DBUTIL_CHECK_NO_SINGER, 2, 6, A, "A is empty"}}},
        {"no dot in the name",
         "12345",
         kNameAndSinger,
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_FILE_NAME, 0, -1, -1, "file name 12345 has no \".\""}}},
        {"song id out of range",
         "99999999999.inf",
         kNameAndSinger,
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_FILE_NAME, 0, -1, -1, "outside the 32-bit range"}}},
        {"numbers",
         "1.inf",
         kNameAndSinger + "K abc\nM 12abc\nF 99999999999\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_NOT_A_NUMBER, 3, 10, K, "K abc is not a number: the import stores 0"},
          {DBUTIL_CHECK_NOT_A_NUMBER, 4, 18, column_of("M"),
           "M 12abc does not read whole as a number: the import stores 12"},
          {DBUTIL_CHECK_NOT_A_NUMBER, 5, 24, column_of("F"), "the import stores 2147483647"}}},
        {"YN without separator",
         "1.inf",
         kNameAndSinger + "YN 201005\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_NOT_A_NUMBER, 3, 8, YN, "YN 201005 has no \"-\" or \"_\""}}},
        {"YN without a month",
         "1.inf",
         kNameAndSinger + "YN 2010-\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_NOT_A_NUMBER, 3, 8, YN, "does not read as a year and a month"}}},
        {"TYPE codes",
         "1.inf",
         kNameAndSinger + "TYPE 7\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_UNKNOWN_TYPE, 3, 8, TYPE, "TYPE 7 is no code the rules know"}}},
        {"TYPE of an unknown open-song kind",
         "1.inf",
         kNameAndSinger + "TYPE 300\nTYPE 3\nTYPE 300\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_REPEATED_KEY, 4, 17, TYPE, "TYPE given again"},
          {DBUTIL_CHECK_REPEATED_KEY, 5, 24, TYPE, "TYPE given again"},
          {DBUTIL_CHECK_UNKNOWN_TYPE, 5, 24, TYPE, "TYPE 300 has kind 44"}}},
        {"bytes that are no Big5 character",
         "1.inf",
         "N " + kMoBig5 + "\x80\xFF" + kMoBig5 + "\nA b\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_INVALID_BYTES, 1, 4, N, "bytes 80 FF are no Big5 character; the import stores 2 U+FFFD"}}},
        {"a lead byte at the end of a value",
         "1.inf",
         "A b\nN " + kMoBig5 + " x\xA4\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_INVALID_BYTES, 2, 10, N, "bytes A4 are no Big5 character"}}},
        {"bytes that are not UTF-8, read as UTF-8",
         "1.inf",
         "N " + kMo + "\xFF\xFE" + kMo + "\nA b\n",
         DBUTIL_ENCODING_UTF8,
         {{DBUTIL_CHECK_INVALID_BYTES, 1, 5, N, "bytes FF FE are not valid UTF-8; the import stores them unchanged"}}},
        {"Big5 text that grows past 127 bytes",
         "1.inf",
         "A b\nN " + repeat(kMoBig5, 43) + "\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_VALUE_CUT, 2, 4 + 2 + 84, N,
           "the value is 129 bytes as UTF-8, more than 127; the import keeps its first 126 bytes"}}},
        {"a word longer than 127 bytes",
         "1.inf",
         "A b\nN " + long_word + "\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_VALUE_CUT, 2, 4 + 2 + 125, N,
           "is 128 bytes long; the import keeps its first 125 bytes (whole characters)"}}},
        // The lead byte left alone by the cut decodes to U+FFFD, which the
        // 127-byte cut of the decoded text then drops.
        {"a Big5 word cut after a lead byte",
         "1.inf",
         "A b\nN ab" + repeat(kMoBig5, 63) + "\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_VALUE_CUT, 2, 4 + 2 + 127, N,
           "keeps its first 127 bytes, the last of them a lead byte without"},
          {DBUTIL_CHECK_VALUE_CUT, 2, 4 + 2 + 84, N,
           "the value is 191 bytes as UTF-8, more than 127; the import keeps its first 125 bytes"}}},
        {"a rest that does not fit",
         "1.inf",
         "A b\nN " + std::string(100, 'x') + "  " + std::string(30, 'y') + "\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_VALUE_CUT, 2, 4 + 2 + 100 + 2, N, "would be 131 bytes"}}},
        {"a line of more than 1023 bytes",
         "1.inf",
         "A b\nN " + std::string(1100, 'x') + "\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_VALUE_CUT, 2, 4 + 2 + 127, N, "is 1021 bytes long"},
          {DBUTIL_CHECK_LINE_SPLIT, 2, 4 + 1023, -1, "line longer than 1023 bytes"},
          {DBUTIL_CHECK_UNKNOWN_KEY, 2, 4 + 1023, -1, "is read as its first 7 characters"}}},
        // 佢嘅歌喺度 in Big5-HKSCS, twice: 嘅 (9D EF) and 喺 (9D F6) are
        // Hong Kong characters, listed once per file.
        {"Hong Kong characters",
         "1.inf",
         "A b\nN \xCA\x5C\x9D\xEF\xBA\x71\x9D\xF6\xAB\xD7\nB \x9D\xEF\xCA\x5C\x9D\xEF\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_HKSCS, 2, 8, N, "\xE5\x98\x85 (Big5 9D EF) is a Hong Kong (HKSCS) character"},
          {DBUTIL_CHECK_HKSCS, 2, 12, N, "\xE5\x96\xBA (Big5 9D F6)"},
          {DBUTIL_CHECK_NO_STROKE_COUNT, 2, 4, N,
           "N: the first character \xE4\xBD\xA2 has no stroke count: the song sorts under other names"}}},
        // The piece ends inside 茉: the import drops its first two bytes
        // and reads the third as a key.
        {"a character cut by the end of a piece",
         "1.inf",
         "A b\nN" + std::string(920, ' ') + "a " + std::string(98, 'y') + kMo + "\n",
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_LINE_SPLIT, 2, 4 + 1023, -1, "line longer than 1023 bytes"},
          {DBUTIL_CHECK_UNKNOWN_KEY, 2, 4 + 1023, -1, "key \\x89 names no column"}}},
        {"a zero byte",
         "1.inf",
         std::string("N a\0b\nA c\n", 10),
         DBUTIL_ENCODING_AUTO,
         {{DBUTIL_CHECK_INVALID_BYTES, 1, 3, -1, "a zero byte"}}},
    };
    for (const Case &c : cases) {
        // A new folder for each case, so that the many files called 1.inf never meet.
        TempDir dir;
        const Checked checked = check(dir.write(c.name, c.bytes), c.encoding);
        // Must stop the test here, because the next line reads the first finding. Even a file
        // without faults has one, the encoding note.
        ASSERT_FALSE(checked.findings.empty()) << c.what;
        EXPECT_EQ(checked.findings[0].kind, DBUTIL_CHECK_ENCODING) << c.what;
        // Hong Kong characters are reported but are no fault, so they stay out of the result, as
        // does the encoding note. The Hong Kong case lists three findings and returns 1, for the
        // missing stroke count.
        int problems = 0;
        for (const Expected &e : c.expected) problems += e.kind != DBUTIL_CHECK_HKSCS;
        EXPECT_EQ(checked.result, problems) << c.what;
        // One more than expected, for the encoding note. The loop below indexes findings by the
        // expected list, so a difference in length has to end the test first.
        ASSERT_EQ(checked.findings.size(), c.expected.size() + 1) << c.what << ": " << checked.findings.back().message;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const Finding &f = checked.findings[i + 1];
            const Expected &e = c.expected[i];
            EXPECT_EQ(f.kind, e.kind) << c.what << " #" << i << ": " << f.message;
            EXPECT_EQ(f.line, e.line) << c.what << " #" << i << ": " << f.message;
            EXPECT_EQ(f.offset, e.offset) << c.what << " #" << i << ": " << f.message;
            EXPECT_EQ(f.column, e.column) << c.what << " #" << i << ": " << f.message;
            // Only a part of the message is compared, so the wording around it may change without
            // breaking the case.
            EXPECT_NE(f.message.find(e.says), std::string::npos) << c.what << " #" << i << ": " << f.message;
        }
    }
}

TEST(InfoCheck, EncodingNoteSaysWhy) {
    struct Case {
        std::string bytes;
        int encoding;
        int read_as;
        int line;
        int64_t offset;
        const char *says;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBFN a\nA b\n", DBUTIL_ENCODING_AUTO, DBUTIL_ENCODING_UTF8, 1, 0, "read as UTF-8 (byte-order mark)"},
        {"A b\nN " + kMo + "\n", DBUTIL_ENCODING_AUTO, DBUTIL_ENCODING_UTF8, 2, 6, "read as UTF-8 (valid UTF-8"},
        {"A b\nN " + kMoBig5 + "\n", DBUTIL_ENCODING_AUTO, DBUTIL_ENCODING_BIG5, 2, 6,
         "read as Big5 (fallback: byte AD"},
        {kNameAndSinger, DBUTIL_ENCODING_AUTO, DBUTIL_ENCODING_BIG5, 0, -1, "read as Big5 (ASCII only"},
        {"A b\nN " + kMo + "\n", DBUTIL_ENCODING_BIG5, DBUTIL_ENCODING_BIG5, 0, -1,
         "as asked), though it looks like UTF-8"},
        {"A b\nN " + kMoBig5 + "\n", DBUTIL_ENCODING_UTF8, DBUTIL_ENCODING_UTF8, 2, 6,
         "though byte AD here is not valid"},
        {kNameAndSinger, DBUTIL_ENCODING_UTF8, DBUTIL_ENCODING_UTF8, 0, -1, "read as UTF-8 (as asked)"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const Checked checked = check(dir.write("1.inf", c.bytes), c.encoding);
        ASSERT_FALSE(checked.findings.empty());
        const Finding &note = checked.findings[0];
        EXPECT_EQ(note.kind, DBUTIL_CHECK_ENCODING) << c.says;
        EXPECT_EQ(note.line, c.line) << c.says;
        EXPECT_EQ(note.offset, c.offset) << c.says;
        EXPECT_NE(note.message.find(c.says), std::string::npos) << note.message;
        // The facts must name the encoding the file was really read in, which differs from the
        // requested one when that was automatic.
        EXPECT_EQ(checked.file.encoding, c.read_as) << c.says;
    }
}

TEST(InfoCheck, LongQuotedTextsReachTheMessageWhole) {
    // A key cut at 7 bytes quotes the whole word it came from: 300
    // characters of three bytes, more than any fixed message buffer held.
    TempDir dir;
    // 7 + 300 * 3 = 907 bytes, and with " b" still below 1023, so the line is read in one piece
    // and the message can quote the word whole.
    std::string word = "SINGERX";
    for (int i = 0; i < 300; ++i) word += "\xE6\x9C\x88";  // 月
    const Checked checked = check(dir.write("1.inf", "N a\n" + word + " b\n"), DBUTIL_ENCODING_UTF8);
    // Points into checked.findings, which is not changed again in this test. With several unknown
    // keys the last one would be kept.
    const Finding *unknown = nullptr;
    for (const Finding &f : checked.findings)
        if (f.kind == DBUTIL_CHECK_UNKNOWN_KEY) unknown = &f;
    ASSERT_NE(unknown, nullptr);
    // On failure only the length of the message is printed, enough to show that it was cut short.
    EXPECT_NE(unknown->message.find(word.substr(7)), std::string::npos) << unknown->message.size();
    EXPECT_NE(unknown->message.find("which name no column: the line is ignored"), std::string::npos);
}

// These facts let a host see, before importing, which files of a run share a song id, which would
// be refused over a stored song, and which are stored as normal songs.
TEST(InfoCheck, FactsForComparingTheFilesOfARun) {
    struct Case {
        const char *name;
        std::string bytes;
        int open_song;
        int has_id;
        int id;
        unsigned flags;
    };
    const unsigned refuses = DBUTIL_CHECK_REFUSES_REPLACING;
    const unsigned normal = DBUTIL_CHECK_STORED_AS_NORMAL;
    // The two flags are independent. TYPE 16 has both, TYPE 528 (512 + 16) only the refusal, TYPE
    // 2 only the normal storing. TYPE 3 is refused here because the open-song setting is on. A
    // name without a dot has no id, and song_id is then 0.
    const Case cases[] = {
        {"00123.inf", "N a\n", 0, 1, 123, normal},
        {"7.inf", "N a\nTYPE 16\n", 0, 1, 7, refuses | normal},
        {"7.inf", "N a\nTYPE 528\n", 0, 1, 7, refuses},
        {"7.inf", "N a\nTYPE 3\n", 1, 1, 7, refuses},
        {"7.inf", "N a\nTYPE 2\n", 0, 1, 7, normal},
        {"7", "N a\n", 0, 0, 0, normal},
        {"8.inf", "N \x9D\xEF\n", 0, 1, 8, normal | DBUTIL_READ_HKSCS | DBUTIL_READ_NO_STROKE_COUNT},
    };
    for (const Case &c : cases) {
        TempDir dir;
        // The check reads this global setting, so it is set just before the call and cleared right
        // after it, before any comparison.
        ForOpenSong = c.open_song;
        const Checked checked = check(dir.write(c.name, c.bytes));
        ForOpenSong = 0;
        EXPECT_EQ(checked.file.has_song_id, c.has_id) << c.name << c.bytes;
        EXPECT_EQ(checked.file.song_id, c.id) << c.name << c.bytes;
        EXPECT_EQ(checked.file.flags, c.flags) << c.name << c.bytes;
    }
}

TEST(InfoCheck, UnreadablePathsStopsAndLibraryState) {
    TempDir dir;
    // A folder cannot be read as a file: the result is -1 and the one finding says why, with no
    // encoding note before it.
    const Checked folder = check(dir.path());
    EXPECT_EQ(folder.result, -1);
    ASSERT_EQ(folder.findings.size(), 1u);
    EXPECT_EQ(folder.findings[0].kind, DBUTIL_CHECK_CANNOT_READ);
    EXPECT_NE(folder.findings[0].message.find("not a regular file"), std::string::npos) << folder.findings[0].message;
    const Checked missing = check(dir.file("none.inf"));
    EXPECT_EQ(missing.result, -1);
    ASSERT_EQ(missing.findings.size(), 1u);
    EXPECT_NE(missing.findings[0].message.find("No such file"), std::string::npos);
    // none.inf has a dot, yet a file that could not be read reports no song id.
    EXPECT_EQ(missing.file.has_song_id, 0);

    // A callback that asks to stop gets no further finding; the count so
    // far is returned. Null callback and null facts are fine.
    const std::string faulty = dir.write("1.inf", "Q 1\nY 2\nZ 3\n");
    // Six findings are due: the encoding note, the three unknown keys, no N line and no A line.
    // Stopping at the second call leaves one problem counted, since the note does not count;
    // without a callback all 5 are counted.
    int calls = 0;
    // It captures nothing, so it converts to a plain function pointer; the counter has to travel
    // through context.
    auto stop_at_second = [](void *context, int, int, int64_t, int, const char *) {
        return ++*static_cast<int *>(context) == 2 ? 1 : 0;
    };
    EXPECT_EQ(dbutil_check_info_file(faulty.c_str(), DBUTIL_ENCODING_AUTO, stop_at_second, &calls, nullptr), 1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(dbutil_check_info_file(faulty.c_str(), DBUTIL_ENCODING_AUTO, nullptr, nullptr, nullptr), 5);

    // The check leaves the song record and the settings alone.
    std::strcpy(table_item[1].text, "kept");
    table_item[5].value = 77;
    std::strcpy(song_name, "kept too");
    // Planted against the file checked below: that file has its own N and K values and is Big5, so
    // a check that went through the import's record or settings would show in the comparisons.
    IsUTF8 = 1;
    ImportInfFail = 0;
    check(dir.write("2.inf", "K 9\nN \xAD\x5B\n"));
    EXPECT_STREQ(table_item[1].text, "kept");
    EXPECT_EQ(table_item[5].value, 77);
    EXPECT_STREQ(song_name, "kept too");
    EXPECT_EQ(IsUTF8, 1);
    EXPECT_EQ(ImportInfFail, 0);
    // This test has no fixture to clean up after it, so the planted values are cleared here before
    // another test can meet them.
    testing_support::reset_library_state();
}

}  // namespace
