// dbutil under faults and concurrency, as an operator meets them: a disk
// that fills in the middle of a batch, writers and readers racing on one
// database, the sqlite3 shell holding its lock, a killed load, signals,
// partial schemas and trees deeper than the descriptor limit.
#include "cli_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using cli_testing::BackgroundTool;
using cli_testing::contains;
using cli_testing::run_tool;
using cli_testing::RunResult;
using cli_testing::Tmpfs;
using testing_support::Database;
using testing_support::TempDir;

namespace {

// Polls condition until it holds or a generous limit passes; the result
// is what the test asserts, never the time it took.
bool eventually(const std::function<bool()> &condition, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string song_count(const std::string &db) {
    Database check(db);
    sqlite3_busy_timeout(check, 60000);
    return check.value("select count(*) from song_tb");
}

// The first summary line of an import, its counts as numbers.
struct Summary {
    bool found = false;
    long attempted = 0, imported = 0, refused = 0, failed = 0;
};

Summary summary_of(const std::string &err) {
    static const std::regex line(
        "dbutil: ([0-9]+)( of [0-9]+)? files?: ([0-9]+) imported, ([0-9]+) refused, ([0-9]+) failed, ");
    std::smatch match;
    Summary summary;
    if (!std::regex_search(err, match, line)) return summary;
    summary.found = true;
    summary.attempted = std::stol(match[1]);
    summary.imported = std::stol(match[3]);
    summary.refused = std::stol(match[4]);
    summary.failed = std::stol(match[5]);
    return summary;
}

// SQLite's pending byte; dbutil's writers hand the turn over on bytes
// just above SQLite's lock bytes, the waiting one at this offset.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kWaitingForTurnByte = kPendingByte + 1025;

// The lock another process holds on one byte of the file: F_RDLCK,
// F_WRLCK, or F_UNLCK for none (or when it cannot be asked). Asked from a
// child process: closing a descriptor of the file here would drop this
// process's own SQLite locks on it.
int lock_held_on_byte(const std::string &db, off_t offset) {
    const pid_t child = fork();
    if (child < 0) return F_UNLCK;
    if (child == 0) {
        const int fd = open(db.c_str(), O_RDONLY);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = offset;
        lock.l_len = 1;
        if (fd < 0 || fcntl(fd, F_GETLK, &lock) != 0) _exit(0);
        _exit(lock.l_type == F_WRLCK ? 2 : lock.l_type == F_RDLCK ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status)) return F_UNLCK;
    return WEXITSTATUS(status) == 2 ? F_WRLCK : WEXITSTATUS(status) == 1 ? F_RDLCK : F_UNLCK;
}

// True while another process holds SQLite's pending lock on the file as a
// writer: it has asked for the exclusive lock to commit and waits for the
// readers to finish.
bool writer_waits_to_commit(const std::string &db) { return lock_held_on_byte(db, kPendingByte) == F_WRLCK; }

// True while another dbutil waits for its turn to write.
bool writer_waits_for_turn(const std::string &db) { return lock_held_on_byte(db, kWaitingForTurnByte) != F_UNLCK; }

// True when another connection holds the write lock of the file.
bool write_locked(const std::string &db) {
    Database probe(db);
    sqlite3_busy_timeout(probe, 0);
    const int rc = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc == SQLITE_BUSY;
}

// A disk that fills in the middle of a batch: SQLite rolls the batch back
// on its own. The run stops there, says which batch was lost, and every
// count it prints is what the database holds.
TEST(CliFaults, FullDiskLosesWholeBatchesAndTellsTheTruth) {
    if (geteuid() != 0) DBUTIL_SKIP_LACKING("root (mounting a tmpfs needs it)");
    TempDir dir;
    const std::string songs = dir.file("songs");
    ASSERT_TRUE(
        cli_testing::generate_catalogue({"--count", "300", "--out", songs, "--encoding", "utf8", "--seed", "3"}));
    const std::string reference = dir.file("reference.db");
    ASSERT_EQ(run_tool({"import", reference, songs, "--utf8", "--quiet"}).status, 0);
    const auto full_size = static_cast<long>(std::filesystem::file_size(reference));

    static const std::regex lost_line(
        "dbutil: disk full: the batch of files ([0-9]+)-([0-9]+) was rolled back; ([0-9]+) files? (is|are) stored\n");
    int lost_batches = 0;
    for (long size = 8192; size <= 2 * full_size; size += 8192) {
        const std::string mount_point = dir.file("disk" + std::to_string(size));
        const Tmpfs disk(mount_point, std::to_string(size));
        if (!disk.mounted()) DBUTIL_SKIP_LACKING("the right to mount a tmpfs here");
        const std::string db = mount_point + "/songs.db";
        const RunResult result = run_tool({"import", db, songs, "--utf8", "--batch", "100", "--quiet"});
        const std::string shown = "size " + std::to_string(size) + ": " + result.err;
        if (result.status == 2) {
            EXPECT_TRUE(contains(result.err, "dbutil: cannot create the tables")) << shown;
            continue;  // no room even for the schema
        }
        Database check(db);
        EXPECT_EQ(check.value("pragma integrity_check"), "ok") << shown;
        const long stored = std::stol(check.value("select count(*) from song_tb"));
        const Summary summary = summary_of(result.err);
        ASSERT_TRUE(summary.found) << shown;
        EXPECT_EQ(summary.imported, stored) << shown;
        if (result.status == 0) {
            EXPECT_EQ(stored, 300) << shown;
            continue;
        }
        EXPECT_EQ(result.status, 1) << shown;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(result.err, match, lost_line)) << shown;
        ++lost_batches;
        const long first = std::stol(match[1]);
        EXPECT_EQ(std::stol(match[3]), stored) << shown;
        EXPECT_EQ(first - 1, stored) << shown;  // whole batches only
        EXPECT_EQ(stored % 100, 0) << shown;
        EXPECT_EQ(std::stol(match[2]), std::min(first + 99, 300L)) << shown;
        EXPECT_EQ(summary.attempted, std::stol(match[2])) << shown;
        EXPECT_EQ(summary.failed, summary.attempted - stored) << shown;
        EXPECT_FALSE(contains(result.err, "more failed")) << shown;  // the lost batch has its own line
        EXPECT_EQ(check.value("select count(*) from singer_tb where A not in (select A from song_tb)"), "0") << shown;

        if (lost_batches == 1) {
            // Room again: the same import finishes, as the line suggests.
            ASSERT_TRUE(disk.resize("64m"));
            const RunResult again = run_tool({"import", db, songs, "--utf8", "--batch", "100", "--quiet"});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(check.value("select count(*) from song_tb"), "300");
        }
    }
    EXPECT_GT(lost_batches, 0) << "no size between 8 KiB and " << 2 * full_size << " bytes filled the disk mid-run";
}

// A batch of many library calls lost in one of its first calls (the disk
// fills as SQLite's page cache spills, long before the commit): the line and
// the summary count every file the batch was to hold, the ones the walk had
// not handed out yet included.
TEST(CliFaults, LostLargeBatchCountsAllItsFiles) {
    if (geteuid() != 0) DBUTIL_SKIP_LACKING("root (mounting a tmpfs needs it)");
    TempDir dir;
    const std::string songs = dir.file("songs");
    ASSERT_TRUE(
        cli_testing::generate_catalogue({"--count", "24000", "--out", songs, "--encoding", "utf8", "--seed", "3"}));
    const Tmpfs disk(dir.file("disk"), "1m");
    if (!disk.mounted()) DBUTIL_SKIP_LACKING("the right to mount a tmpfs here");
    const std::string db = dir.file("disk/songs.db");
    const RunResult result = run_tool({"import", db, songs, "--utf8", "--batch", "20000", "--jobs", "1", "--quiet"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(
        contains(result.err, "dbutil: disk full: the batch of files 1-20000 was rolled back; 0 files are stored\n"))
        << result.err;
    EXPECT_TRUE(
        contains(result.err, "dbutil: 20000 of 24000 files: 0 imported, 0 refused, 20000 failed, 0 without a name\n"))
        << result.err;
    EXPECT_EQ(Database(db).value("select count(*) from song_tb"), "0");
}

// A long import that commits many small batches, and a second import and
// a CSV load started while it runs: both get their turn between two of its
// batches and finish while it still runs; nothing fails, nothing is lost.
TEST(CliConcurrency, WritersTakeTurns) {
    TempDir dir;
    const std::string long_run = dir.file("long");
    const std::string short_run = dir.file("short");
    ASSERT_TRUE(cli_testing::generate_catalogue(
        {"--count", "4000", "--out", long_run, "--encoding", "utf8", "--seed", "4", "--start-id", "100001"}));
    ASSERT_TRUE(cli_testing::generate_catalogue(
        {"--count", "100", "--out", short_run, "--encoding", "utf8", "--seed", "5", "--start-id", "500001"}));
    std::string csv;
    for (int i = 1; i <= 50; ++i) csv += std::to_string(i) + "," + std::to_string(i * 10) + "\n";
    const std::string csv_file = dir.write("cr.csv", csv);
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);

    BackgroundTool first({"import", db, long_run, "--utf8", "--batch", "4", "--quiet"}, dir.file("first.out"),
                         dir.file("first.err"));
    ASSERT_TRUE(eventually([&] { return song_count(db) != "0" || first.finished(); }));
    ASSERT_FALSE(first.finished()) << testing_support::read_file(dir.file("first.err"));

    BackgroundTool second({"import", db, short_run, "--utf8", "--quiet"}, dir.file("second.out"),
                          dir.file("second.err"));
    BackgroundTool loader({"csv", db, "cr_tb", csv_file}, dir.file("csv.out"), dir.file("csv.err"));
    EXPECT_EQ(second.wait(), 0) << testing_support::read_file(dir.file("second.err"));
    EXPECT_EQ(loader.wait(), 0) << testing_support::read_file(dir.file("csv.err"));
    EXPECT_FALSE(first.finished()) << "the second writer only got in after the first had ended";
    EXPECT_EQ(first.wait(), 0) << testing_support::read_file(dir.file("first.err"));

    EXPECT_EQ(song_count(db), "4100");
    EXPECT_EQ(Database(db).value("select count(*) || ',' || sum(K) from cr_tb"), "50,12750");
    EXPECT_TRUE(contains(testing_support::read_file(dir.file("csv.err")), "50 rows loaded, 0 lines skipped"));
}

// An import of generated files held inside the open of one of them, and a
// CSV load of one row started then, which waits for its turn.
class HeldImportAndWaitingLoad : public ::testing::Test {
protected:
    // count files from seed; the import is held in held_id.inf; setup is
    // SQL run on the new database first.
    void start(const std::string &count, const std::string &seed, const std::string &held_id,
               const std::vector<std::string> &import_options, const std::string &setup = "") {
        ASSERT_TRUE(
            cli_testing::generate_catalogue({"--count", count, "--out", songs, "--encoding", "utf8", "--seed", seed}));
        ASSERT_EQ(run_tool({"init", db}).status, 0);
        if (!setup.empty()) Database(db).exec(setup);
        const std::string csv_file = dir.write("cr.csv", "1,10\n");
        held = songs + "/" + held_id + ".inf";
        std::vector<std::string> args = {"import", db, songs};
        args.insert(args.end(), import_options.begin(), import_options.end());
        import = std::make_unique<BackgroundTool>(args, dir.file("import.out"), dir.file("import.err"),
                                                  cli_testing::pause_on_open("/" + held_id + ".inf"));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held + ".paused") || import->finished(); }));
        ASSERT_FALSE(import->finished()) << errors("import.err");
        paused_at = std::chrono::steady_clock::now();
        loader = std::make_unique<BackgroundTool>(std::vector<std::string>{"csv", db, "cr_tb", csv_file},
                                                  dir.file("csv.out"), dir.file("csv.err"));
        ASSERT_TRUE(eventually([&] { return writer_waits_for_turn(db) || loader->finished(); }));
        ASSERT_FALSE(loader->finished()) << errors("csv.err");
    }
    void let_go() const { testing_support::write_file(held + ".go", ""); }
    std::string errors(const std::string &name) const { return testing_support::read_file(dir.file(name)); }

    TempDir dir;
    const std::string songs = dir.file("songs");
    const std::string db = dir.file("songs.db");
    std::string held;
    std::chrono::steady_clock::time_point paused_at;
    std::unique_ptr<BackgroundTool> import;
    std::unique_ptr<BackgroundTool> loader;
};

