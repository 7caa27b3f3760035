// The power cut at every sync point of the library's writing entries: an
// apply of an update and of a snapshot, a channel install, an import in
// batches, a folder sync and a CSV load, in both journal modes at
// synchronous FULL (and EXTRA), and in WAL at NORMAL too. After each cut the database is
// opened again through the default VFS: it passes integrity_check and
// holds the catalogue before the work or after one of its commits, never
// anything else; with EXTRA (WAL: FULL), a cut after the work ended keeps
// all of it.
//
// DBUTIL_POWER_CUT_SEED fixes the seed (each failure names the one to give
// to repeat it); DBUTIL_POWER_CUT_ROUNDS sets how many torn variants each
// sync point gets (default 2).
#include "cut_seeds.h"
#include "cut_vfs.h"
#include "test_support.h"

#include "dbutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using testing_support::Database;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

constexpr long long kNow = 2200000000LL;  // 2039-09-18, past the 32-bit clock

// Every row of every table, each table's rows sorted: the database's
// content, whatever the order its pages hold it in.
std::string content_of(sqlite3 *db) {
    std::string content;
    sqlite3_stmt *tables = nullptr;
    sqlite3_prepare_v2(db, "select name from sqlite_master where type = 'table' order by name", -1, &tables, nullptr);
    std::vector<std::string> names;
    while (sqlite3_step(tables) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(tables, 0)));
    sqlite3_finalize(tables);
    for (const std::string &name : names) {
        sqlite3_stmt *rows = nullptr;
        if (sqlite3_prepare_v2(db, ("select * from \"" + name + "\"").c_str(), -1, &rows, nullptr) != SQLITE_OK) {
            content += "[unreadable " + name + "]";
            continue;
        }
        std::vector<std::string> lines;
        while (sqlite3_step(rows) == SQLITE_ROW) {
            std::string line;
            for (int column = 0; column < sqlite3_column_count(rows); ++column) {
                const int type = sqlite3_column_type(rows, column);
                line += std::to_string(type) + ":";
                if (type != SQLITE_NULL)
                    line.append(reinterpret_cast<const char *>(sqlite3_column_blob(rows, column)),
                                static_cast<std::size_t>(sqlite3_column_bytes(rows, column)));
                line += '\x1f';
            }
            lines.push_back(std::move(line));
        }
        sqlite3_finalize(rows);
        std::sort(lines.begin(), lines.end());
        content += "[" + name + "]";
        for (const std::string &line : lines) content += line + '\x1e';
    }
    return content;
}

std::string value_of(sqlite3 *db, const char *sql) {
    sqlite3_stmt *statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW &&
        sqlite3_column_text(statement, 0))
        value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return value;
}

std::string fingerprint_of(sqlite3 *db) {
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    return dbutil_catalogue_fingerprint(db, &fingerprint) == SQLITE_OK ? fingerprint.fingerprint : "(none)";
}

