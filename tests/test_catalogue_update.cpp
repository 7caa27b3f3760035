// The catalogue's fingerprint, the update between two catalogues and its
// application, through the exported entries as a box's host calls them.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using testing_support::Database;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<unsigned char>;

// A small random number from the generator's raw output (its sequence is
// the same on every machine; the standard's distributions are not).
unsigned pick(std::mt19937 &random, unsigned below) { return static_cast<unsigned>(random() % below); }

// The check does not stop the caller: when the call fails, the test is marked as failed with the
// library's message, and whatever text the structure holds is still returned.
std::string fingerprint_of(sqlite3 *db) {
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    const int rc = dbutil_catalogue_fingerprint(db, &fingerprint);
    EXPECT_EQ(rc, SQLITE_OK) << fingerprint.message;
    return fingerprint.fingerprint;
}

// Opens the file only for this call. The connection is gone on return, so a test may afterwards
// copy, replace or read the file byte by byte.
std::string fingerprint_of(const std::string &path) {
    Database db(path);
    return fingerprint_of(db.get());
}

// The library allocates the update and dbutil_free() releases it, so the bytes are copied into a
// vector first. A failure is reported with the library's reason, and the test goes on with
// whatever was returned.
Bytes diff_of(const std::string &old_path, const std::string &new_path) {
    Database old_db(old_path), new_db(new_path);
    void *update = nullptr;
    std::size_t size = 0;
    char why[256];
    EXPECT_EQ(dbutil_diff_catalogues_text(old_db, new_db, &update, &size, why, sizeof why), SQLITE_OK) << why;
    Bytes bytes(static_cast<unsigned char *>(update), static_cast<unsigned char *>(update) + size);
    dbutil_free(update);
    return bytes;
}

dbutil_apply_result apply_to(const std::string &path, const std::vector<Bytes> &chain,
                             dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT) {
    std::vector<const void *> updates;
    std::vector<std::size_t> sizes;
    for (const Bytes &update : chain) {
        updates.push_back(update.data());
        sizes.push_back(update.size());
    }
    Database db(path);
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    const int status =
        dbutil_apply_updates(db, updates.data(), sizes.data(), static_cast<int>(chain.size()), &options, &result);
    // The status comes back twice, as the return value and in the structure. Checking here that
    // they agree lets the tests look at the structure alone.
    EXPECT_EQ(status, result.status);
    return result;
}

// Every row of every catalogue table of a and b, compared both ways.
bool same_rows(const std::string &a, const std::string &b) {
    // This is a second opinion that does not rest on fingerprints. EXCEPT treats two NULLs as
    // equal, and it works on sets, so a repeated identical row would not be noticed. The two
    // counts are added, and only a sum of 0 means that neither side has a row the other lacks.
    Database db(a);
    db.exec("attach '" + b + "' as other");
    for (const char *table : {"song_tb", "singer_tb", "cr_tb"}) {
        const std::string t = table;
        if (db.value("select (select count(*) from (select * from main." + t + " except select * from other." + t +
                     ")) + (select count(*) from (select * from other." + t + " except select * from main." + t +
                     "))") != "0")
            return false;
    }
    return true;
}