// Without --batch a batch ends after the file during which it has run for
// two seconds, even in the middle of the files the tool has handed the
// library at once: a writer that waits gets in right there, and the rest
// goes into the next batch. The import is held inside file 30 for longer
// than that; a trigger notes how many songs were stored when the CSV load
// got in.
TEST_F(HeldImportAndWaitingLoad, DefaultBatchEndsAfterTwoSecondsForAWaitingWriter) {
    ASSERT_NO_FATAL_FAILURE(
        start("120", "6", "100030", {"--utf8", "--jobs", "1", "--quiet"},
              "create table seen (songs integer);"
              "create trigger note_songs after insert on cr_tb begin insert into seen select count(*) from song_tb; "
              "end"));
    // The batch that holds file 30 began before it: once the file is let go
    // it has run for more than two seconds.
    std::this_thread::sleep_until(paused_at + std::chrono::milliseconds(2200));
    let_go();

    EXPECT_EQ(loader->wait(), 0) << errors("csv.err");
    EXPECT_EQ(import->wait(), 0) << errors("import.err");
    Database check(db);
    EXPECT_EQ(check.value("select group_concat(songs) from seen"), "30");
    EXPECT_EQ(check.value("select count(*) from song_tb"), "120");
}

// A writer stopped (SIGSTOP, as Ctrl-Z does) while it waits for its turn
// keeps its claim on the turn, but loses it after one hand-over: the writer
// that holds the turn waits for it once, not at the end of every batch. An
// import of 150 batches would wait two seconds after each without that;
// here it finishes while the other is still stopped, and the stopped one
// loads its file once it goes on.
TEST_F(HeldImportAndWaitingLoad, StoppedWaitingWriterDoesNotStallTheOthers) {
    ASSERT_NO_FATAL_FAILURE(start("150", "8", "100003", {"--utf8", "--batch", "1", "--jobs", "1", "--quiet"}));
    loader->signal(SIGSTOP);
    let_go();

    // Without the lost claim this takes 150 hand-overs of two seconds.
    ASSERT_TRUE(eventually([&] { return import->finished(); }, std::chrono::seconds(60)))
        << "the import stalled behind the stopped writer";
    EXPECT_EQ(import->wait(), 0) << errors("import.err");
    EXPECT_EQ(song_count(db), "150");
    loader->signal(SIGCONT);
    EXPECT_EQ(loader->wait(), 0) << errors("csv.err");
    EXPECT_EQ(Database(db).value("select count(*) from cr_tb"), "1");
}

