// The single-row queries: counts, the stored singer's values, and one
// column of one song for the host.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using testing_support::CapturedStream;
using testing_support::Database;

namespace {

// Each test gets its own catalogue database. The library's globals, such as singer_s_val, outlive
// a test, so they are reset both before and after it.
class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        ASSERT_TRUE(testing_support::make_catalogue(db));
        // Two rows have a TYPE below 512 and one lies above, which gives the count of 2 in the
        // first test. Row 2 adds both kinds of quote and a NULL K; row 3 holds multi-byte text.
        db.exec(
            "insert into song_tb (SID, N, A, K, TYPE) values (1, 'Song', 'Amy', 5, 257);"
            "insert into song_tb (SID, N, A, K, TYPE) values (2, 'N', 'it''s \"me\"', NULL, 528);"
            "insert into song_tb (SID, N, TYPE) values (3, '周杰倫 long', 257);");
    }
    void TearDown() override { testing_support::reset_library_state(); }
    Database db;
};

// A result of 0 has two meanings here: a count that is zero (SID=99) and a query that yields no
// row (SID > 100). With SIDs 1 to 3 in descending order, the first row gives 3.
TEST_F(Queries, FindExistReturnsTheFirstColumnOfTheFirstRow) {
    CapturedStream out(stdout);
    EXPECT_EQ(find_exist("select count(*) from song_tb where SID=99"), 0);
    EXPECT_EQ(find_exist("select count(*) from song_tb where TYPE<512"), 2);
    EXPECT_EQ(find_exist("select SID from song_tb where SID > 100"), 0);
    EXPECT_EQ(find_exist("select SID, N from song_tb order by SID desc"), 3);
    EXPECT_EQ(out.text(), "");
}

// A failed prepare also returns 0, so only the printed line tells it apart from an empty result.
TEST_F(Queries, FindExistReportsAStatementThatDoesNotCompile) {
    CapturedStream out(stdout);
    EXPECT_EQ(find_exist("select count(*) from no_such_tb"), 0);
    EXPECT_EQ(out.text(), "ERROR:masterDB sqlite3_prepare failed: 1 no such table: no_such_tb\n");
}

// S and CB are judged separately, and -1 means nothing was kept. S values 5, 7 and 9 are kept,
// while 1, 0, -3 and NULL are not; CB is kept as 1 but not as 0, 2 or NULL. So 'minus' yields -1
// for S yet 1 for CB.
TEST_F(Queries, SingerValuesAreKeptOnlyWhenTheyApply) {
    // The singer named 'S' shares its name with a column. Put in double quotes inside a query,
    // that name would be read by SQLite as the column S, and this row would not be found.
    db.exec(
        "insert into singer_tb (A, S, CB) values ('five', 5, 1), ('one', 1, 0), ('zero', 0, 2),"
        "('minus', -3, 1), ('nulls', NULL, NULL), ('it''s \"q\"', 7, 1), ('S', 9, 1)");
    struct Case {
        const char *name;
        int s;
        int cb;
    };
    const Case cases[] = {
        {"five", 5, 1},       {"one", -1, -1}, {"zero", -1, -1},    {"minus", -1, 1}, {"nulls", -1, -1},
        {"it's \"q\"", 7, 1}, {"S", 9, 1},     {"missing", -1, -1}, {"", -1, -1},
    };
    CapturedStream out(stdout);
    for (const Case &c : cases) {
        // Puts both values back to -1; without it 'one' would still show the 5 kept for 'five'.
        construct_reset(table_item);
        update_exist_singer(c.name);
        EXPECT_EQ(singer_s_val, c.s) << c.name;
        EXPECT_EQ(singer_cb_val, c.cb) << c.name;
    }
    // A kept value is never reset by a later row that does not apply.
    construct_reset(table_item);
    update_exist_singer("five");
    update_exist_singer("one");
    EXPECT_EQ(singer_s_val, 5);
    EXPECT_EQ(out.text(), "");
}

