// The power cut at every fsync of the dbutil tool's writing commands,
// with cut_files.c preloaded into the tool: after each cut the folder as a
// disk would hold it is checked. A file written through the tool's
// safe-file writer (diff -o, book -o, keygen) is the old one or the new
// one whole, and the new one once the command ended; a publisher's folder
// serves the old channel or the new one whole; a box's catalogue and its
// accepted version move together and never back; an import leaves whole
// batches.
//
// DBUTIL_POWER_CUT_SEED fixes the seed (each failure names it);
// DBUTIL_POWER_CUT_ROUNDS sets the torn variants per fsync (default 2).
#include "cli_harness.h"
#include "cut_seeds.h"
#include "test_support.h"

#include "dbutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using cli_testing::BackgroundTool;
using testing_support::Database;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

bool exists(const std::string &path) { return fs::exists(fs::symlink_status(path)); }

std::string value_of(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

std::string fingerprint_at(const std::string &path) {
    Database db(path);
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    return dbutil_catalogue_fingerprint(db.get(), &fingerprint) == SQLITE_OK ? fingerprint.fingerprint : "(none)";
}

// A catalogue of songs first to last at version.
void make_catalogue_file(const std::string &path, int first, int last, int version, const char *journal = "delete") {
    fs::remove(path);
    Database db(path);
    db.exec(std::string("pragma journal_mode = ") + journal);
    ASSERT_TRUE(testing_support::make_catalogue(db.get()));
    std::string sql = "begin;";
    for (int sid = first; sid <= last; ++sid)
        sql += "insert into song_tb(SID, N, A) values(" + std::to_string(sid) + ", 'Song " + std::to_string(sid) +
               " v" + std::to_string(version) + "', 'Singer');";
    sql += "insert into singer_tb(A) values('Singer'); commit;";
    db.exec(sql);
}

class ToolPowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::reset_library_state();
        pristine_ = dir_.file("pristine");
        root_ = dir_.file("root");
        image_ = dir_.file("image");
        fs::create_directories(pristine_);
    }

    // Runs program (dbutil when empty) with args (ROOT/ in an argument
    // stands for the folder under the cut) and the shim set by
    // environment; its exit status.
    int run(std::vector<std::string> args, const std::vector<std::string> &environment,
            const std::string &program = {}) {
        for (std::string &arg : args)
            if (arg.rfind("ROOT/", 0) == 0) arg = root_ + arg.substr(4);
        std::vector<std::string> settings = environment;
        const std::string shim = "LD_PRELOAD=" DBUTIL_CUT_FILES;
        settings.push_back(DBUTIL_CLI_EMULATED ? "QEMU_SET_ENV=" + shim : shim);
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        BackgroundTool tool(program.empty() ? cli_testing::tool_path() : program, args, dir_.file("out"),
                            dir_.file("err"), settings);
        return tool.wait();
    }

    void reset_root() {
        fs::remove_all(root_);
        fs::remove_all(image_);
        fs::copy(pristine_, root_, fs::copy_options::recursive);
    }

    // Runs the command at every fsync point of it (and once after it ended,
    // where final is set), rounds seeds each, and calls check on the
    // folder each cut left: its problem, "" when none. ok_status is the
    // command's exit status when uncut; program is what runs (dbutil when
    // empty).
    void cut_everywhere(const char *what, const std::vector<std::string> &args,
                        const std::function<std::string(const std::string &image, bool final)> &check,
                        int ok_status = 0, const std::string &program = {}) {
        const unsigned long rounds = power_cut::rounds();
        reset_root();
        const std::string count = dir_.file("count");
        ASSERT_EQ(run(args, {"DBUTIL_CUT_ROOT=" + root_, "DBUTIL_CUT_AT=0", "DBUTIL_CUT_COUNT=" + count}, program),
                  ok_status)
            << what << ": " << read_file(dir_.file("err"));
        const int syncs = std::stoi(read_file(count));
        ASSERT_GT(syncs, 0) << what << ": no fsync seen";
        int cuts = 0;
        for (int point = 1; point <= syncs + 1; ++point) {
            for (unsigned long round = 0; round < rounds; ++round) {
                const std::uint32_t seed = power_cut::seed_of(point, round);
                reset_root();
                const int status = run(args,
                                       {"DBUTIL_CUT_ROOT=" + root_, "DBUTIL_CUT_AT=" + std::to_string(point),
                                        "DBUTIL_CUT_SEED=" + std::to_string(seed), "DBUTIL_CUT_IMAGE=" + image_},
                                       program);
                const std::string failure = std::string(what) + " cut at fsync " + std::to_string(point) + " of " +
                                            std::to_string(syncs) + power_cut::seed_text(round, seed);
                ASSERT_EQ(status, point <= syncs ? 86 : ok_status) << failure << ": " << read_file(dir_.file("err"));
                ASSERT_TRUE(fs::is_directory(image_)) << failure << ": no image written";
                const std::string problem = check(image_, point > syncs);
                ASSERT_EQ(problem, "") << failure;
                ++cuts;
            }
        }
        std::printf("%s: %d cuts at %d fsyncs\n", what, cuts, syncs);
    }

    // A file the command replaces: before or new whole, new at the end.
    static std::string old_or_new(const std::string &path, const std::string &before, const std::string &after,
                                  bool final) {
        const std::string now = exists(path) ? read_file(path) : "(missing)";
        if (final && now != after) return path + " is not the new file though the command ended";
        if (now != before && now != after) return path + " is neither the old file nor the new one whole";
        return "";
    }

    // The new bytes the command writes to name, from a run without the shim.
    std::string output_of(const std::vector<std::string> &args, const std::string &name) {
        reset_root();
        EXPECT_EQ(run(args, {}), 0) << read_file(dir_.file("err"));
        return read_file(root_ + "/" + name);
    }

    TempDir dir_;
    std::string pristine_, root_, image_;
};