// Two first imports started together on a database that does not exist
// yet: one creates the tables, the other finds them; both store their
// songs.
TEST(CliConcurrency, TwoFirstImportsIntoANewDatabaseBothSucceed) {
    TempDir dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    ASSERT_TRUE(
        cli_testing::generate_catalogue({"--count", "40", "--out", a, "--encoding", "utf8", "--start-id", "1000"}));
    ASSERT_TRUE(
        cli_testing::generate_catalogue({"--count", "40", "--out", b, "--encoding", "utf8", "--start-id", "2000"}));
    for (int round = 0; round < 8; ++round) {
        const std::string db = dir.file("round" + std::to_string(round) + ".db");
        BackgroundTool one({"import", db, a, "--utf8", "--quiet"}, dir.file("one.out"), dir.file("one.err"));
        BackgroundTool two({"import", db, b, "--utf8", "--quiet"}, dir.file("two.out"), dir.file("two.err"));
        EXPECT_EQ(one.wait(), 0) << round << testing_support::read_file(dir.file("one.err"));
        EXPECT_EQ(two.wait(), 0) << round << testing_support::read_file(dir.file("two.err"));
        EXPECT_EQ(song_count(db), "80") << round;
    }
}

// The sqlite3 shell holds the write lock: an import waits for it within
// --wait and then runs; past --wait it stops cleanly, storing nothing.
TEST(CliConcurrency, LockHeldByTheShellIsWaitedForWithinWait) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);
    const std::string song = dir.write("5.inf", "N Five\nA Amy\n");
    const std::string fifo = dir.file("shell-input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    BackgroundTool shell("/bin/sh", {"-c", "exec sqlite3 \"$0\" < \"$1\"", db, fifo}, dir.file("shell.out"),
                         dir.file("shell.err"));
    const int input = open(fifo.c_str(), O_WRONLY);  // until the shell has opened it
    ASSERT_GE(input, 0);
    // The shell waits out the probe below, which holds the write lock for
    // an instant while it looks; without a timeout its BEGIN would fail.
    const std::string begin = ".timeout 10000\nBEGIN IMMEDIATE;\n";
    ASSERT_EQ(write(input, begin.data(), begin.size()), static_cast<ssize_t>(begin.size()));
    ASSERT_TRUE(eventually([&] { return write_locked(db); }));

    const RunResult impatient = run_tool({"import", db, song, "--wait", "1", "--quiet"});
    EXPECT_EQ(impatient.status, 1) << impatient.err;
    EXPECT_TRUE(contains(impatient.err,
                         "dbutil: cannot start a transaction: the database stayed locked by another program; "
                         "0 files are stored\n"))
        << impatient.err;

    BackgroundTool patient({"import", db, song, "--quiet"}, dir.file("patient.out"), dir.file("patient.err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it start waiting
    EXPECT_FALSE(patient.finished());
    const std::string commit = "COMMIT;\n";
    EXPECT_EQ(write(input, commit.data(), commit.size()), static_cast<ssize_t>(commit.size()));
    close(input);
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_EQ(patient.wait(), 0) << testing_support::read_file(dir.file("patient.err"));
    EXPECT_EQ(Database(db).value("select N from song_tb where SID=5"), "Five");
}

// The sqlite3 shell holding its write lock, RESERVED (BEGIN IMMEDIATE) or
// EXCLUSIVE (BEGIN EXCLUSIVE, which keeps readers out too): past --wait,
// import and csv say the same thing and exit 1 either way, storing nothing.
TEST(CliConcurrency, ExclusiveLockOfTheShellIsTheSameAsItsWriteLock) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);
    const std::string song = dir.write("5.inf", "N Five\n");
    const std::string csv = dir.write("cr.csv", "1,10\n");
    for (const std::string begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
        const std::string fifo = dir.file("shell-input");
        std::filesystem::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        BackgroundTool shell("/bin/sh", {"-c", "exec sqlite3 \"$0\" < \"$1\"", db, fifo}, dir.file("shell.out"),
                             dir.file("shell.err"));
        const int input = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(input, 0);
        const std::string hold = ".timeout 10000\n" + begin + ";\n";
        ASSERT_EQ(write(input, hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
        ASSERT_TRUE(eventually([&] { return write_locked(db); })) << begin;

        const RunResult import = run_tool({"import", db, song, "--wait", "1", "--quiet"});
        EXPECT_EQ(import.status, 1) << begin << import.err;
        EXPECT_TRUE(contains(import.err,
                             "dbutil: cannot start a transaction: the database stayed locked by another program; "
                             "0 files are stored\n"))
            << begin << import.err;
        EXPECT_TRUE(contains(import.err, "dbutil: 0 of 1 files: 0 imported, 0 refused, 0 failed, 0 without a name\n"))
            << begin << import.err;
        const RunResult load = run_tool({"csv", db, "cr_tb", csv, "--wait", "1"});
        EXPECT_EQ(load.status, 1) << begin << load.err;
        EXPECT_EQ(load.err, "dbutil: " + csv +
                                " not loaded into cr_tb: the database stayed locked by another program; stopped "
                                "after 0 of 1 file\n")
            << begin;

        // A dry run only reads: the write lock lets it, the exclusive one
        // keeps it out past --wait.
        const RunResult dry = run_tool({"import", db, song, "--dry-run", "--wait", "1", "--quiet"});
        if (begin == "BEGIN IMMEDIATE") {
            EXPECT_EQ(dry.status, 0) << dry.err;
        } else {
            EXPECT_EQ(dry.status, 1);
            EXPECT_EQ(dry.err,
                      "dbutil: cannot open database " + db + ": the database stayed locked by another program\n");
        }

        const std::string commit = "COMMIT;\n";
        EXPECT_EQ(write(input, commit.data(), commit.size()), static_cast<ssize_t>(commit.size()));
        close(input);
        EXPECT_EQ(shell.wait(), 0);
    }
    EXPECT_EQ(song_count(db), "0");
    EXPECT_EQ(Database(db).value("select count(*) from cr_tb"), "0");
}

// An import of 30 files into a new catalogue, started while a reader of
// this process holds its read transaction: the import's commit waits for
// the reader.
class ImportHeldAtCommit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "30", "--out", songs, "--encoding", "utf8"}));
        ASSERT_EQ(run_tool({"init", db}).status, 0);
        reader = std::make_unique<Database>(db);
        reader->exec("BEGIN");
        EXPECT_EQ(reader->value("select count(*) from song_tb"), "0");  // holds its read lock from here
        import = std::make_unique<BackgroundTool>(std::vector<std::string>{"import", db, songs, "--utf8", "--quiet"},
                                                  dir.file("out"), dir.file("err"));
        ASSERT_TRUE(eventually([&] { return writer_waits_to_commit(db) || import->finished(); }));
        ASSERT_FALSE(import->finished()) << errors();
    }
    std::string errors() const { return testing_support::read_file(dir.file("err")); }

    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string songs = dir.file("songs");
    std::unique_ptr<Database> reader;
    std::unique_ptr<BackgroundTool> import;
};