// The songs first to last, each titled with its version.
void add_songs(sqlite3 *db, int first, int last, int version) {
    std::string sql = "begin;";
    for (int sid = first; sid <= last; ++sid)
        sql += "insert or replace into song_tb(SID, N, A) values(" + std::to_string(sid) + ", 'Song " +
               std::to_string(sid) + " v" + std::to_string(version) + " " + std::string(40, 'x') + "', 'Singer " +
               std::to_string(sid % 17) + "');";
    sql += "insert or ignore into singer_tb(A) values('Singer 1'); commit;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

void remove_database(const std::string &path) {
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

struct Settings {
    const char *journal;
    const char *synchronous;
};
// A rollback journal at synchronous NORMAL is left out: its journal is
// synced once, not before and after its header, and a cut that tears the
// header can leave a corrupt database (this test found such cuts of an
// import in batches).
const std::vector<Settings> kAll = {{"delete", "extra"}, {"delete", "full"}, {"wal", "full"}, {"wal", "normal"}};

// The settings that keep a finished work through a cut: a commit in a
// rollback journal is the journal's unlink, on disk with its folder only
// at EXTRA; in WAL each commit's sync is FULL's.
bool durable(const Settings &settings) {
    return std::string(settings.synchronous) == "extra" ||
           (std::string(settings.journal) == "wal" && std::string(settings.synchronous) == "full");
}

// The work under the cut: a write on db that records the database's
// content after each of its commits in commits (when not null).
using Work = std::function<void(sqlite3 *db, std::vector<std::string> *commits)>;

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        pristine_ = dir_.file("pristine.db");
        box_ = dir_.file("box.db");
    }

    // Makes the pristine database with make (through the default VFS).
    void prepare(const std::function<void(sqlite3 *)> &make) {
        remove_database(pristine_);
        Database db(pristine_);
        make(db.get());
    }

    // The box's database as pristine, in the journal mode of settings.
    void reset_box(const Settings &settings) {
        remove_database(box_);
        std::filesystem::copy_file(pristine_, box_);
        Database db(box_);
        db.exec(std::string("pragma journal_mode = ") + settings.journal);
    }

    sqlite3 *open_cut(const Settings &settings) {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(box_.c_str(), &db, SQLITE_OPEN_READWRITE, power_cut::vfs_name()), SQLITE_OK);
        sqlite3_exec(db, (std::string("pragma synchronous = ") + settings.synchronous).c_str(), nullptr, nullptr,
                     nullptr);
        return db;
    }

    // What a reopened database holds wrong ("" when nothing): a failed
    // integrity check, or a content that is not one of allowed; final is
    // set when only the last of allowed will do.
    std::string problem(const std::vector<std::string> &allowed, bool final) const {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(box_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        const std::string integrity = value_of(db, "pragma integrity_check");
        std::string found;
        if (integrity != "ok") {
            found = "integrity_check says \"" + integrity + "\"";
        } else {
            const std::string content = content_of(db);
            const auto at = std::find(allowed.begin(), allowed.end(), content);
            if (at == allowed.end())
                found = "the database holds neither the state before nor one after a commit (fingerprint " +
                        fingerprint_of(db) + ")";
            else if (final && at + 1 != allowed.end()) found = "a finished, synced work was lost";
        }
        sqlite3_close(db);
        return found;
    }

    // Runs work at every sync point of it (and once after it ended) with
    // rounds seeds each, under each of settings, and checks what each cut
    // leaves (with check_ too). With sound set every cut must leave a sound
    // database; without, the cuts that do not are counted and returned.
    int cut_everywhere(const char *what, const Work &work, const std::vector<Settings> &settings_list = kAll,
                       bool sound = true) {
        const unsigned long rounds = power_cut::rounds();
        int cuts = 0, faults = 0;
        for (const Settings &settings : settings_list) {
            const std::string where =
                std::string(what) + " (journal " + settings.journal + ", synchronous " + settings.synchronous + ")";
            // The run without a cut: its sync points and its commits.
            reset_box(settings);
            std::vector<std::string> allowed;
            {
                Database before(box_);
                allowed.push_back(content_of(before.get()));
            }
            power_cut::arm(0, 0);
            sqlite3 *db = open_cut(settings);
            work(db, &allowed);
            sqlite3_close(db);
            const int syncs = power_cut::counts().syncs;
            {
                Database done(box_);
                EXPECT_EQ(content_of(done.get()), allowed.back()) << where << ": the run without a cut ended elsewhere";
            }
            EXPECT_GT(allowed.size(), 1u) << where << ": the work committed nothing";

            for (int point = 1; point <= syncs + 1; ++point) {
                for (unsigned long round = 0; round < rounds; ++round) {
                    const std::uint32_t seed = power_cut::seed_of(point, round);
                    const std::string failure = where + " cut at sync " + std::to_string(point) + " of " +
                                                std::to_string(syncs) + power_cut::seed_text(round, seed);
                    reset_box(settings);
                    power_cut::arm(point <= syncs ? point : 0, seed);
                    db = open_cut(settings);
                    work(db, nullptr);
                    sqlite3_close(db);
                    power_cut::restore();
                    ++cuts;

                    const bool final = point > syncs && durable(settings);
                    const std::string found = problem(allowed, final);
                    if (!sound) {
                        faults += found.empty() ? 0 : 1;
                        continue;
                    }
                    EXPECT_EQ(found, "") << failure;
                    if (!found.empty()) return faults;
                    if (check_) {
                        Database reopened(box_);
                        check_(reopened.get(), failure);
                    }
                }
            }
        }
        std::printf("%s: %d cuts\n", what, cuts);
        return faults;
    }

    TempDir dir_;
    std::string pristine_, box_;
    // An extra check of each reopened database (may stay empty).
    std::function<void(sqlite3 *, const std::string &)> check_;
};

