// Info-file import: lines and keys, file names, the duplicate test, both
// modes, the entries, and the limits of the fixed buffers.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using testing_support::CapturedStream;
using testing_support::Database;
using testing_support::TempDir;

namespace {

// The 54 columns of a song row for song 7 with N Song, A Amy and S 2. A number the file does not
// give shows as -1 or 0 depending on its column, a missing text as nothing between two commas. One
// test compares it with the list handed back, the next with the row inserted, so both modes are
// held to the same values.
const char kWorkedSongList[] =
    "7,Song,Amy,,,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,0,2,,,,0,0,0,-1,0,80,0,0,80,0,0,257,,,,,-1,-1,-1,-1,-1,-1,3,-1,-1,,0,"
    "0,0,0,,,,";

// Every text at its widest and every number at its longest: the song list
// passes 2047 bytes.
std::string overlong_lists() {
    // 16 texts of 127 bytes are 2032, and 26 numbers of 11 characters are 286: 2318 bytes before
    // any comma is counted. A key taken out of either loop brings the total closer to the limit
    // that two tests need to pass.
    std::string content;
    for (const char *key : {"N", "A", "B", "C", "J", "RREEVV1", "L", "ST", "YN", "TOP", "LY", "LIT", "AL", "RREEVV0",
                            "RREEVV2", "RREEVV3"})
        content += std::string(key) + " " + std::string(127, 'x') + "\n";
    for (const char *key : {"K",   "M", "F",  "X",   "O",   "OM",  "OF",  "OX", "VC",  "H",  "HR", "HD",  "NOS",
                            "SCN", "V", "NL", "FM1", "FM2", "FV1", "FV2", "FX", "TRK", "CB", "JW", "JWA", "ISTL"})
        content += std::string(key) + " -2147483648\n";
    return content;
}

// Gives each test an empty catalogue, a folder and a log of its own. The library keeps its record,
// settings and error text in globals, so the state is reset both before and after a test.
class Import : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        ASSERT_TRUE(testing_support::make_catalogue(db));
        log = std::tmpfile();
        // Set after the reset, so the reset cannot undo it. The library only borrows the stream;
        // the fixture owns it.
        logdump = log;
    }
    void TearDown() override {
        testing_support::reset_library_state();
        // Closed last, so that the library state is reset while the stream is still open. A file
        // from tmpfile disappears when it is closed.
        std::fclose(log);
    }
    // Reads the log from its beginning through the same stream the library writes to. The flush
    // brings out pending lines, and reading up to the end leaves the position there, so that later
    // log lines are appended and do not overwrite earlier ones.
    std::string log_text() const {
        std::fflush(log);
        std::rewind(log);
        std::string text;
        char chunk[512];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, log)) > 0) text.append(chunk, n);
        return text;
    }
    // Hands the lists of a file back; returns the result.
    int hand_back(const std::string &path, int utf8 = 1) {
        // Cleared first, so that a list left by an earlier call cannot pass for the result of this
        // one, and a refused import leaves empty strings.
        std::memset(song, 0, sizeof song);
        std::memset(singer, 0, sizeof singer);
        return ek_import_inf(db, path.c_str(), song, singer, utf8);
    }
    // Reads the library's global record, which holds the latest import only: look at it before the
    // next import starts.
    const char *text(int col) const { return table_item[col].text; }
    int value(int col) const { return table_item[col].value; }

    Database db;
    TempDir dir;
    std::FILE *log = nullptr;
    // 2048 bytes is the size the library counts on for each list, a closing zero included; a
    // smaller buffer could be overrun.
    char song[2048];
    char singer[2048];
};

TEST_F(Import, WorkedExampleHandsBackBothLists) {
    const std::string path = dir.write("7.inf", "N Song\nA Amy\nS 2\n");
    EXPECT_EQ(hand_back(path, 0), 0);
    EXPECT_STREQ(song, kWorkedSongList);
    EXPECT_STREQ(singer, "Amy,2,80,0,0,3,-1,,0,,,,");

    // A singer already in the catalogue wins over the file: the singer list now shows the stored S
    // 5 and CB 1 in place of the 2 and -1 from before, while the song list stays the same.
    db.exec("insert into singer_tb (A, S, CB) values ('Amy', 5, 1)");
    EXPECT_EQ(hand_back(path, 0), 0);
    EXPECT_STREQ(song, kWorkedSongList);
    EXPECT_STREQ(singer, "Amy,5,80,0,0,3,1,,0,,,,");
    EXPECT_EQ(db.value("select count(*) from song_tb"), "0");  // nothing written
}