// A reader in the middle of its read transaction when a batch commits:
// the commit waits for it instead of failing the batch.
TEST_F(ImportHeldAtCommit, ReaderDoesNotFailABatch) {
    reader->exec("COMMIT");
    EXPECT_EQ(import->wait(), 0) << errors();
    EXPECT_EQ(song_count(db), "30");
}

// A second Ctrl-C ends the run at once, even while it waits to commit;
// only committed batches remain.
TEST_F(ImportHeldAtCommit, SecondInterruptEndsAtOnce) {
    import->signal(SIGINT);  // noted: the commit it waits for would still come
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(import->finished()) << errors();
    import->signal(SIGINT);
    ASSERT_TRUE(eventually([&] { return import->finished(); }, std::chrono::seconds(30)))
        << "the second SIGINT did not end the run";
    EXPECT_EQ(import->status(), 128 + SIGINT);
    EXPECT_FALSE(contains(errors(), " files: "));  // no summary: it ended at once
    reader->exec("COMMIT");
    EXPECT_EQ(song_count(db), "0");
    EXPECT_EQ(Database(db).value("pragma integrity_check"), "ok");
}

bool journal_is_hot(const std::string &journal) {
    // SQLite writes the journal's magic number once the journal is synced,
    // before it overwrites the first page of the database.
    static const std::string magic = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    const int fd = open(journal.c_str(), O_RDONLY);  // no SQLite connection of this process has it open
    if (fd < 0) return false;
    char start[8] = {};
    const bool hot = read(fd, start, sizeof start) == static_cast<ssize_t>(sizeof start) &&
                     magic.compare(0, magic.size(), start, sizeof start) == 0;
    close(fd);
    return hot;
}

