// dbutil_sync_info_folders as a host without a shell calls it: the callback's
// order, a stop that stores nothing, a dry run that writes nothing, an
// older host's options, a host's own transaction, and misuse.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <string>
#include <vector>

using testing_support::Database;
using testing_support::TempDir;

namespace {

struct Seen {
    std::vector<std::string> lines;  // "change path"
    int stop_after = -1;             // stop at this callback (0-based)
};

const char *const kChanges[] = {"added", "changed", "unchanged", "removed", "refused", "failed"};

extern "C" int note_file(void *context, const dbutil_sync_file *file) {
    auto *seen = static_cast<Seen *>(context);
    const std::string path = file->path;
    seen->lines.push_back(std::string(kChanges[file->change]) + " " + path.substr(path.rfind('/') + 1));
    return static_cast<int>(seen->lines.size()) - 1 == seen->stop_after ? 1 : 0;
}

class FolderSync : public testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        ASSERT_TRUE(testing_support::make_catalogue(db_));
        dir_.write("pack/1.inf", "N One\nA Ann\n");
        dir_.write("pack/2.inf", "N Two\nA Bob\n");
        dir_.write("pack/2_open.inf", "N Two again\nTYPE 16\n");  // a normal-mode 2 comes first
        dir_.write("pack/sub/3.inf", "N Three\nA Ann\n");
    }
    void TearDown() override { testing_support::reset_library_state(); }

    int sync(dbutil_sync_options options, Seen &seen, dbutil_sync_summary *summary = nullptr) {
        options.on_file = note_file;
        options.context = &seen;
        const std::string pack = dir_.file("pack");
        const char *roots[] = {pack.c_str()};
        return dbutil_sync_info_folders(db_, roots, 1, &options, summary);
    }
    std::string songs() const {
        return db_.value(
            "select coalesce(group_concat(SID || N, ','), '') from (select SID, N from song_tb order by SID)");
    }

    TempDir dir_;
    Database db_;
};

TEST_F(FolderSync, ReportsInWalkOrderThenRemovedAndCounts) {
    Seen first;
    dbutil_sync_summary summary{};
    summary.size = sizeof summary;
    ASSERT_EQ(sync(DBUTIL_SYNC_OPTIONS_INIT, first, &summary), SQLITE_OK);
    EXPECT_EQ(first.lines,
              (std::vector<std::string>{"added 1.inf", "added 2.inf", "refused 2_open.inf", "added 3.inf"}));
    EXPECT_EQ(summary.files, 4);
    EXPECT_EQ(summary.added, 3);
    EXPECT_EQ(summary.refused, 1);
    EXPECT_EQ(summary.imported, 3);

    std::remove(dir_.file("pack/2.inf").c_str());  // now 2_open.inf is the first song 2
    Seen second;
    dbutil_sync_options prune = DBUTIL_SYNC_OPTIONS_INIT;
    prune.prune = 1;
    ASSERT_EQ(sync(prune, second, &summary), SQLITE_OK);
    EXPECT_EQ(second.lines,
              (std::vector<std::string>{"unchanged 1.inf", "added 2_open.inf", "unchanged 3.inf", "removed 2.inf"}));
    EXPECT_EQ(songs(), "1One,2Two again,3Three");
    EXPECT_EQ(db_.value("select count(*) from singer_tb where A='Bob'"), "0");  // its only file went

    // A singer whose only file names another one now: kept by a sync
    // without prune, deleted by the next one with it.
    dir_.write("pack/1.inf", "N One\nA Cat\n");
    Seen third;
    ASSERT_EQ(sync(DBUTIL_SYNC_OPTIONS_INIT, third), SQLITE_OK);
    EXPECT_EQ(db_.value("select count(*) from singer_tb where A='Ann'"), "1");
    db_.exec("UPDATE song_tb SET A='x' WHERE SID=3");  // no song names Ann any more
    dir_.write("pack/sub/3.inf", "N Three\nA Dan\n");
    Seen fourth;
    ASSERT_EQ(sync(DBUTIL_SYNC_OPTIONS_INIT, fourth), SQLITE_OK);
    Seen fifth;
    ASSERT_EQ(sync(prune, fifth), SQLITE_OK);
    EXPECT_EQ(db_.value("select group_concat(A) from (select A from singer_tb where A<>'' order by A)"), "Cat,Dan");
}

