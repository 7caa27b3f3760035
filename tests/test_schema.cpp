// Schema creation and the table-existence check.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing_support::CapturedStream;
using testing_support::Database;

namespace {

// Compared byte for byte with both the printed and the stored statement, so any change of column,
// order, type or spacing in the created table has to be made here too. The tests cut off the first
// 12 characters, the length of "create table", because SQLite stores those words in its own form.
const std::string kSongStatement =
    "create table song_tb (SID INTERGER PRIMARY KEY ON CONFLICT REPLACE,N VARCHAR(128),A VARCHAR(128),"
    "B VARCHAR(128),C VARCHAR(128),K INTEGER,M INTEGER,F INTEGER,X INTEGER,O INTEGER,OM INTEGER,OF INTEGER,"
    "OX INTEGER,VC INTEGER,H INTEGER,HR INTEGER,S INTEGER,J VARCHAR(128),L VARCHAR(16),ST VARCHAR(16),"
    "HD INTEGER,NOS INTEGER,SCN INTEGER,V INTEGER,NL INTEGER,W INTEGER,W2 INTEGER,W3 INTEGER,WA INTEGER,"
    "WA2 INTEGER,WA3 INTEGER,TYPE INTEGER,YN VARCHAR(16),TOP VARCHAR(16),LY VARCHAR(16),LIT VARCHAR(16),"
    "CD INTEGER,FM1 INTEGER,FM2 INTEGER,FV1 INTEGER,FV2 INTEGER,FX INTEGER,GN INTEGER,TRK INTEGER,CB INTEGER,"
    "AL VARCHAR(16),YNINT INTEGER,JW INTEGER,JWA INTEGER,ISTL INTEGER,RREEVV0 VARCHAR(16),"
    "RREEVV1 VARCHAR(128),RREEVV2 VARCHAR(16),RREEVV3 VARCHAR(16))";
// Singers are keyed by the name A, not by a number, so storing the same name again replaces the
// row.
const std::string kSingerStatement =
    "create table singer_tb (A VARCHAR(128) PRIMARY KEY ON CONFLICT REPLACE,S INTEGER,WA INTEGER,"
    "WA2 INTEGER,WA3 INTEGER,GN INTEGER,CB INTEGER,AL VARCHAR(16),JWA INTEGER,RREEVV0 VARCHAR(16),"
    "RREEVV1 VARCHAR(128),RREEVV2 VARCHAR(16),RREEVV3 VARCHAR(16))";

// create_table() takes no connection and works on the global qordb, so SetUp points it at this
// test's empty database. Tests that need another database set qordb again themselves.
class Schema : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        qordb = db.get();
    }
    void TearDown() override { testing_support::reset_library_state(); }

    // "name:type" of each column, in order.
    std::string columns(const std::string &table) const {
        // A row's values are joined with '|' and each column ends in a comma, the last one
        // included; cr_tb gives "SID|INTERGER,K|INTERGER,". Expected strings must keep that final
        // comma.
        std::string out;
        for (const auto &row : db.rows("select name, type from pragma_table_info('" + table + "') order by cid")) {
            out += row + ",";
        }
        return out;
    }
    Database db;
};

TEST_F(Schema, FirstCreationPrintsSixLinesAndCreatesExactStatements) {
    CapturedStream out(stdout);
    EXPECT_EQ(create_table(), 1);
    EXPECT_EQ(out.text(), "start create song_tb table\n[" + kSongStatement +
                              "]\ncreate song table OK\nstart create singer_tb table\n[" + kSingerStatement +
                              "]\ncreate singer table OK\n");
    // Stored statements have their leading keywords normalised by SQLite.
    EXPECT_EQ(db.value("select sql from sqlite_master where name='song_tb'"),
              "CREATE TABLE" + kSongStatement.substr(12));
    EXPECT_EQ(db.value("select sql from sqlite_master where name='singer_tb'"),
              "CREATE TABLE" + kSingerStatement.substr(12));
    // The extension table is created without any output, so this query is what shows it exists.
    EXPECT_EQ(db.value("select sql from sqlite_master where name='cr_tb'"),
              "CREATE TABLE cr_tb(SID INTERGER PRIMARY KEY ON CONFLICT REPLACE,K INTERGER)");
    EXPECT_EQ(db.value("select count(*) from sqlite_master where name='op_tb'"), "0");
    EXPECT_EQ(errMsg, nullptr);
}

