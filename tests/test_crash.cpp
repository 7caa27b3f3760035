// A writer killed with SIGKILL at a random moment: afterwards the database
// is intact and holds every committed transaction whole and nothing of the
// interrupted one. The kill times are spread over the measured length of
// the work, so that rounds land before, inside and after the commit.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using testing_support::Database;
using testing_support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 6;

// Random kill delays, one inside each of kRounds equal slices of
// [0, 1.2 * length): every part of the work gets a round.
std::vector<double> spread_delays(double length, std::mt19937 &random) {
    std::vector<double> delays;
    const double slice = 1.2 * length / kRounds;
    std::uniform_real_distribution<double> within(0.0, slice);
    for (int k = 0; k < kRounds; ++k) delays.push_back(k * slice + within(random));
    return delays;
}

std::mt19937 seeded_random() {
    const unsigned seed = std::random_device{}();
    std::printf("kill delays from seed %u\n", seed);
    return std::mt19937(seed);
}

void remove_database(const std::string &path) {
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

struct Ending {
    bool killed;  // false: the process ended before the signal came
    int status;   // its exit status when it ended by itself
};

// Lets a child run for delay seconds, then kills it.
Ending kill_after(pid_t child, double delay) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(delay);
    int status = 0;
    while (Clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return {true, -1};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- CSV load --------------------------------------------------------------

std::string write_csv(const TempDir &dir, int rows) {
    std::string text;
    text.reserve(static_cast<std::size_t>(rows) * 40);
    for (int i = 0; i < rows; ++i)
        text += std::to_string(i) + ",song name number " + std::to_string(i) + "," + std::to_string(i % 97) + "\n";
    return dir.write("rows" + std::to_string(rows) + ".csv", text);
}

void create_load_table(const std::string &path) {
    remove_database(path);
    Database db(path);
    db.exec("create table t(a INTEGER, b TEXT, c INTEGER)");
}

// Forks a child that opens the database itself and loads the file.
pid_t start_load(const std::string &db_path, const std::string &csv_path) {
    const pid_t child = fork();
    if (child == 0) {
        sqlite3 *db = nullptr;
        int result = -1;
        if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) result = ek_import_csv(db, "t", csv_path.c_str());
        sqlite3_close(db);
        _exit(result == 1 ? 0 : 1);
    }
    return child;
}

// Seconds one whole load of the file takes in a child.
double time_load(const std::string &db_path, const std::string &csv_path) {
    create_load_table(db_path);
    const auto start = Clock::now();
    const pid_t child = start_load(db_path, csv_path);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the load failed";
    return seconds_since(start);
}

TEST(Crash, KilledCsvLoadLeavesAllRowsOrNone) {
    TempDir dir;
    const std::string db_path = dir.file("load.db");
    // Size the load to about half a second on this machine (valgrind and
    // emulators are far slower), between 10,000 and 200,000 rows.
    constexpr int kProbeRows = 10000;
    const double probe = time_load(db_path, write_csv(dir, kProbeRows));
    const int rows = std::clamp(static_cast<int>(0.5 / probe * kProbeRows), kProbeRows, 200000);
    const std::string csv_path = write_csv(dir, rows);
    // The shorter of two runs: the first may pay for cold caches.
    const double length = std::min(time_load(db_path, csv_path), time_load(db_path, csv_path));
    std::printf("CSV load of %d rows: %.3f s\n", rows, length);

    std::mt19937 random = seeded_random();
    int interrupted = 0;
    for (const double delay : spread_delays(length, random)) {
        SCOPED_TRACE("kill after " + std::to_string(delay) + " s");
        create_load_table(db_path);
        const Ending ending = kill_after(start_load(db_path, csv_path), delay);

        Database db(db_path);
        EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
        const int stored = std::stoi(db.value("select count(*) from t"));
        if (ending.killed) {
            EXPECT_TRUE(stored == 0 || stored == rows) << stored << " of " << rows << " rows";
            interrupted += stored == 0;
        } else {
            EXPECT_EQ(ending.status, 0);
            EXPECT_EQ(stored, rows);
        }
        std::printf("  kill after %.3f s: %s, %d rows\n", delay, ending.killed ? "killed" : "had finished", stored);
    }
    RecordProperty("rows", rows);
    RecordProperty("rounds_interrupted", interrupted);
}

// --- Schema creation ---------------------------------------------------------

// Forks a child that opens the database itself and creates the schema.
pid_t start_schema(const std::string &db_path) {
    const pid_t child = fork();
    if (child == 0) {
        sqlite3 *db = nullptr;
        int result = -1;
        if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
            qordb = db;
            std::fclose(stdout);  // the schema messages are not wanted here
            result = create_table();
        }
        sqlite3_close(db);
        _exit(result == 1 ? 0 : 1);
    }
    return child;
}

std::string tables_of(const std::string &db_path) {
    Database db(db_path);
    std::string names;
    for (const std::string &name : db.rows("select name from sqlite_master where type='table' order by name"))
        names += name + " ";
    return names;
}