// An update of 1% of a 400-song catalogue, and the snapshot of the same
// target: the database keeps the old fingerprint or gets the new one.
TEST_F(PowerCut, ApplyOfAnUpdateAndOfASnapshot) {
    std::string update, snapshot, old_fingerprint, new_fingerprint;
    {
        Database next(":memory:");
        Database empty(":memory:");
        ASSERT_TRUE(testing_support::make_catalogue(next.get()));
        ASSERT_TRUE(testing_support::make_catalogue(empty.get()));
        prepare([&](sqlite3 *db) {
            ASSERT_TRUE(testing_support::make_catalogue(db));
            add_songs(db, 1, 400, 1);
            add_songs(next.get(), 1, 400, 1);
            add_songs(next.get(), 1, 2, 2);      // changed
            add_songs(next.get(), 401, 402, 2);  // added
            next.exec("delete from song_tb where SID = 3");
            update = testing_support::diff_catalogues(db, next.get());
            old_fingerprint = fingerprint_of(db);
        });
        snapshot = testing_support::diff_catalogues(empty.get(), next.get());
        new_fingerprint = fingerprint_of(next.get());
    }
    check_ = [&](sqlite3 *db, const std::string &failure) {
        const std::string now = fingerprint_of(db);
        EXPECT_TRUE(now == old_fingerprint || now == new_fingerprint) << failure << ": a third fingerprint " << now;
    };
    for (const auto &[what, bytes, is_snapshot] :
         {std::make_tuple("apply of an update", &update, 0), std::make_tuple("apply of a snapshot", &snapshot, 1)}) {
        const std::string &file = *bytes;
        const int snap = is_snapshot;
        cut_everywhere(what, [&](sqlite3 *db, std::vector<std::string> *commits) {
            dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
            options.snapshot = snap;
            dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
            const void *updates[] = {file.data()};
            const size_t sizes[] = {file.size()};
            const int status = dbutil_apply_updates(db, updates, sizes, 1, &options, &result);
            if (commits) {
                EXPECT_EQ(status, DBUTIL_UPDATE_DONE) << result.message;
                commits->push_back(content_of(db));
            }
        });
    }
}

// The model finds what it is for: without syncs (synchronous OFF) the
// cut after an apply leaves some databases broken or half applied.
TEST_F(PowerCut, FindsTheFaultOfAWriterThatNeverSyncs) {
    std::string update;
    prepare([&](sqlite3 *db) {
        ASSERT_TRUE(testing_support::make_catalogue(db));
        add_songs(db, 1, 400, 1);
        Database next(":memory:");
        ASSERT_TRUE(testing_support::make_catalogue(next.get()));
        add_songs(next.get(), 1, 400, 2);
        update = testing_support::diff_catalogues(db, next.get());
    });
    const int faults = cut_everywhere(
        "apply without syncs",
        [&](sqlite3 *db, std::vector<std::string> *commits) {
            dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
            dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
            const void *updates[] = {update.data()};
            const size_t sizes[] = {update.size()};
            dbutil_apply_updates(db, updates, sizes, 1, &options, &result);
            if (commits) commits->push_back(content_of(db));
        },
        std::vector<Settings>(8, Settings{"delete", "off"}), false);
    EXPECT_GT(faults, 0) << "DBUTIL_POWER_CUT_SEED=" << power_cut::base_seed();
}