// Builds the expected columns from table_item, so the created table and the array the library
// works from cannot drift apart unnoticed.
TEST_F(Schema, TablesHaveTheColumnsOfTheColumnTable) {
    ASSERT_EQ(create_table(), 1);
    std::string expected;
    // An entry with an empty name ends the array. Entry 0 is the key and gets its type text by
    // position, whatever its type field says; after that, type 1 means INTEGER and other types
    // become VARCHAR with the entry's length.
    for (int i = 0; table_item[i].name[0]; ++i) {
        expected += std::string(table_item[i].name) + "|";
        expected += i == 0                    ? "INTERGER"
                    : table_item[i].type == 1 ? "INTEGER"
                                              : "VARCHAR(" + std::to_string(table_item[i].length) + ")";
        expected += ",";
    }
    EXPECT_EQ(columns("song_tb"), expected);
    EXPECT_EQ(columns("singer_tb"),
              "A|VARCHAR(128),S|INTEGER,WA|INTEGER,WA2|INTEGER,WA3|INTEGER,GN|INTEGER,CB|INTEGER,AL|VARCHAR(16),"
              "JWA|INTEGER,RREEVV0|VARCHAR(16),RREEVV1|VARCHAR(128),RREEVV2|VARCHAR(16),RREEVV3|VARCHAR(16),");
    EXPECT_EQ(columns("cr_tb"), "SID|INTERGER,K|INTERGER,");
}

TEST_F(Schema, SecondCreationFailsOnTheSongTable) {
    ASSERT_EQ(create_table(), 1);
    // Removes what the first call made, so that a cr_tb found at the end could only come from the
    // second call.
    db.exec("drop table cr_tb");
    CapturedStream out(stdout);
    EXPECT_EQ(create_table(), -1);
    EXPECT_EQ(out.text(), "start create song_tb table\n[" + kSongStatement +
                              "]\ncreate song table fail 1 (table song_tb already exists)\n");
    EXPECT_STREQ(errMsg, "table song_tb already exists");
    // Nothing after the song table was tried.
    EXPECT_EQ(db.value("select count(*) from sqlite_master where name='cr_tb'"), "0");
}

// Authorizer callback that denies just the creation of cr_tb, so the song and singer tables are
// made first and the failure comes at the last step. SQLite passes null names for some actions,
// hence the test before the string is built.
int refuse_extension_table(void *, int action, const char *table, const char *, const char *, const char *) {
    return action == SQLITE_CREATE_TABLE && table && std::string(table) == "cr_tb" ? SQLITE_DENY : SQLITE_OK;
}

// A failed create leaves none of the tables it was to create, alone or
// inside the host's transaction, which stays open with its own rows.
TEST_F(Schema, FailedCreationLeavesNoneOfTheTables) {
    // Without refuse_extension, a singer_tb that already exists makes the second step fail; with
    // it, the third step fails. Both are run alone and inside an open transaction of the host.
    struct Case {
        const char *label;
        bool host_transaction;
        bool refuse_extension;
        const char *message;
    };
    const Case cases[] = {
        {"singer table", false, false, "create singer table fail 1 (table singer_tb already exists)\n"},
        {"singer table in the host's transaction", true, false,
         "create singer table fail 1 (table singer_tb already exists)\n"},
        {"extension table", false, true, "ERROR: fail to create extend table cr_tb\n"},
        {"extension table in the host's transaction", true, true, "ERROR: fail to create extend table cr_tb\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Database fresh;
        qordb = fresh.get();
        fresh.exec("create table host (x)");
        if (!c.refuse_extension) fresh.exec("create table singer_tb (x)");
        if (c.refuse_extension) sqlite3_set_authorizer(fresh, refuse_extension_table, nullptr);
        if (c.host_transaction) fresh.exec("begin; insert into host values (1)");
        CapturedStream out(stdout);
        EXPECT_EQ(create_table(), -1);
        // Searches instead of comparing the whole text, because the progress lines of the steps
        // that succeeded come first.
        EXPECT_NE(out.text().find(c.message), std::string::npos);
        sqlite3_set_authorizer(fresh, nullptr, nullptr);
        // song_tb must be gone in every case. The singer_tb that remains is the one made above by
        // the test, which the undo must not remove.
        const std::vector<std::string> left =
            c.refuse_extension ? std::vector<std::string>{"host"} : std::vector<std::string>{"host", "singer_tb"};
        EXPECT_EQ(fresh.rows("select name from sqlite_master where type='table' order by name"), left);
        // Autocommit 0 means the host's transaction is still open. Its row must be there as well,
        // so undoing the tables by rolling back the whole transaction would fail the next check.
        EXPECT_EQ(sqlite3_get_autocommit(fresh), c.host_transaction ? 0 : 1);
        EXPECT_EQ(fresh.value("select count(*) from host"), c.host_transaction ? "1" : "0");
        if (c.host_transaction) fresh.exec("commit");
        EXPECT_EQ(fresh.value("pragma integrity_check"), "ok");
    }
}

TEST_F(Schema, CreationInsideTheHostsTransactionLeavesItOpen) {
    db.exec("create table host (x); begin; insert into host values (1)");
    CapturedStream out(stdout);
    EXPECT_EQ(create_table(), 1);
    EXPECT_EQ(sqlite3_get_autocommit(db), 0);
    // The tables disappear with the host's rollback, which they could not do if create_table() had
    // committed. The host table stays because it was created before the begin.
    db.exec("rollback");
    EXPECT_EQ(db.rows("select name from sqlite_master where type='table'"), std::vector<std::string>{"host"});
}

// In append mode the song and singer tables are not created, and an extension table that already
// exists is no error. ForOpenSong selects op_tb in place of cr_tb, so an existing cr_tb does not
// stop op_tb from being added beside it. A null expected_output skips the output check.
TEST_F(Schema, AppendAndOpenSongModesChooseTheExtensionTable) {
    struct Case {
        int append;
        int open_song;
        const char *existing;  // extension table created beforehand, or null
        const char *expected_tables;
        const char *expected_output;
    };
    const Case cases[] = {
        {0, 1, nullptr, "op_tb,singer_tb,song_tb", nullptr},
        {1, 0, "cr_tb", "cr_tb", ""},
        {1, 1, "cr_tb", "cr_tb,op_tb", ""},
        {1, 0, nullptr, "cr_tb", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.append) + "/" + std::to_string(c.open_song));
        Database fresh;
        qordb = fresh.get();
        if (c.existing) fresh.exec(std::string("create table ") + c.existing + "(SID, K)");
        AppendRecorder = c.append;
        ForOpenSong = c.open_song;
        CapturedStream out(stdout);
        EXPECT_EQ(create_table(), 1);
        if (c.expected_output) EXPECT_EQ(out.text(), c.expected_output);
        // Joins the sorted table names into one row, such as "cr_tb,op_tb", so a single comparison
        // catches missing and surplus tables.
        EXPECT_EQ(fresh
                      .rows("select group_concat(name) from (select name from sqlite_master where type='table' "
                            "order by name)")
                      .front(),
                  c.expected_tables);
    }
}

