// A box's clock past January 2038 (a 32-bit time_t ends there): an index
// that expires in 2040 is taken in 2039 and refused after its expiry, the
// dates in the refusal are the real ones, and the accepted time is kept
// whole. Run natively and, built with a 64-bit time_t, on armhf.
#include "test_support.h"

#include "dbutil.h"

#include <gtest/gtest.h>

#include <string>

using testing_support::Database;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

constexpr long long k2039January = 2177452800LL;   // 2039-01-01 00:00:00 UTC
constexpr long long k2039June = 2190499200LL;      // 2039-06-01
constexpr long long k2040January = 2208988800LL;   // 2040-01-01
constexpr long long k2040February = 2211667200LL;  // 2040-02-01

TEST(BoxClock, AnIndexExpiringIn2040IsTakenIn2039AndRefusedAfter) {
    testing_support::reset_library_state();
    TempDir dir;
    char public_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE], secret_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
    ASSERT_EQ(dbutil_channel_generate_keys(public_key, secret_key), 0);
    Database empty(":memory:"), next(":memory:");
    ASSERT_TRUE(testing_support::make_catalogue(empty.get()));
    ASSERT_TRUE(testing_support::make_catalogue(next.get()));
    next.exec("insert into song_tb(SID, N, A) values(1, 'One', 'Ann'); insert into singer_tb(A) values('Ann')");
    void *bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(dbutil_diff_catalogues(empty.get(), next.get(), &bytes, &size), SQLITE_OK);
    const std::string snapshot(static_cast<const char *>(bytes), size);
    dbutil_free(bytes);
    write_file(dir.file("snapshot"), snapshot);
    dbutil_fingerprint target = DBUTIL_FINGERPRINT_INIT;
    ASSERT_EQ(dbutil_catalogue_fingerprint(next.get(), &target), SQLITE_OK);

    const dbutil_channel_file files[] = {{"snapshot", nullptr}};
    dbutil_channel_release release = DBUTIL_CHANNEL_RELEASE_INIT;
    release.channel = "pop";
    release.version = 7;
    release.fingerprint = target.fingerprint;
    release.published = k2039January;
    release.expires = k2040January;
    release.folder = dir.path().c_str();
    release.files = files;
    release.file_count = 1;
    std::string index(DBUTIL_CHANNEL_INDEX_MAX_SIZE + 1, '\0');
    char message[DBUTIL_CHANNEL_MESSAGE_SIZE];
    const long long length = dbutil_channel_write_index(&release, secret_key, index.data(), index.size(), message);
    ASSERT_GT(length, 0) << message;
    index.resize(static_cast<std::size_t>(length));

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

}  // namespace
