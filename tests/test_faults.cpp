// Faults from outside the library: a database locked by another
// connection, read-only or full, missing tables, a folder, FIFO or device
// where a file belongs, a file whose reading fails, and empty or cut input
// files. Each case checks the result, the message, and what the database
// holds afterwards.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testing_support::CapturedStream;
using testing_support::data_file;
using testing_support::Database;
using testing_support::TempDir;

// Reading fails as it does on a failing disk or a vanished network file:
// read() of a file in a folder named "read-error" gives its first 20 bytes
// and then EIO; in a folder named "read-error-at-once", EIO at once. In a
// folder named "locked" a read answers EAGAIN while the descriptor is
// non-blocking, as a file under a mandatory lock does. This definition
// takes the place of the C library's read for the whole process, the
// library included. In a folder named "blocking-read" a read does not
// return until the test lets it, as on a stalled network mount.
namespace {

enum class ReadFault { none, after_20_bytes, at_once, counted, locked, blocks };

// The reads held in a folder named "blocking-read".
struct HeldReads {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool released = false;
};
HeldReads held_reads;

int counted_reads = 0;  // read() calls on files in a folder named "count-reads"

ReadFault read_fault_of(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return ReadFault::none;
    const std::string path(target, static_cast<std::size_t>(n));
    if (path.find("/read-error-at-once/") != std::string::npos) return ReadFault::at_once;
    if (path.find("/read-error/") != std::string::npos) return ReadFault::after_20_bytes;
    if (path.find("/count-reads/") != std::string::npos) return ReadFault::counted;
    if (path.find("/locked/") != std::string::npos) return ReadFault::locked;
    if (path.find("/blocking-read/") != std::string::npos) return ReadFault::blocks;
    return ReadFault::none;
}

}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t size) {
    using ReadFunction = ssize_t (*)(int, void *, size_t);
    static const auto real_read = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
    const ReadFault fault = read_fault_of(fd);
    if (fault == ReadFault::counted) ++counted_reads;
    if (fault == ReadFault::blocks) {
        std::unique_lock<std::mutex> lock(held_reads.mutex);
        ++held_reads.waiting;
        held_reads.changed.notify_all();
        held_reads.changed.wait(lock, [] { return held_reads.released; });
        --held_reads.waiting;
        held_reads.changed.notify_all();
    }
    if (fault == ReadFault::locked && (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) {
        errno = EAGAIN;
        return -1;
    }
    if (fault != ReadFault::after_20_bytes && fault != ReadFault::at_once) return real_read(fd, buffer, size);
    if (fault == ReadFault::after_20_bytes && ::lseek(fd, 0, SEEK_CUR) == 0)
        return real_read(fd, buffer, size < 20 ? size : 20);
    errno = EIO;
    return -1;
}

namespace {

const char kStoredSong[] = "N Song\nA Amy\nS 2\n";
const char kNewSong[] = "N Other\nA Bob\nK 3\n";

class Faults : public ::testing::Test {
protected:
    void SetUp() override { testing_support::reset_library_state(); }
    void TearDown() override { testing_support::reset_library_state(); }

    // Makes db the library's connection and creates the schema on it.
    static void create_schema(const Database &db) {
        qordb = db.get();
        CapturedStream quiet(stdout);
        ASSERT_EQ(create_table(), 1);
    }

    // A file database with the schema and song 7 (singer Amy) stored.
    void store_first_song(const Database &db) {
        create_schema(db);
        CapturedStream quiet(stdout);
        ASSERT_EQ(ek_db_update_recoder(db, dir.write("7.inf", kStoredSong).c_str(), 1), 1);
    }

    // The stored catalogue, as rows of both tables.
    static std::vector<std::string> catalogue(const Database &db) {
        std::vector<std::string> rows = db.rows("select SID, N, A, S, TYPE from song_tb order by SID");
        for (const std::string &row : db.rows("select A, S, GN from singer_tb order by A")) rows.push_back(row);
        return rows;
    }

    struct Outcome {
        int result;
        std::string out;
    };

    Outcome insert_info(sqlite3 *db, const std::string &path, int utf8 = 1) {
        CapturedStream out(stdout);
        const int result = ek_db_update_recoder(db, path.c_str(), utf8);
        return {result, out.text()};
    }

    Outcome load_csv(sqlite3 *db, const char *table, const std::string &path) {
        CapturedStream err(stderr);
        const int result = ek_import_csv(db, table, path.c_str());
        return {result, err.text()};
    }

    std::string db_path() const { return dir.file("catalogue.db"); }

    TempDir dir;
};

// Everything written to a temporary file so far.
std::string contents(std::FILE *file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char chunk[512];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    return text;
}

const std::vector<std::string> kFirstSongRows = {"7|Song|Amy|2|257", "Amy|2|3"};

TEST_F(Faults, LockedDatabaseRefusesTheInfoImportAndKeepsTheStoredSong) {
    for (const char *lock : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
        SCOPED_TRACE(lock);
        TempDir scratch;
        const std::string path = scratch.file("catalogue.db");
        Database db(path);
        store_first_song(db);
        Database other(path);
        other.exec(lock);

        const Outcome outcome = insert_info(db, dir.write("8.inf", kNewSong));
        EXPECT_EQ(outcome.result, SQLITE_BUSY);
        EXPECT_NE(outcome.out.find("ERROR database is locked\n"), std::string::npos) << outcome.out;
        ASSERT_NE(errMsg, nullptr);
        EXPECT_STREQ(errMsg, "database is locked");

        other.exec("ROLLBACK");
        EXPECT_EQ(catalogue(db), kFirstSongRows);
        EXPECT_EQ(catalogue(other), kFirstSongRows);
        testing_support::reset_library_state();
    }
}

TEST_F(Faults, LockedDatabaseFailsTheCsvLoadAndLeavesTheTable) {
    Database db(db_path());
    db.exec("create table cr_tb(SID INTEGER, K INTEGER)");
    db.exec("insert into cr_tb values (1, 1)");
    Database other(db_path());
    other.exec("BEGIN IMMEDIATE");

    const Outcome outcome = load_csv(db, "cr_tb", dir.write("cr.csv", "2,5\n3,6\n"));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.out, "Error: database is locked\n");
    EXPECT_NE(sqlite3_get_autocommit(db), 0) << "the load left its transaction open";

    other.exec("ROLLBACK");
    EXPECT_EQ(db.rows("select * from cr_tb"), std::vector<std::string>{"1|1"});
}

TEST_F(Faults, ReadOnlyDatabaseRefusesBothImports) {
    {
        Database writer(db_path());
        store_first_song(writer);
        writer.exec("insert into cr_tb values (1, 1)");
        testing_support::reset_library_state();
    }
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    qordb = raw;

    const Outcome info = insert_info(raw, dir.write("8.inf", kNewSong));
    EXPECT_EQ(info.result, SQLITE_READONLY);
    EXPECT_NE(info.out.find("ERROR attempt to write a readonly database\n"), std::string::npos) << info.out;

    const Outcome csv = load_csv(raw, "cr_tb", dir.write("cr.csv", "2,5\n"));
    EXPECT_EQ(csv.result, -1);
    EXPECT_EQ(csv.out, "Error: attempt to write a readonly database\n");
    sqlite3_close(raw);
    qordb = nullptr;

    Database reader(db_path());
    EXPECT_EQ(catalogue(reader), kFirstSongRows);
    EXPECT_EQ(reader.rows("select * from cr_tb"), std::vector<std::string>{"1|1"});
}

std::string csv_rows(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i)
        text += std::to_string(i) + ",some text that takes room on the page " + std::to_string(i) + ",x\n";
    return text;
}