TEST_F(Import, WorkedExampleInsertsTheSameRows) {
    const std::string path = dir.write("7.inf", "N Song\nA Amy\nS 2\n");
    // A successful insert prints nothing; the capture is there to prove it.
    CapturedStream out(stdout);
    EXPECT_EQ(ek_db_update_recoder(db, path.c_str(), 0), 1);
    EXPECT_EQ(errMsg, nullptr);
    EXPECT_EQ(out.text(), "");
    std::string row = db.value("select * from song_tb");
    std::string expected = kWorkedSongList;
    // The query helper joins columns with bars where the list has commas. Swapping them is enough
    // only because no value in this example contains a comma.
    for (char &c : expected) c = c == ',' ? '|' : c;
    EXPECT_EQ(row, expected);
    EXPECT_EQ(db.value("select * from singer_tb"), "Amy|2|80|0|0|3|-1||0||||");
    // The rows must keep their types: numbers as integers, and a text the file does not give as
    // empty text, not as null.
    EXPECT_EQ(db.value("select typeof(SID)||typeof(N)||typeof(B)||typeof(K) from song_tb"), "integertexttextinteger");
}

// One file and the one column to look at. A set text, even an empty one, compares the text of the
// column; an unset one, written {}, compares the number.
struct LineCase {
    const char *label;
    std::string content;
    int column;
    std::optional<std::string> text;  // expected text of a text column
    int value;                        // otherwise the expected value
};

TEST_F(Import, LinesAndKeys) {
    // A key is cut after 7 characters and what follows starts the value, so "RREEVV12 abc" gives
    // RREEVV1 the text "2 abc". A value is its first word, one blank and the rest, whose own
    // blanks stay. If that passes 127 bytes the rest is dropped, as with 100 + 1 + 30 = 131. A
    // byte-order mark is skipped at the start of a line, here even the fifth, but not after
    // blanks. A number without a value keeps what it had: -1 at first, or the 5 of an earlier
    // line.
    const LineCase cases[] = {
        {"blank lines ignored", "\n  \t \nN x\n", 1, "x", 0},
        {"N without value empties it", "N a\nN\n", 1, "", 0},
        {"key cut after 7", "RREEVV12 abc\n", 51, "2 abc", 0},
        {"8-character key names nothing", "TYPEXYZW 5\n", 31, {}, 257},
        {"partial key ignored", "TY 5\n", 31, {}, 257},
        {"whole names only: CD is not C", "CD 1\n", 4, "", 0},
        {"whole names only: CD is CD", "CD 1\n", 31, {}, 259},
        {"keys ignore case", "type 3\nn x\n", 31, {}, 261},
        {"keys ignore case (text)", "type 3\nn x\n", 1, "x", 0},
        {"CA", "CA x\n", 50, "x", 0},
        {"ca", "ca x\n", 50, "x", 0},
        {"CAT ignored", "CAT x\n", 50, "", 0},
        {"later RREEVV0 replaces CA", "CA x\nRREEVV0 y\n", 50, "y", 0},
        {"SID line has no effect", "SID 99\n", 0, {}, 7},
        {"gap after first word shrinks", "N  Hello   big  world  \n", 1, "Hello big  world  ", 0},
        {"CR LF not part of the value", "N  Hello   big  world  \r\n", 1, "Hello big  world  ", 0},
        {"long first word drops rest", "N " + std::string(100, 'a') + " " + std::string(30, 'b') + "\n", 1,
         std::string(100, 'a'), 0},
        {"K abc", "K abc\n", 5, {}, 0},
        {"K 12abc", "K 12abc\n", 5, {}, 12},
        {"K -3", "K -3\n", 5, {}, -3},
        {"K alone", "K\n", 5, {}, -1},
        {"later value replaces", "N a\nN b\n", 1, "b", 0},
        {"empty value keeps number", "K 5\nK\n", 5, {}, 5},
        {"number beyond 32 bits saturates", "K 99999999999\n", 5, {}, 2147483647},
        {"BOM on the fifth line", "A a\nB b\nC c\nK 1\n\xEF\xBB\xBFN bom\n", 1, "bom", 0},
        {"BOM after blanks names nothing", "  \xEF\xBB\xBFN bom\n", 1, "", 0},
        {"last line without end", "N end", 1, "end", 0},
        {"tab separated", "N\tx\ty\n", 1, "x y", 0},
        {"zero byte ends the line", std::string("N ab\0cd\nK 4\n", 12), 1, "ab", 0},
    };
    for (const LineCase &c : cases) {
        // The name stays 7.inf, so the id is 7 in each case. The cases also rely on each import
        // starting from a fresh record: "K alone" expects -1 although the case before it stored
        // -3.
        const std::string path = dir.write("7.inf", c.content);
        ASSERT_EQ(hand_back(path), 0) << c.label;
        if (c.text) {
            EXPECT_EQ(std::string(text(c.column)), *c.text) << c.label;
        } else {
            EXPECT_EQ(value(c.column), c.value) << c.label;
        }
    }
}

// Two copies of a name exist after an import: song_name and singer_name hold the bytes as they
// stood in the file, the record holds them as UTF-8. Column 25 is the stroke count of the first
// character, 8 for 周.
TEST_F(Import, NameBuffersHoldTheRawValues) {
    const std::string path = dir.write("8.inf", "N \xA9\x50 x\nA \xAA\x4E\n");
    ASSERT_EQ(hand_back(path, 0), 0);
    EXPECT_STREQ(song_name, "\xA9\x50 x");
    EXPECT_STREQ(singer_name, "\xAA\x4E");
    EXPECT_STREQ(text(1), "周 x");
    EXPECT_STREQ(text(2), "杰");
    EXPECT_EQ(value(25), 8);
}