TEST_F(Queries, SingerLookupWithoutTheTableIsReported) {
    db.exec("drop table singer_tb");
    CapturedStream out(stdout);
    update_exist_singer("Amy");
    EXPECT_EQ(out.text(), "ERROR:masterDB sqlite3_prepare failed: 1 no such table: singer_tb\n");
    EXPECT_EQ(singer_s_val, -1);
}

// The return value is 0 whether or not the row exists, so a caller can only learn of a missing row
// from its unchanged buffer. Integers arrive as text, NULL arrives as an empty string, and column
// names match in either letter case.
TEST_F(Queries, MemberValueCopiesTextOfTheRow) {
    char out[64];
    struct Case {
        int sid;
        const char *column;
        const char *expected;
    };
    const Case cases[] = {
        {1, "N", "Song"}, {1, "K", "5"}, {2, "A", "it's \"me\""}, {2, "K", ""}, {2, "N", "N"}, {3, "n", "周杰倫 long"},
    };
    for (const Case &c : cases) {
        // Leaves no terminator in the buffer, so the comparison below holds only if the call
        // writes its own, even for the NULL value.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(ek_get_db_member_value(db, "song_tb", c.sid, c.column, out), 0) << c.column;
        EXPECT_STREQ(out, c.expected);
    }
    std::strcpy(out, "untouched");
    EXPECT_EQ(ek_get_db_member_value(db, "song_tb", 42, "N", out), 0);
    EXPECT_STREQ(out, "untouched");
}

// The whole name must be taken as one identifier. Unquoted, "1" would select a constant; in double
// quotes, SQLite may take an unknown column such as NOPE for a string literal and return its text
// instead of failing.
TEST_F(Queries, MemberValueNamesCannotChangeTheQuery) {
    struct Case {
        const char *table;
        const char *column;
    };
    const Case cases[] = {
        {"song_tb", "NOPE"}, {"song_tb", "\"NOPE\""},
        {"no_such_tb", "N"}, {"song_tb", "N from song_tb; drop table song_tb; --"},
        {"song_tb", "1"},    {"song_tb where 1=1 union select sql from sqlite_master --", "N"},
        {"song_tb", "`N`"},
    };
    for (const Case &c : cases) {
        char out[64] = "untouched";
        CapturedStream stdout_text(stdout);
        EXPECT_EQ(ek_get_db_member_value(db, c.table, 1, c.column, out), -1) << c.table << " " << c.column;
        // Searching backwards from position 0 makes this a starts-with test; the rest of the
        // message differs between a missing column and a missing table.
        EXPECT_EQ(stdout_text.text().rfind("ERROR:masterDB sqlite3_prepare failed: 1 no such ", 0), 0u)
            << stdout_text.text();
        EXPECT_STREQ(out, "untouched");
    }
    EXPECT_EQ(db.value("select count(*) from song_tb"), "3");
}

