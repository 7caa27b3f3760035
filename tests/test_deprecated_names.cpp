// The names kept for one release (dbutil/deprecated.h) are the entries of
// their new names: each old call gives what the new one gives on the same
// input.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

using testing_support::Database;
using testing_support::TempDir;

namespace {

// Passed as the callback of both check calls. The context is the caller's int, raised once per
// finding, so each call can count into a counter of its own. Returning 0 lets the check go on: the
// test below expects more than one finding.
extern "C" int count_finding(void *context, int, int, int64_t, int, const char *) {
    ++*static_cast<int *>(context);
    return 0;
}

class DeprecatedNames : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on a catalogue
    // being there.
    void SetUp() override {
        testing_support::reset_library_state();
        ASSERT_TRUE(testing_support::make_catalogue(db_));
        // The text holds no song id: 30001 appears only in the file name, yet it is the SID the
        // tests look up later.
        file_ = dir_.write("30001.inf", "N 茉莉花\nA 歌手\nYN 1999-05\nQQ unknown key\n");
    }

    TempDir dir_;
    Database db_;
    std::string file_;
};

TEST_F(DeprecatedNames, ImportStatusCheckAndMemberValueAnswerAsTheirNewNames) {
    const char *paths[] = {file_.c_str()};
    dbutil_import_options options = {sizeof options, 0, DBUTIL_ENCODING_UTF8, 0, nullptr, nullptr, 0};
    ASSERT_EQ(ek_import_info_files(db_, paths, 1, &options), 1);
    dbutil_import_report old_report{}, new_report{};
    // Both calls report on the one import above, and C++ does not fix which runs first. They agree
    // only if reading the status leaves it as it was.
    EXPECT_EQ(ek_get_import_status(&old_report), dbutil_get_import_status(&new_report));
    EXPECT_EQ(old_report.status, new_report.status);
    EXPECT_EQ(old_report.encoding, DBUTIL_ENCODING_UTF8);

    // The same file again, through the other many-files entry.
    EXPECT_EQ(ek_db_update_recoder_files(db_, paths, 1, DBUTIL_ENCODING_UTF8, 0, nullptr, nullptr), 1);
    // The old name also takes a null report, where only the return value can be compared.
    EXPECT_EQ(ek_get_import_status(nullptr), dbutil_get_import_status(&new_report));
    // Importing the same file twice leaves one row for the song, not two.
    EXPECT_EQ(db_.value("SELECT count(*) FROM song_tb WHERE SID = 30001"), "1");

    char old_value[8] = {}, new_value[8] = {};
    // Each character of the title takes 3 bytes in UTF-8. A size of 5 has room for one and its
    // terminator, while two would need 7, so the value ends at a whole character.
    EXPECT_EQ(ek_get_db_member_value_n(db_, "song_tb", 30001, "N", old_value, 5),
              dbutil_get_db_member_value_n(db_, "song_tb", 30001, "N", new_value, 5));
    EXPECT_STREQ(old_value, new_value);
    EXPECT_STREQ(old_value, "茉");

    int old_findings = 0, new_findings = 0;
    dbutil_check_file old_file{}, new_file{};
    EXPECT_EQ(ek_check_info_file(file_.c_str(), DBUTIL_ENCODING_AUTO, count_finding, &old_findings, &old_file),
              dbutil_check_info_file(file_.c_str(), DBUTIL_ENCODING_AUTO, count_finding, &new_findings, &new_file));
    // Without this lower bound, two counters still at 0 would pass as equal.
    EXPECT_GT(old_findings, 1);
    EXPECT_EQ(old_findings, new_findings);
    EXPECT_EQ(old_file.song_id, 30001);
    EXPECT_EQ(new_file.song_id, 30001);
}

TEST_F(DeprecatedNames, CsvManifestAndSyncAnswerAsTheirNewNames) {
    // Two tables of the same shape let each name load the same file into a target of its own, and
    // the rows are compared afterwards.
    db_.exec("CREATE TABLE a(x, y); CREATE TABLE b(x, y)");
    const std::string csv = dir_.write("rows.csv", "x,y\n1,2\n3,4\n");
    dbutil_csv_load old_load = DBUTIL_CSV_LOAD_INIT, new_load = DBUTIL_CSV_LOAD_INIT;
    old_load.skip_header = new_load.skip_header = 1;
    EXPECT_EQ(ek_import_csv_counts(db_, "a", csv.c_str(), &old_load),
              dbutil_import_csv_counts(db_, "b", csv.c_str(), &new_load));
    EXPECT_EQ(old_load.stored, 2);
    EXPECT_EQ(new_load.stored, 2);
    EXPECT_EQ(db_.rows("SELECT * FROM a"), db_.rows("SELECT * FROM b"));

    // Starts at a value other than SQLITE_OK, so the check below shows that the open call wrote
    // it.
    int rc = -1;
    dbutil_manifest *manifest = ek_manifest_open(db_, &rc);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(rc, SQLITE_OK);
    ASSERT_EQ(ek_db_update_recoder(db_, file_.c_str(), 1), 1);
    EXPECT_EQ(ek_manifest_record(manifest, file_.c_str()), SQLITE_OK);
    ek_manifest_close(manifest);
    // The manifest keeps folder and file name apart. They are joined with nothing between them, so
    // the stored folder path has to end in its separator.
    EXPECT_EQ(db_.value("SELECT count(*) FROM \"dbutil:file_manifest\" f JOIN \"dbutil:manifest_folder\" d ON d.id = "
                        "f.folder WHERE CAST(d.path || f.name AS TEXT) = '" +
                        file_ + "'"),
              "1");

    // The recorded file as it is: a sync finds it unchanged through either name.
    const char *roots[] = {dir_.path().c_str()};
    dbutil_sync_options options = DBUTIL_SYNC_OPTIONS_INIT;
    // Both syncs run dry, since the second has to meet the same state as the first for their
    // summaries to match.
    options.dry_run = 1;
    dbutil_sync_summary old_summary{sizeof old_summary}, new_summary{sizeof new_summary};
    EXPECT_EQ(ek_sync_info_folders(db_, roots, 1, &options, &old_summary), SQLITE_OK);
    EXPECT_EQ(dbutil_sync_info_folders(db_, roots, 1, &options, &new_summary), SQLITE_OK);
    EXPECT_EQ(old_summary.unchanged, 1);
    EXPECT_EQ(new_summary.unchanged, old_summary.unchanged);
    EXPECT_EQ(new_summary.files, old_summary.files);
}

}  // namespace