// A load killed after SQLite began to overwrite the database leaves a hot
// journal; the read-only commands still read the database (SQLite rolls
// the journal back) and see only what was committed.
TEST(CliFaults, ReadOnlyCommandsWorkAfterAKilledLoad) {
    TempDir dir;
    const std::string kept = dir.write("7.inf", "N Kept\nA Amy\n");
    const std::string songs = dir.file("songs");
    ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "3000", "--out", songs, "--encoding", "utf8"}));
    std::string csv;
    for (int i = 1; i <= 400000; ++i) csv += std::to_string(i) + "," + std::to_string(i % 97) + "\n";
    const std::string csv_file = dir.write("cr.csv", csv);

    struct Case {
        const char *name;
        std::vector<std::string> load;
    };
    const std::string db = dir.file("songs.db");
    const std::vector<Case> cases = {
        // The same files four times over keep the batch going long after
        // the journal has become hot.
        {"import", {"import", db, songs, songs, songs, songs, "--utf8", "--batch", "100000", "--quiet"}},
        {"csv", {"csv", db, "cr_tb", csv_file}},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(db);
        ASSERT_EQ(run_tool({"import", db, kept, "--quiet"}).status, 0);
        // Large stored rows that the import replaces: more changed pages
        // than SQLite's cache holds, so it writes them out mid-batch.
        Database(db).exec(
            "with recursive n(i) as (select 100001 union all select i + 1 from n where i < 103000) "
            "insert into song_tb(SID, N) select i, hex(zeroblob(1000)) from n");
        const std::string journal = db + "-journal";
        BackgroundTool load(c.load, dir.file("load.out"), dir.file("load.err"));
        ASSERT_TRUE(eventually([&] { return journal_is_hot(journal) || load.finished(); })) << c.name;
        load.signal(SIGKILL);
        EXPECT_EQ(load.wait(), 128 + SIGKILL) << c.name << testing_support::read_file(dir.file("load.err"));
        ASSERT_TRUE(journal_is_hot(journal)) << c.name;

        const RunResult get = run_tool({"get", db, "song_tb", "7", "N"});
        EXPECT_EQ(get.status, 0) << c.name << get.err;
        EXPECT_EQ(get.out, "Kept\n") << c.name;
        const RunResult dry = run_tool({"import", db, kept, "--dry-run", "--quiet"});
        EXPECT_EQ(dry.status, 0) << c.name << dry.err;
        EXPECT_TRUE(contains(dry.out, "  song: 7,Kept,Amy,")) << c.name << dry.out;
        EXPECT_FALSE(std::filesystem::exists(journal)) << c.name;
        Database check(db);
        EXPECT_EQ(check.value("pragma integrity_check"), "ok") << c.name;
        EXPECT_EQ(check.value("select count(*) from song_tb where length(N) = 2000"), "3000") << c.name;
        EXPECT_EQ(check.value("select count(*) from song_tb"), "3001") << c.name;
        EXPECT_EQ(check.value("select count(*) from cr_tb"), "0") << c.name;
    }
}

