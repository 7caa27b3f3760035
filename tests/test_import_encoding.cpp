// The many-files import deciding each file's encoding from its bytes:
// a mixed folder stored as the right UTF-8 with the right stroke counts,
// the per-file report, and files larger than one read block.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::Database;
using testing_support::TempDir;

struct FileReport {
    int result;
    dbutil_import_report report;
};

extern "C" int note_report(void *context, int, int result) {
    FileReport entry{result, {}};
    dbutil_get_import_status(&entry.report);
    static_cast<std::vector<FileReport> *>(context)->push_back(entry);
    return 0;
}

std::vector<FileReport> import_files(sqlite3 *db, const std::vector<std::string> &files, int encoding) {
    std::vector<const char *> paths;
    for (const std::string &file : files) paths.push_back(file.c_str());
    std::vector<FileReport> reports;
    dbutil_db_update_recoder_files(db, paths.data(), static_cast<int>(paths.size()), encoding, 0, note_report,
                                   &reports);
    return reports;
}

// The stroke count of a Big5 character, from the library's own table.
std::string strokes_of(unsigned code) { return std::to_string(get_stroke_from_table(static_cast<int>(code))); }

class ImportEncoding : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        ASSERT_TRUE(testing_support::make_catalogue(db_));
    }
    void TearDown() override {
        qordb = nullptr;
        testing_support::reset_library_state();
    }
    Database db_;
    TempDir dir_;
};

TEST_F(ImportEncoding, MixedFolderStoresTheRightTextAndStrokes) {
    // 茉莉花 by 林雨晴 in Big5 and in UTF-8, 癒瞽中 (partly valid UTF-8 as
    // Big5), a BOM file and an ASCII file.
    const std::string jasmine_utf8 = "\xE8\x8C\x89\xE8\x8E\x89\xE8\x8A\xB1";
    const std::string lin_utf8 = "\xE6\x9E\x97\xE9\x9B\xA8\xE6\x99\xB4";
    const std::string files[] = {
        dir_.write("1.inf", "N \xAD\x5B\xB2\xFA\xAA\xE1\nA \xAA\x4C\xAB\x42\xB4\xB8\n"),
        dir_.write("2.inf", "N " + jasmine_utf8 + "\nA " + lin_utf8 + "\n"),
        dir_.write("3.inf", "N \xC2\xA1\xC2\xA2\xA4\xA4\nA x\n"),
        dir_.write("4.inf", "\xEF\xBB\xBFN Song\nA Amy\n"),
        dir_.write("5.inf", "N Plain\nA Bob\n"),
    };
    const auto reports = import_files(db_, {std::begin(files), std::end(files)}, DBUTIL_ENCODING_AUTO);
    ASSERT_EQ(reports.size(), 5u);
    const int expected[] = {DBUTIL_ENCODING_BIG5, DBUTIL_ENCODING_UTF8, DBUTIL_ENCODING_BIG5, DBUTIL_ENCODING_UTF8,
                            DBUTIL_ENCODING_BIG5};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].result, 1) << i;
        EXPECT_EQ(reports[i].report.encoding, expected[i]) << i;
        EXPECT_EQ(reports[i].report.flags, 0u) << i;
    }
    const std::string strokes = strokes_of(0xAD5B) + "|" + strokes_of(0xB2FA) + "|" + strokes_of(0xAAE1) + "|" +
                                strokes_of(0xAA4C) + "|" + strokes_of(0xAB42) + "|" + strokes_of(0xB4B8);
    ASSERT_NE(strokes_of(0xAD5B), "0");
    for (const int sid : {1, 2}) {
        const std::string where = " from song_tb where SID=" + std::to_string(sid);
        EXPECT_EQ(db_.value("select N || '|' || A" + where), jasmine_utf8 + "|" + lin_utf8) << sid;
        EXPECT_EQ(db_.value("select W || '|' || W2 || '|' || W3 || '|' || WA || '|' || WA2 || '|' || WA3" + where),
                  strokes)
            << sid;
    }
    EXPECT_EQ(db_.value("select N from song_tb where SID=3"), "\xE7\x99\x92\xE7\x9E\xBD\xE4\xB8\xAD");  // 癒瞽中
    EXPECT_EQ(db_.value("select N || A from song_tb where SID=4"), "SongAmy");
    EXPECT_EQ(db_.value("select N from song_tb where SID=5"), "Plain");
}

