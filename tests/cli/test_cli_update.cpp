// dbutil fingerprint, diff and apply as an operator runs them: exit
// statuses, messages, files, a lock held by another process and a disk
// that fills up during an apply.
#include "cli_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using cli_testing::contains;
using cli_testing::run_tool;
using cli_testing::RunResult;
using testing_support::Database;
using testing_support::TempDir;

namespace {

// Two catalogues made by import: NEW has OLD's songs with some changed,
// some withdrawn and more added.
class CliUpdate : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share both databases. A test that changes a
    // catalogue must do so on a copy from box(), or the fingerprints and counts the other tests
    // expect will shift.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string songs = dir_->file("songs"), more = dir_->file("more");
        ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "300", "--out", songs, "--encoding", "utf8"}));
        ASSERT_TRUE(cli_testing::generate_catalogue(
            {"--count", "60", "--out", more, "--encoding", "utf8", "--start-id", "900000", "--seed", "5"}));
        ASSERT_EQ(run_tool({"import", old_db(), songs, "--quiet"}).status, 0);
        ASSERT_EQ(run_tool({"import", new_db(), songs, more, "--quiet"}).status, 0);
        Database db(new_db());
        // The two conditions cannot meet: a SID with remainder 7 by 50 also has remainder 7 by 10,
        // never 1. So SID 11 is changed, SID 57 is withdrawn, and no song counts as both.
        db.exec("update song_tb set N = N || '!' where SID % 10 = 1; delete from song_tb where SID % 50 = 7");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string old_db() { return dir_->file("old.db"); }
    static std::string new_db() { return dir_->file("new.db"); }
    // Returns the first line of the tool's output, or all of it if there is no newline. The check
    // is EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
    // the caller goes on with whatever was printed.
    static std::string fingerprint(const std::string &db) {
        const RunResult result = run_tool({"fingerprint", db});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out.substr(0, result.out.find('\n'));
    }
    // Makes a scratch copy of the old catalogue for a test to change. Overwriting lets a loop ask
    // for the same name again and start each round from a clean copy.
    static std::string box(const std::string &name) {
        const std::string path = dir_->file(name);
        std::filesystem::copy_file(old_db(), path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    static TempDir *dir_;
};

TempDir *CliUpdate::dir_ = nullptr;

TEST_F(CliUpdate, FingerprintDiffAndApplyBringABoxToTheNewCatalogue) {
    const std::string old_fingerprint = fingerprint(old_db()), new_fingerprint = fingerprint(new_db());
    // regex_match must match the whole string, so this also fails on a longer line or on upper
    // case digits.
    EXPECT_TRUE(std::regex_match(old_fingerprint, std::regex("[0-9a-f]{64}"))) << old_fingerprint;
    EXPECT_NE(old_fingerprint, new_fingerprint);
    const RunResult json = run_tool({"fingerprint", old_db(), "--json"});
    // The 300 is the --count given to the first generated catalogue, so the two must change
    // together.
    EXPECT_TRUE(contains(json.out, "{\"fingerprint\":\"" + old_fingerprint +
                                       "\",\"tables\":[{\"name\":\"song_tb\","
                                       "\"rows\":300,"))
        << json.out;

    const std::string update = dir_->file("month.upd");
    const RunResult diff = run_tool({"diff", old_db(), new_db(), "-o", update});
    ASSERT_EQ(diff.status, 0) << diff.err;
    // The expected counts come from SQL on the two databases, not from the tool under test. An
    // unqualified song_tb is the new catalogue's, and old.song_tb is the attached one's.
    Database rows(new_db());
    rows.exec("attach '" + old_db() + "' as old");
    const std::string inserted =
        rows.value("select count(*) from song_tb where SID not in (select SID from old.song_tb)");
    const std::string deleted =
        rows.value("select count(*) from old.song_tb where SID not in (select SID from song_tb)");
    // Comparing N alone is enough because the fixture's update changes no other column. Added
    // songs whose N was changed too drop out of the join and count only as inserted.
    const std::string updated =
        rows.value("select count(*) from song_tb join old.song_tb o using (SID) where song_tb.N != o.N");
    EXPECT_TRUE(
        contains(diff.out, "song_tb    " + inserted + " inserted, " + updated + " updated, " + deleted + " deleted"))
        << diff.out;
    struct stat info {};
    ASSERT_EQ(stat(update.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string path = box("box.db");
    const RunResult dry = run_tool({"apply", path, update, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(contains(dry.out, "dry run")) << dry.out;
    EXPECT_EQ(fingerprint(path), old_fingerprint);
    // The dry run's JSON names the target it would reach, and that it did
    // not commit: the catalogue stays at its base.
    const RunResult dry_json = run_tool({"apply", path, update, "--dry-run", "--json"});
    EXPECT_EQ(dry_json.status, 0) << dry_json.err;
    EXPECT_TRUE(contains(dry_json.out, "\"to\":\"" + new_fingerprint + "\"")) << dry_json.out;
    EXPECT_TRUE(contains(dry_json.out, "\"committed\":false")) << dry_json.out;
    EXPECT_TRUE(contains(dry_json.out, "\"catalogue\":\"" + old_fingerprint + "\"")) << dry_json.out;

    const RunResult applied = run_tool({"apply", path, update, "--json"});
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(contains(applied.out, "\"status\":\"done\"")) << applied.out;
    EXPECT_TRUE(contains(applied.out, "\"to\":\"" + new_fingerprint + "\"")) << applied.out;
    EXPECT_TRUE(contains(applied.out, "\"committed\":true")) << applied.out;
    EXPECT_TRUE(contains(applied.out, "\"catalogue\":\"" + new_fingerprint + "\"")) << applied.out;
    // Reads the catalogue afresh, so the result does not rest on what apply said about itself.
    EXPECT_EQ(fingerprint(path), new_fingerprint);

    // Applying the same update twice must succeed without harm. The exact comparison also rules
    // out any further text on standard output.
    const RunResult again = run_tool({"apply", path, update});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "already at " + new_fingerprint + "\n");
}

TEST_F(CliUpdate, RefusedUpdatesChangeNothingAndSayWhy) {
    const std::string update = dir_->file("refusals.upd");
    ASSERT_EQ(run_tool({"diff", old_db(), new_db(), "-o", update}).status, 0);
    const std::string bytes = testing_support::read_file(update);
    std::string flipped = bytes;
    // Flipping one bit in the middle keeps the length, so this case cannot pass by being taken for
    // a truncated file.
    flipped[flipped.size() / 2] ^= 1;
    const std::string old_fingerprint = fingerprint(old_db());
    struct Case {
        const char *name;
        std::string file;     // the update's bytes
        const char *by_hand;  // SQL run on the box first
        std::string message;  // part of standard error
    };
    // The first three cases spoil the update and leave the box at its base. The last keeps the
    // update intact and moves the box off its base, and its message stops just before the box's
    // own fingerprint, which is not worked out here.
    const Case cases[] = {
        {"truncated", bytes.substr(0, bytes.size() - 10), "", "update 1 refused: truncated"},
        {"bit flipped", flipped, "", "update 1 refused: damaged"},
        {"foreign", "PK\x03\x04 an archive", "", "update 1 refused: not an update"},
        {"diverged box", bytes, "update song_tb set K = 99 where SID = (select min(SID) from song_tb)",
         "this update goes from " + old_fingerprint + " to " + fingerprint(new_db()) + "; the catalogue is at "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = box("refused.db");
        if (*c.by_hand) Database(path).exec(c.by_hand);
        // Taken after the SQL by hand, so that change belongs to the expected state. Comparing
        // bytes is stricter than comparing fingerprints: a refusal may not rewrite the file even
        // with equal content.
        const std::string before = testing_support::read_file(path);
        const RunResult result = run_tool({"apply", path, dir_->write("case.upd", c.file)});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_EQ(testing_support::read_file(path), before);
    }
}

// An UPDATE that is not there, or is no file, is a usage error, as a
// missing PATH of import is: exit 2 before the database is opened.
TEST_F(CliUpdate, AnUpdateThatCannotBeReadIsAUsageError) {
    const std::string path = box("missing.db");
    const std::string before = testing_support::read_file(path);
    // One path does not exist; the other exists but is a directory.
    for (const std::string &update : {dir_->file("no-such.upd"), dir_->path()}) {
        const RunResult result = run_tool({"apply", path, update});
        EXPECT_EQ(result.status, 2) << update << ": " << result.err;
        EXPECT_TRUE(contains(result.err, "cannot read " + update)) << result.err;
    }
    EXPECT_EQ(testing_support::read_file(path), before);
}

TEST_F(CliUpdate, ALockHeldElsewhereMakesApplyWaitThenGiveUp) {
    const std::string update = dir_->file("locked.upd");
    ASSERT_EQ(run_tool({"diff", old_db(), new_db(), "-o", update}).status, 0);
    const std::string path = box("locked.db");
    Database holder(path);
    // A plain begin would take no lock until the first statement needed one. The immediate form
    // takes the write lock at once, and it is held for the whole run of apply below.
    holder.exec("begin immediate");
    const RunResult result = run_tool({"apply", path, update, "--wait", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "nothing was changed")) << result.err;
    // Releases the lock before the box is read again. The holder wrote nothing, so a changed
    // fingerprint could only come from apply.
    holder.exec("rollback");
    EXPECT_EQ(fingerprint(path), fingerprint(old_db()));
}

TEST_F(CliUpdate, HelpSaysWhatIsCheckedBeforeDuringAndAfter) {
    const RunResult help = run_tool({"help", "apply"});
    EXPECT_EQ(help.status, 0);
    for (const char *part : {"Before:", "During:", "After:", "--dry-run", "--wait S", "already at Y"})
        EXPECT_TRUE(contains(help.out, part)) << part;
    // A missing option is a usage error, hence status 2 and not the 1 of a refused or failed
    // apply.
    EXPECT_EQ(run_tool({"diff", old_db(), new_db()}).status, 2);  // no -o
}

// A disk that fills during an apply: the apply is rolled back whole and
// the box keeps its old catalogue; with room, the same apply succeeds.
TEST_F(CliUpdate, AFullDiskRollsTheApplyBack) {
    if (geteuid() != 0) DBUTIL_SKIP_LACKING("root (mounting a tmpfs needs it)");
    const std::string update = dir_->file("big.upd");
    const std::string empty = box("empty.db");
    // Emptying the tables makes the update carry the whole new catalogue, and vacuum shrinks the
    // file, so that applying it has to grow the box well beyond its starting size.
    Database(empty).exec("delete from song_tb; delete from singer_tb; delete from cr_tb; vacuum");
    ASSERT_EQ(run_tool({"diff", empty, new_db(), "-o", update}).status, 0);
    const std::string old_fingerprint = fingerprint(empty), new_fingerprint = fingerprint(new_db());
    const auto size = static_cast<long>(std::filesystem::file_size(empty));
    int full = 0, done = 0;
    // Tries ever larger disks until one apply succeeds. The room beyond the box itself starts at
    // 8192 bytes and grows by 16384, up to 319488, which makes 20 sizes at most. The copy has to
    // fit even on the smallest disk, so the start must stay above the size of the box.
    for (long room = size + 8192; room < size + 40 * 8192 && done == 0; room += 16384) {
        const std::string mount_point = dir_->file("disk" + std::to_string(room));
        std::filesystem::create_directories(mount_point);
        // Root alone may not be enough, for instance in a container, so a refused mount skips the
        // test too.
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, ("size=" + std::to_string(room)).c_str()) != 0)
            DBUTIL_SKIP_LACKING("the right to mount a tmpfs here");
        const std::string path = mount_point + "/box.db";
        std::filesystem::copy_file(empty, path);
        const RunResult result = run_tool({"apply", path, update});
        // Read before the branch, since both outcomes are judged by the catalogue the box really
        // holds and not only by the exit status.
        const std::string reached = fingerprint(path);
        if (result.status == 0) {
            ++done;
            EXPECT_EQ(reached, new_fingerprint);
        } else {
            ++full;
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(contains(result.err, "nothing was changed")) << result.err;
            EXPECT_EQ(reached, old_fingerprint) << result.err;
            // The fingerprint speaks for the content; this has SQLite check the structure of the
            // file after the rollback.
            EXPECT_EQ(Database(path).value("pragma integrity_check"), "ok");
        }
        // A lazy unmount detaches the disk at once even if something still has it open, so the
        // mount does not stay in the way when the directory is removed.
        umount2(mount_point.c_str(), MNT_DETACH);
    }
    // Both outcomes must occur. If the first disk were already large enough, no rollback would
    // have been tested; if none were, success would not have been. The starting room and the upper
    // limit may need adjusting when the catalogue's size changes.
    EXPECT_GT(full, 0);
    EXPECT_EQ(done, 1);
}

}  // namespace
