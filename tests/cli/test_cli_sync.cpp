// dbutil sync against a fresh build: a random edit script over a generated
// pack, with and without --prune, dry runs against real runs, kill -9 in
// the middle, and rows that no file wrote.
#include "cli_harness.h"
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using cli_testing::BackgroundTool;
using cli_testing::run_tool;
using cli_testing::RunResult;
using testing_support::Database;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;

// The seed of a run: DBUTIL_TEST_SEED when set (to replay a failure),
// else the clock.
unsigned seed_of_run() {
    if (const char *given = std::getenv("DBUTIL_TEST_SEED"))
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The song rows and the singer rows, the S and CB values a singer row may
// keep from an earlier one left out.
struct Catalogue {
    std::set<std::string> songs;
    std::set<std::string> singers;
    std::set<std::string> song_ids;
    std::set<std::string> singer_names;
};

Catalogue catalogue_of(const std::string &path) {
    Database db(path);
    Catalogue c;
    for (const std::string &row : db.rows("select * from song_tb")) c.songs.insert(row);
    for (const std::string &row :
         db.rows("select A,WA,WA2,WA3,GN,AL,JWA,RREEVV0,RREEVV1,RREEVV2,RREEVV3 from singer_tb")) {
        c.singers.insert(row);
    }
    for (const std::string &id : db.rows("select SID from song_tb")) c.song_ids.insert(id);
    for (const std::string &name : db.rows("select A from singer_tb")) c.singer_names.insert(name);
    return c;
}

// The rows of a loaded CSV file: song ids and singers no generated file uses.
constexpr int kCsvSongId = 900001;
const std::string kCsvSinger = "csv singer";

std::string csv_song_line() {
    std::string line = std::to_string(kCsvSongId) + ",Loaded song," + kCsvSinger;
    for (int i = 3; i < 54; ++i) line += ",";
    return line + "\n";
}

std::string csv_singer_line() {
    std::string line = kCsvSinger + ",7";
    for (int i = 2; i < 13; ++i) line += ",";
    return line + "\n";
}

// Takes the rows of the CSV load out of a catalogue, checking they are there.
void take_csv_rows(Catalogue &c, const std::string &what) {
    const auto song = std::find_if(c.songs.begin(), c.songs.end(), [](const std::string &row) {
        return row.rfind(std::to_string(kCsvSongId) + "|", 0) == 0;
    });
    ASSERT_NE(song, c.songs.end()) << what << ": the CSV-loaded song is gone";
    c.songs.erase(song);
    const auto singer = std::find_if(c.singers.begin(), c.singers.end(),
                                     [](const std::string &row) { return row.rfind(kCsvSinger + "|", 0) == 0; });
    ASSERT_NE(singer, c.singers.end()) << what << ": the CSV-loaded singer is gone";
    c.singers.erase(singer);
    c.song_ids.erase(std::to_string(kCsvSongId));
    c.singer_names.erase(kCsvSinger);
}

// Lines of --json output, the summary's dry_run flag left out.
std::vector<std::string> json_lines(const std::string &out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        line = std::regex_replace(line, std::regex("\"dry_run\":(true|false),"), "");
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

long long summary_field(const std::string &out, const std::string &name) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("\"summary\":true.*\"" + name + "\":([0-9]+)"))) return -1;
    return std::stoll(match[1]);
}

// A generated pack of info files that an edit script changes.
class Pack {
public:
    // Song ids are taken from 1 to ids: few ids give many files of one id.
    Pack(const std::string &root, unsigned seed, int ids = 40) : root_(root), rng_(seed), ids_(ids) {}

    void add_random() {
        const int id = pick(1, ids_);
        const std::string folder = kFolders[static_cast<std::size_t>(pick(0, 2))];
        std::string name = std::to_string(id) + (pick(0, 2) == 0 ? "_" + std::to_string(pick(0, 9)) : "") + ".inf";
        if (pick(0, 30) == 0) name = "99999999999.inf";  // a song id out of range
        const std::string path = folder + "/" + name;
        if (pick(0, 25) == 0) {
            // A name that cannot be opened: a link to nothing.
            fs::create_directories(fs::path(root_ + "/" + path).parent_path());
            fs::remove(root_ + "/" + path);
            fs::create_symlink(root_ + "/nowhere", root_ + "/" + path);
            songs_.erase(path);
            return;
        }
        Song song;
        for (std::size_t field = 0; field < kFieldCount; ++field) song.fields[field] = value_for(field);
        songs_[path] = song;
        write(path);
    }

    void edit_random() {
        if (songs_.empty()) return add_random();
        const std::string path = any_path();
        songs_[path].fields[static_cast<std::size_t>(pick(0, kFieldCount - 1))] =
            value_for(static_cast<std::size_t>(pick(0, kFieldCount - 1)));
        write(path);
    }

    void delete_random() {
        if (songs_.empty()) return;
        const std::string path = any_path();
        fs::remove(root_ + "/" + path);
        songs_.erase(path);
    }