TEST_F(Import, LongLinesAreReadInPiecesOf1023Bytes) {
    // The 1024th byte starts a piece of its own, read as a line: here "K 42".
    std::string content = "N " + std::string(1021, 'x') + "K 42\n";  // 1023 bytes, then "K 42"
    // "N " and 1021 letters fill the first piece exactly, so K is read as the key of a new line
    // although no line end stands before it.
    ASSERT_EQ(hand_back(dir.write("9.inf", content)), 0);
    EXPECT_EQ(value(5), 42);
    // The value of 1021 bytes is itself cut to the 127 bytes that a text column holds.
    EXPECT_EQ(std::strlen(text(1)), 127u);
    // The second piece of a 1500-byte line starts with a word of x, no key.
    content = "N " + std::string(1497, 'x') + "\n";
    ASSERT_EQ(hand_back(dir.write("9.inf", content)), 0);
    EXPECT_EQ(std::strlen(text(1)), 127u);
}

// The id is the number at the start of the name, read up to the first dot: 12.34.inf gives 12.
// Leading blanks, zeros and a minus sign are accepted, and a name without digits gives 0, not a
// refusal.
TEST_F(Import, FileNamesGiveTheSongId) {
    struct Case {
        const char *name;
        int result;
        int id;
    };
    const Case cases[] = {
        {"00123.inf", 0, 123},
        {"abc.inf", 0, 0},
        {"12.34.inf", 0, 12},
        {".hidden", 0, 0},
        {"-5.inf", 0, -5},
        {"  42.inf", 0, 42},
        {"2147483647.inf", 0, 2147483647},
        {"000000000000000000001.inf", 0, 1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(hand_back(dir.write(c.name, "N x\n")), c.result) << c.name;
        EXPECT_EQ(value(0), c.id) << c.name;
        // The id is also the first field of the list; strtol stops at the comma after it.
        EXPECT_EQ(std::strtol(song, nullptr, 10), c.id) << c.name;
    }
}

TEST_F(Import, NamesWithoutADotOrOutOfRangeAreRefused) {
    // Fills the record first, so that the loop can tell a refused file from one that was read: the
    // refusal has to come before the record is reset.
    ASSERT_EQ(hand_back(dir.write("1.inf", "N previous\n")), 0);
    // The dot of a folder does not count, only one in the file name itself. 2147483648 and
    // -2147483649 lie one step outside the 32-bit range on either side.
    for (const char *name : {"12345", "sub.dir/12345", "2147483648.inf", "-2147483649.inf", "99999999999999.inf"}) {
        const std::string path = dir.write(name, "N new\n");
        EXPECT_EQ(hand_back(path), -1) << name;
        EXPECT_STREQ(text(1), "previous") << name;  // the table was not reset
    }
    const std::string logged = log_text();
    // The log gives the bare file name here, without its folder.
    EXPECT_NE(logged.find("parse the song ID of 12345 fail\n"), std::string::npos);
    EXPECT_NE(logged.find("parse the song ID of 2147483648.inf fail\n"), std::string::npos);
}

TEST_F(Import, UnreadablePathsAreReported) {
    // The folder of this path does not exist, so opening fails. The second path below exists but
    // is a folder, and both entries report the two in the same way, with the full path.
    const std::string missing = dir.file("missing/5.inf");
    EXPECT_EQ(hand_back(missing), -1);
    const std::string folder = dir.file("folder.inf");
    std::filesystem::create_directories(folder);
    EXPECT_EQ(ek_db_update_recoder(db, folder.c_str(), 1), -1);
    EXPECT_EQ(log_text(), "Read file " + missing + " fail\nRead file " + folder + " fail\n");
    // Only the library's pointer is cleared; the fixture still holds the stream and can read back
    // that nothing was added.
    logdump = nullptr;
    EXPECT_EQ(hand_back(missing), -1);  // silent without a log
    EXPECT_EQ(log_text(), "Read file " + missing + " fail\nRead file " + folder + " fail\n");
}

// Runs each way an import can end and compares the result, the status and both error codes. An
// import without a name counts as stored, with a result like that of a complete one; only its
// status tells them apart.
TEST_F(Import, EveryOutcomeHasItsStatus) {
    // A stored normal song, there for the "duplicate" case alone.
    db.exec("insert into song_tb (SID, N, TYPE) values (100, 'stored', 257)");
    const std::string folder = dir.file("32.inf");
    std::filesystem::create_directories(folder);
    struct Case {
        const char *label;
        std::string path;
        bool hand_back;
        int utf8;
        int result;
        int status;
        int os_error;
        int sqlite_code;
    };
    // The files have different names because all of them are written before the first case runs.
    // The system's error code is set only for the missing file: the folder fails with the same
    // status but code 0.
    const Case cases[] = {
        {"stored", dir.write("1.inf", "N one\n"), false, 1, 1, DBUTIL_IMPORT_STORED, 0, 0},
        {"handed back", dir.write("2.inf", "N two\n"), true, 0, 0, DBUTIL_IMPORT_STORED, 0, 0},
        {"no name", dir.write("3.inf", "A Amy\n"), false, 0, 1, DBUTIL_IMPORT_STORED_WITHOUT_NAME, 0, 0},
        {"no name, handed back", dir.write("4.inf", ""), true, 1, 0, DBUTIL_IMPORT_STORED_WITHOUT_NAME, 0, 0},
        {"duplicate", dir.write("100.inf", "N new\nTYPE 16\n"), false, 1, -1, DBUTIL_IMPORT_DUPLICATE, 0, 0},
        {"missing", dir.file("missing/5.inf"), false, 1, -1, DBUTIL_IMPORT_CANNOT_OPEN, ENOENT, 0},
        {"folder", folder, false, 1, -1, DBUTIL_IMPORT_CANNOT_OPEN, 0, 0},
        {"no dot", dir.write("12345", "N x\n"), false, 1, -1, DBUTIL_IMPORT_NO_SONG_ID, 0, 0},
        {"id out of range", dir.write("2147483648.inf", "N x\n"), true, 1, -1, DBUTIL_IMPORT_ID_OUT_OF_RANGE, 0, 0},
        {"lists too long", dir.write("6.inf", overlong_lists()), true, 1, -1, DBUTIL_IMPORT_LIST_TOO_LONG, 0, 0},
        {"insert failed", dir.write("7.inf", "N x\nA refused\n"), false, 1, SQLITE_CONSTRAINT,
         DBUTIL_IMPORT_INSERT_FAILED, 0, SQLITE_CONSTRAINT},
    };
    // The trigger refuses a single singer name, so that it fails the last case and leaves the
    // others alone.
    db.exec(
        "create trigger refuse before insert on singer_tb when new.A='refused' "
        "begin select raise(abort, 'singer refused'); end");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        dbutil_import_report report;
        // Filled with a pattern, so that a field the library forgets to write is not taken for a
        // 0.
        std::memset(&report, 0x5A, sizeof report);
        int result;
        {
            // The capture ends with this block, so that messages of the comparisons below are
            // printed normally.
            CapturedStream quiet(stdout);
            result = c.hand_back ? hand_back(c.path, c.utf8) : ek_db_update_recoder(db, c.path.c_str(), c.utf8);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(dbutil_get_import_status(&report), c.status);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.os_error, c.os_error);
        EXPECT_EQ(report.sqlite_code, c.sqlite_code);
        // The encoding is reported for failed imports too, even where no byte of the file was
        // read.
        EXPECT_EQ(report.encoding, c.utf8 == 1 ? DBUTIL_ENCODING_UTF8 : DBUTIL_ENCODING_BIG5);
        // Null asks for the status alone. Asking a second time gives the same answer, so reading
        // the status does not clear it.
        EXPECT_EQ(dbutil_get_import_status(nullptr), c.status);
    }
}

