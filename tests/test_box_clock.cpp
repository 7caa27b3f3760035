// A box's clock past January 2038 (a 32-bit time_t ends there): an index
// that expires in 2040 is taken in 2039 and refused after its expiry, the
// dates in the refusal are the real ones, and the accepted time is kept
// whole; a clock set back does not revive an index the box saw expire.
// Run natively and, built with a 64-bit time_t, on armhf; the tool's own
// clock, set with libfaketime, natively (see tests/CMakeLists.txt).
#include "test_support.h"

#include "dbutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using testing_support::Database;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

constexpr long long k2039January = 2177452800LL;   // 2039-01-01 00:00:00 UTC
constexpr long long k2039June = 2190499200LL;      // 2039-06-01
constexpr long long k2040January = 2208988800LL;   // 2040-01-01
constexpr long long k2040February = 2211667200LL;  // 2040-02-01

// A channel folder with a snapshot of one song ("One" by Ann), a key pair
// to sign its indexes with, and the snapshot's target fingerprint.
class BoxClock : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        ASSERT_EQ(dbutil_channel_generate_keys(public_key, secret_key), 0);
        Database empty(":memory:"), next(":memory:");
        ASSERT_TRUE(testing_support::make_catalogue(empty.get()));
        ASSERT_TRUE(testing_support::make_catalogue(next.get()));
        next.exec("insert into song_tb(SID, N, A) values(1, 'One', 'Ann'); insert into singer_tb(A) values('Ann')");
        snapshot = testing_support::diff_catalogues(empty.get(), next.get());
        ASSERT_FALSE(snapshot.empty());
        write_file(dir.file("snapshot"), snapshot);
        ASSERT_EQ(dbutil_catalogue_fingerprint(next.get(), &target), SQLITE_OK);
    }

    // The signed index of channel "pop" at version, published 2039-01-01
    // and expiring at expires, listing the snapshot; "" (and a failure
    // recorded) when it cannot be written.
    std::string index_of(long long version, long long expires) const {
        const dbutil_channel_file files[] = {{"snapshot", nullptr}};
        dbutil_channel_release release = DBUTIL_CHANNEL_RELEASE_INIT;
        release.channel = "pop";
        release.version = version;
        release.fingerprint = target.fingerprint;
        release.published = k2039January;
        release.expires = expires;
        release.folder = dir.path().c_str();
        release.files = files;
        release.file_count = 1;
        std::string index(DBUTIL_CHANNEL_INDEX_MAX_SIZE + 1, '\0');
        char message[DBUTIL_CHANNEL_MESSAGE_SIZE];
        const long long length = dbutil_channel_write_index(&release, secret_key, index.data(), index.size(), message);
        EXPECT_GT(length, 0) << message;
        index.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        return index;
    }

    TempDir dir;
    char public_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE] = {};
    char secret_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE] = {};
    std::string snapshot;
    dbutil_fingerprint target = DBUTIL_FINGERPRINT_INIT;
};