TEST_F(FolderSync, StopAndDryRunStoreNothingAndOlderOptionsWork) {
    Seen dry;
    dbutil_sync_options options = DBUTIL_SYNC_OPTIONS_INIT;
    options.dry_run = 1;
    ASSERT_EQ(sync(options, dry), SQLITE_OK);
    EXPECT_EQ(dry.lines.size(), 4u);
    EXPECT_EQ(songs(), "");
    EXPECT_EQ(ek_check_table_exit(db_, "dbutil:file_manifest"), 0);

    for (int stop = 0; stop < 4; ++stop) {
        Seen stopped;
        stopped.stop_after = stop;
        EXPECT_EQ(sync(DBUTIL_SYNC_OPTIONS_INIT, stopped), SQLITE_ABORT);
        EXPECT_EQ(songs(), "") << "stopped at callback " << stop;
        EXPECT_EQ(sqlite3_get_autocommit(db_), 1);
    }

    // A host built when the options ended before prune: the rest defaults.
    dbutil_sync_options older = DBUTIL_SYNC_OPTIONS_INIT;
    older.size = offsetof(dbutil_sync_options, prune);
    older.prune = 1;
    older.dry_run = 1;  // past its size: not read
    Seen seen;
    ASSERT_EQ(sync(older, seen), SQLITE_OK);
    EXPECT_EQ(songs(), "1One,2Two,3Three");

    // Inside the host's transaction the sync is a savepoint of it.
    db_.exec("BEGIN");
    std::remove(dir_.file("pack/1.inf").c_str());
    dbutil_sync_options prune = DBUTIL_SYNC_OPTIONS_INIT;
    prune.prune = 1;
    Seen inside;
    ASSERT_EQ(sync(prune, inside), SQLITE_OK);
    EXPECT_EQ(sqlite3_get_autocommit(db_), 0);
    db_.exec("ROLLBACK");
    EXPECT_EQ(songs(), "1One,2Two,3Three");
}

TEST(FolderSyncMisuse, RefusesWhatItCannotUse) {
    testing_support::reset_library_state();
    Database bare;  // no song tables
    Database catalogue;
    ASSERT_TRUE(testing_support::make_catalogue(catalogue));
    const char *roots[] = {".", nullptr};
    dbutil_sync_options short_options = DBUTIL_SYNC_OPTIONS_INIT;
    short_options.size = 1;
    struct Case {
        sqlite3 *db;
        const char *const *roots;
        int count;
        const dbutil_sync_options *options;
        const char *error;
    };
    const Case cases[] = {
        {nullptr, roots, 1, nullptr, "dbutil_sync_info_folders: bad call (db is null)"},
        {catalogue, nullptr, 1, nullptr, "dbutil_sync_info_folders: bad call (roots is null)"},
        {catalogue, roots, -1, nullptr, "dbutil_sync_info_folders: bad call (root_count is negative)"},
        {catalogue, roots, 2, nullptr, "dbutil_sync_info_folders: bad call (roots[1] is null)"},
        {catalogue, roots, 1, &short_options, "dbutil_sync_info_folders: bad call (options->size is too small)"},
        {bare, roots, 1, nullptr, "dbutil_sync_info_folders: bad call (no table song_tb)"},
    };
    // A root that is not there would take every file recorded under it as
    // gone: refused before anything is written.
    TempDir dir;
    const std::string missing = dir.file("pakc");
    const std::string below_file = dir.write("file.inf", "N x\n") + "/x";
    const char *missing_root[] = {missing.c_str()};
    const char *below_file_root[] = {below_file.c_str()};
    const std::string missing_error = "dbutil_sync_info_folders: bad call (" + missing + ": no such file or folder)";
    const std::string below_error = "dbutil_sync_info_folders: bad call (" + below_file + ": no such file or folder)";
    const Case roots_not_there[] = {
        {catalogue, missing_root, 1, nullptr, missing_error.c_str()},
        {catalogue, below_file_root, 1, nullptr, below_error.c_str()},
    };
    for (const auto &group : {std::vector<Case>(std::begin(cases), std::end(cases)),
                              std::vector<Case>(std::begin(roots_not_there), std::end(roots_not_there))})
        for (const Case &c : group) {
            SCOPED_TRACE(c.error);
            EXPECT_EQ(dbutil_sync_info_folders(c.db, c.roots, c.count, c.options, nullptr), SQLITE_MISUSE);
            EXPECT_STREQ(errMsg, c.error);
        }
    EXPECT_EQ(catalogue.value("select count(*) from sqlite_master where name = 'dbutil:file_manifest'"), "0");
    EXPECT_EQ(dbutil_manifest_record(nullptr, "x.inf"), SQLITE_MISUSE);
    dbutil_manifest_close(nullptr);
    testing_support::reset_library_state();
}

