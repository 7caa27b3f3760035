// The one rule of the structs that begin with a size: below the first
// release a call refuses the struct; an options struct is read as far as
// its size goes, the rest taking the defaults; a result struct is written
// as far as its size goes, and no further. And the reports without a size,
// which the library fills and hosts only read.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using testing_support::Database;
using testing_support::TempDir;

namespace {

class SizedStructs : public testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        ASSERT_TRUE(testing_support::make_catalogue(db_));
        file_ = dir_.write("30001.inf", "N 茉莉花\nA 歌手\n");
    }

    TempDir dir_;
    Database db_;
    std::string file_;
};

TEST_F(SizedStructs, OptionsBelowTheSizeFieldAreRefused) {
    const char *paths[] = {file_.c_str()};
    dbutil_import_options import = DBUTIL_IMPORT_OPTIONS_INIT;
    import.size = sizeof(size_t) - 1;
    EXPECT_EQ(dbutil_import_info_files(db_, paths, 1, &import), -1);

    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.size = 1;
    EXPECT_EQ(dbutil_catalogue_open(db_, &settings), nullptr);

    const char *roots[] = {dir_.path().c_str()};
    dbutil_sync_options sync = DBUTIL_SYNC_OPTIONS_INIT;
    sync.size = 0;
    EXPECT_EQ(dbutil_sync_info_folders(db_, roots, 1, &sync, nullptr), SQLITE_MISUSE);
    dbutil_sync_summary summary = DBUTIL_SYNC_SUMMARY_INIT;
    summary.size = 2;
    EXPECT_EQ(dbutil_sync_info_folders(db_, roots, 1, nullptr, &summary), SQLITE_MISUSE);
    EXPECT_EQ(db_.value("SELECT count(*) FROM song_tb"), "0");
}

TEST_F(SizedStructs, AnOlderHostsOptionsTakeTheDefaultsPastTheirSize) {
    // Fields past the size hold what would be wrong if read: a callback
    // that would crash and an encoding that does not exist.
    const char *paths[] = {file_.c_str()};
    dbutil_import_options import = DBUTIL_IMPORT_OPTIONS_INIT;
    import.size = offsetof(dbutil_import_options, encoding);
    import.encoding = 77;
    import.on_done = reinterpret_cast<dbutil_import_report_done>(1);
    EXPECT_EQ(dbutil_import_info_files(db_, paths, 1, &import), 1);
    dbutil_import_report report{};
    EXPECT_EQ(dbutil_get_import_status(&report), DBUTIL_IMPORT_STORED);
    EXPECT_EQ(report.encoding, DBUTIL_ENCODING_BIG5);

    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.size = offsetof(dbutil_catalogue_settings, installation_type);
    settings.installation_type = 9;
    settings.on_message = reinterpret_cast<dbutil_message_sink>(1);
    dbutil_catalogue *catalogue = dbutil_catalogue_open(db_, &settings);
    ASSERT_NE(catalogue, nullptr);
    db_.exec("DELETE FROM song_tb");
    EXPECT_EQ(dbutil_catalogue_import_file(catalogue, file_.c_str()), 1);
    EXPECT_EQ(db_.value("SELECT ISTL FROM song_tb WHERE SID = 30001"), "0");
    dbutil_catalogue_close(catalogue);
}

TEST_F(SizedStructs, AShortSummaryIsWrittenAsFarAsItsSizeGoes) {
    const char *roots[] = {dir_.path().c_str()};
    dbutil_sync_summary summary;
    std::memset(&summary, 0x5a, sizeof summary);
    summary.size = offsetof(dbutil_sync_summary, changed);
    dbutil_sync_options options = DBUTIL_SYNC_OPTIONS_INIT;
    options.dry_run = 1;
    EXPECT_EQ(dbutil_sync_info_folders(db_, roots, 1, &options, &summary), SQLITE_OK);
    EXPECT_EQ(summary.size, offsetof(dbutil_sync_summary, changed));
    EXPECT_EQ(summary.files, 1);
    EXPECT_EQ(summary.added, 1);
    long long untouched;
    std::memset(&untouched, 0x5a, sizeof untouched);
    EXPECT_EQ(summary.changed, untouched);
    EXPECT_EQ(summary.songs_prunable, untouched);
}

// The reports without a size are the library's: a callback is handed one,
// and an entry copies one out whole. The view a callback gets is what the
// copies give, field for field, and the layout a host was built with
// stays as it is.
struct SeenReports {
    dbutil_catalogue *catalogue = nullptr;  // null: the classic entry's copy
    std::vector<dbutil_import_report> seen;
    int mismatches = 0;
};

int compare_views(void *context, int, int, const dbutil_import_report *report) {
    auto &reports = *static_cast<SeenReports *>(context);
    dbutil_import_report copy;
    std::memset(&copy, 0x5a, sizeof copy);
    if (reports.catalogue) {
        dbutil_catalogue_last_report(reports.catalogue, &copy);
    } else {
        dbutil_get_import_status(&copy);
    }
    if (std::memcmp(&copy, report, sizeof copy) != 0) ++reports.mismatches;
    reports.seen.push_back(*report);
    return 0;
}

TEST_F(SizedStructs, ReportsWithoutASizeAreTheLibrarysAndReadTheSameEverywhere) {
    const std::string nameless = dir_.write("no-digits.inf", "N x\n"), missing = dir_.file("40000.inf");
    const char *paths[] = {file_.c_str(), missing.c_str(), nameless.c_str()};
    const auto expect_reports = [&](const SeenReports &reports) {
        ASSERT_EQ(reports.seen.size(), 3u);
        EXPECT_EQ(reports.mismatches, 0);
        EXPECT_EQ(reports.seen[0].encoding, DBUTIL_ENCODING_UTF8);
        EXPECT_EQ(reports.seen[1].status, DBUTIL_IMPORT_CANNOT_OPEN);
        EXPECT_EQ(reports.seen[1].os_error, ENOENT);
        EXPECT_EQ(reports.seen[2].flags & DBUTIL_READ_SONG_ID_ZERO, DBUTIL_READ_SONG_ID_ZERO);
    };
    SeenReports classic;
    dbutil_import_options options = DBUTIL_IMPORT_OPTIONS_INIT;
    options.encoding = DBUTIL_ENCODING_AUTO;
    options.on_done = compare_views;
    options.context = &classic;
    EXPECT_EQ(dbutil_import_info_files(db_, paths, 3, &options), 3);
    expect_reports(classic);

    db_.exec("DELETE FROM song_tb");
    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.encoding = DBUTIL_ENCODING_AUTO;
    SeenReports handle;
    handle.catalogue = dbutil_catalogue_open(db_, &settings);
    ASSERT_NE(handle.catalogue, nullptr);
    EXPECT_EQ(dbutil_catalogue_import_files(handle.catalogue, paths, 3, 1, compare_views, &handle), 3);
    dbutil_catalogue_close(handle.catalogue);
    expect_reports(handle);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(&classic.seen[i], &handle.seen[i], sizeof(dbutil_import_report)), 0) << i;

    // The layouts of this release, which no later one may change.
    EXPECT_EQ(sizeof(dbutil_import_report), 5 * sizeof(int));
    EXPECT_EQ(offsetof(dbutil_import_report, flags), 4 * sizeof(int));
    EXPECT_EQ(sizeof(dbutil_check_file), 4 * sizeof(int));
    EXPECT_EQ(offsetof(dbutil_check_file, flags), 3 * sizeof(int));
}

}  // namespace