// Only one of song_tb and singer_tb: init and import say which one is
// missing and change nothing. A missing extension table is simply added.
TEST(CliFaults, PartialSchemaIsExplainedNotFought) {
    TempDir dir;
    const std::string song = dir.write("5.inf", "N Five\n");
    struct Case {
        const char *drop;
        const char *message;  // empty: the command succeeds
    };
    const Case cases[] = {
        {"drop table singer_tb", "has song_tb but no singer_tb"},
        {"drop table song_tb", "has singer_tb but no song_tb"},
        {"drop table cr_tb", ""},
    };
    for (const Case &c : cases) {
        const std::string db = dir.file("partial.db");
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"init", db}, {"import", db, song, "--quiet"}}) {
            const std::string &command = args[0];
            std::filesystem::remove(db);
            ASSERT_EQ(run_tool({"init", db}).status, 0);
            Database(db).exec(c.drop);
            const std::string before = testing_support::read_file(db);
            const RunResult result = run_tool(args);
            if (*c.message == '\0') {
                EXPECT_EQ(result.status, 0) << c.drop << " " << command << result.err;
                EXPECT_EQ(Database(db).value("select count(*) from sqlite_master where name='cr_tb'"), "1");
                continue;
            }
            EXPECT_EQ(result.status, 2) << c.drop << " " << command;
            EXPECT_TRUE(contains(result.err, c.message)) << result.err;
            EXPECT_TRUE(contains(result.err, "nothing was changed")) << result.err;
            EXPECT_EQ(testing_support::read_file(db), before) << c.drop << " " << command;
        }
    }
}

// A tree deeper than the descriptors the process may open: the walk holds
// one folder open at a time.
TEST(CliFaults, DeepTreeWithFewDescriptors) {
    TempDir dir;
    std::string deep = dir.file("tree");
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    for (int level = 0; level < 1200; ++level) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << level;
    }
    testing_support::write_file(deep + "/42.inf", "N Deep\n");
    testing_support::write_file(dir.file("tree/1.inf"), "N Shallow\n");
    const std::string db = dir.file("songs.db");
    const RunResult result = cli_testing::run_tool_after("ulimit -n 64", {"import", db, dir.file("tree"), "--quiet"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Database(db).rows("select N from song_tb order by SID"), (std::vector<std::string>{"Shallow", "Deep"}));
}

}  // namespace