TEST_F(ToolPowerCut, DiffOutputIsTheOldOrTheNewFile) {
    make_catalogue_file(pristine_ + "/old.db", 1, 60, 1);
    make_catalogue_file(pristine_ + "/new.db", 2, 61, 2);
    write_file(pristine_ + "/update", "the update made before");
    const std::vector<std::string> args = {"diff", "ROOT/old.db", "ROOT/new.db", "-o", "ROOT/update"};
    const std::string after = output_of(args, "update");
    cut_everywhere("diff -o", args, [&](const std::string &image, bool final) {
        return old_or_new(image + "/update", "the update made before", after, final);
    });
}

TEST_F(ToolPowerCut, BookOutputIsTheOldOrTheNewFile) {
    make_catalogue_file(pristine_ + "/songs.db", 1, 60, 1);
    write_file(pristine_ + "/book.html", "the book made before");
    const std::vector<std::string> args = {"book", "ROOT/songs.db", "-o", "ROOT/book.html"};
    const std::string after = output_of(args, "book.html");
    cut_everywhere("book -o", args, [&](const std::string &image, bool final) {
        return old_or_new(image + "/book.html", "the book made before", after, final);
    });
}

// Keys are random: each file is missing or whole, the pair matches, and
// both are there once the command ended.
TEST_F(ToolPowerCut, KeygenLeavesNoKeyOrAWholePair) {
    fs::create_directories(pristine_ + "/keys");
    cut_everywhere("keygen", {"keygen", "-o", "ROOT/keys/channel"}, [&](const std::string &image, bool final) {
        const std::string secret_path = image + "/keys/channel", public_path = secret_path + ".pub";
        const bool secret = exists(secret_path), pub = exists(public_path);
        if (final && !(secret && pub)) return std::string("a key file is missing though keygen ended");
        char derived[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
        if (secret && dbutil_channel_public_key(read_file(secret_path).c_str(), derived) != 0)
            return "the secret key file is not whole: \"" + read_file(secret_path) + "\"";
        if (secret && pub && read_file(public_path).rfind(derived, 0) != 0)
            return std::string("the public key file is not the secret key's");
        if (pub && !secret && read_file(public_path).rfind("dbutil-ed25519-public ", 0) != 0)
            return std::string("the public key file is not whole");
        return std::string();
    });
}

// A channel at version 1 publishes version 2: a box that has nothing
// installs from the folder the cut left, and gets version 1 or 2 whole.
TEST_F(ToolPowerCut, PublishServesTheOldOrTheNewChannel) {
    fs::create_directories(pristine_ + "/channel");
    make_catalogue_file(dir_.file("v1.db"), 1, 40, 1);
    make_catalogue_file(pristine_ + "/v2.db", 3, 45, 2);
    make_catalogue_file(dir_.file("empty.db"), 1, 0, 0);
    const std::string v1 = fingerprint_at(dir_.file("v1.db")), v2 = fingerprint_at(pristine_ + "/v2.db");
    // The keys and version 1, published by the tool without a cut.
    fs::remove_all(root_);
    fs::copy(pristine_, root_, fs::copy_options::recursive);
    ASSERT_EQ(run({"keygen", "-o", root_ + "/secret"}, {}), 0) << read_file(dir_.file("err"));
    ASSERT_EQ(run({"publish", root_ + "/channel", dir_.file("v1.db"), "--key", root_ + "/secret"}, {}), 0)
        << read_file(dir_.file("err"));
    fs::remove_all(pristine_);
    fs::copy(root_, pristine_, fs::copy_options::recursive);
    const std::string public_key = dir_.file("public");
    fs::copy_file(pristine_ + "/secret.pub", public_key);

    cut_everywhere("publish", {"publish", "ROOT/channel", "ROOT/v2.db", "--key", "ROOT/secret"},
                   [&](const std::string &image, bool final) {
                       const std::string box = dir_.file("box.db");
                       fs::remove(box);
                       fs::copy_file(dir_.file("empty.db"), box);
                       cli_testing::RunResult result =
                           cli_testing::run_tool({"update", box, image + "/channel", "--key", public_key});
                       if (result.status != 0) return "a new box cannot install from the folder: " + result.err;
                       const std::string got = fingerprint_at(box);
                       if (final && got != v2)
                           return std::string("the folder does not serve version 2 though publish ended");
                       if (got != v1 && got != v2) return "the box got a third catalogue " + got;
                       return std::string();
                   });
}

// A box at version 1 takes version 2 with the tool, in both journal modes.
TEST_F(ToolPowerCut, UpdateMovesTheCatalogueAndTheVersionTogether) {
    for (const char *journal : {"delete", "wal"}) {
        fs::remove_all(pristine_);
        fs::create_directories(pristine_ + "/channel");
        make_catalogue_file(dir_.file("v1.db"), 1, 40, 1);
        make_catalogue_file(dir_.file("v2.db"), 3, 45, 2);
        make_catalogue_file(pristine_ + "/box.db", 1, 0, 0, journal);
        const std::string v1 = fingerprint_at(dir_.file("v1.db")), v2 = fingerprint_at(dir_.file("v2.db"));
        const std::string channel = pristine_ + "/channel", key = dir_.file("secret");
        fs::remove(key);
        fs::remove(key + ".pub");
        ASSERT_EQ(run({"keygen", "-o", key}, {}), 0) << read_file(dir_.file("err"));
        ASSERT_EQ(run({"publish", channel, dir_.file("v1.db"), "--key", key}, {}), 0) << read_file(dir_.file("err"));
        ASSERT_EQ(run({"update", pristine_ + "/box.db", channel, "--key", key + ".pub"}, {}), 0)
            << read_file(dir_.file("err"));
        ASSERT_EQ(run({"publish", channel, dir_.file("v2.db"), "--key", key}, {}), 0) << read_file(dir_.file("err"));

        cut_everywhere((std::string("update, journal ") + journal).c_str(),
                       {"update", "ROOT/box.db", "ROOT/channel", "--key", key + ".pub"},
                       [&](const std::string &image, bool final) {
                           const std::string box = image + "/box.db";
                           const std::string integrity = value_of(box, "pragma integrity_check");
                           if (integrity != "ok") return "integrity_check: " + integrity;
                           const std::string got = fingerprint_at(box);
                           const std::string version = value_of(box, "select version from dbutil_channel_state");
                           if (final && (got != v2 || version != "2"))
                               return std::string("version 2 is not kept though the update ended");
                           if (!(got == v1 && version == "1") && !(got == v2 && version == "2"))
                               return "catalogue " + got + " with accepted version " + version;
                           return std::string();
                       });
    }
}

// Twelve files in batches of four: whole batches, in order.
TEST_F(ToolPowerCut, ImportLeavesWholeBatches) {
    fs::create_directories(pristine_ + "/inf");
    for (int sid = 1; sid <= 12; ++sid)
        write_file(pristine_ + "/inf/" + std::to_string(100 + sid) + ".inf",
                   "N Song " + std::to_string(sid) + "\nA Singer\n");
    cut_everywhere("import --batch 4", {"import", "ROOT/songs.db", "ROOT/inf", "--batch", "4", "--encoding", "utf8"},
                   [&](const std::string &image, bool final) {
                       const std::string db = image + "/songs.db";
                       if (!exists(db))
                           return final ? std::string("no database though the import ended") : std::string();
                       const std::string integrity = value_of(db, "pragma integrity_check");
                       if (integrity != "ok") return "integrity_check: " + integrity;
                       const std::string count = value_of(db, "select count(*) from song_tb");
                       const std::string top = value_of(db, "select coalesce(max(SID), 100) - 100 from song_tb");
                       if (count.empty()) return std::string();  // the tables are not there yet
                       if (final && count != "12") return "only " + count + " songs though the import ended";
                       if (std::stoi(count) % 4 != 0 || count != top)
                           return count + " songs: not whole batches in order";
                       return std::string();
                   });
}

// examples/channel_host.c, a box's host in C, through a box's life, in
// both journal modes: a new box installs the channel's snapshot and takes
// an update; the power is
// cut at every fsync of the next update; started again on what the cut
// left, the host finds the old version or the new one (catalogue and
// accepted version together), finishes or confirms that update, takes the
// one after it, and refuses the channel's older index offered again (a
// rollback).
TEST_F(ToolPowerCut, ABoxHostLivesThroughUpdatesACutAndARollback) {
    // Four versions of a catalogue published one after the other by the
    // tool, and the channel's folder as each publish left it.
    const int songs[4][2] = {{1, 40}, {3, 45}, {5, 52}, {5, 60}};
    std::vector<std::string> catalogue, channel;
    const std::string key = dir_.file("secret"), public_key = key + ".pub", live = dir_.file("channel");
    ASSERT_EQ(run({"keygen", "-o", key}, {}), 0) << read_file(dir_.file("err"));
    for (int v = 1; v <= 4; ++v) {
        const std::string db = dir_.file("v" + std::to_string(v) + ".db");
        make_catalogue_file(db, songs[v - 1][0], songs[v - 1][1], v);
        catalogue.push_back(fingerprint_at(db));
        ASSERT_EQ(run({"publish", live, db, "--key", key}, {}), 0) << read_file(dir_.file("err"));
        channel.push_back(dir_.file("channel-" + std::to_string(v)));
        fs::copy(live, channel.back(), fs::copy_options::recursive);
    }
    // "version N" when the box holds channel version N's catalogue with
    // version N accepted; else what it holds.
    const auto holds = [&](const std::string &box) {
        const std::string integrity = value_of(box, "pragma integrity_check");
        if (integrity != "ok") return "integrity_check: " + integrity;
        const std::string got = fingerprint_at(box),
                          version = value_of(box, "select version from dbutil_channel_state");
        for (int v = 1; v <= 4; ++v)
            if (got == catalogue[v - 1] && version == std::to_string(v)) return "version " + version;
        return "catalogue " + got + " with accepted version " + version;
    };
    // Runs the host on box with the folder of channel version v: "" when
    // it ends with status and the box then holds version expected, whose
    // output contains said.
    const auto take = [&](const std::string &box, int v, int status, int expected, const std::string &said) {
        const int got = run({box, public_key, channel[v - 1]}, {}, DBUTIL_CHANNEL_HOST);
        const std::string out = read_file(dir_.file("out"));
        const std::string step = "offered version " + std::to_string(v) + ": ";
        if (got != status)
            return step + "the host ended with " + std::to_string(got) + ": " + out + read_file(dir_.file("err"));
        if (out.find(said) == std::string::npos) return step + "the host said " + out;
        const std::string now = holds(box);
        return now == "version " + std::to_string(expected) ? std::string() : step + "the box holds " + now;
    };
    for (const char *journal : {"delete", "wal"}) {
        fs::remove_all(pristine_);
        fs::create_directories(pristine_);
        const std::string box = pristine_ + "/box.db";
        make_catalogue_file(box, 1, 0, 0, journal);
        ASSERT_EQ(take(box, 1, 0, 1, "updated: updated to channel"), "");  // the snapshot
        ASSERT_EQ(take(box, 2, 0, 2, "updated: updated to channel"), "");
        Database(box).exec("pragma wal_checkpoint(truncate)");  // the cut's folder starts whole

        cut_everywhere((std::string("channel_host taking version 3, journal ") + journal).c_str(),
                       {"ROOT/box.db", public_key, channel[2]},
                       [&](const std::string &image, bool final) {
                           const std::string cut = image + "/box.db";
                           const std::string left = holds(cut);
                           if (left != "version 2" && left != "version 3") return "the cut left " + left;
                           if (final && left != "version 3")
                               return std::string("version 3 is not kept though the host ended");
                           std::string problem = left == "version 2" ? take(cut, 3, 0, 3, "updated: updated to channel")
                                                                     : take(cut, 3, 3, 3, "current: ");
                           if (problem.empty()) problem = take(cut, 4, 0, 4, "updated: updated to channel");
                           if (problem.empty())
                               problem =
                                   take(cut, 2, 1, 4, "refused: the index offers version 2, older than version 4");
                           return problem;
                       },
                       0, DBUTIL_CHANNEL_HOST);
    }
}

}  // namespace
