// dbutil search and dbutil index as a box's operator runs them, and the
// index kept current across every writer of the catalogue: import, sync,
// csv, apply, a channel's update, a host's own SQL through a program that
// never loaded the library, a writer killed in its transaction and one
// that fills the disk.
#include "cli_harness.h"
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using cli_testing::run_tool;
using cli_testing::RunResult;
using testing_support::Database;
using testing_support::TempDir;

namespace {

int add_line(void *context, const dbutil_search_song *song) {
    *static_cast<std::string *>(context) += std::to_string(song->sid) + (song->exact ? "*" : "") + " ";
    return 0;
}

// The answers of a fixed set of queries: initials of one and two letters
// in pinyin, zhuyin and Jyutping, and every character of a few names as a
// part, with a page of each.
std::string answers(sqlite3 *db) {
    std::vector<std::string> initials;
    for (char a = 'a'; a <= 'z'; ++a) {
        initials.emplace_back(1, a);
        initials.push_back(std::string(1, a) + "l");
    }
    for (const char *z : {"ㄓ", "ㄌ", "ㄅㄚ", "ㄧ"}) initials.emplace_back(z);
    std::string out;
    for (int jyutping = 0; jyutping < 2; ++jyutping) {
        for (const std::string &typed : initials) {
            dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
            options.initials = typed.c_str();
            options.jyutping = jyutping;
            options.limit = 15;
            int64_t total = 0;
            out += typed + ": ";
            EXPECT_EQ(dbutil_search(db, &options, add_line, &out, &total), SQLITE_OK);
            out += "of " + std::to_string(total) + "\n";
        }
    }
    for (const char *part : {"愛", "的", "心", "月", "天", "我", "你", "a", "e", "!", "花"}) {
        dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
        options.text = part;
        int64_t total = 0;
        out += std::string(part) + ": ";
        EXPECT_EQ(dbutil_search(db, &options, add_line, &out, &total), SQLITE_OK);
        out += "of " + std::to_string(total) + "\n";
    }
    return out;
}

// The answers from the index of path (as it stands, read-only, so no mark
// is folded in), and from a scan of a copy without it.
void expect_index_current(const std::string &path, const std::string &what) {
    std::string indexed, scanned;
    {
        // A killed writer's hot journal is rolled back by a writable
        // connection only.
        Database recover(path);
        recover.exec("SELECT count(*) FROM sqlite_master");
    }
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        EXPECT_EQ(dbutil_search_index_state(db, nullptr), 1) << what << ": the index is not trusted";
        indexed = answers(db);
        sqlite3_close(db);
    }
    const std::string copy = path + ".scan";
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    {
        Database db(copy);
        ASSERT_EQ(dbutil_search_drop_index(db), SQLITE_OK);
        scanned = answers(db);
    }
    std::filesystem::remove(copy);
    EXPECT_EQ(indexed, scanned) << what;
    // From a writable connection, which builds the index anew when the
    // marks are more than a search decides on their rows; and once built.
    {
        Database db(path);
        EXPECT_EQ(answers(db), scanned) << what << ", writable";
        int64_t marked = -1;
        EXPECT_EQ(dbutil_search_index_state(db, &marked), 1);
        EXPECT_LE(marked, 256) << what << ": many marks are not folded in";
        ASSERT_EQ(dbutil_search_build_index(db), SQLITE_OK);
        EXPECT_EQ(answers(db), scanned) << what << ", built anew";
        EXPECT_EQ(dbutil_search_index_state(db, &marked), 1);
        EXPECT_EQ(marked, 0) << what;
    }
}

class CliSearch : public ::testing::Test {
protected:
    void SetUp() override {
        songs_ = dir_.file("songs");
        ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "400", "--out", songs_, "--encoding", "utf8"}));
        ASSERT_EQ(run_tool({"init", db()}).status, 0);
        ASSERT_EQ(run_tool({"index", db()}).status, 0);
    }
    std::string db() const { return dir_.file("box.db"); }
    TempDir dir_;
    std::string songs_;
};

