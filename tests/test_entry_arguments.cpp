// Entries given a null pointer refuse it with their failure value and
// never read or write through it.
#include "dbutil.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

struct NullCase {
    const char *entry;
    std::function<int()> call;
    int failure;
};

TEST(EntryArguments, NullPointersAreRefusedWithTheFailureValue) {
    char buffer[16];
    const NullCase cases[] = {
        {"get_stroke", [] { return get_stroke(1, nullptr); }, 0},
        {"Big5ToUtf8 src",
         [&] {
             buffer[0] = 'x';
             return Big5ToUtf8(nullptr, buffer) + (buffer[0] != '\0');
         },
         0},
        {"Big5ToUtf8 dst", [] { return Big5ToUtf8("abc", nullptr); }, 0},
        {"Utf8ToBig5 src",
         [&] {
             buffer[0] = 'x';
             return Utf8ToBig5(nullptr, buffer) + (buffer[0] != '\0');
         },
         0},
        {"Utf8ToBig5 dst", [] { return Utf8ToBig5("abc", nullptr); }, 0},
    };
    for (const NullCase &c : cases) EXPECT_EQ(c.call(), c.failure) << c.entry;
    // The same entries with their arguments still work.
    EXPECT_EQ(Utf8ToBig5("abc", buffer), 3);
    EXPECT_EQ(std::string(buffer), "abc");
}

// A list of files with a null entry imports nothing and says which entry,
// through the classic entry (errMsg) and the handle (its error text); a
// CSV load with a null argument refuses before it opens anything.
TEST(EntryArguments, NullEntriesOfAListAndNullCsvArgumentsAreMisuse) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string file = std::string(DBUTIL_TEST_DATA_DIR) + "/inf/big5/20001.inf";
    const char *paths[] = {file.c_str(), nullptr};

    EXPECT_EQ(dbutil_db_update_recoder_files(raw, paths, 2, 0, 0, nullptr, nullptr), -1);
    ASSERT_NE(errMsg, nullptr);
    EXPECT_STREQ(errMsg, "bad call (paths[1] is null)");

    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    dbutil_catalogue *catalogue = dbutil_catalogue_open(raw, &settings);
    ASSERT_NE(catalogue, nullptr);
    EXPECT_EQ(dbutil_catalogue_import_files(catalogue, paths, 2, 1, nullptr, nullptr), -1);
    EXPECT_STREQ(dbutil_catalogue_error(catalogue), "bad call (paths[1] is null)");
    dbutil_catalogue_close(catalogue);

    sqlite3_stmt *count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master WHERE name = 'song_tb'", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 0) << "nothing was written";
    sqlite3_finalize(count);

    const struct {
        sqlite3 *db;
        const char *table, *path, *message;
    } csv_cases[] = {
        {nullptr, "t", "x.csv", "Error: bad call (a null database)\n"},
        {raw, nullptr, "x.csv", "Error: bad call (a null table name)\n"},
        {raw, "t", nullptr, "Error: bad call (a null path)\n"},
    };
    for (const auto &c : csv_cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ek_import_csv(c.db, c.table, c.path), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

}  // namespace