TEST_F(Faults, FullDiskRollsTheWholeCsvLoadBack) {
    Database db(db_path());
    db.exec("create table t(a INTEGER, b TEXT, c TEXT)");
    ASSERT_EQ(load_csv(db, "t", dir.write("first.csv", csv_rows(0, 10))).result, 1);
    const int pages = std::stoi(db.value("PRAGMA page_count"));
    db.exec("PRAGMA max_page_count=" + std::to_string(pages + 1));

    const Outcome outcome = load_csv(db, "t", dir.write("second.csv", csv_rows(10, 2000)));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.out, "Error: database or disk is full\n");
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
    EXPECT_EQ(db.value("select count(*) || ' ' || min(a) || ' ' || max(a) from t"), "10 0 9");
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

// A song whose texts fill most of their 127 bytes.
std::string large_song(int tag) {
    const std::string filler(110, static_cast<char>('a' + tag % 26));
    return "N " + filler + "\nA singer " + std::to_string(tag) + "\nB " + filler + "\nC " + filler + "\nJ x\nRREEVV1 " +
           filler + "\n";
}

TEST_F(Faults, FullDiskFailsTheInfoImportWithSqliteFull) {
    Database db(db_path());
    store_first_song(db);
    db.exec("PRAGMA max_page_count=" + db.value("PRAGMA page_count"));
    // Fill song_tb's pages with rows as large as the song to import.
    int tag = 100;
    {
        CapturedStream quiet(stdout);
        const auto import_large = [&](int n) {
            return ek_db_update_recoder(db, dir.write(std::to_string(n) + ".inf", large_song(n)).c_str(), 1);
        };
        while (tag < 200 && import_large(tag) == 1) ++tag;
    }
    ASSERT_LT(tag, 200) << "the database never filled up";
    const std::string songs = db.value("select count(*) from song_tb");

    const Outcome outcome = insert_info(db, dir.write("9999.inf", large_song(9999)));
    EXPECT_EQ(outcome.result, SQLITE_FULL);
    EXPECT_NE(outcome.out.find("ERROR database or disk is full\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(db.value("select count(*) from song_tb where SID=9999"), "0");
    EXPECT_EQ(db.value("select count(*) from song_tb"), songs);
    EXPECT_EQ(db.rows("select SID, N, A, S, TYPE from song_tb where SID=7"),
              std::vector<std::string>{kFirstSongRows[0]});
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

TEST_F(Faults, MissingTablesAreReportedBySqlite) {
    Database db;
    qordb = db.get();
    const Outcome info = insert_info(db, dir.write("8.inf", kNewSong));
    // 1 is also SQLITE_ERROR: errMsg tells the two apart.
    EXPECT_EQ(info.result, SQLITE_ERROR);
    ASSERT_NE(errMsg, nullptr);
    EXPECT_STREQ(errMsg, "no such table: song_tb");
    EXPECT_NE(info.out.find("ERROR no such table: song_tb\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("ERROR no such table: singer_tb\n"), std::string::npos) << info.out;

    const Outcome csv = load_csv(db, "nope", dir.write("rows.csv", "1,2\n"));
    EXPECT_EQ(csv.result, -1);
    EXPECT_EQ(csv.out, "Error: no such table: nope\n");
    EXPECT_EQ(db.value("select count(*) from sqlite_master"), "0");
}

// A folder, a FIFO without a writer (which would block a plain open), a
// link to /dev/zero (which never ends) and a device are no info files: each
// is refused at once like a file that cannot be opened, alone or among the
// files of one call.
TEST_F(Faults, PathsThatAreNoRegularFileAreRefused) {
    Database db(db_path());
    store_first_song(db);
    const std::string folder = dir.file("8.inf");
    std::filesystem::create_directory(folder);
    const std::string fifo = dir.file("9.inf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string endless = dir.file("10.inf");
    ASSERT_EQ(::symlink("/dev/zero", endless.c_str()), 0);
    const std::string device = "/dev/null";
    std::FILE *log = std::tmpfile();
    logdump = log;

    std::string expected_log;
    for (const std::string &path : {folder, fifo, endless, device}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(insert_info(db, path).result, -1);
        dbutil_import_report report{};
        EXPECT_EQ(dbutil_get_import_status(&report), DBUTIL_IMPORT_CANNOT_OPEN);
        EXPECT_EQ(report.os_error, 0);
        expected_log += "Read file " + path + " fail\n";
    }
    const std::string next = dir.write("11.inf", kNewSong);
    const char *paths[] = {fifo.c_str(), endless.c_str(), next.c_str()};
    std::vector<int> results;
    {
        CapturedStream quiet(stdout);
        EXPECT_EQ(dbutil_db_update_recoder_files(
                      db, paths, 3, 1, 0,
                      [](void *context, int, int result) {
                          static_cast<std::vector<int> *>(context)->push_back(result);
                          return 0;
                      },
                      &results),
                  3);
    }
    EXPECT_EQ(results, (std::vector<int>{-1, -1, 1}));
    expected_log += "Read file " + fifo + " fail\nRead file " + endless + " fail\n";
    logdump = nullptr;
    const std::string logged = contents(log);
    std::fclose(log);
    EXPECT_EQ(logged, expected_log);

    const Outcome csv = load_csv(db, "cr_tb", dir.path());
    EXPECT_EQ(csv.result, -1);
    EXPECT_EQ(csv.out.rfind("Error: ", 0), 0u) << "no message: " << csv.out;
    EXPECT_EQ(db.rows("select SID, N from song_tb order by SID"), (std::vector<std::string>{"7|Song", "11|Other"}));
    EXPECT_EQ(db.value("select count(*) from cr_tb"), "0");
}

TEST_F(Faults, EmptyAndCutInfoFilesAreStoredWithoutCrashing) {
    Database db(db_path());
    create_schema(db);
    // An empty file still gives a song, flagged by ImportInfFail.
    EXPECT_EQ(insert_info(db, data_file("faults/empty/30001.inf"), 0).result, 1);
    EXPECT_EQ(ImportInfFail, 1);
    EXPECT_EQ(db.rows("select SID, N, A, TYPE from song_tb"), std::vector<std::string>{"30001|||257"});

    // Big5, the last line without a line end and cut after a lead byte:
    // the lone byte becomes U+FFFD.
    ImportInfFail = 0;
    EXPECT_EQ(insert_info(db, data_file("faults/truncated/30002.inf"), 0).result, 1);
    EXPECT_EQ(ImportInfFail, 0);
    EXPECT_EQ(db.value("select N || '|' || A from song_tb where SID=30002"), "\u5468\u6770|\uFFFD");
    EXPECT_EQ(db.value("select count(*) from singer_tb where A='\uFFFD'"), "1");
}

TEST_F(Faults, EmptyCsvFileStoresNothing) {
    Database db;
    db.exec("create table t(a, b)");
    const Outcome outcome = load_csv(db, "t", data_file("faults/empty.csv"));
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
    EXPECT_EQ(db.value("select count(*) from t"), "0");
}

// A read that fails after it has started refuses the file: nothing is
// stored or handed back, the log names it, and the status says why. The
// files after it import as usual.
TEST_F(Faults, ReadErrorRefusesTheFile) {
    Database db(db_path());
    store_first_song(db);
    const std::string song = "N Song cut short\nA Amy\nK 5\nL ZH\n";
    const std::string after_20 = dir.write("read-error/8.inf", song);
    const std::string at_once = dir.write("read-error-at-once/9.inf", song);
    std::FILE *log = std::tmpfile();
    logdump = log;
    for (const std::string &path : {after_20, at_once}) {
        SCOPED_TRACE(path);
        const Outcome outcome = insert_info(db, path);
        EXPECT_EQ(outcome.result, -1);
        dbutil_import_report report{};
        EXPECT_EQ(dbutil_get_import_status(&report), DBUTIL_IMPORT_READ_ERROR);
        EXPECT_EQ(report.os_error, EIO);
        char song_list[2048] = {};
        char singer_list[2048] = {};
        EXPECT_EQ(ek_import_inf(db, path.c_str(), song_list, singer_list, 1), -1);
        EXPECT_STREQ(song_list, "");
        EXPECT_STREQ(singer_list, "");
    }
    struct Done {
        std::vector<int> results;
        std::vector<int> statuses;
    } done;
    const std::string next = dir.write("10.inf", kNewSong);
    const char *paths[] = {after_20.c_str(), next.c_str()};
    {
        CapturedStream quiet(stdout);
        ASSERT_EQ(dbutil_db_update_recoder_files(
                      db, paths, 2, 1, 0,
                      [](void *context, int, int result) {
                          auto *d = static_cast<Done *>(context);
                          d->results.push_back(result);
                          d->statuses.push_back(dbutil_get_import_status(nullptr));
                          return 0;
                      },
                      &done),
                  2);
    }
    EXPECT_EQ(done.results, (std::vector<int>{-1, 1}));
    EXPECT_EQ(done.statuses, (std::vector<int>{DBUTIL_IMPORT_READ_ERROR, DBUTIL_IMPORT_STORED}));
    logdump = nullptr;
    const std::string logged = contents(log);
    std::fclose(log);
    const std::string a = "Read file " + after_20 + " fail\n";
    const std::string b = "Read file " + at_once + " fail\n";
    EXPECT_EQ(logged, a + a + b + b + a);
    EXPECT_EQ(db.rows("select SID, N from song_tb order by SID"), (std::vector<std::string>{"7|Song", "10|Other"}));
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

// A file is read to its size as fstat gave it, without the read that
// would only say that the input ended; a file whose size is unknown or
// larger is read to the end as usual. Every case stores the whole file.
TEST_F(Faults, FilesAreReadWithoutAnExtraReadAtTheirEnd) {
    Database db(db_path());
    create_schema(db);
    struct Case {
        const char *name;
        std::size_t padding;  // blank lines after the song's lines
        int reads;
    };
    const Case cases[] = {
        {"20.inf", 0, 1},               // one short read brings the whole file
        {"21.inf", 20000, 2},           // a full block, then the rest
        {"22.inf", 16384 - 20 - 5, 2},  // exactly one block: the next read says the end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = "N Counted\nA Amy\nK 7\n";  // 20 bytes
        content += std::string(c.padding, '\n');
        content += c.padding ? "L ZH\n" : "";
        const std::string path = dir.write(std::string("count-reads/") + c.name, content);
        if (c.padding == 16384 - 20 - 5) ASSERT_EQ(content.size(), 16384u);
        counted_reads = 0;
        EXPECT_EQ(insert_info(db, path).result, 1);
        EXPECT_EQ(counted_reads, c.reads);
    }
    EXPECT_EQ(db.rows("select SID, N, K, L from song_tb order by SID"),
              (std::vector<std::string>{"20|Counted|7|", "21|Counted|7|ZH", "22|Counted|7|ZH"}));
}

// Files are opened without blocking, which a regular file ignores unless
// a mandatory lock is on it: then a read says "try again", and the import,
// the check and the CSV load wait for the lock like any reader instead of
// failing.
TEST_F(Faults, AFileUnderAMandatoryLockIsWaitedFor) {
    Database db(db_path());
    create_schema(db);
    EXPECT_EQ(insert_info(db, dir.write("locked/30.inf", "N Waited for\nA Amy\n")).result, 1);
    dbutil_check_file facts{};
    EXPECT_EQ(dbutil_check_info_file(dir.write("locked/31.inf", "N Checked\nA Amy\n").c_str(), DBUTIL_ENCODING_UTF8,
                                     nullptr, nullptr, &facts),
              0);
    EXPECT_EQ(load_csv(db, "cr_tb", dir.write("locked/cr.csv", "30,3\n")).result, 1);
    EXPECT_EQ(db.rows("select SID, N from song_tb"), (std::vector<std::string>{"30|Waited for"}));
    EXPECT_EQ(db.value("select K from cr_tb where SID=30"), "3");
}

// A folder with a real file system of a given size: a full disk as a user
// meets it. Needs the right to mount (root); the test is skipped without.
class SmallDisk {
public:
    explicit SmallDisk(const std::string &path) : path_(path) { std::filesystem::create_directories(path); }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    // Mounts the file system, or gives a mounted one more room; false with
    // errno when refused.
    bool resize(int kib) {
        const std::string options = "size=" + std::to_string(kib) + "k";
        const unsigned long flags = mounted_ ? MS_REMOUNT : 0;
        if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) return false;
        mounted_ = true;
        return true;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// On a disk too small for the schema, create_table fails and leaves none
// of the tables, so the same call succeeds once there is room; a disk that
// fills during an import keeps both rows of each file or neither.
TEST_F(Faults, FullDiskLeavesTheSchemaAndEachFileWholeOrAbsent) {
    {
        SmallDisk probe(dir.file("probe"));
        if (!probe.resize(16)) DBUTIL_SKIP_LACKING("the right to mount a tmpfs here: " << std::strerror(errno));
    }
    int failed = 0;
    int created = 0;
    for (const int kib : {8, 12, 16, 20, 24, 28, 32, 40, 48, 64}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        SmallDisk disk(dir.file("disk" + std::to_string(kib)));
        ASSERT_TRUE(disk.resize(kib));
        const std::string path = dir.file("disk" + std::to_string(kib) + "/songs.db");
        int result = 0;
        {
            Database db(path);
            qordb = db.get();
            CapturedStream quiet(stdout);
            result = create_table();
        }
        ASSERT_TRUE(disk.resize(1024));
        Database db(path);
        EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
        const std::vector<std::string> tables =
            db.rows("select name from sqlite_master where type='table' order by name");
        if (result == 1) {
            ++created;
            EXPECT_EQ(tables, (std::vector<std::string>{"cr_tb", "singer_tb", "song_tb"}));
        } else {
            ++failed;
            EXPECT_EQ(tables, std::vector<std::string>{});
            qordb = db.get();
            CapturedStream quiet(stdout);
            EXPECT_EQ(create_table(), 1);  // with room, the same call succeeds
        }
        qordb = nullptr;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(created, 0);

    // Songs on a disk that fills: each file's two rows together or not at all.
    SmallDisk disk(dir.file("disk"));
    ASSERT_TRUE(disk.resize(1024));
    const std::string path = dir.file("disk/songs.db");
    Database db(path);
    create_schema(db);
    ASSERT_TRUE(disk.resize(static_cast<int>(std::filesystem::file_size(path) / 1024) + 24));
    int stored = 0;
    int refused = 0;
    {
        CapturedStream quiet(stdout);
        for (int n = 1; n <= 400 && refused < 5; ++n) {
            const int result =
                ek_db_update_recoder(db, dir.write(std::to_string(n) + ".inf", large_song(n)).c_str(), 1);
            if (result == 1) {
                ++stored;
            } else {
                ++refused;
                EXPECT_EQ(result, SQLITE_FULL);
            }
        }
    }
    EXPECT_GT(stored, 0);
    EXPECT_EQ(refused, 5) << "the disk never filled";
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
    // Every stored song has its singer, and every singer its song.
    EXPECT_EQ(db.value("select count(*) from song_tb"), std::to_string(stored));
    EXPECT_EQ(db.value("select count(*) from singer_tb"), std::to_string(stored));
    EXPECT_EQ(db.value("select count(*) from song_tb join singer_tb using (A)"), std::to_string(stored));
}

}  // namespace

namespace {

struct BatchSeen {
    std::vector<int> results;
    std::vector<int> statuses;
    std::vector<int> codes;
};

int note_file(void *context, int, int result, const dbutil_import_report *report) {
    auto *seen = static_cast<BatchSeen *>(context);
    seen->results.push_back(result);
    seen->statuses.push_back(report->status);
    seen->codes.push_back(report->sqlite_code);
    return 0;
}

}  // namespace

// The host's BEGIN, one call of many files, the host's COMMIT, on a disk
// that fills: once SQLite has rolled the host's transaction back, the call
// stops, every file it did not try is failed with the cause, and nothing
// is committed on the host's behalf, with workers or without.
TEST_F(Faults, AHostTransactionLostToAFullDiskStopsTheCall) {
    std::vector<std::string> files;
    for (int n = 1; n <= 400; ++n) files.push_back(dir.write("batch/" + std::to_string(n) + ".inf", large_song(n)));
    std::vector<const char *> paths;
    for (const std::string &file : files) paths.push_back(file.c_str());
    for (const int workers : {0, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        SmallDisk disk(dir.file("host-disk" + std::to_string(workers)));
        if (!disk.resize(1024)) DBUTIL_SKIP_LACKING("the right to mount a tmpfs here: " << std::strerror(errno));
        const std::string path = dir.file("host-disk" + std::to_string(workers) + "/songs.db");
        Database db(path);
        create_schema(db);
        ASSERT_TRUE(disk.resize(static_cast<int>(std::filesystem::file_size(path) / 1024) + 48));
        db.exec("PRAGMA cache_size=8");  // pages spill to the disk inside the transaction
        BatchSeen seen;
        dbutil_import_options options{};
        options.size = sizeof options;
        options.workers = workers;
        options.encoding = DBUTIL_ENCODING_UTF8;
        options.on_done = note_file;
        options.context = &seen;
        db.exec("BEGIN");
        int done = 0;
        {
            CapturedStream quiet(stdout);
            done = dbutil_import_info_files(db, paths.data(), static_cast<int>(paths.size()), &options);
        }
        ASSERT_NE(sqlite3_get_autocommit(db.get()), 0) << "the disk never took the host's transaction";
        EXPECT_EQ(done, static_cast<int>(paths.size()));
        ASSERT_EQ(seen.results.size(), paths.size());
        const auto first_lost = std::find(seen.statuses.begin(), seen.statuses.end(), DBUTIL_IMPORT_TRANSACTION_LOST);
        ASSERT_NE(first_lost, seen.statuses.end());
        const std::size_t failed = static_cast<std::size_t>(first_lost - seen.statuses.begin()) - 1;
        EXPECT_EQ(seen.statuses[failed], DBUTIL_IMPORT_INSERT_FAILED);
        const int cause = seen.codes[failed];
        EXPECT_TRUE(cause == SQLITE_FULL || cause == SQLITE_IOERR_WRITE || (cause & 0xFF) == SQLITE_FULL) << cause;
        for (std::size_t i = failed + 1; i < paths.size(); ++i) {
            EXPECT_EQ(seen.statuses[i], DBUTIL_IMPORT_TRANSACTION_LOST) << i;
            EXPECT_EQ(seen.results[i], cause) << i;
            EXPECT_EQ(seen.codes[i], cause) << i;
        }
        dbutil_import_report last{};
        EXPECT_EQ(dbutil_get_import_status(&last), DBUTIL_IMPORT_TRANSACTION_LOST);
        ASSERT_TRUE(disk.resize(4096));
        EXPECT_EQ(db.value("select count(*) from song_tb"), "0");  // nothing committed on the host's behalf
        EXPECT_EQ(db.value("select count(*) from singer_tb"), "0");
        EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
    }
}

// No connection at all: the many-files entries refuse at once with a
// clear reason instead of reaching SQLite with a null connection.
TEST_F(Faults, ManyFilesWithoutAConnectionAreRefusedAtOnce) {
    qordb = nullptr;
    const std::string file = dir.write("1.inf", kNewSong);
    const char *paths[] = {file.c_str()};
    dbutil_import_options options{};
    options.size = sizeof options;
    struct Entry {
        const char *label;
        int (*call)(const char *const *, const dbutil_import_options *);
    };
    const Entry entries[] = {
        {"dbutil_db_update_recoder_files",
         [](const char *const *p, const dbutil_import_options *) {
             return dbutil_db_update_recoder_files(nullptr, p, 1, 1, 0, nullptr, nullptr);
         }},
        {"dbutil_import_info_files",
         [](const char *const *p, const dbutil_import_options *o) {
             return dbutil_import_info_files(nullptr, p, 1, o);
         }},
    };
    for (const Entry &entry : entries) {
        SCOPED_TRACE(entry.label);
        CapturedStream out(stdout);
        EXPECT_EQ(entry.call(paths, &options), -1);
        EXPECT_EQ(out.text(), "");
        ASSERT_NE(errMsg, nullptr);
        EXPECT_STREQ(errMsg, "no database connection: db and qordb are both null");
        dbutil_import_report report{};
        EXPECT_EQ(dbutil_get_import_status(&report), DBUTIL_IMPORT_INSERT_FAILED);
        EXPECT_EQ(report.sqlite_code, SQLITE_MISUSE);
        EXPECT_EQ(qordb, nullptr);
    }
}

namespace {

int threads_of_process() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Stops after the first file, once a worker is held in the read of a file
// after it.
int stop_when_a_read_is_held(void *, int, int, const dbutil_import_report *) {
    std::unique_lock<std::mutex> lock(held_reads.mutex);
    held_reads.changed.wait_for(lock, std::chrono::seconds(5), [] { return held_reads.waiting > 0; });
    return 1;
}

}  // namespace

// A worker blocked in the read of a file after the one stored does not
// hold up the end of the call: the call stopped by its callback returns as
// the call without workers does, and the worker ends on its own once its
// read returns.
TEST_F(Faults, AStopDoesNotWaitForAReadAheadThatNeverReturns) {
    Database db(db_path());
    create_schema(db);
    std::vector<std::string> files{dir.write("first/1.inf", kNewSong)};
    for (int n = 2; n <= 4; ++n) files.push_back(dir.write("blocking-read/" + std::to_string(n) + ".inf", kNewSong));
    std::vector<const char *> paths;
    for (const std::string &file : files) paths.push_back(file.c_str());
    {
        std::lock_guard<std::mutex> lock(held_reads.mutex);
        held_reads.released = false;
    }
    // Lets the reads go after a while, so that a call that waits for them
    // still ends; the call must have returned before that.
    std::thread release([] {
        std::unique_lock<std::mutex> lock(held_reads.mutex);
        held_reads.changed.wait_for(lock, std::chrono::seconds(10), [] { return held_reads.released; });
        held_reads.released = true;
        held_reads.changed.notify_all();
    });
    // Every thread but this helper (a sanitizer's own thread, started with
    // the first thread, included).
    const int threads_before = threads_of_process() - 1;
    dbutil_import_options options{};
    options.size = sizeof options;
    options.workers = 4;
    options.encoding = DBUTIL_ENCODING_BIG5;
    options.on_done = stop_when_a_read_is_held;
    int done = 0;
    {
        CapturedStream quiet(stdout);
        done = dbutil_import_info_files(db, paths.data(), static_cast<int>(paths.size()), &options);
    }
    bool returned_while_held = false;
    {
        std::lock_guard<std::mutex> lock(held_reads.mutex);
        returned_while_held = !held_reads.released && held_reads.waiting > 0;
        held_reads.released = true;
        held_reads.changed.notify_all();
    }
    release.join();
    {
        std::unique_lock<std::mutex> lock(held_reads.mutex);
        held_reads.changed.wait_for(lock, std::chrono::seconds(5), [] { return held_reads.waiting == 0; });
    }
    EXPECT_TRUE(returned_while_held);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(db.value("select count(*) from song_tb"), "1");
    // The worker left behind ends once its read returns.
    for (int i = 0; i < 500 && threads_of_process() > threads_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads_of_process(), threads_before);
}