// A root that holds no info file while the manifest records files under
// it keeps them (reported as a failed root) unless forced; a manifest
// made before the change time was recorded is migrated by the sync, which
// then reads each file once and imports none.
// The manifest of the release before: a row per file, and a row per song
// id and per singer naming the file that wrote it (a key of a zero byte,
// 's' or 'a', then the song id in four bytes or the singer), made here by
// its own SQL from the rows of a sync.
void make_older_manifest(Database &db, bool with_change_time, const char *ann_holder) {
    db.exec(
        "CREATE TABLE old(path BLOB PRIMARY KEY NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
        " inode INTEGER NOT NULL, device INTEGER NOT NULL, hash BLOB NOT NULL, song_id INTEGER NOT NULL,"
        " singer TEXT NOT NULL, stored INTEGER NOT NULL, checks INTEGER NOT NULL, normal INTEGER NOT NULL,"
        " open_song INTEGER NOT NULL, holder BLOB, ctime_ns INTEGER NOT NULL DEFAULT -1) WITHOUT ROWID;"
        "INSERT INTO old SELECT cast(d.path || f.name as blob), size, mtime_ns, inode, device, hash, song_id,"
        " singer, flags & 1, (flags >> 1) & 1, (flags >> 2) & 1, (flags >> 3) & 1, NULL, ctime_ns"
        " FROM \"dbutil:file_manifest\" f JOIN \"dbutil:manifest_folder\" d ON d.id = f.folder;"
        "DROP TABLE \"dbutil:file_manifest\"; DROP TABLE \"dbutil:manifest_folder\";"
        "DROP TABLE \"dbutil:manifest_writer\"; ALTER TABLE old RENAME TO \"dbutil:file_manifest\"");
    const auto holder = [&db](const std::string &key, const char *file) {
        db.exec("INSERT INTO \"dbutil:file_manifest\" VALUES(" + key +
                ", 0, 0, 0, 0, x'', 0, '', 0, 0, 0, 0, (SELECT path FROM \"dbutil:file_manifest\" WHERE CAST(path AS "
                "TEXT) LIKE '%/" +
                file + "'), 0)");
    };
    holder("x'007380000001'", "pack/1.inf");
    holder("x'007380000002'", "pack/2.inf");
    holder("x'007380000003'", "sub/3.inf");
    holder("cast(x'0061' || 'Bob' as blob)", "pack/2.inf");
    holder("cast(x'0061' || 'Ann' as blob)", ann_holder);
    holder("cast(x'0061' || 'Gone' as blob)", "pack/1.inf");  // 1.inf named Gone once
    if (!with_change_time) db.exec("ALTER TABLE \"dbutil:file_manifest\" DROP COLUMN ctime_ns");
}