TEST_F(ImportEncoding, NamedEncodingsAreKeptAndContradictionsReported) {
    const std::string utf8 = dir_.write("1.inf", "N \xE8\x8C\x89\n");
    const std::string big5 = dir_.write("2.inf", "N \xAD\x5B\n");
    const std::string ascii = dir_.write("3.inf", "N a\n");
    const std::string hkscs = dir_.write("4.inf", "N \xCA\x5C\x9D\xEF\n");  // 佢嘅, 嘅 from HKSCS
    struct Case {
        int encoding;
        std::vector<unsigned> flags;  // of the four files
        std::vector<int> read_as;
    };
    const int B = DBUTIL_ENCODING_BIG5, U = DBUTIL_ENCODING_UTF8;
    const unsigned other = DBUTIL_READ_OTHER_ENCODING, hk = DBUTIL_READ_HKSCS;
    // 佢 has no stroke count, nor has a Big5 byte read as UTF-8.
    const unsigned no_strokes = DBUTIL_READ_NO_STROKE_COUNT;
    const Case cases[] = {
        {DBUTIL_ENCODING_AUTO, {0, 0, 0, hk | no_strokes}, {U, B, B, B}},
        {DBUTIL_ENCODING_BIG5, {other, 0, 0, hk | no_strokes}, {B, B, B, B}},
        {DBUTIL_ENCODING_UTF8, {0, other | no_strokes, 0, other | no_strokes}, {U, U, U, U}},
        {7, {other, 0, 0, hk | no_strokes}, {B, B, B, B}},
    };
    for (const Case &c : cases) {
        const auto reports = import_files(db_, {utf8, big5, ascii, hkscs}, c.encoding);
        ASSERT_EQ(reports.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(reports[i].report.flags, c.flags[i]) << c.encoding << " file " << i;
            EXPECT_EQ(reports[i].report.encoding, c.read_as[i]) << c.encoding << " file " << i;
        }
    }
    EXPECT_EQ(db_.value("select N from song_tb where SID=4"), "\xE4\xBD\xA2\xE5\x98\x85");  // 佢嘅, read as Big5 last

    // The single-file entries keep their argument: 2 is Big5 there.
    EXPECT_EQ(ek_db_update_recoder(db_, utf8.c_str(), DBUTIL_ENCODING_AUTO), 1);
    EXPECT_NE(db_.value("select N from song_tb where SID=1"), "\xE8\x8C\x89");
    dbutil_import_report report{};
    dbutil_get_import_status(&report);
    EXPECT_EQ(report.encoding, DBUTIL_ENCODING_BIG5);
}

TEST_F(ImportEncoding, FilesLargerThanOneReadBlockAreDecidedWhole) {
    // 40,000 bytes of UTF-8 lines, then the name; a Big5 byte at the very
    // end turns the whole file to Big5.
    std::string lines;
    while (lines.size() < 40000) lines += "RREEVV1 \xE8\x8C\x89\xE8\x8E\x89\n";
    const std::string utf8 = dir_.write("1.inf", lines + "N \xE8\x8C\x89\n");
    const std::string big5 = dir_.write("2.inf", lines + "N \xAD\x5B\n");
    const auto reports = import_files(db_, {utf8, big5}, DBUTIL_ENCODING_AUTO);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].report.encoding, DBUTIL_ENCODING_UTF8);
    EXPECT_EQ(reports[1].report.encoding, DBUTIL_ENCODING_BIG5);
    EXPECT_EQ(db_.value("select N || '|' || RREEVV1 from song_tb where SID=1"),
              "\xE8\x8C\x89|\xE8\x8C\x89\xE8\x8E\x89");
    EXPECT_EQ(db_.value("select N from song_tb where SID=2"), "\xE8\x8C\x89");
}

}  // namespace