// A box at version 1 of a channel installs version 2 from its update: the
// catalogue and the accepted version move together, and the version
// never goes below 1.
TEST_F(PowerCut, ChannelInstall) {
    char public_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE], secret_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
    ASSERT_EQ(dbutil_channel_generate_keys(public_key, secret_key), 0);
    std::string update, base, target;
    Database next(":memory:");
    ASSERT_TRUE(testing_support::make_catalogue(next.get()));
    add_songs(next.get(), 1, 300, 1);
    add_songs(next.get(), 10, 12, 2);
    const auto index = [&](long long version, const std::string &fingerprint, const dbutil_channel_file *files,
                           int count) {
        dbutil_channel_release release = DBUTIL_CHANNEL_RELEASE_INIT;
        release.channel = "pop";
        release.version = version;
        release.fingerprint = fingerprint.c_str();
        release.published = kNow - 60;
        release.expires = kNow + 86400;
        release.folder = dir_.path().c_str();
        release.files = files;
        release.file_count = count;
        std::string bytes(DBUTIL_CHANNEL_INDEX_MAX_SIZE + 1, '\0');
        char message[DBUTIL_CHANNEL_MESSAGE_SIZE];
        const long long length = dbutil_channel_write_index(&release, secret_key, bytes.data(), bytes.size(), message);
        EXPECT_GT(length, 0) << message;
        bytes.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        return bytes;
    };
    dbutil_channel_options options = DBUTIL_CHANNEL_OPTIONS_INIT;
    options.public_key = public_key;
    options.now = kNow;
    prepare([&](sqlite3 *db) {
        ASSERT_TRUE(testing_support::make_catalogue(db));
        add_songs(db, 1, 300, 1);
        base = fingerprint_of(db);
        // The box is at version 1 already: its catalogue is version 1's.
        Database empty(":memory:");
        ASSERT_TRUE(testing_support::make_catalogue(empty.get()));
        write_file(dir_.file("snapshot1"), testing_support::diff_catalogues(empty.get(), db));
        const dbutil_channel_file snapshot[] = {{"snapshot1", nullptr}};
        const std::string first = index(1, base, snapshot, 1);
        dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
        ASSERT_EQ(dbutil_channel_check(db, first.data(), first.size(), &options, &result), DBUTIL_CHANNEL_CURRENT)
            << result.message;
        update = testing_support::diff_catalogues(db, next.get());
    });
    target = fingerprint_of(next.get());
    write_file(dir_.file("update"), update);
    const dbutil_channel_file files[] = {{"update", base.c_str()}};
    const std::string second = index(2, target, files, 1);
    check_ = [&](sqlite3 *db, const std::string &failure) {
        const std::string now = fingerprint_of(db);
        const std::string version = value_of(db, "select version from dbutil_channel_state");
        EXPECT_TRUE((now == base && version == "1") || (now == target && version == "2"))
            << failure << ": catalogue " << now << " with accepted version " << version;
    };
    cut_everywhere("channel install", [&](sqlite3 *db, std::vector<std::string> *commits) {
        dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
        const int status =
            dbutil_channel_install(db, second.data(), second.size(), update.data(), update.size(), &options, &result);
        if (commits) {
            EXPECT_EQ(status, DBUTIL_CHANNEL_UPDATED) << result.message;
            commits->push_back(content_of(db));
        }
    });
}