// A manifest of the release before is migrated by the first sync, inside
// its transaction, its holders kept: where the layout's own order would
// name another writer (Ann's row written by 1.inf, after sub/3.inf), the
// row is written again; a singer whose writer names another one now is
// pruned; then nothing is imported, and the catalogue is a fresh build's.
TEST_F(FolderSync, AnOlderManifestIsMigratedWithItsHolders) {
    const struct {
        bool with_change_time;
        const char *ann_holder;
        long long imported;
    } cases[] = {{true, "sub/3.inf", 0}, {true, "pack/1.inf", 1}, {false, "pack/1.inf", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.with_change_time ? "with" : "without") + " change time, Ann by " + c.ann_holder);
        db_.exec(
            "DELETE FROM song_tb; DELETE FROM singer_tb; DROP TABLE IF EXISTS \"dbutil:file_manifest\";"
            "DROP TABLE IF EXISTS \"dbutil:manifest_folder\"; DROP TABLE IF EXISTS \"dbutil:manifest_writer\"");
        Seen first;
        ASSERT_EQ(sync(DBUTIL_SYNC_OPTIONS_INIT, first), SQLITE_OK);
        db_.exec("INSERT INTO singer_tb(A) VALUES('Gone')");
        make_older_manifest(db_, c.with_change_time, c.ann_holder);

        dbutil_sync_options prune = DBUTIL_SYNC_OPTIONS_INIT;
        prune.prune = 1;
        Seen dry;
        prune.dry_run = 1;
        ASSERT_EQ(sync(prune, dry), SQLITE_OK);
        EXPECT_EQ(db_.value("select count(*) from pragma_table_info('dbutil:file_manifest') where name='holder'"), "1");
        prune.dry_run = 0;
        Seen migrated;
        dbutil_sync_summary summary{};
        summary.size = sizeof summary;
        ASSERT_EQ(sync(prune, migrated, &summary), SQLITE_OK);
        EXPECT_EQ(migrated.lines, dry.lines);
        EXPECT_EQ(summary.unchanged, 3);
        EXPECT_EQ(summary.imported, c.imported);
        EXPECT_EQ(db_.value("select count(*) from pragma_table_info('dbutil:file_manifest') where name='holder'"), "0");
        EXPECT_EQ(db_.value("select count(*) from \"dbutil:file_manifest\""), "4");
        EXPECT_EQ(songs(), "1One,2Two,3Three");
        EXPECT_EQ(db_.value("select group_concat(A, ',') from (select A from singer_tb order by A)"), "Ann,Bob");
        Seen again;
        ASSERT_EQ(sync(prune, again, &summary), SQLITE_OK);
        EXPECT_EQ(summary.imported, 0);
        EXPECT_EQ(summary.unchanged, 3);
    }
}

TEST_F(FolderSync, AnEmptyRootIsHeldBack) {
    Seen first;
    ASSERT_EQ(sync(DBUTIL_SYNC_OPTIONS_INIT, first), SQLITE_OK);
    dbutil_sync_summary summary{};
    summary.size = sizeof summary;
    const std::string pack = dir_.file("pack");
    std::filesystem::rename(pack, dir_.file("away"));
    std::filesystem::create_directories(pack);
    dbutil_sync_options prune = DBUTIL_SYNC_OPTIONS_INIT;
    prune.prune = 1;
    Seen held;
    ASSERT_EQ(sync(prune, held, &summary), SQLITE_OK);
    EXPECT_EQ(held.lines, (std::vector<std::string>{"failed pack"}));
    EXPECT_EQ(summary.roots_held, 1);
    EXPECT_EQ(summary.removed, 0);
    EXPECT_EQ(songs(), "1One,2Two,3Three");
    prune.force = 1;
    Seen forced;
    ASSERT_EQ(sync(prune, forced, &summary), SQLITE_OK);
    EXPECT_EQ(summary.roots_held, 0);
    EXPECT_EQ(summary.removed, 4);
    EXPECT_EQ(songs(), "");
}

// The handle's sync takes its mode from the handle and leaves the globals
// alone: an open-song handle stores open-song rows while ForOpenSong says
// normal, a missing root's reason goes to the handle's error text and
// errMsg stays as it was.
TEST_F(FolderSync, TheHandleEntryTouchesNoGlobal) {
    ForOpenSong = 0;
    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.open_song = 1;
    dbutil_catalogue *catalogue = dbutil_catalogue_open(db_, &settings);
    ASSERT_NE(catalogue, nullptr);
    const std::string pack = dir_.file("pack");
    const std::string missing = dir_.file("pakc");
    const char *roots[] = {pack.c_str()};
    const char *wrong[] = {missing.c_str()};
    dbutil_sync_summary summary{};
    summary.size = sizeof summary;
    EXPECT_EQ(dbutil_catalogue_sync(catalogue, wrong, 1, nullptr, &summary), SQLITE_MISUSE);
    ASSERT_NE(dbutil_catalogue_error(catalogue), nullptr);
    EXPECT_NE(std::string(dbutil_catalogue_error(catalogue)).find("pakc: no such file or folder"), std::string::npos);
    EXPECT_EQ(dbutil_catalogue_sync(catalogue, roots, 1, nullptr, &summary), SQLITE_OK);
    EXPECT_EQ(summary.files, 4);
    dbutil_catalogue_close(catalogue);
    // Open-song rows: TYPE on the open-song base, and 2_open.inf stored
    // over 2.inf (normal mode refuses it).
    EXPECT_EQ(db_.value("select group_concat(SID || ':' || TYPE) from (select * from song_tb order by SID)"),
              "1:528,2:16,3:528");
    EXPECT_EQ(ForOpenSong, 0);
    EXPECT_EQ(errMsg, nullptr);
    EXPECT_EQ(dbutil_catalogue_sync(nullptr, roots, 1, nullptr, nullptr), SQLITE_MISUSE);
}