TEST_F(Schema, ExtensionTableFailureIsReported) {
    testing_support::TempDir dir;
    const std::string path = dir.file("catalogue.db");
    {
        // A read-only open does not create a file, so a real database has to be written first. The
        // inner block ends this connection before the second one opens.
        Database file(path);
        file.exec("create table other (x)");
    }
    sqlite3 *readonly = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &readonly, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    qordb = readonly;
    // Append mode goes straight to the extension table, which makes it the first write to fail on
    // the read-only connection.
    AppendRecorder = 1;
    CapturedStream out(stdout);
    EXPECT_EQ(create_table(), -1);
    EXPECT_EQ(out.text(), "ERROR: fail to create extend table cr_tb\n");
    EXPECT_NE(errMsg, nullptr);
    // Cleared before the close so that the global does not keep a closed handle.
    qordb = nullptr;
    sqlite3_close(readonly);
}

// The conflict clause on each key turns a second insert into a replacement: SID 7 ends as 'new',
// with one row and no error.
TEST_F(Schema, KeysReplaceStoredRows) {
    ASSERT_EQ(create_table(), 1);
    db.exec(
        "insert into song_tb (SID, N) values (7, 'old'); insert into song_tb (SID, N) values (7, 'new');"
        "insert into singer_tb (A, S) values ('Amy', 1); insert into singer_tb (A, S) values ('Amy', 2);"
        "insert into cr_tb values (3, 1); insert into cr_tb values (3, 2);");
    EXPECT_EQ(db.rows("select SID, N from song_tb"), std::vector<std::string>{"7|new"});
    EXPECT_EQ(db.rows("select A, S from singer_tb"), std::vector<std::string>{"Amy|2"});
    EXPECT_EQ(db.rows("select SID, K from cr_tb"), std::vector<std::string>{"3|2"});
    // SQLite gives integer affinity to any declared type containing INT, which INTERGER does.
    EXPECT_EQ(db.value("select typeof(SID) from song_tb"), "integer");
}

// Any kind of schema object counts, so an index or a view also gives 1. Letter case matters:
// SONG_TB gives 0, although SQLite itself would accept it as the same table. Quotes in a name are
// plain characters.
TEST_F(Schema, ExistenceCheckComparesTheNameLiterally) {
    ASSERT_EQ(create_table(), 1);
    db.exec(
        "create index song_name_index on song_tb(N); create view song_view as select N from song_tb;"
        "create table \"it's\" (x)");
    struct Case {
        const char *name;
        int expected;
    };
    const Case cases[] = {
        {"song_tb", 1},       {"SONG_TB", 0}, {"song_name_index", 1}, {"song_view", 1},
        {"no_such_table", 0}, {"it's", 1},    {"x' or '1'='1", 0},    {"", 0},
        {"song_tb' --", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ek_check_table_exit(db, c.name), c.expected) << c.name;
        // The global repeats the result and is also written on a miss; otherwise the 1 from "it's"
        // would still stand for the name after it.
        EXPECT_EQ(CheckTableExist, c.expected) << c.name;
    }
}

TEST_F(Schema, ErrorTextOfAnEarlierFailureIsReleasedByTheNextStatement) {
    // Runs under the sanitizers and valgrind: a leaked text would show there.
    ASSERT_EQ(create_table(), 1);
    CapturedStream out(stdout);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(create_table(), -1);
    EXPECT_NE(errMsg, nullptr);
    // Append mode lets the next call succeed although song_tb exists, and that success must leave
    // errMsg null again.
    AppendRecorder = 1;
    EXPECT_EQ(create_table(), 1);
    EXPECT_EQ(errMsg, nullptr);
}

}  // namespace
