// The box's channel entries called in process, as a host calls them: the
// two steps, the dry run, a version accepted meanwhile by another
// connection, and calls without what they need.
#include "test_support.h"

#include "dbutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using testing_support::Database;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// A catalogue of songs first to last, each titled with its version.
void fill(sqlite3 *db, int first, int last, int version) {
    // A failed ASSERT returns from this function only, not from the caller, and it compiles here
    // because the function returns void.
    ASSERT_TRUE(testing_support::make_catalogue(db));
    // All rows go in under one transaction, so the script commits once. Both ends of the range
    // count: 1 to 40 with version 1 gives forty rows, 'Song 1 v1' to 'Song 40 v1'.
    std::string sql = "begin;";
    for (int sid = first; sid <= last; ++sid)
        sql += "insert into song_tb(SID, N, A) values(" + std::to_string(sid) + ", 'Song " + std::to_string(sid) +
               " v" + std::to_string(version) + "', 'Singer');";
    // Every song carries the same singer, so one singer row after the loop serves them all.
    sql += "insert into singer_tb(A) values('Singer'); commit;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

// Returns the fingerprint as a string of its own, which outlives the local struct. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value; after a failure the comparison
// in the caller still runs.
std::string fingerprint_of(sqlite3 *db) {
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    EXPECT_EQ(dbutil_catalogue_fingerprint(db, &fingerprint), SQLITE_OK);
    return fingerprint.fingerprint;
}

// A channel of one version in a folder: the update from the box's
// catalogue (version 1) to version 2, and the signed index.
class ChannelEntries : public ::testing::Test {
protected:
    void SetUp() override {
        reset_library_state_quietly();
        // The keys come first because signed_index signs with secret_key_. A fatal failure here
        // keeps the test body from running.
        ASSERT_EQ(dbutil_channel_generate_keys(public_key_, secret_key_), 0);
        box_path_ = dir_.file("box.db");
        Database box(box_path_);
        fill(box.get(), 1, 40, 1);
        Database next(":memory:");
        // The overlap with the box is deliberate: going from songs 1 to 40 to songs 5 to 50 drops
        // 1 to 4, retitles 5 to 40 from v1 to v2 and adds 41 to 50, so the update has to delete,
        // change and insert.
        fill(next.get(), 5, 50, 2);
        base_ = fingerprint_of(box.get());
        target_ = fingerprint_of(next.get());
        // The update must be in the folder before signed_index runs, since writing an index fails
        // when a file it lists is missing. The two fingerprints must be set by then too, as the
        // index names both.
        write_file(dir_.file("update"), testing_support::diff_catalogues(box.get(), next.get()));
        index_ = signed_index(2, std::time(nullptr) + 3600);
        update_ = read_file(dir_.file("update"));
    }
    static void reset_library_state_quietly() { testing_support::reset_library_state(); }

    // Signs an index for the fixture's single update. Only the version and the expiry vary; the
    // base and target fingerprints stay the same, so two indexes can differ in version and still
    // lead to the same catalogue. Publication is set two hours before expiry: an index expiring in
    // an hour was published an hour ago.
    std::string signed_index(long long version, long long expires) {
        const dbutil_channel_file files[] = {{"update", base_.c_str()}};
        dbutil_channel_release release = DBUTIL_CHANNEL_RELEASE_INIT;
        release.channel = "pop";
        release.version = version;
        release.fingerprint = target_.c_str();
        release.published = expires - 7200;
        release.expires = expires;
        release.folder = dir_.path().c_str();
        release.files = files;
        release.file_count = 1;
        // The buffer is made as large as an index may be, plus one byte, and is cut down to the
        // returned length afterwards.
        std::string index(DBUTIL_CHANNEL_INDEX_MAX_SIZE + 1, '\0');
        char message[DBUTIL_CHANNEL_MESSAGE_SIZE];
        const long long length = dbutil_channel_write_index(&release, secret_key_, index.data(), index.size(), message);
        EXPECT_GT(length, 0) << message;
        // A failed write returns a negative length, which would turn into a huge size if cast; the
        // index becomes empty instead.
        index.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        return index;
    }

    // The options hold a pointer to the fixture's key, not a copy, so they are good only as long
    // as the fixture lives.
    dbutil_channel_options options(int dry_run = 0) const {
        dbutil_channel_options o = DBUTIL_CHANNEL_OPTIONS_INIT;
        o.public_key = public_key_;
        o.dry_run = dry_run;
        return o;
    }

    TempDir dir_;
    char public_key_[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
    char secret_key_[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
    // base_ and target_ are the fingerprints before and after the update, index_ is the signed
    // version 2, and update_ holds the bytes of the file it lists, as a host would have fetched
    // them.
    std::string box_path_, base_, target_, index_, update_;
};

TEST_F(ChannelEntries, TheTwoStepsUpdateAndRecord) {
    Database box(box_path_);
    dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
    const dbutil_channel_options o = options();
    // The first step only says which file is needed. The host fetches it and hands the bytes to
    // the install, together with the same index.
    ASSERT_EQ(dbutil_channel_check(box.get(), index_.data(), index_.size(), &o, &result), DBUTIL_CHANNEL_NEEDS_FILE)
        << result.message;
    EXPECT_STREQ(result.file, "update");
    EXPECT_EQ(result.file_size, update_.size());
    EXPECT_EQ(result.snapshot, 0);
    EXPECT_EQ(result.fingerprint, base_);
    EXPECT_EQ(result.target, target_);
    EXPECT_EQ(result.accepted_version, 0);
    // A check that ends in needing a file records nothing: even the state table is not created
    // yet.
    EXPECT_EQ(box.value("select count(*) from sqlite_master where name = 'dbutil_channel_state'"), "0");

    // A dry run reports the same status as a real install, so only the unchanged fingerprint and
    // the absent state table tell the two apart.
    const dbutil_channel_options dry = options(1);
    EXPECT_EQ(
        dbutil_channel_install(box.get(), index_.data(), index_.size(), update_.data(), update_.size(), &dry, &result),
        DBUTIL_CHANNEL_UPDATED)
        << result.message;
    EXPECT_EQ(fingerprint_of(box.get()), base_);
    EXPECT_EQ(box.value("select count(*) from sqlite_master where name = 'dbutil_channel_state'"), "0");

    EXPECT_EQ(
        dbutil_channel_install(box.get(), index_.data(), index_.size(), update_.data(), update_.size(), &o, &result),
        DBUTIL_CHANNEL_UPDATED)
        << result.message;
    EXPECT_EQ(fingerprint_of(box.get()), target_);
    EXPECT_EQ(box.value("select channel || ' ' || version from dbutil_channel_state"), "pop 2");
    // The recorded version is now 2 and the index is 2 as well. An equal version is not a
    // rollback, so the answer is current, not refused.
    EXPECT_EQ(dbutil_channel_check(box.get(), index_.data(), index_.size(), &o, &result), DBUTIL_CHANNEL_CURRENT);
}

// Another connection accepts version 3 while the install waits for the
// write lock: the install's transaction sees it and refuses the older
// index whole.
TEST_F(ChannelEntries, AVersionAcceptedMeanwhileIsSeenInsideTheTransaction) {
    Database box(box_path_);
    Database other(box_path_);
    // The table is created and committed before the lock is taken, so the busy handler below has
    // only a row to insert.
    other.exec(
        "create table dbutil_channel_state(channel text not null, version integer not null,"
        " index_sha256 text not null, accepted_at integer not null)");
    // An immediate transaction takes the write lock at once, before anything is written, so the
    // install on the first connection has to wait for it.
    other.exec("begin immediate");
    // A lambda passed as a C callback cannot capture, so the second connection and the flag travel
    // through the context pointer.
    struct Meanwhile {
        sqlite3 *other;
        bool accepted = false;
    } meanwhile{other.get()};
    // SQLite calls this when the box's connection meets the lock. The first call inserts version 3
    // and commits, which releases the lock; returning 1 makes SQLite try again. The flag keeps
    // later calls from inserting a second time. Since it all happens on one thread, the other
    // version lands in the middle of the install on every run, with no timing involved.
    sqlite3_busy_handler(
        box.get(),
        [](void *context, int) {
            auto *m = static_cast<Meanwhile *>(context);
            if (!m->accepted)
                m->accepted =
                    sqlite3_exec(m->other, "insert into dbutil_channel_state values('pop', 3, 'x', 0); commit", nullptr,
                                 nullptr, nullptr) == SQLITE_OK;
            return 1;
        },
        &meanwhile);
    dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
    const dbutil_channel_options o = options();
    EXPECT_EQ(
        dbutil_channel_install(box.get(), index_.data(), index_.size(), update_.data(), update_.size(), &o, &result),
        DBUTIL_CHANNEL_REFUSED);
    // Shows that the install really met the lock, and so that version 3 was accepted while it was
    // under way and not before.
    EXPECT_TRUE(meanwhile.accepted);
    EXPECT_EQ(result.reason, DBUTIL_CHANNEL_ROLLBACK) << result.message;
    EXPECT_EQ(fingerprint_of(box.get()), base_);
    EXPECT_EQ(box.value("select version from dbutil_channel_state"), "3");
}

// A catalogue that is the index's already gets the version recorded by the
// check, so that an older index is refused from then on.
TEST_F(ChannelEntries, ACatalogueAtTheTargetRecordsTheVersion) {
    Database box(box_path_);
    dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
    const dbutil_channel_options o = options();
    ASSERT_EQ(
        dbutil_channel_install(box.get(), index_.data(), index_.size(), update_.data(), update_.size(), &o, &result),
        DBUTIL_CHANNEL_UPDATED);
    // Leaves the box at the target catalogue with no version recorded. The table itself stays, so
    // the counts below can query it.
    box.exec("delete from dbutil_channel_state");
    // Version 7 names the same target fingerprint, so the box already matches it and no file is
    // needed.
    const std::string newer = signed_index(7, std::time(nullptr) + 3600);
    // A dry check gives the same status but must leave the table empty; the real check after it
    // writes the 7.
    const dbutil_channel_options dry = options(1);
    EXPECT_EQ(dbutil_channel_check(box.get(), newer.data(), newer.size(), &dry, &result), DBUTIL_CHANNEL_CURRENT);
    EXPECT_EQ(box.value("select count(*) from dbutil_channel_state"), "0");
    EXPECT_EQ(dbutil_channel_check(box.get(), newer.data(), newer.size(), &o, &result), DBUTIL_CHANNEL_CURRENT)
        << result.message;
    EXPECT_EQ(box.value("select version from dbutil_channel_state"), "7");
    // The box's catalogue is exactly the one this index leads to, yet its version 2 is below the
    // recorded 7, and that alone gets it refused.
    EXPECT_EQ(dbutil_channel_check(box.get(), index_.data(), index_.size(), &o, &result), DBUTIL_CHANNEL_REFUSED);
    EXPECT_EQ(result.reason, DBUTIL_CHANNEL_ROLLBACK);
}

// An index is good up to the second before its expiry and refused from
// that second on, whatever the box's clock says otherwise.
TEST_F(ChannelEntries, AnIndexIsRefusedFromTheSecondItExpires) {
    // A fixed expiry, with the time passed in through the options, makes the boundary exact and
    // independent of when the test runs.
    const long long expires = 2000000000;
    const std::string index = signed_index(2, expires);
    Database box(box_path_);
    struct Case {
        long long now;
        int status;
        int reason;
    };
    const Case cases[] = {
        {expires - 3600, DBUTIL_CHANNEL_NEEDS_FILE, DBUTIL_CHANNEL_ACCEPTED},
        {expires - 1, DBUTIL_CHANNEL_NEEDS_FILE, DBUTIL_CHANNEL_ACCEPTED},
        {expires, DBUTIL_CHANNEL_REFUSED, DBUTIL_CHANNEL_EXPIRED},
        {expires + 1, DBUTIL_CHANNEL_REFUSED, DBUTIL_CHANNEL_EXPIRED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now - expires);
        dbutil_channel_options o = options(1);  // the install is a dry run: the box stays at the base
        o.now = c.now;
        dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
        EXPECT_EQ(dbutil_channel_check(box.get(), index.data(), index.size(), &o, &result), c.status) << result.message;
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.expires, expires);
        // The result is reset so that the reason checked below comes from the install and is not
        // left over from the check.
        result = DBUTIL_CHANNEL_RESULT_INIT;
        // Compares two truths: the install must succeed exactly when the check asked for a file,
        // so one statement covers both the accepted and the refused cases.
        EXPECT_EQ(dbutil_channel_install(box.get(), index.data(), index.size(), update_.data(), update_.size(), &o,
                                         &result) == DBUTIL_CHANNEL_UPDATED,
                  c.status == DBUTIL_CHANNEL_NEEDS_FILE)
            << result.message;
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(fingerprint_of(box.get()), base_);
    }
}

// Every channel entry on two threads at once, each on its own box, its
// error paths included: nothing is shared between the calls.
TEST_F(ChannelEntries, EveryEntryRunsOnTwoThreadsAtOnce) {
    const std::string boxes[2] = {dir_.file("box_0.db"), dir_.file("box_1.db")};
    for (const std::string &path : boxes) write_file(path, read_file(box_path_));
    // Each thread adds its failures to a list of its own, so no lock is needed. The fixture's
    // members are captured by reference and only read.
    auto run = [&](int t, std::vector<std::string> &failures) {
        auto check = [&failures](bool ok, const std::string &what) {
            if (!ok) failures.push_back(what);
        };
        // The installs are dry runs, so the box stays at the base and every round expects the same
        // answers.
        for (int round = 0; round < 4; ++round) {
            char public_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE], secret_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
            char derived[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
            check(dbutil_channel_generate_keys(public_key, secret_key) == 0, "keys");
            check(dbutil_channel_public_key(secret_key, derived) == 0 && std::string(derived) == public_key,
                  "public key");
            check(dbutil_channel_public_key("not a key", derived) == -1, "public key of junk");
            const dbutil_channel_file files[] = {{"update", base_.c_str()}};
            dbutil_channel_release release = DBUTIL_CHANNEL_RELEASE_INIT;
            release.channel = "pop";
            release.version = 2;
            release.fingerprint = target_.c_str();
            release.published = std::time(nullptr);
            release.expires = std::time(nullptr) + 3600;
            release.folder = dir_.path().c_str();
            release.files = files;
            release.file_count = 1;
            std::string index(DBUTIL_CHANNEL_INDEX_MAX_SIZE + 1, '\0');
            char message[DBUTIL_CHANNEL_MESSAGE_SIZE];
            const long long length =
                dbutil_channel_write_index(&release, secret_key, index.data(), index.size(), message);
            check(length > 0, std::string("write index: ") + message);
            index.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
            const dbutil_channel_file missing[] = {{"no such file", nullptr}};
            release.files = missing;
            check(dbutil_channel_write_index(&release, secret_key, nullptr, 0, message) == -1 && *message,
                  "write index of a missing file");
            dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
            check(dbutil_channel_read_index(index.data(), index.size(), public_key, &result) == 0, "read index");
            // The index was signed with this round's own key, so the fixture's key is a valid key
            // but the wrong one.
            check(dbutil_channel_read_index(index.data(), index.size(), public_key_, &result) == -1 &&
                      result.reason == DBUTIL_CHANNEL_OTHER_KEY,
                  "read index with another key");
            Database box(boxes[t]);
            dbutil_channel_options o = DBUTIL_CHANNEL_OPTIONS_INIT;
            o.public_key = public_key;
            o.dry_run = 1;
            check(dbutil_channel_check(box.get(), index.data(), index.size(), &o, &result) == DBUTIL_CHANNEL_NEEDS_FILE,
                  std::string("check: ") + result.message);
            o.now = release.expires;
            check(dbutil_channel_check(box.get(), index.data(), index.size(), &o, &result) == DBUTIL_CHANNEL_REFUSED &&
                      result.reason == DBUTIL_CHANNEL_EXPIRED,
                  "check of an expired index");
            // Drops the expired time set above; otherwise the installs below would be refused as
            // expired and never reach the outcomes they are meant to show.
            o.now = 0;
            std::string changed = update_;
            // Flips one bit in the middle and keeps the length, so a comparison of sizes alone
            // would not notice the change.
            changed[changed.size() / 2] ^= 1;
            check(dbutil_channel_install(box.get(), index.data(), index.size(), changed.data(), changed.size(), &o,
                                         &result) == DBUTIL_CHANNEL_REFUSED &&
                      result.reason == DBUTIL_CHANNEL_FILE_CHANGED,
                  std::string("install of changed bytes: ") + result.message);
            check(dbutil_channel_install(box.get(), index.data(), index.size(), update_.data(), update_.size(), &o,
                                         &result) == DBUTIL_CHANNEL_UPDATED,
                  std::string("install (dry run): ") + result.message);
            o.public_key = "junk";
            check(dbutil_channel_install(box.get(), index.data(), index.size(), update_.data(), update_.size(), &o,
                                         &result) == DBUTIL_CHANNEL_REFUSED &&
                      result.reason == DBUTIL_CHANNEL_BAD_KEY,
                  "install with a bad key");
        }
    };
    std::vector<std::string> failures[2];
    // std::thread copies its arguments, so std::ref is needed for the failures to reach this list.
    // The other run takes place on the current thread.
    std::thread other(run, 1, std::ref(failures[1]));
    run(0, failures[0]);
    // The second list may be read only after the join.
    other.join();
    for (const auto &list : failures) {
        for (const std::string &failure : list) ADD_FAILURE() << failure;
    }
    EXPECT_EQ(fingerprint_of(Database(boxes[0]).get()), base_);
}

TEST_F(ChannelEntries, CallsWithoutWhatTheyNeedAreRefused) {
    Database box(box_path_);
    dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
    dbutil_channel_options o = options();
    // Without a database the call fails outright; the missing index and missing key below are
    // refusals with a reason.
    EXPECT_EQ(dbutil_channel_check(nullptr, index_.data(), index_.size(), &o, &result), DBUTIL_CHANNEL_FAILED);
    EXPECT_EQ(dbutil_channel_check(box.get(), nullptr, 0, &o, &result), DBUTIL_CHANNEL_REFUSED);
    EXPECT_EQ(result.reason, DBUTIL_CHANNEL_NOT_AN_INDEX);
    EXPECT_EQ(dbutil_channel_check(box.get(), index_.data(), index_.size(), nullptr, &result), DBUTIL_CHANNEL_REFUSED);
    EXPECT_EQ(result.reason, DBUTIL_CHANNEL_BAD_KEY);
    // Options one byte short of the struct are treated like no options at all: the key in them is
    // not used.
    o.size = sizeof o - 1;
    EXPECT_EQ(dbutil_channel_check(box.get(), index_.data(), index_.size(), &o, &result), DBUTIL_CHANNEL_REFUSED);
    EXPECT_EQ(result.reason, DBUTIL_CHANNEL_BAD_KEY);
    o = options();
    // The result pointer may be null, in which case the status is all the caller gets.
    EXPECT_EQ(dbutil_channel_install(box.get(), index_.data(), index_.size(), nullptr, 0, &o, nullptr),
              DBUTIL_CHANNEL_REFUSED);
    EXPECT_EQ(dbutil_channel_read_index(index_.data(), index_.size(), secret_key_, &result), -1);
    EXPECT_EQ(dbutil_channel_read_index(index_.data(), index_.size(), public_key_, &result), 0);
    EXPECT_EQ(result.version, 2);
    EXPECT_STREQ(result.channel, "pop");
    dbutil_channel_result small = DBUTIL_CHANNEL_RESULT_INIT;
    // A result declared too small fails the call, and its message stays empty.
    small.size = sizeof small - 1;
    EXPECT_EQ(
        dbutil_channel_install(box.get(), index_.data(), index_.size(), update_.data(), update_.size(), &o, &small),
        DBUTIL_CHANNEL_FAILED);
    EXPECT_EQ(small.message[0], '\0');
    EXPECT_EQ(fingerprint_of(box.get()), base_);
}

// The status and reason names are what a fleet agent reads in the tool's
// JSON: each value of the three enumerations has a name of its own, the
// boundaries are pinned, and a value outside gives "" rather than a text
// read past the table.
TEST(StatusNames, EveryValueHasItsOwnNameAndNoOtherValueHasOne) {
    // One row for each enumeration. The values from first_named to last must be consecutive,
    // because the test walks them by adding one.
    struct Family {
        const char *(*name)(int);
        int first_named;  // the first value with a non-empty name
        int last;
        const char *first_text;
        const char *last_text;
    };
    const Family families[] = {
        {dbutil_update_status_name, DBUTIL_UPDATE_DONE, DBUTIL_UPDATE_BAD_CALL, "done", "bad call"},
        {dbutil_channel_status_name, DBUTIL_CHANNEL_UPDATED, DBUTIL_CHANNEL_FAILED, "updated", "failed"},
        {dbutil_channel_reason_name, DBUTIL_CHANNEL_BAD_KEY, DBUTIL_CHANNEL_UPDATE_REFUSED, "bad-key",
         "update-refused"},
    };
    for (const Family &family : families) {
        std::vector<std::string> names;
        for (int value = family.first_named; value <= family.last; ++value) {
            const std::string name = family.name(value);
            EXPECT_FALSE(name.empty()) << value;
            // Counted before the name is added, so a match can only be an earlier value with the
            // same name.
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
            names.push_back(name);
        }
        EXPECT_EQ(names.front(), family.first_text);
        EXPECT_EQ(names.back(), family.last_text);
        // A named value added at the end of an enumeration fails here until last is moved to it.
        EXPECT_STREQ(family.name(family.last + 1), "");
        EXPECT_STREQ(family.name(-1), "");
    }
    // Accepted is a real value but has no name, which is why the reasons' row starts at the bad
    // key.
    EXPECT_STREQ(dbutil_channel_reason_name(DBUTIL_CHANNEL_ACCEPTED), "");
    EXPECT_STREQ(dbutil_update_status_name(DBUTIL_UPDATE_ALREADY_AT_TARGET), "already at target");
    EXPECT_STREQ(dbutil_channel_status_name(DBUTIL_CHANNEL_NEEDS_FILE), "needs-file");
}

}  // namespace