TEST(Crash, KilledSchemaCreationLeavesAllTablesOrNone) {
    TempDir dir;
    const std::string db_path = dir.file("schema.db");
    const std::string all = "cr_tb singer_tb song_tb ";
    double length = 1e9;
    for (int i = 0; i < 3; ++i) {
        remove_database(db_path);
        const auto start = Clock::now();
        int status = 0;
        waitpid(start_schema(db_path), &status, 0);
        length = std::min(length, seconds_since(start));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the schema creation failed";
        ASSERT_EQ(tables_of(db_path), all);
    }
    std::printf("schema creation: %.4f s\n", length);

    std::mt19937 random = seeded_random();
    for (int pass = 0; pass < 3; ++pass) {
        for (const double delay : spread_delays(length, random)) {
            SCOPED_TRACE("kill after " + std::to_string(delay) + " s");
            remove_database(db_path);
            const Ending ending = kill_after(start_schema(db_path), delay);
            {
                Database db(db_path);
                EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
            }
            const std::string tables = tables_of(db_path);
            if (ending.killed) {
                EXPECT_TRUE(tables.empty() || tables == all) << tables;
            } else {
                EXPECT_EQ(tables, all);
            }
            // Never wedged: a database left without tables takes the schema.
            if (tables.empty()) {
                int status = 0;
                waitpid(start_schema(db_path), &status, 0);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                EXPECT_EQ(tables_of(db_path), all);
            }
            std::printf("  kill after %.4f s: %s, tables: %s\n", delay, ending.killed ? "killed" : "had finished",
                        tables.c_str());
        }
    }
}

// --- Batched import with the command-line tool ------------------------------

#ifdef DBUTIL_CLI_PATH

constexpr int kFiles = 3000;
constexpr int kBatch = 100;

// kFiles info files of distinct songs, from the example generator when it
// can run here, else written directly.
std::string write_catalogue(const TempDir &dir) {
    const std::string folder = dir.file("catalogue");
    const std::string generator = std::string(DBUTIL_SOURCE_DIR) + "/examples/generate_catalogue.py";
    if (std::filesystem::exists(generator)) {
        const std::string command = "python3 '" + generator + "' --count " + std::to_string(kFiles) + " --out '" +
                                    folder + "' --encoding utf8 --seed 7 >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return folder;
        std::filesystem::remove_all(folder);
    }
    for (int i = 0; i < kFiles; ++i) {
        const std::string id = std::to_string(500000 + i);
        dir.write("catalogue/" + id + ".inf",
                  "N Song " + id + "\nA Singer " + std::to_string(i % 50) + "\nK 3\nJ pop+rock\nYN 2010-05\n");
    }
    return folder;
}

// Starts `dbutil import` on the folder, its output discarded; 0 when the
// tool cannot be executed on this machine.
pid_t start_import(const std::string &db_path, const std::string &folder, int &spawn_error) {
    std::vector<std::string> args = {DBUTIL_CLI_PATH,        "import", db_path, folder, "--utf8", "--batch",
                                     std::to_string(kBatch), "--quiet"};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    spawn_error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawn_error == 0 ? child : 0;
}

TEST(Crash, KilledBatchedImportKeepsWholeBatchesOnly) {
    TempDir dir;
    const std::string folder = write_catalogue(dir);
    const std::string db_path = dir.file("catalogue.db");

    int spawn_error = 0;
    const auto start = Clock::now();
    const pid_t first = start_import(db_path, folder, spawn_error);
    ASSERT_NE(first, 0) << "cannot run " << DBUTIL_CLI_PATH << ": " << std::strerror(spawn_error);
    int status = 0;
    waitpid(first, &status, 0);
    const double length = seconds_since(start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the full import failed";
    {
        Database db(db_path);
        ASSERT_EQ(db.value("select count(*) from song_tb"), std::to_string(kFiles));
    }
    std::printf("import of %d files in batches of %d: %.3f s\n", kFiles, kBatch, length);

    std::mt19937 random = seeded_random();
    for (const double delay : spread_delays(length, random)) {
        SCOPED_TRACE("kill after " + std::to_string(delay) + " s");
        remove_database(db_path);
        const pid_t child = start_import(db_path, folder, spawn_error);
        ASSERT_NE(child, 0);
        const Ending ending = kill_after(child, delay);

        Database db(db_path);
        EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
        const bool has_songs = db.value("select count(*) from sqlite_master where name='song_tb'") == "1";
        const int stored = has_songs ? std::stoi(db.value("select count(*) from song_tb")) : 0;
        EXPECT_EQ(stored % kBatch, 0) << stored << " songs: a batch was stored in part";
        if (!ending.killed) {
            EXPECT_EQ(ending.status, 0);
            EXPECT_EQ(stored, kFiles);
        }
        std::printf("  kill after %.3f s: %s, %d songs\n", delay, ending.killed ? "killed" : "had finished", stored);
    }
}

#else

TEST(Crash, KilledBatchedImportKeepsWholeBatchesOnly) {
    DBUTIL_SKIP_LACKING("the dbutil command-line tool (not built)");
}

#endif

}  // namespace