void copy_database(const std::string &from, const std::string &to) {
    // Only the main file is copied. Anything still sitting in a -wal or -journal file beside it
    // would be left out, so the source should have no connection with pending writes.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// A generated catalogue and its monthly versions: each month changes about
// 3% of the songs, adds and withdraws some and renames a singer.
class Catalogue : public ::testing::Test {
protected:
    // With 400 songs, the 3% changed each month comes to 12 updates, and six versions give v0 to
    // v5.
    static constexpr int kSongs = 400;
    static constexpr int kVersions = 6;

    // Runs once for the whole suite, so the tests share these files and must treat them as
    // read-only; a test that writes takes a copy with box(). Each version is built on the one
    // before, which makes both single steps and longer jumps between versions meaningful.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // A fixed seed and the raw generator output make the same draws on every run, so a failing
        // version pair can be met again. An added or removed draw shifts all the values after it.
        std::mt19937 random(20261230);
        {
            Database db(version(0));
            ASSERT_TRUE(testing_support::make_catalogue(db));
            // Clears the global connection, so that it cannot keep pointing at this Database once
            // the block has closed it.
            qordb = nullptr;
            db.exec("begin");
            for (int singer = 0; singer < 60; ++singer) {
                db.exec("insert into singer_tb(A,S,CB) values('singer " + std::to_string(singer) + "'," +
                        std::to_string(pick(random, 20)) + "," + std::to_string(pick(random, 2)) + ")");
            }
            for (int sid = 1; sid <= kSongs; ++sid) add_song(db, sid, random);
            db.exec("commit");
        }
        for (int v = 1; v < kVersions; ++v) {
            // The previous version's connection went out of scope at the end of its round, so its
            // file is complete when it is copied.
            copy_database(version(v - 1), version(v));
            Database db(version(v));
            db.exec("begin");
            // Songs are drawn with repetition: one song may be changed twice in a month, and a
            // draw may hit a song that was already withdrawn and change nothing.
            for (int k = 0; k < kSongs * 3 / 100; ++k) {
                db.exec("update song_tb set N = N || ' (v" + std::to_string(v) +
                        ")', K = K + 1 where SID = " + std::to_string(1 + pick(random, kSongs)));
            }
            // New ids start at 400 + 100 * v, so version 1 adds 500 to 503 and version 5 adds 900
            // to 903. They never meet the first 400 or each other.
            for (int k = 0; k < 4; ++k) add_song(db, kSongs + 100 * v + k, random);
            // Only song_tb loses the row. A row with the same SID in cr_tb stays behind, so cr_tb
            // can hold ids that have no song.
            db.exec("delete from song_tb where SID = " + std::to_string(1 + pick(random, kSongs)));
            // The rename touches singer_tb and song_tb alike, so the songs keep matching their
            // singer. If the drawn singer was renamed in an earlier month, neither statement finds
            // a row.
            const std::string singer = "'singer " + std::to_string(pick(random, 60)) + "'";
            const std::string renamed = "'renamed " + std::to_string(v) + "'";
            db.exec("update singer_tb set A = " + renamed + " where A = " + singer);
            db.exec("update song_tb set A = " + renamed + " where A = " + singer);
            db.exec("commit");
        }
        // The tables stay and only their rows go. A diff from this file to a version therefore
        // consists of inserts alone, which is what the snapshot tests build on.
        copy_database(version(0), dir_->file("empty.db"));
        Database empty(dir_->file("empty.db"));
        empty.exec("delete from song_tb; delete from singer_tb; delete from cr_tb");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { testing_support::reset_library_state(); }

    static std::string version(int v) { return dir_->file("v" + std::to_string(v) + ".db"); }
    // A box: a copy of a version, in its own file.
    static std::string box(int v, const std::string &name = "box.db") {
        const std::string path = dir_->file(name);
        // A -wal, -shm or -journal left by an earlier box of the same name would be taken by
        // SQLite as belonging to the new copy and could be replayed into it. Connections to the
        // old box must be closed before this point.
        for (const char *suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
        copy_database(version(v), path);
        return path;
    }

    // Adds one song and, for every third id, a row in cr_tb; the first 400 ids give 133 of those.
    // The caller holds the transaction, which keeps hundreds of inserts quick.
    static void add_song(const Database &db, int sid, std::mt19937 &random) {
        const std::string id = std::to_string(sid);
        // Some values NULL, some empty, texts and integers mixed.
        const std::string year = pick(random, 4) == 0 ? "NULL" : pick(random, 3) == 0 ? "''" : "'199" + id + "'";
        db.exec("insert into song_tb(SID,N,A,K,TYPE,YN,ISTL) values(" + id + ",'song " + id + "','singer " +
                std::to_string(pick(random, 60)) + "'," + std::to_string(pick(random, 1000)) + ",257," + year + "," +
                std::to_string(pick(random, 3)) + ")");
        if (sid % 3 == 0) db.exec("insert into cr_tb values(" + id + "," + std::to_string(pick(random, 9)) + ")");
    }

    // A pointer, so that the directory is created and removed with the suite and not at program
    // start and exit.
    static TempDir *dir_;
};

TempDir *Catalogue::dir_ = nullptr;

// Each case runs two scripts on copies of the first version and says
// whether the two catalogues must have the same fingerprint.
struct FingerprintCase {
    // An empty second script means that the second copy stays exactly as version 0.
    const char *name;
    const char *first;
    const char *second;
    bool same;
};

// The pairs marked true differ in row order, file layout or a table of the tool's own. The pairs
// marked false differ in as little as a trailing space or the storage type of one value. For the
// row moved between tables both copies get an op_tb, and the same pair (3, 5) lies in op_tb on one
// side and in cr_tb on the other, so only the table tells them apart.
constexpr FingerprintCase kFingerprintCases[] = {
    {"rows written in another order",
     "create table t as select * from song_tb; delete from song_tb;"
     " insert into song_tb select * from t order by SID desc; drop table t",
     "", true},
    {"after VACUUM", "delete from cr_tb where SID > 300; vacuum", "delete from cr_tb where SID > 300", true},
    {"another page size", "pragma page_size = 1024; vacuum", "", true},
    {"WAL against rollback journal", "pragma journal_mode = wal", "pragma journal_mode = delete", true},
    {"a table the tool keeps for itself", "create table dbutil_applied(version integer)", "", true},
    {"a text changed", "update song_tb set N = 'song 7!' where SID = 7", "", false},
    {"an integer changed", "update song_tb set K = K + 1 where SID = 7", "", false},
    {"NULL against ''", "update song_tb set B = NULL where SID = 7", "update song_tb set B = '' where SID = 7", false},
    {"1 against '1'", "create table op_tb(SID INTEGER PRIMARY KEY, K); insert into op_tb values(1, 1)",
     "create table op_tb(SID INTEGER PRIMARY KEY, K); insert into op_tb values(1, '1')", false},
    {"a row moved between tables",
     "create table op_tb(SID INTERGER PRIMARY KEY ON CONFLICT REPLACE,K INTERGER); delete from cr_tb where SID = 3;"
     " insert into op_tb values(3, 5)",
     "create table op_tb(SID INTERGER PRIMARY KEY ON CONFLICT REPLACE,K INTERGER); update cr_tb set K = 5 where "
     "SID = 3",
     false},
    {"a singer renamed", "update singer_tb set A = 'singer 1 ' where A = 'singer 1'", "", false},
    {"a row withdrawn", "delete from song_tb where SID = 400", "", false},
};

TEST_F(Catalogue, FingerprintFollowsTheRowsAndNothingElse) {
    for (const FingerprintCase &c : kFingerprintCases) {
        SCOPED_TRACE(c.name);
        // Two names are needed here: with the default name the second copy would replace the
        // first.
        const std::string first = box(0, "first.db"), second = box(0, "second.db");
        // The temporary Database closes at the end of the statement, so the fingerprint is later
        // taken on a new connection from what is stored in the file.
        Database(first).exec(c.first);
        if (*c.second) Database(second).exec(c.second);
        const std::string a = fingerprint_of(first), b = fingerprint_of(second);
        // 64 hex digits stand for 32 bytes. An ASSERT, because two empty strings would otherwise
        // count as equal fingerprints.
        ASSERT_EQ(a.size(), 64u);
        EXPECT_EQ(a == b, c.same) << a << " " << b;
    }
}

TEST_F(Catalogue, FingerprintGivesEachTableItsRowsAndIsLowercaseHex) {
    Database db(version(0));
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    ASSERT_EQ(dbutil_catalogue_fingerprint(db, &fingerprint), SQLITE_OK);
    ASSERT_EQ(fingerprint.table_count, 3);
    // The order is part of the check: the tables are reported as song_tb, singer_tb, cr_tb.
    const char *names[] = {"song_tb", "singer_tb", "cr_tb"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(fingerprint.tables[i].name, names[i]);
        EXPECT_EQ(std::to_string(fingerprint.tables[i].rows),
                  db.value(std::string("select count(*) from ") + names[i]));
        EXPECT_EQ(std::string(fingerprint.tables[i].fingerprint).find_first_not_of("0123456789abcdef"),
                  std::string::npos);
    }
    // A set drops repeats, so a size of 4 means that the whole and each of the three tables have
    // different fingerprints.
    std::set<std::string> distinct = {fingerprint.fingerprint, fingerprint.tables[0].fingerprint,
                                      fingerprint.tables[1].fingerprint, fingerprint.tables[2].fingerprint};
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_STREQ(fingerprint.message, "");
    // A database without song_tb has no catalogue, and the call says so in
    // its own structure; a host built before the message field gets the
    // fingerprint without it; a shorter structure is refused.
    Database bare;
    EXPECT_EQ(dbutil_catalogue_fingerprint(bare, &fingerprint), SQLITE_NOTFOUND);
    EXPECT_STREQ(fingerprint.message, "no table song_tb");
    dbutil_fingerprint older = DBUTIL_FINGERPRINT_INIT;
    // The stated size ends just before message. The field is filled with a marker first, so that
    // any write past the stated size would be visible.
    older.size = offsetof(dbutil_fingerprint, message);
    std::memset(older.message, 'x', sizeof older.message);
    EXPECT_EQ(dbutil_catalogue_fingerprint(db, &older), SQLITE_OK);
    EXPECT_STREQ(older.fingerprint, fingerprint_of(db.get()).c_str());
    EXPECT_EQ(older.message[0], 'x');
    // One byte less no longer covers the fields before message, and the call is refused instead of
    // filling part of the structure.
    older.size -= 1;
    EXPECT_EQ(dbutil_catalogue_fingerprint(db, &older), SQLITE_MISUSE);
    EXPECT_EQ(dbutil_catalogue_fingerprint(nullptr, &fingerprint), SQLITE_MISUSE);
    EXPECT_STREQ(fingerprint.message, "dbutil_catalogue_fingerprint: bad call (db is null)");
}

TEST_F(Catalogue, DiffThenApplyGivesTheNewCatalogueOverRandomVersionPairs) {
    // The fixed seed gives the same pairs on every run. A pair may also go backwards, from a later
    // version to an earlier one, and rounds that draw the same version twice are skipped.
    std::mt19937 random(7);
    for (int round = 0; round < 8; ++round) {
        const int from = static_cast<int>(pick(random, kVersions)), to = static_cast<int>(pick(random, kVersions));
        if (from == to) continue;
        SCOPED_TRACE("from v" + std::to_string(from) + " to v" + std::to_string(to));
        const Bytes update = diff_of(version(from), version(to));
        dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
        ASSERT_EQ(dbutil_read_update(update.data(), update.size(), &info), DBUTIL_UPDATE_DONE) << info.message;
        // The header alone already names both ends of the update, so a host can learn from it,
        // without a catalogue, which version it fits.
        EXPECT_EQ(info.base, fingerprint_of(version(from)));
        EXPECT_EQ(info.target, fingerprint_of(version(to)));
        const std::string path = box(from);
        const dbutil_apply_result result = apply_to(path, {update});
        ASSERT_EQ(result.status, DBUTIL_UPDATE_DONE) << result.message;
        EXPECT_EQ(fingerprint_of(path), info.target);
        EXPECT_STREQ(result.to, info.target);
        // The fingerprint has agreed by now; comparing the rows as well would catch a fingerprint
        // that is blind to some difference.
        EXPECT_TRUE(same_rows(path, version(to)));
        // The counts say what changed: song_tb's row count moves by them.
        const long long before = std::stoll(Database(version(from)).value("select count(*) from song_tb"));
        const long long after = std::stoll(Database(path).value("select count(*) from song_tb"));
        ASSERT_STREQ(result.tables[0].name, "song_tb");
        // Updated rows leave the count alone, so only inserts and deletes enter: 4 inserted and 1
        // deleted would move it by 3.
        EXPECT_EQ(after - before, result.tables[0].inserted - result.tables[0].deleted);
    }
}

TEST_F(Catalogue, DiffIsDeterministicAndAnEmptyDiffIsAValidUpdate) {
    // Equal input must give equal bytes, so the same update can be made twice and compared or
    // checksummed.
    EXPECT_EQ(diff_of(version(1), version(3)), diff_of(version(1), version(3)));
    const Bytes none = diff_of(version(2), version(2));
    dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
    ASSERT_EQ(dbutil_read_update(none.data(), none.size(), &info), DBUTIL_UPDATE_DONE) << info.message;
    EXPECT_STREQ(info.base, info.target);
    for (int i = 0; i < info.table_count; ++i)
        EXPECT_EQ(info.tables[i].inserted + info.tables[i].updated + info.tables[i].deleted, 0);
    // Base and target are the same here, so the catalogue at version 2 counts as already there,
    // while one at version 3 matches neither end.
    EXPECT_EQ(apply_to(box(2), {none}).status, DBUTIL_UPDATE_ALREADY_AT_TARGET);
    EXPECT_EQ(apply_to(box(3), {none}).status, DBUTIL_UPDATE_WRONG_BASE);
}

TEST_F(Catalogue, AChainEqualsTheDirectUpdate) {
    // The last link jumps from version 2 to version 4, so a chain need not follow the monthly
    // steps; each base only has to equal the target before it.
    const std::vector<Bytes> chain = {diff_of(version(0), version(1)), diff_of(version(1), version(2)),
                                      diff_of(version(2), version(4))};
    const std::string stepped = box(0, "stepped.db"), direct = box(0, "direct.db");
    const dbutil_apply_result by_steps = apply_to(stepped, chain);
    ASSERT_EQ(by_steps.status, DBUTIL_UPDATE_DONE) << by_steps.message;
    ASSERT_EQ(apply_to(direct, {diff_of(version(0), version(4))}).status, DBUTIL_UPDATE_DONE);
    EXPECT_EQ(fingerprint_of(stepped), fingerprint_of(version(4)));
    EXPECT_TRUE(same_rows(stepped, direct));
    // A chain with a link missing is refused before anything is read.
    const dbutil_apply_result broken = apply_to(box(0), {chain[0], chain[2]});
    EXPECT_EQ(broken.status, DBUTIL_UPDATE_WRONG_BASE);
    EXPECT_EQ(broken.update, 1);
}

// The result names the chain's target whenever the last update's header
// was read and checked, whatever became of the apply.
TEST_F(Catalogue, TheResultNamesTheChainsTarget) {
    const Bytes one = diff_of(version(0), version(1)), two = diff_of(version(1), version(2)),
                four = diff_of(version(2), version(4));
    // Half the file keeps the whole header at the front but loses the end with its checksum, so
    // the damage is found although the header can still be read.
    const Bytes cut(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(one.size() / 2));
    // The target comes from the last update, so damage to the first link does not hide it, while a
    // damaged last link leaves it empty. In the case "already there" a box at version 0 is offered
    // the way from version 1 back to 0, which changes nothing.
    const struct {
        const char *name;
        std::vector<Bytes> chain;
        int status;
        std::string target;
    } cases[] = {
        {"applied", {one, two}, DBUTIL_UPDATE_DONE, fingerprint_of(version(2))},
        {"first damaged", {cut, two}, DBUTIL_UPDATE_MALFORMED, fingerprint_of(version(2))},
        {"last damaged", {one, cut}, DBUTIL_UPDATE_MALFORMED, ""},
        {"a link missing", {one, four}, DBUTIL_UPDATE_WRONG_BASE, fingerprint_of(version(4))},
        {"already there",
         {diff_of(version(1), version(0))},
         DBUTIL_UPDATE_ALREADY_AT_TARGET,
         fingerprint_of(version(0))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const dbutil_apply_result result = apply_to(box(0), c.chain);
        EXPECT_EQ(result.status, c.status) << result.message;
        EXPECT_EQ(result.target, c.target);
    }
    // A host built before the field: its result is filled up to it, and
    // the bytes past its size are left alone.
    dbutil_apply_result older = DBUTIL_APPLY_RESULT_INIT;
    // The size again stops just before the newer field, and the marker bytes show whether the
    // library keeps to it.
    older.size = offsetof(dbutil_apply_result, target);
    std::memset(older.target, 'x', sizeof older.target);
    const void *updates[] = {one.data()};
    const std::size_t sizes[] = {one.size()};
    Database db(box(0));
    EXPECT_EQ(dbutil_apply_updates(db, updates, sizes, 1, nullptr, &older), DBUTIL_UPDATE_DONE) << older.message;
    EXPECT_EQ(older.size, offsetof(dbutil_apply_result, target));
    EXPECT_EQ(older.to, fingerprint_of(version(1)));
    EXPECT_EQ(std::string(older.target, sizeof older.target), std::string(sizeof older.target, 'x'));
    // One byte below the oldest accepted size the call is refused as a bad call, although its
    // other arguments are those that worked just above.
    dbutil_apply_result shorter = DBUTIL_APPLY_RESULT_INIT;
    shorter.size = offsetof(dbutil_apply_result, target) - 1;
    EXPECT_EQ(dbutil_apply_updates(db, updates, sizes, 1, nullptr, &shorter), DBUTIL_UPDATE_BAD_CALL);
}

TEST_F(Catalogue, ADivergedCatalogueIsRefusedWithNothingWritten) {
    const Bytes update = diff_of(version(1), version(2));
    // One change in each catalogue table and of each kind: an update, a delete and an insert. Each
    // makes the box differ from version 1 in a single row.
    for (const char *change : {"update song_tb set YN = 'x' where SID = 11", "delete from cr_tb where SID = 9",
                               "insert into singer_tb(A) values('someone new')"}) {
        SCOPED_TRACE(change);
        const std::string path = box(1);
        Database(path).exec(change);
        // The whole file is kept as bytes, not only its fingerprint, so that even a write that was
        // undone or made outside the catalogue tables would show. It is read while no connection
        // is open.
        const std::string before = testing_support::read_file(path);
        const std::string fingerprint = fingerprint_of(path);
        const dbutil_apply_result result = apply_to(path, {update});
        EXPECT_EQ(result.status, DBUTIL_UPDATE_WRONG_BASE);
        // The message must name where the catalogue stands as well as both ends of the update, so
        // that a host's log alone tells which update was missing or which box has drifted.
        EXPECT_NE(std::string(result.message).find("the catalogue is at " + fingerprint), std::string::npos)
            << result.message;
        EXPECT_NE(
            std::string(result.message)
                .find("this update goes from " + fingerprint_of(version(1)) + " to " + fingerprint_of(version(2))),
            std::string::npos);
        EXPECT_EQ(testing_support::read_file(path), before);
    }
}

TEST_F(Catalogue, DamagedOrForeignUpdatesAreRefusedBeforeTheFirstWrite) {
    const Bytes update = diff_of(version(0), version(3));
    std::vector<std::pair<std::string, Bytes>> cases;
    // The cuts reach from nothing at all, through a piece of the header and the first bytes after
    // its 96, to a file that lacks only its last byte.
    for (std::size_t keep : {std::size_t{0}, std::size_t{5}, std::size_t{100}, update.size() / 2, update.size() - 1})
        cases.emplace_back("cut to " + std::to_string(keep), Bytes(update.begin(), update.begin() + keep));
    // The positions fall in different parts of the layout: 3 in the leading magic, 9 in the
    // version, 20 in the base fingerprint, 90 in the payload size, 100 in the first table entry,
    // and the last byte in the checksum.
    for (std::size_t at : {std::size_t{3}, std::size_t{9}, std::size_t{20}, std::size_t{90}, std::size_t{100},
                           update.size() / 2, update.size() - 1}) {
        Bytes flipped = update;
        flipped[at] ^= 0x10;
        cases.emplace_back("bit flipped at " + std::to_string(at), flipped);
    }
    // Extra bytes at the end are refused too: the length must agree exactly with what the header
    // states.
    Bytes longer = update;
    longer.push_back(0);
    cases.emplace_back("a byte more", longer);
    const std::string database_file = testing_support::read_file(version(0));
    cases.emplace_back("a database file", Bytes(database_file.begin(), database_file.begin() + 4096));
    cases.emplace_back("text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    const std::string path = box(0);
    const std::string before = testing_support::read_file(path);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
        EXPECT_EQ(dbutil_read_update(c.second.data(), c.second.size(), &info), DBUTIL_UPDATE_MALFORMED);
        EXPECT_STRNE(info.message, "");
        // The sound update stands first in the chain, and the damage is reported at index 1. Since
        // the file stays byte for byte the same, the first link was not left applied while the
        // second was still unread.
        const dbutil_apply_result result = apply_to(path, {update, c.second});
        EXPECT_EQ(result.status, DBUTIL_UPDATE_MALFORMED);
        EXPECT_EQ(result.update, 1);
        EXPECT_EQ(testing_support::read_file(path), before);
    }
}

// A well-formed update that says something untrue: its header is changed
// and its checksum made again, as a faulty publisher would.
Bytes resealed(Bytes update, std::size_t at, const std::string &hex) {
    // Two hex digits make one byte, so a 64-digit fingerprint fills 32 bytes from at. The range
    // must lie inside the update and before the checksum.
    for (std::size_t i = 0; i < hex.size() / 2; ++i)
        update[at + i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    // The last 32 bytes hold the SHA-256 of everything before them. It has to be computed after
    // the change, or the file would be refused as damaged before its untrue content is looked at.
    unsigned int size = 0;
    EXPECT_EQ(
        EVP_Digest(update.data(), update.size() - 32, update.data() + update.size() - 32, &size, EVP_sha256(), nullptr),
        1);
    return update;
}

TEST_F(Catalogue, UntrueUpdatesAreRolledBack) {
    // The base lies at byte 16 and the target 32 bytes later at 48. The first table entry starts
    // at 96 with 16 bytes of name, so its first count begins at 112.
    constexpr std::size_t kBase = 16, kTarget = 48, kFirstCount = 96 + 16;
    const Bytes update = diff_of(version(1), version(2));
    struct Case {
        const char *name;
        int box;
        std::size_t at;
        std::string hex;
        int status;
    };
    // Each case changes a single claim and chooses the box that gets the update past the earlier
    // checks. With another base, the box stands at version 3 and the header says so too, so the
    // mismatch only shows when a row does not fit. For the counts, the last byte of an eight-byte
    // big-endian number becomes 0x63, which is 99.
    const Case cases[] = {
        // Its changes do not fit the rows of the catalogue it claims.
        {"another base", 3, kBase, fingerprint_of(version(3)), DBUTIL_UPDATE_CONFLICT},
        // Its changes do not lead where it claims.
        {"another target", 1, kTarget, fingerprint_of(version(5)), DBUTIL_UPDATE_TARGET_MISMATCH},
        {"other counts", 1, kFirstCount + 7, "63", DBUTIL_UPDATE_MALFORMED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = box(c.box);
        const std::string before = testing_support::read_file(path);
        const dbutil_apply_result result = apply_to(path, {resealed(update, c.at, c.hex)});
        EXPECT_EQ(result.status, c.status) << result.message;
        // In these cases the refusal may come after changes have begun, so the unchanged file
        // shows that the rollback was complete.
        EXPECT_EQ(testing_support::read_file(path), before);
        EXPECT_EQ(Database(path).value("pragma integrity_check"), "ok");
    }
}

// Changes of the wrong shape inside a sound file: a changeset on which
// SQLite's own iterator never returns is refused by the reader, at once.
TEST_F(Catalogue, AChangesetOfTheWrongShapeIsRefused) {
    // The sample is read from the source tree, so the test needs that tree where it was built. An
    // empty read stops the test, because an empty changeset would be refused for another reason.
    const std::string changes = testing_support::read_file(
        DBUTIL_SOURCE_DIR "/fuzz/regressions/fuzz_apply_update/changeset_that_hangs_the_iterator");
    ASSERT_FALSE(changes.empty());
    // The buffer is made for the worst case first and then cut to the length that ZSTD_compress()
    // returns.
    Bytes payload(ZSTD_compressBound(changes.size()));
    payload.resize(ZSTD_compress(payload.data(), payload.size(), changes.data(), changes.size(), 3));
    // The header of the file layout: magic, version 1, no tables, both
    // fingerprints, the sizes; then the payload and room for the checksum.
    Bytes file = {0x89, 'D', 'B', 'U', '\r', '\n', 0x1A, '\n', 0, 0, 0, 1, 0, 0, 0, 0};
    file.resize(96);
    // Both sizes are stored as eight bytes with the highest first: a size of 300 (0x12C) puts 0x01
    // at index 6 and 0x2C at index 7.
    for (int i = 0; i < 8; ++i) {
        file[80 + i] = static_cast<unsigned char>(changes.size() >> (56 - 8 * i));
        file[88 + i] = static_cast<unsigned char>(payload.size() >> (56 - 8 * i));
    }
    file.insert(file.end(), payload.begin(), payload.end());
    file.resize(file.size() + 32);
    const std::string base = fingerprint_of(version(0));
    // Each call seals the file again, so after the outer one the checksum covers both
    // fingerprints. Base and target are genuine, which leaves the changes themselves as the only
    // thing wrong.
    file = resealed(resealed(file, 16, base), 48, fingerprint_of(version(1)));
    dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
    EXPECT_EQ(dbutil_read_update(file.data(), file.size(), &info), DBUTIL_UPDATE_MALFORMED);
    EXPECT_STREQ(info.message, "damaged (the changes are not a changeset)");
    const std::string path = box(0);
    // The box stands at the stated base, so the refusal cannot come from the base check.
    EXPECT_EQ(apply_to(path, {file}).status, DBUTIL_UPDATE_MALFORMED);
    EXPECT_EQ(fingerprint_of(path), base);
}

// A file of the update layout around a changeset of the given bytes, its
// checksum made: base and target as hex, one song_tb insert counted.
Bytes sealed_update(const Bytes &payload, uint64_t changeset_size, const std::string &base, const std::string &target) {
    // The last four of these bytes are the number of table entries, here 1. The true size of the
    // changeset is a parameter and is not worked out here, so that a test can state a false one.
    Bytes file = {0x89, 'D', 'B', 'U', '\r', '\n', 0x1A, '\n', 0, 0, 0, 1, 0, 0, 0, 1};
    // 96 bytes of header, one table entry of 40 (16 for the name and three counts of 8) and 32 for
    // the checksum. The rest stays zero, so two of the counts are 0.
    file.resize(96 + 40 + 32);
    for (int i = 0; i < 8; ++i) {
        file[80 + i] = static_cast<unsigned char>(changeset_size >> (56 - 8 * i));
        file[88 + i] = static_cast<unsigned char>(static_cast<uint64_t>(payload.size()) >> (56 - 8 * i));
    }
    std::memcpy(&file[96], "song_tb", 7);
    file[96 + 16 + 7] = 1;  // one row inserted
    // The payload goes in at byte 136, between the table entry and the checksum, which moves to
    // the end.
    file.insert(file.begin() + 96 + 40, payload.begin(), payload.end());
    return resealed(resealed(file, 16, base), 48, target);
}

// One song_tb insert whose N holds text_size bytes, in the session
// extension's changeset layout, compressed as it is made (the text is
// never held whole). Sets changeset_size to its size uncompressed.
Bytes huge_insert(sqlite3 *db, uint64_t text_size, uint64_t &changeset_size) {
    // A second connection to the same file, because the rows helper belongs to Database while the
    // caller hands over a bare sqlite3 pointer. The file must therefore be on disk and have
    // song_tb in it.
    Database schema_reader(sqlite3_db_filename(db, "main"));
    const std::vector<std::string> columns = schema_reader.rows("select name, pk from pragma_table_info('song_tb')");
    // The changeset opens with 'T', the number of columns, one byte per column that marks the key,
    // and the table name with its terminating zero. Then comes the change: the insert code and a
    // zero byte for a direct change.
    Bytes head = {'T'};
    head.push_back(static_cast<unsigned char>(columns.size()));
    for (const std::string &column : columns) head.push_back(column.back() == '1' ? 1 : 0);
    for (char c : std::string("song_tb")) head.push_back(static_cast<unsigned char>(c));
    head.push_back(0);
    head.push_back(SQLITE_INSERT);
    head.push_back(0);
    // The parts before and after the large text are built separately, since the text itself is
    // only produced while compressing. The table must have a column N, and the key column must
    // come before it, because the key's value is always appended to head.
    Bytes tail;
    for (const std::string &column : columns) {
        const std::string name = column.substr(0, column.find('|'));
        if (column.back() == '1') {
            // An integer is a type byte followed by eight bytes, highest first, so seven zeros and
            // 77 make the key 77.
            head.push_back(SQLITE_INTEGER);
            for (int i = 0; i < 7; ++i) head.push_back(0);
            head.push_back(77);
        } else if (name == "N") {
            head.push_back(SQLITE_TEXT);
            unsigned char digits[10];
            int n = 0;
            // The text length is written as a varint, seven bits to a byte, the highest group
            // first and the top bit set on each byte but the last. 5000 is 39 * 128 + 8 and
            // becomes A7 08; 2000000000 becomes 87 B9 D6 A8 00. The test for n == 0 gives a length
            // of 0 its one byte.
            for (uint64_t v = text_size; v > 0 || n == 0; v >>= 7) digits[n++] = static_cast<unsigned char>(v & 0x7F);
            for (int i = n - 1; i >= 0; --i) head.push_back(static_cast<unsigned char>(digits[i] | (i ? 0x80 : 0)));
            // One placeholder byte makes tail non-empty, which sends the columns after N there. It
            // is taken out again below, before the sizes are added up.
            tail.assign(1, 0);  // marks where the text goes
        } else {
            (tail.empty() ? head : tail).push_back(SQLITE_NULL);
        }
    }
    tail.erase(tail.begin());
    changeset_size = head.size() + text_size + tail.size();
    ZSTD_CCtx *context = ZSTD_createCCtx();
    Bytes out;
    Bytes chunk(ZSTD_CStreamOutSize());
    const Bytes text(1 << 20, 'a');
    // Pushes one piece through the compressor. In the middle of the stream it is done once the
    // input is used up; at the end it goes on until zstd reports that nothing is left to flush. An
    // error also ends the loop, since otherwise it would never finish.
    auto feed = [&](const unsigned char *data, std::size_t size, ZSTD_EndDirective end) {
        ZSTD_inBuffer input = {data, size, 0};
        for (;;) {
            ZSTD_outBuffer output = {chunk.data(), chunk.size(), 0};
            const std::size_t left = ZSTD_compressStream2(context, &output, &input, end);
            out.insert(out.end(), chunk.data(), chunk.data() + output.pos);
            if (ZSTD_isError(left) || (end == ZSTD_e_end ? left == 0 : input.pos == input.size)) return;
        }
    };
    feed(head.data(), head.size(), ZSTD_e_continue);
    // The same 1 MiB block is fed again and again, with a shorter last step: 2000000000 bytes take
    // 1907 full blocks and one partial one.
    for (uint64_t left = text_size; left > 0;) {
        const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(left, text.size()));
        feed(text.data(), step, ZSTD_e_continue);
        left -= step;
    }
    feed(tail.data(), tail.size(), ZSTD_e_end);
    ZSTD_freeCCtx(context);
    return out;
}

// Runs an apply in a child process whose address space is limited as a
// small box's memory is (not under a sanitizer, whose shadow memory needs
// more), and hands back its status and message.
std::pair<int, std::string> apply_in_small_box(const std::string &path, const Bytes &update) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return {-1, "no pipe"};
    // The limit must not touch the test process itself, so the apply happens in a child. The child
    // opens its own connection after the fork, because an SQLite connection must not be carried
    // across one.
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // 512 MiB of address space is far less than the 2000000000 bytes the update claims, so an
        // apply that tried to hold the value whole would fail here.
        const rlimit limit = {512ul << 20, 512ul << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
#endif
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        const void *bytes = update.data();
        const std::size_t size = update.size();
        dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
        dbutil_apply_updates(db, &bytes, &size, 1, nullptr, &result);
        sqlite3_close(db);
        const ssize_t written = write(pipe_ends[1], result.message, std::strlen(result.message));
        // _exit() ends the child without running the test program's destructors and exit handlers
        // a second time. The status travels as the exit code; 100 and 101 report trouble in the
        // child itself.
        _exit(written >= 0 ? result.status : 101);
    }
    // The parent has to close its copy of the writing end, or the read loop below would never see
    // the end of the data.
    close(pipe_ends[1]);
    std::string message;
    char buffer[512];
    // Reads to the end before waiting, so that the child cannot hang on a full pipe while the
    // parent waits for its exit.
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that was killed gives -1000 minus the signal, for example -1009 for SIGKILL, which
    // cannot be taken for a status of the library.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status), message};
}

// A small file whose changeset claims a value of 2,000,000,000 bytes: the
// base is checked from the header before any changes are read, and the
// changes are measured before SQLite's iterator, which would hold the
// value whole, sees them.
TEST_F(Catalogue, AnUpdateThatUnpacksToGigabytesIsRefusedInLittleMemory) {
    const std::string path = box(1);
    const std::string base = fingerprint_of(path);
    uint64_t changeset_size = 0;
    Bytes payload;
    {
        // The connection is closed with this block, before the file is read as bytes and before a
        // child is forked.
        Database db(path);
        payload = huge_insert(db, 2000000000, changeset_size);
    }
    // The point of the test is a small file with a huge content: under 100 KiB that unpack to
    // about 2 GB.
    ASSERT_LT(payload.size(), 100u * 1024);
    struct Case {
        const char *name;
        std::string base;
        uint64_t stated;
        int status;
        std::string message;
    };
    // In the second case the value is just as large, yet the answer is the wrong base, which shows
    // that the base is looked at first. In the third the header states 4000 bytes, and unpacking
    // stops as soon as there are more. The messages are compared only as beginnings.
    const Case cases[] = {
        {"a value beyond the limit", base, changeset_size, DBUTIL_UPDATE_MALFORMED,
         "update 1 refused: too large (a value of 2000000000 bytes; at most 262144)"},
        {"another base", fingerprint_of(version(2)), changeset_size, DBUTIL_UPDATE_WRONG_BASE, "this update goes from"},
        {"more bytes than stated", base, 4000, DBUTIL_UPDATE_MALFORMED,
         "update 1 refused: damaged (the changes are larger than the size stated)"},
    };
    const std::string before = testing_support::read_file(path);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes update = sealed_update(payload, c.stated, c.base, fingerprint_of(version(3)));
        const auto [status, message] = apply_in_small_box(path, update);
        EXPECT_EQ(status, c.status) << message;
        // rfind() with position 0 can match only at the very start, so this asks whether the
        // message begins with the expected text.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(testing_support::read_file(path), before);
    }
    // The reader alone, without a connection, takes its own limit.
    const Bytes update = sealed_update(payload, changeset_size, base, fingerprint_of(version(3)));
    dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
    EXPECT_EQ(dbutil_read_update(update.data(), update.size(), &info), DBUTIL_UPDATE_MALFORMED);
    EXPECT_STREQ(info.message, "too large (a value of 2000000000 bytes; at most 262144)");
    // A connection with a lower length limit refuses smaller values.
    uint64_t small_size = 0;
    Bytes small;
    {
        Database db(path);
        small = huge_insert(db, 5000, small_size);
    }
    Database db(path);
    // A value of 5000 bytes is well below the general limit of 262144, so a refusal here can only
    // come from this connection's own limit of 4000. The limit belongs to the connection, so the
    // apply must use the same one.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 4000);
    const Bytes small_update = sealed_update(small, small_size, base, fingerprint_of(version(3)));
    const void *bytes = small_update.data();
    const std::size_t size = small_update.size();
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    EXPECT_EQ(dbutil_apply_updates(db, &bytes, &size, 1, nullptr, &result), DBUTIL_UPDATE_MALFORMED);
    EXPECT_STREQ(result.message,
                 "update 1 refused: too large (a value of 5000 bytes; at most 4000); nothing was changed");
}

// A host's reader over an update in memory that can fail or change its
// bytes from a given read on, and notes the largest piece asked for.
struct FlakyReader {
    // Borrowed: the update must outlive the reader, and the reader must stay where it is while a
    // source made from it is in use, because the source points back at it.
    const Bytes *bytes;
    int fail_from = 0;  // 0: never
    int flip_from = 0;  // 0: never
    int calls = 0;
    std::size_t largest = 0;

    static long long read(void *context, uint64_t offset, void *buffer, size_t size) {
        auto *self = static_cast<FlakyReader *>(context);
        ++self->calls;
        self->largest = std::max(self->largest, size);
        // Calls are counted from 1, so fail_from = 1 fails the very first read. From that read on,
        // every later one fails too.
        if (self->fail_from && self->calls >= self->fail_from) return -1;
        if (offset > self->bytes->size()) return -1;
        // Near the end the piece is shortened to what is left; a read at exactly the end gives 0
        // bytes.
        const std::size_t n = std::min<std::size_t>(size, self->bytes->size() - offset);
        std::memcpy(buffer, self->bytes->data() + offset, n);
        // Changes the lowest bit of the middle byte: a piece of 96 bytes comes back with byte 48
        // altered. The update in memory stays as it is, so earlier reads have seen other bytes
        // than later ones.
        if (self->flip_from && self->calls >= self->flip_from && n > 0)
            static_cast<unsigned char *>(buffer)[n / 2] ^= 1;
        return static_cast<long long>(n);
    }
    dbutil_update_source source() {
        dbutil_update_source s = DBUTIL_UPDATE_SOURCE_INIT;
        s.length = bytes->size();
        // The static function carries the plain signature the library calls, and context brings
        // the object back to it.
        s.read_at = read;
        s.context = this;
        return s;
    }
};

// An update read from a descriptor or a host's reader is applied as from
// memory; a read that fails, or bytes that change between the reads, at
// any read of the call, leave the catalogue as it was.
TEST_F(Catalogue, AnUpdateFromASourceIsAppliedAsFromMemoryOrNotAtAll) {
    const Bytes update = diff_of(version(0), version(3));
    const std::string file = dir_->file("update.upd");
    // The update is written to a file, so that the descriptor case reads exactly the bytes that
    // the in-memory cases use.
    testing_support::write_file(file, std::string(update.begin(), update.end()));
    {
        const std::string path = box(0);
        Database db(path);
        dbutil_update_source source = DBUTIL_UPDATE_SOURCE_INIT;
        source.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        source.length = update.size();
        ASSERT_GE(source.fd, 0);
        dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
        EXPECT_EQ(dbutil_apply_update_sources(db, &source, 1, nullptr, &result), DBUTIL_UPDATE_DONE) << result.message;
        // The offset of the descriptor is still 0 after the call, so a host may share the
        // descriptor or go on reading from where it was.
        EXPECT_EQ(lseek(source.fd, 0, SEEK_CUR), 0);
        close(source.fd);
        EXPECT_EQ(fingerprint_of(db.get()), fingerprint_of(version(3)));
    }
    // This reader never fails. Its run gives the number of reads that an undisturbed apply makes,
    // which is the range of the loop below.
    FlakyReader whole{&update};
    {
        const std::string path = box(0);
        Database db(path);
        const dbutil_update_source source = whole.source();
        dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
        EXPECT_EQ(dbutil_apply_update_sources(db, &source, 1, nullptr, &result), DBUTIL_UPDATE_DONE) << result.message;
        EXPECT_EQ(fingerprint_of(db.get()), fingerprint_of(version(3)));
        // No single piece asked for may exceed 128 KiB, so a host knows how large a buffer it may
        // have to fill.
        EXPECT_LE(whole.largest, 128u * 1024);
    }
    const std::string base = fingerprint_of(version(0));
    // Goes through each read of a whole apply, once with failing and once with altered bytes, so
    // that trouble is met in each phase of the call, also after writing has begun.
    for (int from = 1; from <= whole.calls; ++from) {
        for (bool flip : {false, true}) {
            SCOPED_TRACE((flip ? "bytes changed from read " : "reads fail from read ") + std::to_string(from));
            // The members are set in order: the update, then the first failing read, then the
            // first altered read. Exactly one of the last two is non-zero.
            FlakyReader reader{&update, flip ? 0 : from, flip ? from : 0};
            const std::string path = box(0);
            Database db(path);
            const dbutil_update_source source = reader.source();
            dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
            EXPECT_NE(dbutil_apply_update_sources(db, &source, 1, nullptr, &result), DBUTIL_UPDATE_DONE);
            EXPECT_STRNE(result.message, "");
            // Asked on the same connection that ran the apply, so a transaction left open or
            // rolled back only in part would show here as well.
            EXPECT_EQ(fingerprint_of(db.get()), base);
            EXPECT_EQ(db.value("pragma integrity_check"), "ok");
        }
    }
    // Sources without a way to read them are bad calls.
    Database db(box(0));
    dbutil_update_source none = DBUTIL_UPDATE_SOURCE_INIT;
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    EXPECT_EQ(dbutil_apply_update_sources(db, &none, 1, nullptr, &result), DBUTIL_UPDATE_BAD_CALL);
    EXPECT_EQ(dbutil_apply_update_sources(db, nullptr, 1, nullptr, &result), DBUTIL_UPDATE_BAD_CALL);
    // A source that worked before is refused once its size field is too small, so the refusal is
    // due to the size alone.
    none = whole.source();
    none.size = 1;
    EXPECT_EQ(dbutil_apply_update_sources(db, &none, 1, nullptr, &result), DBUTIL_UPDATE_BAD_CALL);
}

// A box with little memory installs a snapshot from a descriptor: the
// apply holds pieces of the file, a decompression window and SQLite's page
// cache, never the file. The child's address space is limited to 64 MiB
// (not under a sanitizer, whose shadow memory needs more).
TEST_F(Catalogue, ASnapshotFromADescriptorInstallsIn64MiB) {
    const std::string big = dir_->file("big.db");
    {
        copy_database(dir_->file("empty.db"), big);
        Database db(big);
        // Each of the 20000 songs carries 60 random bytes as 120 hex digits. The digits shrink to
        // about half, but the randomness does not compress, which leaves roughly 1.2 MB and
        // satisfies the size check at the end.
        db.exec(
            "with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000)"
            " insert into song_tb(SID, N, A, K) select i, 'song ' || i || ' ' || hex(randomblob(60)),"
            " 'singer ' || (i % 997), i from n");
    }
    const Bytes snapshot = diff_of(dir_->file("empty.db"), big);
    const std::string file = dir_->file("snapshot.upd");
    testing_support::write_file(file, std::string(snapshot.begin(), snapshot.end()));
    // The box already holds version 2, so the snapshot has to replace rows and not merely fill an
    // empty catalogue.
    const std::string path = box(2);
    const pid_t child = fork();
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Set after the fork and before SQLite is opened, so that the limit covers the connection
        // and the whole apply but not the test process.
        const rlimit limit = {64ul << 20, 64ul << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
#endif
        sqlite3 *db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(101);
        dbutil_update_source source = DBUTIL_UPDATE_SOURCE_INIT;
        // The child opens the file itself and takes the length from fstat(), as a host would that
        // has only the file and not the bytes in memory.
        source.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (source.fd < 0 || fstat(source.fd, &info) != 0) _exit(102);
        source.length = static_cast<uint64_t>(info.st_size);
        dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
        options.snapshot = 1;
        dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
        const int status = dbutil_apply_update_sources(db, &source, 1, &options, &result);
        if (status != DBUTIL_UPDATE_DONE) std::fprintf(stderr, "%s\n", result.message);
        sqlite3_close(db);
        _exit(status);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed or was killed has no exit code, so this comes before the code is looked
    // at.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), DBUTIL_UPDATE_DONE);
    EXPECT_EQ(fingerprint_of(path), fingerprint_of(big));
    // Guards the test itself: a snapshot of a few kilobytes would fit into the limit however it
    // was handled.
    EXPECT_GT(snapshot.size(), 1u << 20);
}

// Rows that the database itself writes while an update is applied (its
// triggers, its foreign-key actions) count in the result: the proof covers
// every catalogue row the transaction changed.
TEST_F(Catalogue, WritesOfTheDatabasesOwnTriggersAreInTheProof) {
    const std::string old_path = box(1, "trigger_old.db");
    const std::string new_path = box(1, "trigger_new.db");
    std::string withdrawn;
    {
        Database db(new_path);
        // The song must also have a row in cr_tb, or the foreign-key case would have nothing to
        // cascade to. The condition on song_tb is needed because cr_tb keeps rows of withdrawn
        // songs.
        withdrawn = db.value("select min(SID) from cr_tb where SID in (select SID from song_tb)");
        // Only the song is deleted, so the update expects its cr_tb row to remain. Songs 5 and 6
        // are changed to set off the triggers on updates.
        db.exec("delete from song_tb where SID = " + withdrawn + "; update song_tb set K = K + 1 where SID in (5, 6)");
    }
    const Bytes update = diff_of(old_path, new_path);
    const std::string target = fingerprint_of(new_path);
    struct Case {
        const char *name;
        const char *setup;
        int status;
        const char *message;
    };
    // In the first case the trigger fires for song 5, changes song 7 and adds one cr_tb row: 2
    // rows beyond the update. In the second the cascade removes the one cr_tb row of the withdrawn
    // song. The third writes values that are already there, and the fourth writes a table outside
    // the catalogue, so both still reach the target.
    const Case cases[] = {
        {"a trigger that changes another song and adds an extension row",
         "create trigger host_edit after update on song_tb when new.SID = 5 begin"
         " update song_tb set N = N || ' (edited)' where SID = 7; insert into cr_tb values(90000, 1); end",
         DBUTIL_UPDATE_TARGET_MISMATCH,
         "the database's own triggers or foreign-key actions wrote 2 catalogue rows beyond the update's changes"},
        {"a foreign-key action",
         "create table cr_copy as select * from cr_tb; drop table cr_tb;"
         " create table cr_tb(SID INTERGER PRIMARY KEY REFERENCES song_tb(SID) ON DELETE CASCADE, K INTERGER);"
         " insert into cr_tb select * from cr_copy; drop table cr_copy",
         DBUTIL_UPDATE_TARGET_MISMATCH,
         "the database's own triggers or foreign-key actions wrote 1 catalogue row beyond the update's changes"},
        {"a trigger that writes again what the update wrote",
         "create trigger host_edit after update on song_tb begin update song_tb set K = new.K where SID = new.SID; end",
         DBUTIL_UPDATE_DONE, "updated from"},
        {"a trigger that writes the host's own table",
         "create table host_log(sid integer); create trigger host_edit after update on song_tb begin"
         " insert into host_log values(new.SID); end",
         DBUTIL_UPDATE_DONE, "updated from"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = box(1);
        Database(path).exec(c.setup);
        // Taken after the setup, so it is the state that a refused update has to return to.
        const std::string before = fingerprint_of(path);
        Database db(path);
        // SQLite keeps this switch per connection, and it cannot be changed inside a transaction.
        // That is why the apply runs on db and not through apply_to(), which would open another
        // connection.
        db.exec("pragma foreign_keys = on");
        const void *bytes = update.data();
        const std::size_t size = update.size();
        dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
        EXPECT_EQ(dbutil_apply_updates(db, &bytes, &size, 1, nullptr, &result), c.status) << result.message;
        EXPECT_NE(std::string(result.message).find(c.message), std::string::npos) << result.message;
        EXPECT_EQ(fingerprint_of(db), c.status == DBUTIL_UPDATE_DONE ? target : before);
        EXPECT_EQ(db.value("pragma integrity_check"), "ok");
    }
}

// The host's last word before the commit, recorded in the same transaction.
struct Recorder {
    // The value that the callback gives back: 0 accepts the update, and the case with 1 is
    // refused.
    int answer;
    int calls = 0;
};

int record_version(void *context, sqlite3 *db) {
    auto *recorder = static_cast<Recorder *>(context);
    ++recorder->calls;
    // Runs on the connection handed in, inside the transaction of the apply. The new table
    // therefore appears together with the update or not at all, and it does not alter the
    // fingerprint, which leaves such tables out.
    sqlite3_exec(db, "create table if not exists accepted(version integer); insert into accepted values(7)", nullptr,
                 nullptr, nullptr);
    return recorder->answer;
}

TEST_F(Catalogue, BeforeCommitDryRunAndBusyLeaveAllOrNothing) {
    const Bytes update = diff_of(version(1), version(2));
    const std::string old_fingerprint = fingerprint_of(version(1)), new_fingerprint = fingerprint_of(version(2));
    struct Case {
        const char *name;
        int dry_run;
        int answer;
        bool hold_lock;
        int status;
        int calls;
        bool written;
    };
    // The callback runs only when there is something to commit: once when accepted or refused, not
    // at all in a dry run or when the lock cannot be had. A dry run still reports success although
    // nothing is kept.
    const Case cases[] = {
        {"accepted", 0, 0, false, DBUTIL_UPDATE_DONE, 1, true},
        {"refused by the host", 0, 1, false, DBUTIL_UPDATE_REFUSED_BY_HOST, 1, false},
        {"dry run", 1, 0, false, DBUTIL_UPDATE_DONE, 0, false},
        {"another writer holds the lock", 0, 0, true, DBUTIL_UPDATE_BUSY, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = box(1);
        Database other(path);
        // BEGIN IMMEDIATE takes the write lock at once, without a write. Other connections can
        // still read, but the apply cannot start writing.
        if (c.hold_lock) other.exec("begin immediate");
        Recorder recorder{c.answer};
        dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
        options.dry_run = c.dry_run;
        // Keeps the locked case short: the apply gives up after about 50 milliseconds.
        options.wait_ms = 50;
        options.before_commit = record_version;
        options.context = &recorder;
        const dbutil_apply_result result = apply_to(path, {update}, options);
        EXPECT_EQ(result.status, c.status) << result.message;
        EXPECT_EQ(recorder.calls, c.calls);
        // The lock is released before the result is examined, so the checks do not depend on the
        // other connection.
        if (c.hold_lock) other.exec("rollback");
        EXPECT_EQ(fingerprint_of(path), c.written ? new_fingerprint : old_fingerprint);
        // The table made by the callback exists only if the transaction was committed, which shows
        // that the host's record and the update share one fate.
        EXPECT_EQ(Database(path).value("select count(*) from sqlite_master where name = 'accepted'"),
                  c.written ? "1" : "0");
    }
}

TEST_F(Catalogue, ASnapshotReplacesAnyCatalogueAndBuildsANewBox) {
    // Made from the catalogue with empty tables, so it carries every row of version 4 as an
    // insert.
    const Bytes snapshot = diff_of(dir_->file("empty.db"), version(4));
    dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
    options.snapshot = 1;
    // A box at another version, a diverged one, and a new box without tables.
    const std::string behind = box(1, "behind.db"), diverged = box(2, "diverged.db");
    // One altered song is enough to make the box match no published version, which an ordinary
    // update would refuse.
    Database(diverged).exec("update song_tb set N = 'mine' where SID = 5");
    const std::string fresh = dir_->file("fresh.db");
    // Opening a path that does not exist creates an empty database, so the snapshot has to make
    // the tables as well as the rows.
    std::filesystem::remove(fresh);
    for (const std::string &path : {behind, diverged, fresh}) {
        SCOPED_TRACE(path);
        const dbutil_apply_result result = apply_to(path, {snapshot}, options);
        ASSERT_EQ(result.status, DBUTIL_UPDATE_DONE) << result.message;
        EXPECT_EQ(fingerprint_of(path), fingerprint_of(version(4)));
        EXPECT_TRUE(same_rows(path, version(4)));
    }
    // Without snapshot mode the same file applies only to an empty catalogue.
    EXPECT_EQ(apply_to(box(1), {snapshot}).status, DBUTIL_UPDATE_WRONG_BASE);
}

TEST_F(Catalogue, AFullDatabaseRollsTheWholeChainBack) {
    const std::vector<Bytes> chain = {diff_of(dir_->file("empty.db"), version(2)), diff_of(version(2), version(5))};
    const std::string path = dir_->file("full.db");
    copy_database(dir_->file("empty.db"), path);
    Database db(path);
    // Deleting rows leaves free pages in the file, which SQLite would use again. Without the
    // vacuum the updates could fit in spite of the page limit.
    db.exec("vacuum");
    const std::string before = fingerprint_of(db.get());
    // Room for a few pages more than the empty catalogue: the first update
    // fills the database part way.
    db.exec("pragma max_page_count = " + std::to_string(std::stoll(db.value("pragma page_count")) + 4));
    std::vector<const void *> updates = {chain[0].data(), chain[1].data()};
    std::vector<std::size_t> sizes = {chain[0].size(), chain[1].size()};
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    EXPECT_EQ(dbutil_apply_updates(db, updates.data(), sizes.data(), 2, nullptr, &result), DBUTIL_UPDATE_SQLITE_ERROR);
    // SQLite may give an extended code, whose low eight bits are the primary one, so only those
    // are compared.
    EXPECT_EQ(result.sqlite_code & 0xFF, SQLITE_FULL) << result.message;
    EXPECT_EQ(fingerprint_of(db.get()), before);
    EXPECT_EQ(db.value("pragma integrity_check"), "ok");
}

// An apply of chain to path in a child process, which opens the database
// and then writes one byte to the pipe just before the apply starts.
struct ApplyChild {
    // The default values mean that no child was started; callers test pid before they wait or
    // kill.
    pid_t pid = -1;
    int ready = -1;  // the pipe's reading end
};

// Starts the child and returns at once. The caller must read the byte through
// wait_until_started(), which also closes the pipe, and must collect the child with waitpid().
ApplyChild start_apply(const std::string &path, const std::vector<Bytes> &chain) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The lists are built before the byte is sent, so that the time measured from the byte
        // covers the apply and not this preparation.
        std::vector<const void *> updates;
        std::vector<std::size_t> sizes;
        for (const Bytes &update : chain) {
            updates.push_back(update.data());
            sizes.push_back(update.size());
        }
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        const char byte = 1;
        if (write(fds[1], &byte, 1) != 1) _exit(2);
        dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
        const int status =
            dbutil_apply_updates(db, updates.data(), sizes.data(), static_cast<int>(chain.size()), nullptr, &result);
        sqlite3_close(db);
        // 0 stands for a finished update, 1 for any other status and 2 for a pipe that could not
        // be written.
        _exit(status == DBUTIL_UPDATE_DONE ? 0 : 1);
    }
    // With the parent's copy closed, a child that dies early ends the pipe, and the waiting read
    // returns 0 instead of blocking for ever.
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return {};
    }
    return {child, fds[0]};
}

// Waits for the child's byte: true when the apply has started.
bool wait_until_started(const ApplyChild &child) {
    char byte = 0;
    ssize_t got;
    // A read interrupted by a signal is tried again. One byte means that the child reached the
    // apply; 0 means that it ended before that.
    while ((got = read(child.ready, &byte, 1)) < 0 && errno == EINTR) {}
    close(child.ready);
    return got == 1;
}

// A writer killed at random points of an apply, in both journal modes:
// the catalogue is the old one or the new one, never anything else. The
// kills are spread over the apply's length as measured here, from the
// child's start of the apply to its end, and measured again when a run of
// rounds all end the same way (the machine's load changed).
TEST_F(Catalogue, KilledApplyLeavesTheOldOrTheNewCatalogue) {
    // A third of the catalogue, so that 200 rounds stay quick (under qemu too).
    std::string small[3];
    // The same songs are cut from all three versions, so they still differ from each other and a
    // chain of two updates can be made between them.
    for (int v = 0; v < 3; ++v) {
        small[v] = box(v, "small" + std::to_string(v) + ".db");
        Database(small[v]).exec("delete from song_tb where SID > 130; delete from cr_tb where SID > 130");
    }
    // Two links on purpose: a kill between them must not leave the version in the middle, since
    // only the first and the last fingerprint are accepted below.
    const std::vector<Bytes> chain = {diff_of(small[0], small[1]), diff_of(small[1], small[2])};
    const std::string old_fingerprint = fingerprint_of(small[0]), new_fingerprint = fingerprint_of(small[2]);
    const std::string path = dir_->file("killed.db");
    const auto fresh_copy = [&](bool wal) {
        // A killed writer leaves its journal or WAL behind. If it stayed, SQLite would recover it
        // into the fresh copy of the next round.
        for (const char *suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
        copy_database(small[0], path);
        // The WAL mode is stored in the database file, so the child that opens it later works in
        // that mode without being told.
        if (wal) Database(path).exec("pragma journal_mode = wal");
    };
    // The median of three whole applies, each from its start in the child.
    const auto measure = [&] {
        std::vector<double> lengths;
        for (int i = 0; i < 3; ++i) {
            // Of the three applies the middle one uses WAL, so the median is drawn from both
            // journal modes. A failure to start gives 0.0, which the caller checks for after the
            // first measure.
            fresh_copy(i % 2 == 1);
            const ApplyChild child = start_apply(path, chain);
            EXPECT_GT(child.pid, 0);
            if (child.pid <= 0) return 0.0;
            const bool started = wait_until_started(child);
            const auto start = std::chrono::steady_clock::now();
            int status = 0;
            waitpid(child.pid, &status, 0);
            lengths.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            EXPECT_TRUE(started && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        std::sort(lengths.begin(), lengths.end());
        return lengths[1];
    };
    double length = measure();
    ASSERT_GT(length, 0.0);
    // Unlike the catalogues, the kill times are seeded afresh, so each run of the test tries other
    // moments.
    std::mt19937 random(std::random_device{}());
    int old_seen = 0, new_seen = 0, streak = 0;
    bool last_old = false;
    constexpr int kRounds = 200;
    constexpr int kStreak = 25;  // rounds alike before the length is measured again
    for (int round = 0; round < kRounds; ++round) {
        fresh_copy(round % 2 == 1);
        const ApplyChild child = start_apply(path, chain);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(wait_until_started(child));
        // The delay runs from 0 to just under 1.3 times the measured length. With 10 ms measured,
        // that is up to 13 ms: about three kills in four fall within the apply and the rest after
        // it.
        const double delay = 1.3 * length * static_cast<double>(pick(random, 1000)) / 1000.0;
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        // If the child has already ended, this does nothing: until waitpid() collects it, its
        // process id cannot be given to another process.
        kill(child.pid, SIGKILL);
        int status = 0;
        waitpid(child.pid, &status, 0);
        // Either the signal ended the child or it had finished with success. A child that ended by
        // itself with an error is a failure even if the catalogue is intact.
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
        std::string reached;
        {
            // Closed before the next copy, or a measure, replaces the file.
            Database db(path);
            // Opening and reading the file is also what makes SQLite recover from the journal or
            // WAL that the killed process left.
            ASSERT_EQ(db.value("pragma integrity_check"), "ok");
            reached = fingerprint_of(db.get());
        }
        ASSERT_TRUE(reached == old_fingerprint || reached == new_fingerprint) << "round " << round;
        const bool old = reached == old_fingerprint;
        (old ? old_seen : new_seen)++;
        // Counts how many rounds in a row ended the same way, starting again at 1 when the outcome
        // changes and from 0 after a new measure.
        streak = round > 0 && old == last_old ? streak + 1 : 1;
        last_old = old;
        if (streak == kStreak) {
            // All old: the apply got slower than measured; all new: faster.
            const double measured = measure();
            // The new length always moves by at least a factor of 1.5 in the needed direction,
            // whatever the measure says. From 10 ms with 12 ms measured, a run of old catalogues
            // gives 15 ms and a run of new ones 6.7 ms.
            length = old ? std::max(measured, 1.5 * length) : std::min(measured, length / 1.5);
            streak = 0;
        }
    }
    std::printf("killed applies: %d left the old catalogue, %d the new one\n", old_seen, new_seen);
    // If one outcome never came up, the kills did not straddle the commit and the test has proved
    // nothing about it.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

// In WAL mode a reader that reads throughout an apply by another process
// sees the old catalogue or the new one, and never waits for the writer.
TEST_F(Catalogue, AReaderDuringAnApplySeesTheOldOrTheNewCatalogue) {
    const Bytes update = diff_of(version(0), version(5));
    const std::string old_fingerprint = fingerprint_of(version(0)), new_fingerprint = fingerprint_of(version(5));
    const std::string path = box(0);
    Database(path).exec("pragma journal_mode = wal");
    // The reader is there first (the writer then finds the WAL's index
    // made); it has no busy handler: a wait would be an error.
    Database reader(path);
    int old_seen = 0, new_seen = 0;
    // One read of the whole catalogue. It returns false only when SQLite reported an error; a
    // fingerprint that belongs to neither version is recorded as a failure, but the loop goes on.
    auto read = [&] {
        dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
        const int rc = dbutil_catalogue_fingerprint(reader, &fingerprint);
        EXPECT_EQ(rc, SQLITE_OK) << fingerprint.message;
        const std::string seen = fingerprint.fingerprint;
        EXPECT_TRUE(seen == old_fingerprint || seen == new_fingerprint) << seen;
        (seen == old_fingerprint ? old_seen : new_seen)++;
        return rc == SQLITE_OK;
    };
    // Read before the writer exists, which both proves that the old catalogue is seen at least
    // once and sets up the WAL's index.
    ASSERT_TRUE(read());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Gives the parent 20 ms to enter its reading loop, so that reads and the apply overlap.
        usleep(20000);
        sqlite3 *db = nullptr;
        // A connection of its own: the reader inherited through the fork belongs to the parent and
        // must not be used here.
        sqlite3_open(path.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        const void *updates[] = {update.data()};
        const std::size_t sizes[] = {update.size()};
        dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
        options.wait_ms = 5000;
        const int status = dbutil_apply_updates(db, updates, sizes, 1, &options, nullptr);
        sqlite3_close(db);
        _exit(status);
    }
    int status = 0;
    bool ended = false;
    while (!ended) {
        // The child is asked about before the read, so the round that finds it ended still reads
        // once more. That last read must show the new catalogue.
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!read()) break;  // the failure is reported; the writer is waited for
    }
    // After a failed read the loop was left early; the child is still collected, so that it does
    // not outlive the test.
    if (!ended) waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == DBUTIL_UPDATE_DONE) << "apply status " << status;
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);  // the last read, after the writer ended
}

TEST_F(Catalogue, BadCallsAreRefused) {
    const Bytes update = diff_of(version(0), version(1));
    const void *updates[] = {update.data()};
    const std::size_t sizes[] = {update.size()};
    Database db(box(0));
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    EXPECT_EQ(dbutil_apply_updates(db, updates, sizes, 0, nullptr, &result), DBUTIL_UPDATE_BAD_CALL);
    EXPECT_EQ(dbutil_apply_updates(nullptr, updates, sizes, 1, nullptr, &result), DBUTIL_UPDATE_BAD_CALL);
    // The apply needs a transaction of its own, so a connection on which the caller has already
    // opened one is refused.
    db.exec("begin");
    EXPECT_EQ(dbutil_apply_updates(db, updates, sizes, 1, nullptr, &result), DBUTIL_UPDATE_BAD_CALL);
    db.exec("rollback");
    // An older host's shorter options: the fields it lacks are off.
    dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
    // The size ends before snapshot, so the 1 set in that field must be ignored, while dry_run
    // lies inside the size and counts. The call succeeds, and the catalogue still stands at
    // version 0.
    options.size = offsetof(dbutil_apply_options, snapshot);
    options.dry_run = 1;
    options.snapshot = 1;
    EXPECT_EQ(dbutil_apply_updates(db, updates, sizes, 1, &options, &result), DBUTIL_UPDATE_DONE) << result.message;
    EXPECT_EQ(fingerprint_of(db.get()), fingerprint_of(version(0)));
    void *out = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(dbutil_diff_catalogues(db, nullptr, &out, &size), SQLITE_MISUSE);
    // The output pointer stays null after a refused call, so a caller has nothing to release.
    EXPECT_EQ(out, nullptr);
    char why[64];
    EXPECT_EQ(dbutil_diff_catalogues_text(db, nullptr, &out, &size, why, sizeof why), SQLITE_MISUSE);
    EXPECT_STREQ(why, "dbutil_diff_catalogues: bad call (new_db is null)");
    // The reason is optional: with a null buffer of size 0 the refusal still comes back as the
    // return value.
    EXPECT_EQ(dbutil_diff_catalogues_text(db, db, &out, nullptr, nullptr, 0), SQLITE_MISUSE);
}

// Every dbutil_* entry on two threads at once, each on its own connections
// and files, through its error paths as well: none shares a global (a
// double free or a race shows under AddressSanitizer and ThreadSanitizer).
TEST_F(Catalogue, EveryEntryRunsOnTwoThreadsAtOnce) {
    const Bytes update = diff_of(version(0), version(1));
    const std::string info_file = testing_support::data_file("inf/utf8/20001.inf");
    // Each thread applies to its own box, while both read the same version 0 and the same info
    // file.
    const std::string boxes[2] = {box(0, "thread_0.db"), box(0, "thread_1.db")};
    const std::string base = fingerprint_of(version(0)), target = fingerprint_of(version(1));
    // The body of both threads. It gathers failures as text in a list of its own, and the main
    // thread reports them after the join.
    auto run = [&](int t, std::vector<std::string> &failures) {
        auto check = [&failures](bool ok, const std::string &what) {
            if (!ok) failures.push_back(what);
        };
        for (int round = 0; round < 6; ++round) {
            sqlite3 *box_db = nullptr, *old_db = nullptr, *bare = nullptr;
            sqlite3_open(boxes[t].c_str(), &box_db);
            sqlite3_open(version(0).c_str(), &old_db);
            // An in-memory database is private to its connection. It starts without tables, which
            // serves the error paths first and the import after the schema has been made.
            sqlite3_open(":memory:", &bare);
            dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
            check(dbutil_catalogue_fingerprint(old_db, &fingerprint) == SQLITE_OK && fingerprint.fingerprint == base,
                  "fingerprint");
            check(dbutil_catalogue_fingerprint(bare, &fingerprint) == SQLITE_NOTFOUND &&
                      std::string(fingerprint.message) == "no table song_tb",
                  "fingerprint without song_tb");
            check(dbutil_catalogue_fingerprint(nullptr, &fingerprint) == SQLITE_MISUSE, "fingerprint of null");
            void *made = nullptr;
            std::size_t made_size = 0;
            char why[256] = {};  // the failure texts below may be built before the call writes it
            check(dbutil_diff_catalogues_text(old_db, box_db, &made, &made_size, why, sizeof why) == SQLITE_OK &&
                      *why == '\0',
                  std::string("diff: ") + why);
            // A successful diff hands over memory in each round. It is released before made is
            // used again.
            dbutil_free(made);
            check(dbutil_diff_catalogues_text(bare, bare, &made, &made_size, why, sizeof why) == SQLITE_NOTFOUND &&
                      std::string(why) == "no song_tb in the catalogues",
                  std::string("diff without song_tb: ") + why);
            check(dbutil_diff_catalogues(bare, bare, &made, &made_size) == SQLITE_NOTFOUND && !made, "plain diff");
            dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
            check(dbutil_read_update(update.data(), update.size(), &info) == DBUTIL_UPDATE_DONE, "read");
            check(dbutil_read_update(update.data(), update.size() - 1, &info) == DBUTIL_UPDATE_MALFORMED, "read cut");
            check(dbutil_read_update(update.data(), update.size(), nullptr) == DBUTIL_UPDATE_BAD_CALL, "read null");
            const void *bytes = update.data();
            const std::size_t size = update.size();
            dbutil_apply_options dry = DBUTIL_APPLY_OPTIONS_INIT;
            // A dry run leaves the box at version 0, so all six rounds meet the same state, and
            // the last check of the test can still expect the base fingerprint.
            dry.dry_run = 1;
            dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
            check(dbutil_apply_updates(box_db, &bytes, &size, 1, &dry, &result) == DBUTIL_UPDATE_DONE, "dry run");
            check(dbutil_apply_updates(bare, &bytes, &size, 1, nullptr, &result) == DBUTIL_UPDATE_WRONG_BASE,
                  std::string("wrong base: ") + result.message);
            check(dbutil_apply_updates(nullptr, &bytes, &size, 1, nullptr, &result) == DBUTIL_UPDATE_BAD_CALL,
                  "apply null");
            dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
            settings.encoding = DBUTIL_ENCODING_AUTO;
            settings.hash_files = 1;
            dbutil_catalogue *catalogue = dbutil_catalogue_open(bare, &settings);
            // The tables appear in bare only here. The calls above that rely on a missing song_tb
            // must stay ahead of this line.
            check(catalogue && dbutil_catalogue_create_schema(catalogue, 0) == 1, "create schema");
            // The failing import comes first, so that the handle carries an error when the good
            // file follows and has to succeed all the same.
            check(dbutil_catalogue_import_file(catalogue, "/nonexistent/x.inf") != 1, "import of a missing file");
            int rc = SQLITE_OK;
            dbutil_manifest *manifest = dbutil_manifest_open(bare, &rc);
            check(dbutil_catalogue_import_file(catalogue, info_file.c_str()) == 1, "import");
            check(dbutil_catalogue_record_file(catalogue, manifest, info_file.c_str()) == SQLITE_OK, "record");
            check(dbutil_catalogue_record_file(catalogue, nullptr, info_file.c_str()) == SQLITE_MISUSE, "record null");
            // The manifest and, further down, the handle are closed before the connection they
            // were opened on.
            dbutil_manifest_close(manifest);
            const char *paths[] = {info_file.c_str()};
            // The same file a second time, now through two workers: a song that is already stored
            // counts as done again.
            check(dbutil_catalogue_import_files(catalogue, paths, 1, 2, nullptr, nullptr) == 1, "import files");
            dbutil_import_report report{};
            dbutil_catalogue_last_report(catalogue, &report);
            (void)dbutil_catalogue_error(catalogue);
            char song_list[DBUTIL_LIST_CAPACITY] = {}, singer_list[DBUTIL_LIST_CAPACITY] = {};
            dbutil_catalogue_list_file(catalogue, info_file.c_str(), song_list, singer_list);
            dbutil_check_file file{};
            dbutil_catalogue_check_file(catalogue, info_file.c_str(), nullptr, nullptr, &file);
            dbutil_catalogue_close(catalogue);
            check(dbutil_catalogue_import_files(nullptr, paths, 1, 1, nullptr, nullptr) == -1, "import on null");
            sqlite3_close(bare);
            sqlite3_close(old_db);
            sqlite3_close(box_db);
        }
    };
    std::vector<std::string> failures[2];
    // std::thread copies its arguments, so std::ref is needed for the failures to reach this
    // vector. The lambda refers to locals of the test, which stay alive until the join.
    std::thread other(run, 1, std::ref(failures[1]));
    run(0, failures[0]);
    other.join();
    for (const auto &list : failures) {
        for (const std::string &failure : list) ADD_FAILURE() << failure;
    }
    // The error paths above ran many times, and the classic error text is still unset: the entries
    // kept their messages in the callers' own structures.
    EXPECT_EQ(errMsg, nullptr);
    EXPECT_EQ(fingerprint_of(boxes[0]), base);
}

}  // namespace