TEST_F(BoxClock, AnIndexExpiringIn2040IsTakenIn2039AndRefusedAfter) {
    const std::string index = index_of(7, k2040January);
    ASSERT_FALSE(index.empty());

    dbutil_channel_result read = DBUTIL_CHANNEL_RESULT_INIT;
    ASSERT_EQ(dbutil_channel_read_index(index.data(), index.size(), public_key, &read), 0) << read.message;
    EXPECT_EQ(read.expires, k2040January);

    struct Case {
        long long now;
        int status;
        const char *message;  // a part of the result's message
    };
    const Case cases[] = {
        {k2039June, DBUTIL_CHANNEL_UPDATED, "updated to channel pop version 7"},
        {k2040January, DBUTIL_CHANNEL_REFUSED,
         "the index expired at 2040-01-01 00:00:00 UTC (it is 2040-01-01 00:00:00 UTC)"},
        {k2040February, DBUTIL_CHANNEL_REFUSED,
         "the index expired at 2040-01-01 00:00:00 UTC (it is 2040-02-01 00:00:00 UTC)"},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file("box" + std::to_string(c.now) + ".db");
        Database box(path);
        ASSERT_TRUE(testing_support::make_catalogue(box.get()));
        dbutil_channel_options options = DBUTIL_CHANNEL_OPTIONS_INIT;
        options.public_key = public_key;
        options.now = c.now;
        dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
        EXPECT_EQ(dbutil_channel_install(box.get(), index.data(), index.size(), snapshot.data(), snapshot.size(),
                                         &options, &result),
                  c.status)
            << c.now << ": " << result.message;
        EXPECT_NE(std::string(result.message).find(c.message), std::string::npos) << result.message;
        if (c.status == DBUTIL_CHANNEL_UPDATED) {
            EXPECT_EQ(box.value("select version || ' ' || accepted_at from dbutil_channel_state"),
                      "7 " + std::to_string(c.now));
        } else {
            EXPECT_EQ(result.reason, DBUTIL_CHANNEL_EXPIRED);
            EXPECT_EQ(box.value("select count(*) from song_tb"), "0");
        }
    }
}

// A box whose clock passed an index's expiry remembers it: set back, the
// clock does not make that index good again, while a republished index
// (a later expiry) is taken. A dry run remembers nothing.
TEST_F(BoxClock, AClockSetBackDoesNotReviveAnIndexTheBoxSawExpire) {
    const std::string old_index = index_of(7, k2040January), republished = index_of(8, k2040February);

    struct Step {
        const std::string *index;
        long long now;
        int dry_run;
        int status;
        const char *message;  // a part of the result's message
    };
    const Step steps[] = {
        // A dry run at 2040-01 refuses and remembers nothing: set back, the
        // clock still takes the index (dry run again: nothing installed).
        {&old_index, k2040January, 1, DBUTIL_CHANNEL_REFUSED, "(it is 2040-01-01 00:00:00 UTC)"},
        {&old_index, k2039June, 1, DBUTIL_CHANNEL_UPDATED, "would update to channel pop version 7"},
        // The box's own check at 2040-01 sees it expire, and remembers.
        {&old_index, k2040January, 0, DBUTIL_CHANNEL_REFUSED, "(it is 2040-01-01 00:00:00 UTC)"},
        {&old_index, k2039June, 0, DBUTIL_CHANNEL_REFUSED,
         "the index expired at 2040-01-01 00:00:00 UTC, which this box saw pass already (its clock says "
         "2039-06-01 00:00:00 UTC)"},
        {&old_index, k2039January, 0, DBUTIL_CHANNEL_REFUSED, "which this box saw pass already"},
        // The channel republished: a later expiry is taken at the same clock.
        {&republished, k2039June, 0, DBUTIL_CHANNEL_UPDATED, "updated to channel pop version 8"},
    };
    Database box(dir.file("box.db"));
    ASSERT_TRUE(testing_support::make_catalogue(box.get()));
    for (const Step &step : steps) {
        dbutil_channel_options options = DBUTIL_CHANNEL_OPTIONS_INIT;
        options.public_key = public_key;
        options.now = step.now;
        options.dry_run = step.dry_run;
        dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
        EXPECT_EQ(dbutil_channel_install(box.get(), step.index->data(), step.index->size(), snapshot.data(),
                                         snapshot.size(), &options, &result),
                  step.status)
            << step.now << ": " << result.message;
        EXPECT_NE(std::string(result.message).find(step.message), std::string::npos) << result.message;
        if (step.status == DBUTIL_CHANNEL_REFUSED) EXPECT_EQ(result.reason, DBUTIL_CHANNEL_EXPIRED);
        if (step.status == DBUTIL_CHANNEL_REFUSED || step.dry_run)
            EXPECT_EQ(box.value("select count(*) from song_tb"), "0") << result.message;
    }
    EXPECT_EQ(box.value("select version from dbutil_channel_state"), "8");
    EXPECT_EQ(box.value("select expired_through from dbutil_channel_clock"), std::to_string(k2040January));
}