// The manifest a host records through a catalogue handle describes the
// bytes the import read: a file rewritten between its import and its
// record is read again by the next sync, with workers or without; a file
// left alone is trusted.
struct Rewrite {
    dbutil_catalogue *catalogue = nullptr;
    dbutil_manifest *manifest = nullptr;
    std::vector<std::string> paths;
    std::string path;   // rewritten after its import, before its record ("": none)
    std::string bytes;  // its new content
    int recorded = 0;
};

bool set_mtime(const std::string &path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

extern "C" int rewrite_then_record(void *context, int index, int, const dbutil_import_report *) {
    auto *rewrite = static_cast<Rewrite *>(context);
    const std::string &path = rewrite->paths[static_cast<std::size_t>(index)];
    if (path == rewrite->path) {
        FILE *file = std::fopen(path.c_str(), "wb");
        if (!file) return 1;
        std::fputs(rewrite->bytes.c_str(), file);
        std::fclose(file);
        if (!set_mtime(path, 1500000100)) return 1;
    }
    if (dbutil_catalogue_record_file(rewrite->catalogue, rewrite->manifest, path.c_str()) != SQLITE_OK) return 1;
    ++rewrite->recorded;
    return 0;
}

TEST_F(FolderSync, RecordsTheBytesTheImportRead) {
    const struct {
        int workers;
        bool rewrite;
        const char *expected;  // the sync's lines
        const char *songs;
    } cases[] = {
        {1, true, "changed 1.inf|unchanged 2.inf|refused 2_open.inf|unchanged 3.inf|", "1Uno,2Two,3Three"},
        {4, true, "changed 1.inf|unchanged 2.inf|refused 2_open.inf|unchanged 3.inf|", "1Uno,2Two,3Three"},
        {4, false, "unchanged 1.inf|unchanged 2.inf|refused 2_open.inf|unchanged 3.inf|", "1One,2Two,3Three"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("workers " + std::to_string(c.workers) + (c.rewrite ? ", rewritten" : ", left alone"));
        ASSERT_EQ(sqlite3_exec(db_,
                               "delete from song_tb; delete from singer_tb; drop table if exists "
                               "\"dbutil:file_manifest\"; drop table if exists \"dbutil:manifest_folder\"; "
                               "drop table if exists \"dbutil:manifest_writer\"",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        dir_.write("pack/1.inf", "N One\nA Ann\n");
        Rewrite rewrite;
        for (const char *name : {"pack/1.inf", "pack/2.inf", "pack/2_open.inf", "pack/sub/3.inf"}) {
            rewrite.paths.push_back(dir_.file(name));
            ASSERT_TRUE(set_mtime(rewrite.paths.back(), 1500000000));  // old enough to be trusted
        }
        if (c.rewrite) {
            rewrite.path = rewrite.paths[0];
            rewrite.bytes = "N Uno\nA Ann\n";  // the same size
        }
        dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
        settings.hash_files = 1;
        rewrite.catalogue = dbutil_catalogue_open(db_, &settings);
        int rc = SQLITE_ERROR;
        rewrite.manifest = dbutil_manifest_open(db_, &rc);
        ASSERT_TRUE(rewrite.catalogue && rewrite.manifest) << rc;
        std::vector<const char *> paths;
        for (const std::string &path : rewrite.paths) paths.push_back(path.c_str());
        EXPECT_EQ(dbutil_catalogue_import_files(rewrite.catalogue, paths.data(), static_cast<int>(paths.size()),
                                                c.workers, rewrite_then_record, &rewrite),
                  4);
        EXPECT_EQ(rewrite.recorded, 4);
        dbutil_manifest_close(rewrite.manifest);
        dbutil_catalogue_close(rewrite.catalogue);
        EXPECT_EQ(db_.value("select count(*) from \"dbutil:file_manifest\""), "4");

        Seen seen;
        ASSERT_EQ(sync(DBUTIL_SYNC_OPTIONS_INIT, seen), SQLITE_OK);
        std::string lines;
        for (const std::string &line : seen.lines) lines += line + "|";
        EXPECT_EQ(lines, c.expected);
        EXPECT_EQ(songs(), c.songs);
    }
}

}  // namespace
