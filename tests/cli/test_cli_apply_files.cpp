// dbutil apply reading its update files in pieces: a snapshot of a few
// thousand songs and a chain of files bring an empty box to the catalogue,
// and the JSON names the chain's target from the files' headers.
#include "cli_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using cli_testing::contains;
using cli_testing::run_tool;
using cli_testing::RunResult;
using testing_support::Database;
using testing_support::TempDir;

namespace {

// Gives the first line of what the tool prints. A failing run is only recorded as a test failure,
// so the caller goes on with whatever was printed; without a newline, find gives npos and the
// whole output is returned.
std::string fingerprint(const std::string &db) {
    const RunResult result = run_tool({"fingerprint", db});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, result.out.find('\n'));
}

TEST(CliApplyFiles, ASnapshotAndAChainOfFilesBringAnEmptyBoxToTheCatalogue) {
    TempDir dir;
    const std::string songs = dir.file("songs"), empty = dir.file("empty.db"), full = dir.file("full.db"),
                      changed = dir.file("changed.db");
    ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "3000", "--out", songs, "--encoding", "utf8"}));
    ASSERT_EQ(run_tool({"init", empty}).status, 0);
    ASSERT_EQ(run_tool({"import", full, songs, "--quiet"}).status, 0);
    // The changes go into a copy, because full must keep its content as the start of the second
    // diff.
    std::filesystem::copy_file(full, changed);
    // The update runs before the delete, so a song matching both conditions ends up deleted: 10123
    // leaves 1 when divided by 7 and 3 when divided by 40.
    Database(changed).exec("update song_tb set N = N || '!' where SID % 7 = 1; delete from song_tb where SID % 40 = 3");
    const std::string snapshot = dir.file("snapshot.upd"), next = dir.file("next.upd");
    // The second file starts from the catalogue the first one ends at, which is what lets the two
    // be applied as a chain in this order.
    ASSERT_EQ(run_tool({"diff", empty, full, "-o", snapshot}).status, 0);
    ASSERT_EQ(run_tool({"diff", full, changed, "-o", next}).status, 0);
    const std::string full_print = fingerprint(full), changed_print = fingerprint(changed);

    const std::string one = dir.file("one.db");
    // Each box is a copy, so empty.db is still empty for the chained run below.
    std::filesystem::copy_file(empty, one);
    const RunResult applied = run_tool({"apply", one, snapshot});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(contains(applied.out, "song_tb    3000 inserted, 0 updated, 0 deleted")) << applied.out;
    EXPECT_EQ(fingerprint(one), full_print);

    const std::string two = dir.file("two.db");
    std::filesystem::copy_file(empty, two);
    const RunResult chained = run_tool({"apply", two, snapshot, next, "--json"});
    ASSERT_EQ(chained.status, 0) << chained.err;
    // One search for both keys also demands that they stand side by side: the announced target and
    // the resulting catalogue must be the same fingerprint.
    EXPECT_TRUE(contains(chained.out, "\"to\":\"" + changed_print + "\",\"catalogue\":\"" + changed_print + "\""))
        << chained.out;
    EXPECT_EQ(fingerprint(two), changed_print);
}

// A file cut short: the chain's target is the last header's when that file
// is whole, and "" when the last file is the one refused.
TEST(CliApplyFiles, TheJsonTargetComesFromTheLastFileUnlessThatOneIsRefused) {
    TempDir dir;
    const std::string songs = dir.file("songs"), empty = dir.file("empty.db"), full = dir.file("full.db");
    ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "40", "--out", songs, "--encoding", "utf8"}));
    ASSERT_EQ(run_tool({"init", empty}).status, 0);
    ASSERT_EQ(run_tool({"import", full, songs, "--quiet"}).status, 0);
    const std::string whole = dir.file("whole.upd"), cut = dir.file("cut.upd");
    ASSERT_EQ(run_tool({"diff", empty, full, "-o", whole}).status, 0);
    std::filesystem::copy_file(whole, cut);
    // Only the last 10 bytes go, so the start of the file stays as it was.
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) - 10);
    // Both runs below apply to empty.db itself, so its fingerprint is taken first.
    const std::string target = fingerprint(full), before = fingerprint(empty);

    // Both files lead to the same target, but the first is refused, so the target reported must
    // come from the file after it.
    const RunResult cut_first = run_tool({"apply", empty, cut, whole, "--json"});
    EXPECT_EQ(cut_first.status, 1) << cut_first.err;
    EXPECT_TRUE(contains(cut_first.out, "\"status\":\"malformed\"")) << cut_first.out;
    EXPECT_TRUE(contains(cut_first.out, "\"to\":\"" + target + "\"")) << cut_first.out;

    const RunResult cut_last = run_tool({"apply", empty, cut, "--json"});
    EXPECT_EQ(cut_last.status, 1) << cut_last.err;
    EXPECT_TRUE(contains(cut_last.out, "\"to\":\"\"")) << cut_last.out;
    // Checked after both refused runs, so it shows that neither left a partial change behind.
    EXPECT_EQ(fingerprint(empty), before);
}

}  // namespace