#if defined(DBUTIL_FAKETIME) && defined(DBUTIL_CLI_PATH)
// Runs dbutil with args and the environment's settings ("NAME=VALUE")
// added, its output streams into out and err; its exit status (128 + the
// signal when one ended it).
int run_tool(const std::vector<std::string> &args, const std::vector<std::string> &settings, const std::string &out,
             const std::string &err) {
    std::vector<char *> argv;
    std::string program = DBUTIL_CLI_PATH;
    argv.push_back(program.data());
    std::vector<std::string> storage = args;
    for (std::string &arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        for (const std::string &setting : settings) {
            const std::size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The tool on a box whose own clock says 2039, then 2041, then 2039 again
// (Debian's libfaketime preloaded, the time in UTC): it takes an index that
// expires in 2040, refuses the next one once its clock is past 2040, and
// goes on refusing it with the clock set back.
TEST_F(BoxClock, TheToolUnderAFakeClockRefusesAnIndexItSawExpireThoughTheClockGoesBack) {
    struct stat info {};
    if (stat(DBUTIL_FAKETIME, &info) != 0) DBUTIL_SKIP_LACKING("libfaketime (" DBUTIL_FAKETIME ")");
    const std::string out = dir.file("out"), err = dir.file("err");
    const auto at = [&](const char *when) {
        return std::vector<std::string>{std::string("LD_PRELOAD=") + DBUTIL_FAKETIME, std::string("FAKETIME=@") + when,
                                        "TZ=UTC", "ASAN_OPTIONS=verify_asan_link_order=0"};
    };
    const auto said = [&] { return read_file(out) + read_file(err); };
    for (int v = 1; v <= 2; ++v) {
        Database db(dir.file("v" + std::to_string(v) + ".db"));
        ASSERT_TRUE(testing_support::make_catalogue(db.get()));
        db.exec("insert into song_tb(SID, N, A) values(" + std::to_string(v) + ", 'Song', 'Ann')");
    }
    ASSERT_EQ(run_tool({"keygen", "-o", dir.file("key")}, {}, out, err), 0) << said();
    // Both versions are published in 2039, each to expire 400 days later,
    // in February 2040; the folder after the first publish is kept.
    const std::string channel = dir.file("channel"), first = dir.file("first");
    ASSERT_EQ(run_tool({"publish", channel, dir.file("v1.db"), "--key", dir.file("key"), "--expires", "400"},
                       at("2039-01-01 00:00:00"), out, err),
              0)
        << said();
    EXPECT_NE(said().find("expires 2040-02-05 00:00 UTC"), std::string::npos) << said();
    std::filesystem::copy(channel, first);
    ASSERT_EQ(run_tool({"publish", channel, dir.file("v2.db"), "--key", dir.file("key"), "--expires", "400"},
                       at("2039-01-02 00:00:00"), out, err),
              0)
        << said();

    struct Step {
        const char *clock;
        const std::string *folder;
        int status;
        const char *message;  // a part of what the tool says
    };
    const Step steps[] = {
        {"2039-06-01 00:00:00", &first, 0, "updated to channel"},
        {"2041-01-01 00:00:00", &channel, 1, "the index expired at 2040-02-06 00:00:"},
        {"2039-06-01 00:00:00", &channel, 1, "which this box saw pass already (its clock says 2039-06-01 00:00:"},
    };
    const std::string box = dir.file("box.db");
    for (const Step &step : steps) {
        EXPECT_EQ(run_tool({"update", box, *step.folder, "--key", dir.file("key.pub")}, at(step.clock), out, err),
                  step.status)
            << step.clock << ": " << said();
        EXPECT_NE(said().find(step.message), std::string::npos) << step.clock << ": " << said();
        EXPECT_EQ(Database(box).value("select version from dbutil_channel_state"), "1") << step.clock;
    }
}
#endif

}  // namespace