TEST_F(Import, DuplicateTestProtectsNormalModeSongs) {
    db.exec("insert into song_tb (SID, N, TYPE) values (100, 'stored', 257)");
    // The folders a, b and c let three files carry the same song id, which comes from the file
    // name only.
    const std::string open_kind = dir.write("a/100.inf", "N new\nTYPE 16\n");
    const std::string normal = dir.write("b/100.inf", "N new\nTYPE 1\n");
    const std::string untyped = dir.write("c/100.inf", "N new\n");
    {
        CapturedStream out(stdout);
        EXPECT_EQ(ek_db_update_recoder(db, open_kind.c_str(), 1), -1);
        EXPECT_EQ(out.text(), "The same CR song is exist, reject 100\n");
    }
    EXPECT_EQ(value(31), 16);  // refused before derivation
    // With this setting on, files that could replace the song before are refused as well, when
    // handing back lists as much as when inserting.
    ForOpenSong = 1;
    for (const std::string &path : {normal, untyped}) {
        CapturedStream out(stdout);
        EXPECT_EQ(ek_db_update_recoder(db, path.c_str(), 1), -1);
        EXPECT_EQ(out.text(), "The same CR song is exist, reject 100\n");
        EXPECT_EQ(hand_back(path), -1);
    }
    EXPECT_EQ(db.value("select N from song_tb where SID=100"), "stored");
    ForOpenSong = 0;
    // Back in normal mode a normal file replaces the stored song, and its TYPE 1 is stored as 257.
    EXPECT_EQ(ek_db_update_recoder(db, normal.c_str(), 1), 1);
    EXPECT_EQ(db.value("select N||TYPE from song_tb where SID=100"), "new257");
    // With 528 stored in place of 257 the song is no longer protected, and the same file that was
    // refused at the start replaces it.
    db.exec("update song_tb set TYPE=528");
    EXPECT_EQ(ek_db_update_recoder(db, open_kind.c_str(), 1), 1);
    EXPECT_EQ(db.value("select TYPE from song_tb where SID=100"), "16");
}