    // Renamed within its folder or moved to another, its song id kept.
    void move_random() {
        if (songs_.empty()) return;
        const std::string from = any_path();
        const std::string base = fs::path(from).filename().string();
        const std::string id = base.substr(0, base.find_first_of("._"));
        const std::string to =
            kFolders[static_cast<std::size_t>(pick(0, 2))] + "/" + id + "_m" + std::to_string(pick(0, 9)) + ".inf";
        if (to == from || songs_.count(to)) return;
        fs::create_directories(fs::path(root_ + "/" + to).parent_path());
        fs::rename(root_ + "/" + from, root_ + "/" + to);
        songs_[to] = songs_[from];
        songs_.erase(from);
    }

    // Written again as it is: only its time changes.
    void touch_random() {
        if (songs_.empty()) return;
        const std::string path = any_path();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        write(path);
    }

    void random_step() {
        const int ops = pick(1, 4);
        for (int i = 0; i < ops; ++i) {
            switch (pick(0, 9)) {
            case 0:
            case 1:
            case 2: add_random(); break;
            case 3:
            case 4:
            case 5: edit_random(); break;
            case 6: delete_random(); break;
            case 7: move_random(); break;
            default: touch_random(); break;
            }
        }
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    // A few of the pack's files (full paths), in a random order, some of
    // them twice.
    std::vector<std::string> some_files() {
        std::vector<std::string> paths;
        for (int i = pick(1, 4); i > 0; --i) paths.push_back(root_ + "/" + any_path());
        return paths;
    }

private:
    static constexpr std::size_t kFieldCount = 5;  // N, A, TYPE, L, S
    static inline const std::string kFolders[] = {"a", "b", "b/deep"};
    static inline const char *const kKeys[kFieldCount] = {"N", "A", "TYPE", "L", "S"};

    struct Song {
        std::string fields[kFieldCount];
    };

    std::string value_for(std::size_t field) {
        static const std::vector<std::vector<std::string>> choices = {
            // N: ASCII, UTF-8, Big5, Big5 with an HKSCS character, empty
            {"Alpha", "Beta song", "\xE8\x8C\x89\xE8\x8E\x89", "\xAD\x5B\xAA\xE1", "\xCA\x5C\x9D\xEF", ""},
            // A: a few singers shared by many files
            {"Ann", "Bob", "\xE6\x9E\x97\xE9\x9B\xA8", "\xAA\x4C\xAB\x42", ""},
            // TYPE: none, normal codes, open-song kinds below and above 512
            {"", "1", "2", "16", "17", "528"},
            {"", "1", "2", "3"},
            {"", "1", "2", "5"},
        };
        const auto &list = choices[field];
        return list[static_cast<std::size_t>(pick(0, static_cast<int>(list.size()) - 1))];
    }

    std::string any_path() {
        auto it = songs_.begin();
        std::advance(it, pick(0, static_cast<int>(songs_.size()) - 1));
        return it->first;
    }

    void write(const std::string &path) {
        std::string text;
        const Song &song = songs_[path];
        for (std::size_t field = 0; field < kFieldCount; ++field) {
            if (!song.fields[field].empty()) text += std::string(kKeys[field]) + " " + song.fields[field] + "\n";
        }
        fs::create_directories(fs::path(root_ + "/" + path).parent_path());
        fs::remove(root_ + "/" + path);  // a link to nothing becomes a file again
        testing_support::write_file(root_ + "/" + path, text);
    }

    std::string root_;
    std::mt19937 rng_;
    int ids_;
    std::map<std::string, Song> songs_;
};

RunResult sync(const std::string &db, const std::string &pack, std::vector<std::string> extra) {
    std::vector<std::string> args = {"sync", db, pack, "--json", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args);
}

Catalogue fresh_build(const TempDir &dir, const std::string &pack, bool open_song) {
    const std::string db = dir.file("fresh.db");
    fs::remove(db);
    std::vector<std::string> args = {"import", db, pack, "--quiet"};
    if (open_song) args.push_back("--open-song");
    const RunResult result = run_tool(args);
    EXPECT_LE(result.status, 1) << result.err;
    return catalogue_of(db);
}

// The differential: after every step of the edit script, a sync with
// --prune equals the fresh build exactly (the CSV rows aside, which it
// keeps), its dry run announced just what it did, a second sync imports
// nothing; a sync without --prune holds the fresh build and, beyond it,
// only songs and singers that no file gives any more.
void run_differential(bool open_song, int steps) {
    const unsigned seed = seed_of_run();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (DBUTIL_TEST_SEED replays it)" +
                 (open_song ? ", open-song mode" : ""));
    TempDir dir;
    const std::string pack = dir.file("pack");
    fs::create_directories(pack);
    Pack files(pack, seed);
    for (int i = 0; i < 12; ++i) files.add_random();
    const std::string pruned = dir.file("pruned.db");
    const std::string kept = dir.file("kept.db");
    const std::vector<std::string> mode =
        open_song ? std::vector<std::string>{"--open-song"} : std::vector<std::string>{};
    for (const std::string &db : {pruned, kept}) {
        std::vector<std::string> init = {"init", db};
        init.insert(init.end(), mode.begin(), mode.end());
        ASSERT_EQ(run_tool(init).status, 0);
        ASSERT_EQ(run_tool({"csv", db, "song_tb", dir.write("songs.csv", csv_song_line())}).status, 0);
        ASSERT_EQ(run_tool({"csv", db, "singer_tb", dir.write("singers.csv", csv_singer_line())}).status, 0);
    }
    std::vector<std::string> prune = mode;
    prune.push_back("--prune");
    std::vector<std::string> dry = prune;
    dry.push_back("--dry-run");
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step > 0) files.random_step();
        if (step > 0 && files.pick(0, 2) == 0) {
            // A plain import between syncs writes rows in an order of its
            // own: the sync still knows which file wrote each row.
            std::vector<std::string> import = {"import", pruned, "--quiet"};
            import.insert(import.end(), mode.begin(), mode.end());
            for (const std::string &path : files.some_files()) import.push_back(path);
            EXPECT_LE(run_tool(import).status, 1);
        }

        const RunResult predicted = sync(pruned, pack, dry);
        const RunResult done = sync(pruned, pack, prune);
        ASSERT_LE(done.status, 1) << done.err;
        EXPECT_EQ(predicted.status, done.status);
        EXPECT_EQ(json_lines(predicted.out), json_lines(done.out)) << predicted.err << done.err;

        const Catalogue fresh = fresh_build(dir, pack, open_song);
        Catalogue synced = catalogue_of(pruned);
        take_csv_rows(synced, "with --prune");
        EXPECT_EQ(synced.songs, fresh.songs);
        EXPECT_EQ(synced.singers, fresh.singers);

        const RunResult again = sync(pruned, pack, prune);
        EXPECT_EQ(summary_field(again.out, "imported"), 0) << again.out;
        EXPECT_EQ(summary_field(again.out, "added"), 0) << again.out;

        const RunResult kept_run = sync(kept, pack, mode);
        ASSERT_LE(kept_run.status, 1) << kept_run.err;
        Catalogue held = catalogue_of(kept);
        take_csv_rows(held, "without --prune");
        for (const std::string &row : fresh.songs) EXPECT_TRUE(held.songs.count(row)) << "missing song " << row;
        for (const std::string &row : fresh.singers) EXPECT_TRUE(held.singers.count(row)) << "missing singer " << row;
        for (const std::string &id : held.song_ids) {
            if (!fresh.song_ids.count(id)) EXPECT_GE(summary_field(kept_run.out, "songs_prunable"), 1);
        }
        EXPECT_EQ(held.songs.size() - fresh.songs.size(), held.song_ids.size() - fresh.song_ids.size())
            << "a song id of the fresh build holds another row";
        for (const std::string &name : held.singer_names) {
            if (fresh.singer_names.count(name)) continue;
            EXPECT_EQ(std::count_if(held.singers.begin(), held.singers.end(),
                                    [&](const std::string &row) { return row.rfind(name + "|", 0) == 0; }),
                      1);
        }
        if (testing::Test::HasFailure()) return;
    }
}