// Results are 1 for a whole value, 2 for a cut one, 0 for no row and -1 for a failed query. The
// text takes 9 + 1 + 4 = 14 bytes, so 15 is the smallest size that holds it with its terminator.
// Size 9 leaves 8 bytes for text, which fits two characters (6 bytes) and drops the third.
TEST_F(Queries, SizedMemberValueNeverOverrunsOrSplitsACharacter) {
    struct Case {
        std::size_t size;
        int result;
        const char *expected;
    };
    // "周杰倫 long" is 3 three-byte characters, a blank and four letters.
    const Case cases[] = {
        {64, 1, "周杰倫 long"},
        {15, 1, "周杰倫 long"},
        {14, 2, "周杰倫 lon"},
        {9, 2, "周杰"},
        {8, 2, "周杰"},
        {7, 2, "周杰"},
        {6, 2, "周"},
        {3, 2, ""},
        {1, 2, ""},
    };
    for (const Case &c : cases) {
        // Larger than the biggest size passed, so there are always marked bytes past the limit to
        // check.
        char out[80];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(dbutil_get_db_member_value_n(db, "song_tb", 3, "N", out, c.size), c.result) << c.size;
        EXPECT_STREQ(out, c.expected) << c.size;
        for (std::size_t i = c.size; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "byte " << i << " written";
    }
    char out[8] = "keep";
    // With size 0 there is no room even for a terminator, so the value counts as cut and nothing
    // is written.
    EXPECT_EQ(dbutil_get_db_member_value_n(db, "song_tb", 3, "N", out, 0), 2);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(dbutil_get_db_member_value_n(db, "song_tb", 77, "N", out, sizeof out), 0);
    EXPECT_STREQ(out, "keep");
    CapturedStream quiet(stdout);
    EXPECT_EQ(dbutil_get_db_member_value_n(db, "song_tb", 3, "NOPE", out, sizeof out), -1);
    EXPECT_STREQ(out, "keep");
}

// SCHEMA.TABLE reads the table of that database when SCHEMA is one of the
// connection's (letter case ignored); any other name with a dot is one
// table name, quoted whole.
TEST_F(Queries, QualifiedTableNamesReadTheNamedDatabase) {
    // Every copy stores a different N under SID 1, so the text read back tells which table was
    // used. 'dotted' is never expected: the attached schema second wins over a main table whose
    // whole name is second.song_tb. The schema odd.name contains a dot itself, so cutting at the
    // first dot would not find it.
    db.exec(
        "attach ':memory:' as second; attach ':memory:' as 'odd.name';"
        "create table second.song_tb (SID INTEGER, N TEXT); insert into second.song_tb values (1, 'attached');"
        "create table `odd.name`.song_tb (SID INTEGER, N TEXT); insert into `odd.name`.song_tb values (1, 'odd');"
        "create temp table song_tb (SID INTEGER, N TEXT); insert into temp.song_tb values (1, 'temporary');"
        "create table `second.song_tb` (SID INTEGER, N TEXT); insert into `second.song_tb` values (1, 'dotted');"
        "create table `nowhere.song_tb` (SID INTEGER, N TEXT); insert into `nowhere.song_tb` values (1, 'whole');"
        "create table `a``b` (SID INTEGER, N TEXT); insert into `a``b` values (1, 'quoted');");
    struct Case {
        const char *table;
        const char *expected;
    };
    const Case cases[] = {
        {"main.song_tb", "Song"},       {"MAIN.song_tb", "Song"},      {"second.song_tb", "attached"},
        {"Second.song_tb", "attached"}, {"temp.song_tb", "temporary"}, {"odd.name.song_tb", "odd"},
        {"nowhere.song_tb", "whole"},   {"main.a`b", "quoted"},
    };
    for (const Case &c : cases) {
        char out[64] = "untouched";
        EXPECT_EQ(ek_get_db_member_value(db, c.table, 1, "N", out), 0) << c.table;
        EXPECT_STREQ(out, c.expected) << c.table;
        char sized[64] = "untouched";
        EXPECT_EQ(dbutil_get_db_member_value_n(db, c.table, 1, "N", sized, sizeof sized), 1) << c.table;
        EXPECT_STREQ(sized, c.expected) << c.table;
    }
    // An unqualified name is the temp table, as SQLite resolves it; a schema
    // of the connection with a table it lacks fails as before.
    char out[64] = "untouched";
    EXPECT_EQ(ek_get_db_member_value(db, "song_tb", 1, "N", out), 0);
    EXPECT_STREQ(out, "temporary");
    CapturedStream messages(stdout);
    EXPECT_EQ(ek_get_db_member_value(db, "second.cr_tb", 1, "N", out), -1);
    // Only main is split off here; everything after the dot stays one table name, semicolon
    // included.
    EXPECT_EQ(ek_get_db_member_value(db, "main.song_tb; drop table song_tb", 1, "N", out), -1);
    EXPECT_EQ(messages.text(),
              "ERROR:masterDB sqlite3_prepare failed: 1 no such table: second.cr_tb\n"
              "ERROR:masterDB sqlite3_prepare failed: 1 no such table: main.song_tb; drop table song_tb\n");
    // The main prefix is needed, since a plain song_tb would count the single row of the temp
    // table.
    EXPECT_EQ(db.value("select count(*) from main.song_tb"), "3");
}

}  // namespace