// Info files imported in host transactions of four files each: a cut
// leaves whole batches.
TEST_F(PowerCut, ImportInBatches) {
    std::vector<std::string> paths;
    for (int sid = 1; sid <= 16; ++sid)
        paths.push_back(dir_.write("inf/" + std::to_string(sid) + ".inf",
                                   "N Song " + std::to_string(sid) + "\nA Singer " + std::to_string(sid % 5) + "\n"));
    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.encoding = DBUTIL_ENCODING_UTF8;
    prepare([&](sqlite3 *db) {
        dbutil_catalogue *catalogue = dbutil_catalogue_open(db, &settings);
        ASSERT_EQ(dbutil_catalogue_create_schema(catalogue, 0), 1);
        dbutil_catalogue_close(catalogue);
    });
    cut_everywhere("import in batches", [&](sqlite3 *db, std::vector<std::string> *commits) {
        dbutil_catalogue *catalogue = dbutil_catalogue_open(db, &settings);
        for (std::size_t first = 0; first < paths.size(); first += 4) {
            std::vector<const char *> batch;
            for (std::size_t i = first; i < first + 4; ++i) batch.push_back(paths[i].c_str());
            if (sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) break;
            dbutil_catalogue_import_files(catalogue, batch.data(), 4, 1, nullptr, nullptr);
            if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
                if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
                break;
            }
            if (commits) commits->push_back(content_of(db));
        }
        dbutil_catalogue_close(catalogue);
        if (commits) EXPECT_EQ(commits->size(), 5u);
    });
}

// A sync of a folder where files were edited, removed and added since the
// last one, with prune: one transaction, all or nothing.
TEST_F(PowerCut, FolderSync) {
    for (int sid = 1; sid <= 30; ++sid)
        dir_.write("pack/" + std::to_string(sid) + ".inf", "N Song " + std::to_string(sid) + "\nA Ann\n");
    const std::string root = dir_.file("pack");
    const char *roots[] = {root.c_str()};
    dbutil_sync_options options = DBUTIL_SYNC_OPTIONS_INIT;
    options.prune = 1;
    prepare([&](sqlite3 *db) {
        dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
        dbutil_catalogue *catalogue = dbutil_catalogue_open(db, &settings);
        ASSERT_EQ(dbutil_catalogue_create_schema(catalogue, 0), 1);
        dbutil_catalogue_close(catalogue);
        ASSERT_EQ(dbutil_sync_info_folders(db, roots, 1, &options, nullptr), SQLITE_OK);
    });
    for (int sid = 1; sid <= 5; ++sid) std::filesystem::remove(dir_.file("pack/" + std::to_string(sid) + ".inf"));
    for (int sid = 6; sid <= 10; ++sid)
        dir_.write("pack/" + std::to_string(sid) + ".inf", "N Song " + std::to_string(sid) + " again\nA Bob\n");
    for (int sid = 31; sid <= 35; ++sid)
        dir_.write("pack/" + std::to_string(sid) + ".inf", "N Song " + std::to_string(sid) + "\nA Cid\n");
    // The manifest records a file changed in the last 3 seconds with a
    // size no file has: past them, every run records the same rows,
    // however long the runs before it took (under an emulator, seconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    cut_everywhere("folder sync", [&](sqlite3 *db, std::vector<std::string> *commits) {
        const int rc = dbutil_sync_info_folders(db, roots, 1, &options, nullptr);
        if (commits) {
            EXPECT_EQ(rc, SQLITE_OK);
            commits->push_back(content_of(db));
        }
    });
}

// A CSV load of 300 rows: all of them or none.
TEST_F(PowerCut, CsvLoad) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += std::to_string(i) + ",song name number " + std::to_string(i) + "," + std::to_string(i % 97) + "\n";
    const std::string csv = dir_.write("rows.csv", text);
    prepare([&](sqlite3 *db) {
        ASSERT_EQ(sqlite3_exec(db, "create table t(a INTEGER, b TEXT, c INTEGER); insert into t values(-1, 'kept', 0)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    });
    cut_everywhere("csv load", [&](sqlite3 *db, std::vector<std::string> *commits) {
        const int rc = ek_import_csv(db, "t", csv.c_str());
        if (commits) {
            EXPECT_EQ(rc, 1);
            commits->push_back(content_of(db));
        }
    });
}

}  // namespace