TEST_F(Import, MissingNameIsFlaggedButImported) {
    const std::string path = dir.write("55.inf", "A Amy\n");
    // The flag must start at 0, or the next comparison would prove nothing.
    ASSERT_EQ(ImportInfFail, 0);
    EXPECT_EQ(hand_back(path), 0);
    EXPECT_EQ(ImportInfFail, 1);
    // rfind with position 0 compares the start of the list only: the id, an empty name, the
    // singer.
    EXPECT_EQ(std::string(song).rfind("55,,Amy,", 0), 0u);
    // Cleared by hand, so that the second entry has to set it again by itself.
    ImportInfFail = 0;
    EXPECT_EQ(ek_db_update_recoder(db, path.c_str(), 1), 1);
    EXPECT_EQ(ImportInfFail, 1);
    EXPECT_EQ(db.value("select count(*) from song_tb where SID=55 and N=''"), "1");
    // Null buffers: nothing copied, the record still derived.
    EXPECT_EQ(ek_import_inf(db, dir.write("56.inf", "N x\nS 3\n").c_str(), {}, {}, 1), 0);
    // Column 42 is derived from S, here 4 from S 3, which shows that the derivation ran without
    // any buffer to copy into.
    EXPECT_EQ(value(42), 4);
}

TEST_F(Import, InsertModeStoresAnyTextExactly) {
    // Quotes, commas, percent signs and SQL words would change or break a statement that had the
    // values pasted into it. Each has to come back unchanged.
    const std::vector<std::string> texts = {"it's",  "say \"hi\"", "a,b,c", "N", "'); drop table song_tb; --",
                                            "%s %d", "周杰倫"};
    int id = 1;
    for (const std::string &t : texts) {
        const std::string path = dir.write(std::to_string(id) + ".inf", "N " + t + "\nA " + t + "\nB " + t + "\n");
        EXPECT_EQ(ek_db_update_recoder(db, path.c_str(), 1), 1) << t;
        EXPECT_EQ(db.value("select N from song_tb where SID=" + std::to_string(id)), t);
        EXPECT_EQ(db.value("select B from song_tb where SID=" + std::to_string(id)), t);
        ++id;
    }
    // The texts differ from each other, so each file adds one singer.
    EXPECT_EQ(db.value("select count(*) from singer_tb"), std::to_string(texts.size()));
    EXPECT_EQ(db.value("select count(*) from singer_tb where A='it''s'"), "1");
}

// When either insert fails, neither row of the file remains: the stored
// song and singer stay as they were, and the host's transaction stays open
// with its own rows. The first failed insert gives the result and errMsg;
// every failed insert is printed.
TEST_F(Import, FailedInsertStoresNeitherRow) {
    // sabotage is the SQL run before the import; the other fields are the result, the error text
    // and the exact output it must lead to.
    struct Case {
        const char *label;
        const char *sabotage;
        int result;
        const char *error;
        const char *printed;
    };
    // A renamed table fails while the statement is being prepared, which prints a line more than a
    // failure while it runs. In the last case raise(fail) is used for the song because, unlike
    // abort, it does not undo what the statement had done so far: the import has to take that back
    // itself.
    const Case cases[] = {
        {"song refused by a trigger",
         "create trigger refuse before insert on song_tb begin select raise(abort, 'song refused'); end",
         SQLITE_CONSTRAINT, "song refused", "ERROR song refused\n"},
        {"singer refused by a trigger",
         "create trigger refuse before insert on singer_tb begin select raise(abort, 'singer refused'); end",
         SQLITE_CONSTRAINT, "singer refused", "ERROR singer refused\n"},
        {"singer table missing", "alter table singer_tb rename to gone", SQLITE_ERROR, "no such table: singer_tb",
         "ERROR:masterDB sqlite3_prepare failed: 1 no such table: singer_tb\nERROR no such table: singer_tb\n"},
        {"both refused",
         "create trigger refuse before insert on song_tb begin select raise(fail, 'song refused'); end;"
         "create trigger refuse2 before insert on singer_tb begin select raise(abort, 'singer refused'); end",
         SQLITE_CONSTRAINT, "song refused", "ERROR song refused\nERROR singer refused\n"},
    };
    // Both files are song 7 by Amy, but the name and S differ, so a row that was replaced by
    // mistake shows in the comparisons.
    const std::string stored = dir.write("a/7.inf", "N Old\nA Amy\nS 2\n");
    const std::string path = dir.write("b/7.inf", "N Song\nA Amy\nS 4\n");
    for (const bool host_transaction : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.label) + (host_transaction ? ", host's transaction" : ""));
            // A new database for each case, since the triggers and the renamed table would stay
            // behind.
            Database fresh;
            ASSERT_TRUE(testing_support::make_catalogue(fresh));
            // The first import has to come before the sabotage, which would refuse it too.
            ASSERT_EQ(ek_db_update_recoder(fresh, stored.c_str(), 1), 1);
            fresh.exec("create table host (x)");
            fresh.exec(c.sabotage);
            // The host's own row inside the open transaction shows whether undoing the import
            // undoes more than the import.
            if (host_transaction) fresh.exec("begin; insert into host values (1)");
            {
                CapturedStream out(stdout);
                EXPECT_EQ(ek_db_update_recoder(fresh, path.c_str(), 1), c.result);
                EXPECT_EQ(out.text(), c.printed);
            }
            EXPECT_STREQ(errMsg, c.error);
            EXPECT_EQ(dbutil_get_import_status(nullptr), DBUTIL_IMPORT_INSERT_FAILED);
            // SQLite reports 0 here while a transaction is open: the import must neither commit
            // nor roll back the host's.
            EXPECT_EQ(sqlite3_get_autocommit(fresh), host_transaction ? 0 : 1);
            EXPECT_EQ(fresh.value("select count(*) from host"), host_transaction ? "1" : "0");
            // Committed before the rows are read, so that the comparisons see what the host would
            // really keep.
            if (host_transaction) fresh.exec("commit");
            EXPECT_EQ(fresh.rows("select SID, N, S from song_tb"), std::vector<std::string>{"7|Old|2"});
            // After the rename there is no singer_tb to ask.
            if (std::string(c.sabotage).find("rename") == std::string::npos)
                EXPECT_EQ(fresh.rows("select A, S from singer_tb"), std::vector<std::string>{"Amy|2"});
            EXPECT_EQ(fresh.value("pragma integrity_check"), "ok");
            // The library holds on to the first connection it was given. It has to let go before
            // this database is destroyed, or the next case would run on a closed one.
            qordb = nullptr;
        }
    }
}