TEST_F(CliSearch, TheIndexStaysCurrentAcrossEveryWriter) {
    ASSERT_EQ(run_tool({"import", db(), songs_, "--quiet"}).status, 0);
    expect_index_current(db(), "import");

    // sync: a folder edited, a file withdrawn.
    const std::string folder = dir_.file("folder");
    ASSERT_TRUE(cli_testing::generate_catalogue(
        {"--count", "60", "--out", folder, "--encoding", "utf8", "--start-id", "700000", "--seed", "9"}));
    ASSERT_EQ(run_tool({"sync", db(), folder}).status, 0);
    std::filesystem::remove(*std::filesystem::directory_iterator(folder));
    ASSERT_TRUE(cli_testing::generate_catalogue(
        {"--count", "20", "--out", folder, "--encoding", "utf8", "--start-id", "700100", "--seed", "10"}));
    ASSERT_EQ(run_tool({"sync", db(), folder}).status, 0);
    expect_index_current(db(), "sync");

    // csv
    const std::string csv = dir_.file("rows.csv");
    ASSERT_TRUE(cli_testing::generate_catalogue({"--csv", csv, "--rows", "50", "--start-id", "800000", "--seed", "4"}));
    const RunResult loaded = run_tool({"csv", db(), "song_tb", csv});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    expect_index_current(db(), "csv");

    // apply: an update made from another catalogue.
    const std::string newer = dir_.file("newer.db");
    std::filesystem::copy_file(db(), newer);
    {
        Database other(newer);
        other.exec("UPDATE song_tb SET N = '長樂' || N WHERE SID % 9 = 2; DELETE FROM song_tb WHERE SID % 13 = 5");
    }
    ASSERT_EQ(run_tool({"diff", db(), newer, "-o", dir_.file("u.upd")}).status, 0);
    const RunResult applied = run_tool({"apply", db(), dir_.file("u.upd")});
    ASSERT_EQ(applied.status, 0) << applied.err;
    expect_index_current(db(), "apply");

    // A channel's update: a snapshot of a catalogue that has no index.
    ASSERT_EQ(run_tool({"keygen", "-o", dir_.file("key")}).status, 0);
    const std::string published = dir_.file("published.db");
    std::filesystem::copy_file(newer, published);
    {
        Database p(published);
        ASSERT_EQ(dbutil_search_drop_index(p), SQLITE_OK);
        p.exec("UPDATE song_tb SET A = '周杰倫' WHERE SID % 5 = 1");
    }
    const RunResult publish =
        run_tool({"publish", dir_.file("chan"), published, "--key", dir_.file("key"), "--channel", "pop"});
    ASSERT_EQ(publish.status, 0) << publish.err;
    const RunResult updated = run_tool({"update", db(), dir_.file("chan"), "--key", dir_.file("key.pub")});
    ASSERT_EQ(updated.status, 0) << updated.err;
    expect_index_current(db(), "channel update");

    // A host's own SQL, from a program that never loaded the library.
    const RunResult host = cli_testing::run_program(
        "sqlite3", {db(),
                    "INSERT INTO song_tb (SID, N, A, W) VALUES (990001, '周杰倫之歌', '張三', 8);"
                    "UPDATE song_tb SET N = '樂' || N WHERE SID % 7 = 3; DELETE FROM song_tb WHERE SID % 11 = 4;"});
    ASSERT_EQ(host.status, 0) << host.err;
    expect_index_current(db(), "a host's SQL");
}

TEST_F(CliSearch, AWriterKilledInItsTransactionLeavesACurrentIndex) {
    ASSERT_EQ(run_tool({"import", db(), songs_, "--quiet"}).status, 0);
    const std::string more = dir_.file("more");
    ASSERT_TRUE(cli_testing::generate_catalogue(
        {"--count", "12000", "--out", more, "--encoding", "utf8", "--start-id", "600000", "--seed", "2"}));
    std::mt19937 random(7);
    int killed = 0;
    for (int round = 0; round < 3; ++round) {
        cli_testing::BackgroundTool writer({"import", db(), more, "--quiet"}, dir_.file("out"), dir_.file("err"));
        // The import takes about half a second here: the kill falls inside it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300));
        writer.signal(SIGKILL);
        killed += writer.wait() == 128 + SIGKILL;
        expect_index_current(db(), "import killed in round " + std::to_string(round));
    }
    EXPECT_GT(killed, 0) << "every import ended before its kill";
}

TEST_F(CliSearch, AFullDiskLeavesACurrentIndex) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string mount_point = dir_.file("small");
    std::filesystem::create_directory(mount_point);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=600k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    const std::string path = mount_point + "/box.db";
    std::filesystem::copy_file(db(), path);
    const std::string more = dir_.file("more");
    ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "3000", "--out", more, "--encoding", "utf8"}));
    const RunResult full = run_tool({"import", path, more, "--quiet"});
    EXPECT_NE(full.status, 0) << "the disk did not fill";
    std::filesystem::copy_file(path, db(), std::filesystem::copy_options::overwrite_existing);
    umount(mount_point.c_str());
    expect_index_current(db(), "import on a full disk");
}

TEST_F(CliSearch, SearchFindsAndPrintsAsListDoes) {
    Database host(db());
    host.exec(
        "INSERT INTO song_tb (SID, N, A, W, L) VALUES (1, '簡單愛', '周杰倫', 18, 'TW'), (2, '长城', '张学友', 4, 'C'),"
        " (3, '長城', '張學友', 8, 'C')");
    for (const bool indexed : {true, false}) {
        if (!indexed) ASSERT_EQ(run_tool({"index", db(), "--drop"}).status, 0);
        const RunResult zjl = run_tool({"search", db(), "--singer-initials", "ZJL", "--columns", "sid,title"});
        EXPECT_EQ(zjl.out, "sid\ttitle\n1\t簡單愛\n") << zjl.err;
        const RunResult zhuyin =
            run_tool({"search", db(), "--initials", "ㄔㄔ", "--format", "json", "--columns", "sid"});
        EXPECT_EQ(zhuyin.out, "{\"sid\":2}\n{\"sid\":3}\n");
        const RunResult part = run_tool({"search", db(), "張", "--lang", "c", "--offset", "1", "--columns", "sid"});
        EXPECT_EQ(part.out, "sid\n3\n");
        const RunResult title = run_tool({"list", db(), "--title", "长", "--columns", "sid"});
        EXPECT_EQ(title.out, "sid\n2\n3\n") << "list's --title matches folded";
    }
    const RunResult bad = run_tool({"search", db(), "--initials", "z!"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("initials"), std::string::npos) << bad.err;
}

}  // namespace