TEST(CliSync, EqualsAFreshBuildAfterEveryEdit) { run_differential(false, DBUTIL_CLI_EMULATED ? 12 : 30); }

TEST(CliSync, EqualsAFreshBuildInOpenSongMode) { run_differential(true, DBUTIL_CLI_EMULATED ? 6 : 15); }

bool intact(const std::string &db) {
    return Database(db).rows("PRAGMA integrity_check") == std::vector<std::string>{"ok"};
}

// The summary line of a sync on standard error.
std::string summary_line(const RunResult &result) {
    std::smatch match;
    return std::regex_search(result.err, match, std::regex("dbutil: (dry run: )?sync of [^\n]*")) ? match.str() : "";
}

// A catalogue built by an import that recorded no manifest: its first
// sync imports every file once, refuses only what a fresh build refuses
// (not a file of an open-song kind that meets its own earlier row), and a
// second sync reads nothing.
TEST(CliSync, FirstSyncOfACatalogueWithoutManifestImportsOnceAndRecords) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = cli_testing::examples_dir() + "/catalogue";
    ASSERT_EQ(run_tool({"import", db, pack, "--quiet"}).status, 1);  // 10003_open.inf is refused
    Database(db).exec("DROP TABLE \"dbutil:file_manifest\"");
    const RunResult first = run_tool({"sync", db, pack, "--quiet"});
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(summary_line(first),
              "dbutil: sync of 30 files: 29 added, 0 changed, 0 unchanged, 0 removed, 1 refused, 0 failed");
    EXPECT_TRUE(cli_testing::contains(first.err, "refused: " + pack + "/10003_open.inf")) << first.err;
    const RunResult second = run_tool({"sync", db, pack, "--quiet", "--json"});
    EXPECT_EQ(summary_line(second),
              "dbutil: sync of 30 files: 0 added, 0 changed, 29 unchanged, 0 removed, 1 refused, 0 failed");
    EXPECT_EQ(summary_field(second.out, "imported"), 0);
    const Catalogue fresh = fresh_build(dir, pack, false);
    const Catalogue synced = catalogue_of(db);
    EXPECT_EQ(synced.songs, fresh.songs);
    EXPECT_EQ(synced.singers, fresh.singers);
    // init makes no manifest.
    ASSERT_EQ(run_tool({"init", dir.file("empty.db")}).status, 0);
    EXPECT_EQ(Database(dir.file("empty.db")).value("select count(*) from sqlite_master where name like 'dbutil:%'"),
              "0");
}