TEST_F(Import, EntriesSetModeFlagsAndKeepTheFirstConnection) {
    Database other;
    const std::string path = dir.write("7.inf", "N \xA9\x50\nTYPE 3\n");
    // Cleared so that the next call is the first to supply a connection, and db becomes the one
    // that is kept.
    qordb = nullptr;
    ASSERT_EQ(ek_import_inf_force_dbtype(db, path.c_str(), 2), 1);  // 2 means Big5
    EXPECT_EQ(qordb, db.get());
    EXPECT_EQ(ForceDbType, 1);
    EXPECT_EQ(IsUTF8, 0);
    // With the type forced, TYPE 3 is stored as it stands; the ordinary entry below stores 261 for
    // the same file.
    EXPECT_EQ(db.value("select N||','||TYPE from song_tb"), "周,3");
    // The call names the other database, yet the row read below is found in db.
    ASSERT_EQ(ek_db_update_recoder(other, path.c_str(), 1), 1);  // still runs on db
    EXPECT_EQ(ForceDbType, 0);
    EXPECT_EQ(IsUTF8, 1);
    // Only TYPE is compared: the same Big5 file was now read as UTF-8, so its name is no longer
    // the one above.
    EXPECT_EQ(db.value("select TYPE from song_tb"), "261");
}

TEST_F(Import, RealChineseFilesInBothEncodings) {
    struct Case {
        const char *file;
        int utf8;
        const char *ca;
    };
    // The same song in two encodings must give the same row, but for RREEVV0: it keeps the bytes
    // of the file, so the Big5 file leaves Big5 bytes there.
    const Case cases[] = {{"inf/big5/20001.inf", 0, "\xA5\x78\xBB\x79"}, {"inf/utf8/20001.inf", 1, "台語"}};
    for (const Case &c : cases) {
        Database fresh;
        ASSERT_TRUE(testing_support::make_catalogue(fresh));
        ASSERT_EQ(ek_db_update_recoder(fresh, testing_support::data_file(c.file).c_str(), c.utf8), 1) << c.file;
        EXPECT_EQ(fresh.value("select N, A, B, J, L, AL, YNINT, TYPE, GN, W, W2, W3, WA, WA2, WA3, RREEVV1 "
                              "from song_tb where SID=20001"),
                  "周杰倫之歌|周杰倫|茉莉花 小調|[流行][ROCK]|ZH|ZH|200907|259|3|8|8|10|8|8|10|「註記」")
            << c.file;
        EXPECT_EQ(fresh.value("select RREEVV0 from song_tb"), c.ca);
        EXPECT_EQ(fresh.value("select A, S, WA, WA2, WA3, GN, AL from singer_tb"), "周杰倫|2|8|8|10|3|ZH");
        // Released before the database of this round is destroyed, so that the next round imports
        // into its own.
        qordb = nullptr;
    }
}

TEST_F(Import, TokenWidthsBoundTheValue) {
    // VALUE takes at most 127 bytes; the rest of a longer word becomes REST
    // and is dropped because the joined text would pass 127.
    const std::string word(200, 'v');
    // The value takes 127 letters and the other 73 become the rest: 127 + 1 + 73 is too long, so
    // they are dropped.
    ASSERT_EQ(hand_back(dir.write("7.inf", "RREEVV1 " + word + "\n")), 0);
    EXPECT_EQ(std::string(text(51)), std::string(127, 'v'));
    ASSERT_EQ(hand_back(dir.write("7.inf", "N a " + std::string(300, 'r') + "\n")), 0);
    EXPECT_STREQ(text(1), "a");  // 1 + 1 + 127 > 127
    ASSERT_EQ(hand_back(dir.write("7.inf", "N a " + std::string(125, 'r') + "\n")), 0);
    // 1 + 1 + 125 is exactly 127, the longest joined text that is kept whole.
    EXPECT_EQ(std::string(text(1)), "a " + std::string(125, 'r'));
}

std::string repeated(const std::string &unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// A text that passes 127 bytes after conversion from Big5, or a UTF-8
// value cut inside a character by the token width or by the end of a
// 1023-byte piece, keeps its whole characters only, and the log names the
// file and the column. song_name keeps the value as read.
TEST_F(Import, LongTextIsCutAtAWholeCharacter) {
    struct Case {
        const char *label;
        int utf8;
        std::string key;
        std::string value;
        int column;
        std::string stored;
    };
    // With the blank after the key this makes 1 + 1 + 1017 = 1019 bytes. The four that still fit
    // are one whole character and the first byte of the next.
    const std::string to_piece_end(1017, ' ');  // "N" and 1018 blanks, then 4 bytes fit the piece
    // "xy" and 43 characters are 131 bytes; 127 of them hold "xy", 41 characters and two stray
    // bytes, which are dropped. In the last case 1 + 1 + 999 + 3 = 1004 bytes come first, and the
    // remaining 19 are six characters and one stray byte.
    const Case cases[] = {
        // 60 Big5 characters become 180 bytes of UTF-8: 42 whole characters fit.
        {"Big5 grown by conversion", 0, "N", repeated("\xB7\x52", 60), 1, repeated("愛", 42)},
        // 43 characters of 3 bytes: the width keeps 127 bytes, 42 characters and a lead byte.
        {"UTF-8 cut by the width", 1, "N", repeated("愛", 43), 1, repeated("愛", 42)},
        {"UTF-8 after two letters", 1, "B", "xy" + repeated("愛", 43), 3, "xy" + repeated("愛", 41)},
        {"UTF-8 of 4-byte characters", 1, "A", repeated("\xF0\xA0\x80\x80", 32), 2, repeated("\xF0\xA0\x80\x80", 31)},
        {"UTF-8 in the CA line", 1, "CA", repeated("台", 43), 50, repeated("台", 42)},
        {"UTF-8 cut by the end of a piece", 1, "N", to_piece_end + "愛愛", 1, "愛"},
        {"UTF-8 rest cut by the end of a piece", 1, "N", std::string(999, ' ') + "ab " + repeated("愛", 7), 1,
         "ab " + repeated("愛", 6)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The second line shows that cutting one value does not disturb the next column.
        const std::string path = dir.write("7.inf", c.key + " " + c.value + "\nRREEVV1 short\n");
        std::fflush(log);
        // Remembers how long the log is now, so that the comparison below sees only the lines this
        // import adds.
        const long logged_before = std::ftell(log);
        ASSERT_EQ(hand_back(path, c.utf8), 0);
        EXPECT_EQ(std::string(text(c.column)), c.stored);
        EXPECT_STREQ(text(51), "short");
        EXPECT_EQ(log_text().substr(static_cast<std::size_t>(logged_before)),
                  "Column " + std::string(table_item[c.column].name) + " of " + path + " cut to 127 bytes\n");
        // The raw name stays as read, cut by the width only.
        if (c.key == "N" && c.value[0] != ' ') EXPECT_EQ(std::string(song_name), c.value.substr(0, 127));
    }
    // A value that ends at the width on a whole character is not cut.
    const std::string logged = log_text();
    ASSERT_EQ(hand_back(dir.write("8.inf", "N x" + repeated("愛", 42) + "\n"), 1), 0);
    // One letter and 42 characters are 127 bytes, the width exactly, so nothing is cut and nothing
    // is logged.
    EXPECT_EQ(std::string(text(1)), "x" + repeated("愛", 42));
    EXPECT_EQ(log_text(), logged);
}

TEST_F(Import, HandBackRefusesListsThatDoNotFit) {
    const std::string path = dir.write("7.inf", overlong_lists());
    std::memset(song, 0, sizeof song);
    // Larger than the 2048 bytes the library may use and filled with zeros, so that a write inside
    // the limit or a little past it is seen.
    char guard_song[2100];
    std::memset(guard_song, 0, sizeof guard_song);
    EXPECT_EQ(ek_import_inf(db, path.c_str(), guard_song, singer, 1), -1);
    for (char c : guard_song) ASSERT_EQ(c, '\0');
    EXPECT_EQ(log_text(), "The value lists of " + path + " do not fit 2048 bytes, import refused\n");
    // Insert mode has no such limit: the row holds every value whole.
    EXPECT_EQ(ek_db_update_recoder(db, path.c_str(), 1), 1);
    // Two texts of 127 bytes each.
    EXPECT_EQ(db.value("select length(N)+length(RREEVV3) from song_tb"), "254");
}

// The three lists grow together, one entry for each file. stop_after is the index of the file to
// stop at; -1 matches no index, so the call runs to its end.
struct FilesContext {
    std::vector<int> results;
    std::vector<int> no_name;
    std::vector<int> statuses;
    int stop_after = -1;
};

int record_file(void *context, int index, int result) {
    auto *files = static_cast<FilesContext *>(context);
    files->results.push_back(result);
    files->no_name.push_back(ImportInfFail);
    files->statuses.push_back(dbutil_get_import_status(nullptr));
    // Cleared once it has been noted, so that the entry of the next file speaks for that file
    // alone. Without this the last file would show the flag of the one before it.
    ImportInfFail = 0;
    // A true result becomes 1 and ends the call after this file.
    return index == files->stop_after;
}

TEST_F(Import, ManyFilesInOneCallGiveThePerFileResults) {
    // Makes the third file a duplicate. The row has no N, so it still reads as null at the end if
    // the import left it alone.
    db.exec("insert into song_tb (SID, TYPE) values (3, 257)");
    const std::vector<std::string> paths = {dir.write("1.inf", "N one\nA Amy\n"), dir.file("missing.inf"),
                                            dir.write("3.inf", "N three\nTYPE 16\n"), dir.write("4.inf", "A Bo\n"),
                                            dir.write("5", "N bad name\n")};
    // Holds pointers into the strings of paths, which must stay unchanged while raw is in use.
    std::vector<const char *> raw;
    for (const auto &p : paths) raw.push_back(p.c_str());
    FilesContext files;
    CapturedStream out(stdout);
    // The return value is the number of files dealt with, not of those stored: 5, although three
    // of them fail.
    EXPECT_EQ(dbutil_db_update_recoder_files(db, raw.data(), static_cast<int>(raw.size()), 1, 0, record_file, &files),
              5);
    EXPECT_EQ(files.results, (std::vector<int>{1, -1, -1, 1, -1}));
    EXPECT_EQ(files.no_name, (std::vector<int>{0, 0, 0, 1, 0}));
    EXPECT_EQ(files.statuses,
              (std::vector<int>{DBUTIL_IMPORT_STORED, DBUTIL_IMPORT_CANNOT_OPEN, DBUTIL_IMPORT_DUPLICATE,
                                DBUTIL_IMPORT_STORED_WITHOUT_NAME, DBUTIL_IMPORT_NO_SONG_ID}));
    EXPECT_EQ(dbutil_get_import_status(nullptr), DBUTIL_IMPORT_NO_SONG_ID);  // the last file's
    EXPECT_EQ(out.text(), "The same CR song is exist, reject 3\n");
    EXPECT_EQ(db.rows("select SID, N from song_tb order by SID"), (std::vector<std::string>{"1|one", "3|NULL", "4|"}));

    FilesContext stopping;
    stopping.stop_after = 0;
    // The callback stops at index 0, so one file counts as dealt with. The argument after the
    // encoding is now 1 and switches the forced type on.
    EXPECT_EQ(dbutil_db_update_recoder_files(db, raw.data(), 5, 1, 1, record_file, &stopping), 1);
    EXPECT_EQ(ForceDbType, 1);
    // No files and no callback are allowed, and the count is 0.
    EXPECT_EQ(dbutil_db_update_recoder_files(db, raw.data(), 0, 1, 0, nullptr, nullptr), 0);
    // The Database destructor checks that no statement outlived the calls.
}

// Between two files of a call without workers the host's callback may
// change the settings and replace errMsg: the next file is read with what
// it left, and the next insert releases the text the callback left (never
// the one it freed).
int change_between_files(void *, int index, int) {
    installation_type = 7 + index;
    sqlite3_free(errMsg);
    // Allocated by SQLite, because the library releases errMsg with SQLite's own function; text
    // from elsewhere must not be put there.
    errMsg = sqlite3_mprintf("the host's own %d", index);
    return 0;
}

TEST_F(Import, ACallbackChangesTheSettingsOfTheNextFile) {
    // Gives the first insert a text to release, as a host might have left one behind.
    errMsg = sqlite3_mprintf("before the call");
    installation_type = 3;
    const std::vector<std::string> paths = {dir.write("1.inf", "N one\n"), dir.write("2.inf", "N two\n"),
                                            dir.write("3.inf", "N three\n")};
    const char *raw[] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
    EXPECT_EQ(dbutil_db_update_recoder_files(db, raw, 3, 1, 0, change_between_files, nullptr), 3);
    // The first file is stored with the 3 set before the call, the second with the 7 left after
    // file 0, the third with the 8 left after file 1.
    EXPECT_EQ(db.rows("select SID, ISTL from song_tb order by SID"), (std::vector<std::string>{"1|3", "2|7", "3|8"}));
    // The callback runs after the last file too, and nothing in the call replaces the text it
    // leaves.
    EXPECT_STREQ(errMsg, "the host's own 2");
}

}  // namespace