// What a person meets: the help tells the rule, a stat-only change reads
// the file but imports nothing, a bad option is a usage error, and a
// signal stores nothing.
TEST(CliSync, HelpTouchedFilesAndSignals) {
    const RunResult help = run_tool({"help", "sync"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(cli_testing::contains(help.out, "A sync equals a fresh build")) << help.out;
    EXPECT_TRUE(cli_testing::contains(run_tool({"--help"}).out, "  sync DB FOLDER...")) << "no overview line";
    EXPECT_EQ(run_tool({"sync", "x.db"}).status, 2);
    EXPECT_EQ(run_tool({"sync", "x.db", "pack", "--jobs", "0"}).status, 2);

    TempDir dir;
    const std::string db = dir.file("songs.db");
    for (int i = 1; i <= 40; ++i)
        dir.write("pack/" + std::to_string(i) + ".inf", "N Song " + std::to_string(i) + "\nA Ann\n");
    ASSERT_EQ(run_tool({"sync", db, dir.file("pack"), "--quiet"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dir.write("pack/7.inf", "N Song 7\nA Ann\n");  // the same bytes again
    const RunResult touched = run_tool({"sync", db, dir.file("pack"), "--quiet", "--json"});
    EXPECT_EQ(summary_field(touched.out, "imported"), 0) << touched.out;
    EXPECT_EQ(summary_field(touched.out, "unchanged"), 40) << touched.out;
    const RunResult verified = run_tool({"sync", db, dir.file("pack"), "--quiet", "--json", "--verify"});
    EXPECT_EQ(summary_field(verified.out, "imported"), 0) << verified.out;

    // Held inside the open of a file during the sync's imports, then
    // SIGINT: nothing of the sync is stored.
    dir.write("pack/41.inf", "N Song 41\nA Bob\n");
    dir.write("pack/2.inf", "N Song two\nA Bob\n");
    BackgroundTool run({"sync", db, dir.file("pack"), "--quiet", "--jobs", "1"}, dir.file("out"), dir.file("err"),
                       cli_testing::pause_on_open("/41.inf"));
    const std::string paused = dir.file("pack/41.inf.paused");
    for (int i = 0; i < 2000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(paused));
    run.signal(SIGINT);
    dir.write("pack/41.inf.go", "");
    EXPECT_EQ(run.wait(), 130);
    EXPECT_TRUE(cli_testing::contains(testing_support::read_file(dir.file("err")), "nothing of this sync is stored"));
    EXPECT_EQ(Database(db).value("select N from song_tb where SID=2"), "Song 2");
    EXPECT_EQ(Database(db).value("select count(*) from song_tb"), "40");
}

// Sets the modification time of path to seconds ago, keeping the rest.
void set_age(const std::string &path, int seconds) {
    struct timespec times[2] = {};
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The recorded size of path's manifest row: -1 when the next sync must
// read the file whatever its stat says.
std::string recorded_size(const std::string &db, const std::string &path) {
    return Database(db).value(
        "select size from \"dbutil:file_manifest\" f join \"dbutil:manifest_folder\" d on d.id = f.folder where "
        "cast(d.path || f.name as blob) = cast('" +
        path + "' as blob)");
}

// Waits until the pack's files are older than the trust window, so that
// their stat is trusted.
void age_past_trust_window() { std::this_thread::sleep_for(std::chrono::milliseconds(3100)); }

// The stat decides alone only when it can be trusted. A stat taken long
// after the file's last change is trusted (the file is not opened again),
// one taken within the window of the coarsest timestamps is not, measured
// when the stat was taken however long the sync runs after it; and an edit
// that puts the size and the modification time back (cp -p, touch -r) is
// seen by the change time, which nothing sets back.
TEST(CliSync, StatDecidesOnlyWhenItCanBeTrusted) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = dir.file("pack");
    const std::string first = dir.write("pack/1.inf", "N aaaa\n");
    const std::string second = dir.write("pack/2.inf", "N cccc\n");
    age_past_trust_window();
    ASSERT_EQ(run_tool({"sync", db, pack, "--quiet"}).status, 0);
    EXPECT_EQ(recorded_size(db, first), "7");
    {
        // The same size, inode and modification time, other bytes.
        struct stat before {};
        ASSERT_EQ(stat(first.c_str(), &before), 0);
        testing_support::write_file(first, "N bbbb\n");
        struct timespec times[2] = {before.st_mtim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, first.c_str(), times, 0), 0);
    }
    const RunResult restored = run_tool({"sync", db, pack, "--quiet", "--json"});
    EXPECT_EQ(summary_field(restored.out, "changed"), 1) << restored.out;
    EXPECT_EQ(Database(db).value("select N from song_tb where SID=1"), "bbbb");
    EXPECT_EQ(recorded_size(db, first), "-1");  // just changed: not trusted yet

    // 1.inf written again as it is (a stat-only change, its stat taken at
    // once), then the sync held for longer than the window on 2.inf's
    // first open before 1.inf's row is written.
    testing_support::write_file(first, "N bbbb\n");
    testing_support::write_file(second, "N dddd\n");
    BackgroundTool run({"sync", db, pack, "--quiet", "--jobs", "1"}, dir.file("out"), dir.file("err"),
                       cli_testing::pause_on_open("/2.inf"));
    const std::string paused = second + ".paused";
    for (int i = 0; i < 2000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(paused));
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    fs::remove(paused);
    testing_support::write_file(second + ".go", "");
    EXPECT_EQ(run.wait(), 0) << testing_support::read_file(dir.file("err"));
    fs::remove(second + ".go");
    EXPECT_EQ(recorded_size(db, first), "-1");
    EXPECT_EQ(Database(db).value("select N from song_tb where SID=2"), "dddd");
}

// What a plain sync trusts and what --verify repairs: rows that a host
// updated or deleted, and a CSV load over a song id that a file gives,
// stay through a plain sync; sync --verify writes again just the rows
// that differ from what their files give, after which the catalogue
// equals a fresh build and the next --verify imports nothing.
TEST(CliSync, VerifyRepairsRowsChangedOutsideTheSync) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = dir.file("pack");
    dir.write("pack/1.inf", "N One\nA Ann\n");
    dir.write("pack/2.inf", "N Two\nA Bob\n");
    dir.write("pack/3.inf", "N Three\nA Cat\n");
    dir.write("pack/4.inf", "N Four\nA Dan\n");
    dir.write("pack/5.inf", "N Five\nA Eve\n");
    ASSERT_EQ(run_tool({"sync", db, pack, "--quiet"}).status, 0);
    {
        Database host(db);
        host.exec("UPDATE song_tb SET N='edited' WHERE SID=1");
        host.exec("DELETE FROM song_tb WHERE SID=2");
        host.exec("UPDATE singer_tb SET WA='edited' WHERE A='Dan'");
    }
    std::string line = "3,Loaded song,Cat";
    for (int i = 3; i < 54; ++i) line += ",";
    ASSERT_EQ(run_tool({"csv", db, "song_tb", dir.write("songs.csv", line + "\n")}).status, 0);
    const RunResult plain = sync(db, pack, {"--prune"});
    EXPECT_EQ(summary_field(plain.out, "imported"), 0) << plain.out;
    EXPECT_EQ(Database(db).value("select N from song_tb where SID=1"), "edited");

    const RunResult verified = sync(db, pack, {"--prune", "--verify"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(summary_field(verified.out, "imported"), 4) << verified.out;  // 1, 2, 3 and 4; not 5
    const Catalogue fresh = fresh_build(dir, pack, false);
    const Catalogue synced = catalogue_of(db);
    EXPECT_EQ(synced.songs, fresh.songs);
    EXPECT_EQ(synced.singers, fresh.singers);
    const RunResult again = sync(db, pack, {"--prune", "--verify"});
    EXPECT_EQ(summary_field(again.out, "imported"), 0) << again.out;
    EXPECT_TRUE(cli_testing::contains(run_tool({"help", "sync"}).out, "--verify trusts neither"));
}

// A FOLDER that is not there is a usage error found before the database
// is opened for writing; one that is there but holds no info file while
// the catalogue records files under it (an unmounted pack) prunes nothing
// without --force, and the summary says why.
TEST(CliSync, AMissingOrEmptyFolderPrunesNothing) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = dir.file("pack");
    dir.write("pack/1.inf", "N One\nA Ann\n");
    dir.write("pack/sub/2.inf", "N Two\nA Bob\n");
    ASSERT_EQ(run_tool({"sync", db, pack, "--quiet"}).status, 0);
    const std::string before = fs::exists(db) ? testing_support::read_file(db) : "";
    const struct {
        std::string folder;
        std::string message;
    } wrong[] = {
        {dir.file("pakc"), "pakc: no such folder"},
        {dir.file("pack/1.inf"), "1.inf: not a folder"},
        {dir.file("pack/1.inf/x"), "x: no such folder"},
    };
    for (const auto &c : wrong) {
        SCOPED_TRACE(c.folder);
        const RunResult typo = run_tool({"sync", db, pack, c.folder, "--prune"});
        EXPECT_EQ(typo.status, 2);
        EXPECT_TRUE(cli_testing::contains(typo.err, c.message)) << typo.err;
        EXPECT_EQ(testing_support::read_file(db), before);
        EXPECT_EQ(run_tool({"sync", dir.file("new.db"), c.folder}).status, 2);
        EXPECT_FALSE(fs::exists(dir.file("new.db")));
    }

    fs::rename(pack, dir.file("away"));
    fs::create_directories(pack);
    for (const bool dry : {true, false}) {
        std::vector<std::string> extra = {"--prune"};
        if (dry) extra.push_back("--dry-run");
        const RunResult empty = sync(db, pack, extra);
        EXPECT_EQ(empty.status, 1);
        EXPECT_EQ(summary_field(empty.out, "roots_held"), 1) << empty.out;
        EXPECT_EQ(summary_field(empty.out, "removed"), 0) << empty.out;
        EXPECT_TRUE(cli_testing::contains(empty.err, "nothing there is taken as gone")) << empty.err;
        EXPECT_TRUE(cli_testing::contains(empty.err, "failed: " + pack + ": holds no info file, while 2 recorded"))
            << empty.err;
        EXPECT_EQ(Database(db).value("select count(*) from song_tb"), "2");
    }
    // A folder that exists and holds nothing, while the files are recorded
    // under another: nothing is taken as gone either.
    fs::create_directories(dir.file("unmounted"));
    const RunResult elsewhere = sync(db, dir.file("unmounted"), {"--prune"});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(summary_field(elsewhere.out, "removed"), 0) << elsewhere.out;
    EXPECT_TRUE(cli_testing::contains(elsewhere.err, "unmounted: holds no info file, while 2 files are recorded"))
        << elsewhere.err;
    EXPECT_EQ(Database(db).value("select count(*) from song_tb"), "2");
    const RunResult forced = sync(db, pack, {"--prune", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(summary_field(forced.out, "removed"), 2) << forced.out;
    EXPECT_EQ(Database(db).value("select count(*) from song_tb"), "0");
}

// Runs dbutil as a user whom file modes bind: as root, without the
// capabilities that let root read past them.
RunResult run_bound_by_modes(const std::vector<std::string> &args) {
    if (geteuid() != 0) return run_tool(args);
    std::vector<std::string> all = {"--bounding-set=-dac_override,-dac_read_search", cli_testing::tool_path()};
    all.insert(all.end(), args.begin(), args.end());
    return cli_testing::run_program("setpriv", all);
}

bool modes_can_bind() {
    return geteuid() != 0 || cli_testing::run_program("setpriv", {"--bounding-set=-dac_override", "true"}).status == 0;
}

// Recorded files that can no longer be read as a user meets them (a FIFO
// in their place, their mode taken away, a folder of the same name), then
// sync --prune: equal to a fresh import. A folder that cannot be read
// keeps its files, and a folder whose name begins with its name does not:
// a file deleted under pack/ab beside an unreadable pack/a is gone.
TEST(CliSync, UnreadableFilesAndFolders) {
    if (!modes_can_bind()) DBUTIL_SKIP_LACKING("a setpriv that can drop root's file capabilities here");
    const struct {
        const char *how;
        void (*make)(const std::string &path);
    } cases[] = {
        {"a FIFO", [](const std::string &path) { fs::remove(path), mkfifo(path.c_str(), 0644); }},
        {"its mode taken away", [](const std::string &path) { fs::permissions(path, fs::perms::none); }},
        {"a folder", [](const std::string &path) { fs::remove(path), fs::create_directories(path + "/empty"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        const std::string db = dir.file("songs.db");
        const std::string pack = dir.file("pack");
        dir.write("pack/1.inf", "N One\nA Ann\n");
        dir.write("pack/2.inf", "N Two\nA Bob\n");
        dir.write("pack/2_b.inf", "N Two b\nA Bob\n");
        dir.write("pack/3.inf", "N Three\nA Cat\n");
        ASSERT_EQ(run_bound_by_modes({"sync", db, pack, "--quiet"}).status, 0);
        c.make(dir.file("pack/2_b.inf"));
        c.make(dir.file("pack/3.inf"));
        const RunResult synced = run_bound_by_modes({"sync", db, pack, "--quiet", "--prune"});
        EXPECT_LE(synced.status, 1) << synced.err;
        const std::string fresh_db = dir.file("fresh.db");
        EXPECT_LE(run_bound_by_modes({"import", fresh_db, pack, "--quiet"}).status, 1);
        const Catalogue fresh = catalogue_of(fresh_db);
        const Catalogue now = catalogue_of(db);
        EXPECT_EQ(now.songs, fresh.songs);
        EXPECT_EQ(now.singers, fresh.singers);
        EXPECT_EQ(now.song_ids, (std::set<std::string>{"1", "2"}));
    }

    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = dir.file("pack");
    dir.write("pack/a/1.inf", "N One\nA Ann\n");
    dir.write("pack/ab/2.inf", "N Two\nA Bob\n");
    dir.write("pack/ab/3.inf", "N Three\nA Bob\n");
    ASSERT_EQ(run_tool({"sync", db, pack, "--quiet"}).status, 0);
    fs::permissions(dir.file("pack/a"), fs::perms::none);
    fs::remove(dir.file("pack/ab/3.inf"));
    const RunResult synced = run_bound_by_modes({"sync", db, pack, "--prune", "--json", "--quiet"});
    fs::permissions(dir.file("pack/a"), fs::perms::owner_all);
    EXPECT_EQ(synced.status, 1) << synced.err;
    EXPECT_EQ(summary_field(synced.out, "removed"), 1) << synced.out;
    EXPECT_EQ(summary_field(synced.out, "songs_pruned"), 1) << synced.out;
    EXPECT_EQ(catalogue_of(db).song_ids, (std::set<std::string>{"1", "2"}));
}

// A file rewritten with its size kept between the sync's first look and
// its import (the sync held on the next file's open meanwhile), then put
// back as the first look saw it: the next sync reads it again and the
// catalogue equals a fresh build.
TEST(CliSync, AFileRewrittenDuringTheSyncThenPutBack) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = dir.file("pack");
    const std::string first = dir.write("pack/1.inf", "N aaaa\nA Ann\n");
    const std::string second = dir.write("pack/2.inf", "N bbbb\nA Bob\n");
    ASSERT_EQ(run_tool({"sync", db, pack, "--quiet"}).status, 0);
    testing_support::write_file(first, "N cccc\nA Ann\n");
    testing_support::write_file(second, "N dddd\nA Bob\n");
    BackgroundTool run({"sync", db, pack, "--quiet", "--jobs", "1"}, dir.file("out"), dir.file("err"),
                       cli_testing::pause_on_open("/2.inf"));
    const std::string paused = second + ".paused";
    for (int i = 0; i < 2000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(paused));
    testing_support::write_file(first, "N eeee\nA Ann\n");
    testing_support::write_file(second + ".go", "");
    EXPECT_LE(run.wait(), 1);
    testing_support::write_file(first, "N cccc\nA Ann\n");
    ASSERT_LE(sync(db, pack, {"--prune"}).status, 1);
    const Catalogue fresh = fresh_build(dir, pack, false);
    const Catalogue synced = catalogue_of(db);
    EXPECT_EQ(synced.songs, fresh.songs);
    EXPECT_EQ(Database(db).value("select N from song_tb where SID=1"), "cccc");
}

// An unchanged folder synced again in the other mode (open-song after
// normal, and back): each time equal to a fresh build in that mode.
TEST(CliSync, AnUnchangedFolderSyncedInTheOtherMode) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = cli_testing::examples_dir() + "/catalogue";
    for (const bool open_song : {false, true, false}) {
        SCOPED_TRACE(open_song ? "open-song mode" : "normal mode");
        std::vector<std::string> extra = {"--prune"};
        if (open_song) extra.push_back("--open-song");
        ASSERT_LE(sync(db, pack, extra).status, 1);
        const Catalogue fresh = fresh_build(dir, pack, open_song);
        const Catalogue synced = catalogue_of(db);
        EXPECT_EQ(synced.songs, fresh.songs);
        EXPECT_EQ(synced.singers, fresh.singers);
    }
}

// The summary's counts in words: "1 file", "would import" in a dry run,
// and why files beyond the added and changed ones were imported.
TEST(CliSync, SummarySaysWhatWasImportedAndWhy) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = dir.file("pack");
    dir.write("pack/1.inf", "N One\nA Ann\n");
    const RunResult one = run_tool({"sync", db, pack, "--quiet"});
    EXPECT_EQ(summary_line(one),
              "dbutil: sync of 1 file: 1 added, 0 changed, 0 unchanged, 0 removed, 0 refused, 0 failed");
    EXPECT_TRUE(cli_testing::contains(one.err, "dbutil: 1 file imported, ")) << one.err;
    dir.write("pack/1_b.inf", "N One b\nA Bob\n");  // song 1 again, later in walk order
    dir.write("pack/2.inf", "N Two\nA Ann\n");
    ASSERT_EQ(run_tool({"sync", db, pack, "--quiet"}).status, 0);
    dir.write("pack/1.inf", "N One again\nA Ann\n");  // 1_b.inf must write song 1 after it, 2.inf Ann
    dir.write("pack/3.inf", "N Three\nA Cat\n");
    const std::string why =
        " (1 added, 1 changed, 2 again, for the rule: their song or singer rows were not a "
        "fresh build's), ";
    const RunResult dry = run_tool({"sync", db, pack, "--quiet", "--dry-run"});
    EXPECT_TRUE(cli_testing::contains(dry.err, "dbutil: dry run: would import 4 files" + why)) << dry.err;
    const RunResult done = run_tool({"sync", db, pack, "--quiet"});
    EXPECT_TRUE(cli_testing::contains(done.err, "dbutil: 4 files imported" + why)) << done.err;
}

// What dbutil import records is what it stored: each file's song id and
// singer, so that a sync after it reads and imports nothing.
TEST(CliSync, ImportRecordsWhatItStored) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string pack = dir.file("pack");
    set_age(dir.write("pack/1.inf", "N One\nA Ann\n"), 100);
    set_age(dir.write("pack/2.inf", "N Two\nA Bob\n"), 100);
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        std::remove(db.c_str());
        ASSERT_EQ(run_tool({"import", db, pack, "--quiet", "--jobs", jobs}).status, 0);
        EXPECT_EQ(Database(db).value("select group_concat(song_id || ':' || singer, ',') from (select * from "
                                     "\"dbutil:file_manifest\" order by name)"),
                  "1:Ann,2:Bob");
        const RunResult synced = run_tool({"sync", db, pack, "--quiet", "--json"});
        EXPECT_EQ(summary_field(synced.out, "unchanged"), 2) << synced.out;
        EXPECT_EQ(summary_field(synced.out, "imported"), 0) << synced.out;
    }
}

// A disk that fills up during a sync: the sync is rolled back whole (no
// song and no manifest row of it), says so, exits 1, and once there is
// room the same sync stores everything.
TEST(CliSync, FullDiskRollsTheWholeSyncBack) {
    if (geteuid() != 0) DBUTIL_SKIP_LACKING("root (mounting a tmpfs needs it)");
    TempDir dir;
    for (int i = 1; i <= 1500; ++i) {
        dir.write("pack/" + std::to_string(i) + ".inf", "N A song title long enough to fill pages " +
                                                            std::to_string(i) + "\nA Singer " + std::to_string(i % 50) +
                                                            "\nL 1\n");
    }
    const cli_testing::Tmpfs disk(dir.file("disk"), "256k");
    if (!disk.mounted()) DBUTIL_SKIP_LACKING("the right to mount a tmpfs here");
    const std::string db = dir.file("disk/songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);
    const RunResult full = run_tool({"sync", db, dir.file("pack"), "--quiet"});
    EXPECT_EQ(full.status, 1);
    EXPECT_TRUE(cli_testing::contains(full.err, "disk full: the sync was rolled back")) << full.err;
    EXPECT_TRUE(intact(db));
    EXPECT_EQ(Database(db).value("select count(*) from song_tb"), "0");
    EXPECT_EQ(ek_check_table_exit(Database(db), "dbutil:file_manifest"), 0);
    ASSERT_TRUE(disk.resize("8m"));
    const RunResult room = run_tool({"sync", db, dir.file("pack"), "--quiet"});
    EXPECT_EQ(room.status, 0) << room.err;
    EXPECT_EQ(summary_line(room),
              "dbutil: sync of 1500 files: 1500 added, 0 changed, 0 unchanged, 0 removed, 0 refused, 0 failed");
}

// kill -9 at random points of a sync: each kill leaves the catalogue as it
// was or as the sync makes it, never in between, and the next sync ends as
// a fresh build.
TEST(CliSync, KilledAnywhereAndRunAgainEqualsAFreshBuild) {
    const unsigned seed = seed_of_run();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (DBUTIL_TEST_SEED replays it)");
    TempDir dir;
    const std::string pack = dir.file("pack");
    const std::string db = dir.file("songs.db");
    Pack files(pack, seed, 3000);
    for (int i = 0; i < 400; ++i) files.add_random();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_LE(sync(db, pack, {"--prune"}).status, 1);
    const auto took = std::chrono::steady_clock::now() - started;
    const Catalogue before = catalogue_of(db);
    for (int i = 0; i < 80; ++i) files.edit_random();
    for (int i = 0; i < 40; ++i) files.delete_random();
    for (int i = 0; i < 40; ++i) files.add_random();
    const Catalogue fresh = fresh_build(dir, pack, false);
    std::mt19937 rng(seed);
    const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(took).count() * 2;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        BackgroundTool run({"sync", db, pack, "--prune", "--quiet"}, dir.file("out"), dir.file("err"));
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long long>(0, longest)(rng)));
        run.signal(SIGKILL);
        run.wait();
        ASSERT_TRUE(intact(db));
        const Catalogue now = catalogue_of(db);
        const bool untouched = now.songs == before.songs && now.singers == before.singers;
        const bool synced = now.songs == fresh.songs && now.singers == fresh.singers;
        ASSERT_TRUE(untouched || synced) << "a kill left a sync half done";
        if (synced) break;
    }
    ASSERT_LE(sync(db, pack, {"--prune"}).status, 1);
    EXPECT_TRUE(intact(db));
    const Catalogue after = catalogue_of(db);
    EXPECT_EQ(after.songs, fresh.songs);
    EXPECT_EQ(after.singers, fresh.singers);
}

}  // namespace
