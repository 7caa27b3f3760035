// The many-files import with workers against the same import without:
// the database, every result, report, message and callback, and the
// globals seen in each callback and at the end must be the same. The files
// mix Big5 and UTF-8, nameless songs, duplicates, refused names, paths that
// are no files, cut texts, a refused singer, and songs whose singer an
// earlier file of the same call stored.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using testing_support::big5_of;
using testing_support::CapturedStream;
using testing_support::Database;
using testing_support::TempDir;

namespace {

// The files of one call, in order.
std::vector<std::string> write_files(const TempDir &dir) {
    std::vector<std::string> paths;
    auto add = [&](const std::string &name, const std::string &content) { paths.push_back(dir.write(name, content)); };
    for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(1000 + i);
        const std::string singer = "歌手" + std::to_string(i % 5);
        const std::string text = "N 周杰倫之歌 " + id + "\nA " + singer + "\nS " + std::to_string(i % 4) + "\nCB " +
                                 std::to_string(i % 3 == 0) + "\nJ pop+rock\nYN 98-7\nL zh\n";
        add("mixed/" + id + ".inf", i % 2 ? text : big5_of(text));
    }
    add("mixed/2000.inf", "A Nameless\nK 4\n");
    add("mixed/100.inf", "N Intruder\nTYPE 16\n");            // a normal-mode song 100 is stored
    add("mixed/101.inf", "N Open kind\nTYPE 17\nA 歌手1\n");  // no stored song 101
    add("mixed/noid", "N No id\n");
    add("mixed/99999999999.inf", "N Out of range\n");
    paths.push_back(dir.file("mixed/missing.inf"));
    std::filesystem::create_directories(dir.file("mixed/folder.inf"));
    paths.push_back(dir.file("mixed/folder.inf"));
    const std::string fifo = dir.file("mixed/3000.inf");
    ::mkfifo(fifo.c_str(), 0600);
    paths.push_back(fifo);
    std::string long_utf8 = "N ";
    for (int i = 0; i < 50; ++i) long_utf8 += "愛";
    add("mixed/3001.inf", long_utf8 + "\nA 歌手2\n");
    add("mixed/3002.inf", big5_of(long_utf8) + "\nA 歌手3\n");
    add("mixed/3003.inf", "N Refused\nA refused\n");      // a trigger refuses this singer
    add("mixed/1003.inf", "N Replaced\nA 歌手0\nS 9\n");  // the same id again
    add("mixed/3004.inf", "\xEF\xBB\xBFN 帶BOM\nA 歌手4\n");
    // Two cut columns in one file whose path is 1,000 bytes long: each
    // message is longer than 1,023 bytes and stays one whole write.
    std::string folder = "mixed/";
    while (dir.file(folder).size() < 1000 - 9) folder += std::string(150, 'd') + "/";
    folder.pop_back();
    add(folder + "/3005.inf", long_utf8 + "\n" + "A " + long_utf8.substr(2) + "\n");
    return paths;
}

struct Seen {
    std::vector<std::string> calls;
    int stop_at = -1;
};

std::string text_of(const char *buffer, std::size_t size) { return std::string(buffer, strnlen(buffer, size)); }

// Everything a host can see of the library after a file.
std::string globals() {
    std::string out;
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i)
        out += std::to_string(table_item[i].value) + ":" + text_of(table_item[i].text, sizeof table_item[i].text) + ";";
    out += "|" + text_of(song_name, sizeof song_name) + "|" + text_of(singer_name, sizeof singer_name) + "|" +
           text_of(stroke_name, sizeof stroke_name) + "|" + std::to_string(singer_s_val) + "|" +
           std::to_string(singer_cb_val) + "|" + std::to_string(IsUTF8) + "|" + std::to_string(ImportInfFail) + "|" +
           (errMsg ? errMsg : "(null)");
    return out;
}

int record_call(void *context, int index, int result, const dbutil_import_report *report) {
    auto *seen = static_cast<Seen *>(context);
    dbutil_import_report status{};
    dbutil_get_import_status(&status);
    seen->calls.push_back(std::to_string(index) + " " + std::to_string(result) + " " + std::to_string(report->status) +
                          "/" + std::to_string(report->sqlite_code) + "/" + std::to_string(report->os_error) + "/" +
                          std::to_string(report->encoding) + "/" + std::to_string(report->flags) + " " +
                          std::to_string(std::memcmp(&status, report, sizeof status) == 0) + " " + globals());
    ImportInfFail = 0;
    return index == seen->stop_at;
}

struct Outcome {
    int done;
    std::vector<std::string> calls;
    std::string out;
    std::vector<std::string> log;  // each write to logdump
    std::vector<std::string> rows;
    std::string globals;
};

// The catalogue each run starts from: a stored song, a stored singer and
// a trigger that refuses one singer.
void prepare_database(Database &db) { EXPECT_TRUE(testing_support::make_busy_catalogue(db)); }

std::vector<std::string> stored_rows(Database &db) {
    std::vector<std::string> rows = db.rows("select * from song_tb order by SID");
    for (const std::string &row : db.rows("select * from singer_tb order by A")) rows.push_back(row);
    return rows;
}

Outcome run(const std::vector<std::string> &paths, int workers, int encoding, bool open_song, int stop_at) {
    testing_support::reset_library_state();
    TempDir scratch;
    Database db(scratch.file("songs.db"));
    prepare_database(db);
    ForOpenSong = open_song ? 1 : 0;
    installation_type = 3;
    testing_support::RecordedWrites log;
    logdump = log.stream();
    std::vector<const char *> raw;
    for (const std::string &p : paths) raw.push_back(p.c_str());
    Seen seen;
    seen.stop_at = stop_at;
    dbutil_import_options options{};
    options.size = sizeof options;
    options.workers = workers;
    options.encoding = encoding;
    options.on_done = record_call;
    options.context = &seen;
    Outcome outcome;
    {
        CapturedStream out(stdout);
        db.exec("BEGIN");
        outcome.done = dbutil_import_info_files(db, raw.data(), static_cast<int>(raw.size()), &options);
        db.exec("COMMIT");
        outcome.out = out.text();
    }
    outcome.calls = seen.calls;
    outcome.globals = globals();
    outcome.log = log.writes();
    logdump = nullptr;
    outcome.rows = stored_rows(db);
    testing_support::reset_library_state();
    return outcome;
}

TEST(ParallelImport, WorkersChangeNothingAHostCanSee) {
    TempDir dir;
    const std::vector<std::string> paths = write_files(dir);
    struct Case {
        const char *label;
        int encoding;
        bool open_song;
        int stop_at;
    };
    const Case cases[] = {
        {"auto", DBUTIL_ENCODING_AUTO, false, -1},
        {"big5", DBUTIL_ENCODING_BIG5, false, -1},
        {"utf8", DBUTIL_ENCODING_UTF8, false, -1},
        {"open-song mode", DBUTIL_ENCODING_AUTO, true, -1},
        {"stopped by the callback", DBUTIL_ENCODING_AUTO, false, 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome serial = run(paths, 0, c.encoding, c.open_song, c.stop_at);
        EXPECT_EQ(serial.done, c.stop_at < 0 ? static_cast<int>(paths.size()) : c.stop_at + 1);
        ASSERT_EQ(serial.calls.size(), static_cast<std::size_t>(serial.done));
        if (c.stop_at < 0) {  // the fixture meets what it is meant to
            const std::string long_path = paths.back();
            ASSERT_GE(long_path.size(), 1000u);
            EXPECT_NE(
                std::find(serial.log.begin(), serial.log.end(), "Column A of " + long_path + " cut to 127 bytes\n"),
                serial.log.end());
            EXPECT_NE(serial.out.find("The same CR song is exist, reject 100\n"), std::string::npos);
            EXPECT_NE(serial.out.find("ERROR singer refused\n"), std::string::npos);
        }
        for (const int workers : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            const Outcome parallel = run(paths, workers, c.encoding, c.open_song, c.stop_at);
            EXPECT_EQ(parallel.done, serial.done);
            ASSERT_EQ(parallel.calls.size(), serial.calls.size());
            for (std::size_t i = 0; i < serial.calls.size(); ++i) EXPECT_EQ(parallel.calls[i], serial.calls[i]) << i;
            EXPECT_EQ(parallel.out, serial.out);
            EXPECT_EQ(parallel.log, serial.log);
            EXPECT_EQ(parallel.rows, serial.rows);
            EXPECT_EQ(parallel.globals, serial.globals);
        }
    }
}

// The many-files entry of before and the entry with options and no
// workers are one import.
TEST(ParallelImport, OptionsWithoutWorkersAreTheManyFilesEntry) {
    TempDir dir;
    const std::vector<std::string> paths = write_files(dir);
    const Outcome with_options = run(paths, 1, DBUTIL_ENCODING_AUTO, false, -1);
    const Outcome serial = run(paths, 0, DBUTIL_ENCODING_AUTO, false, -1);
    EXPECT_EQ(with_options.rows, serial.rows);
    EXPECT_EQ(with_options.calls, serial.calls);
    // Null options: Big5, no callback.
    testing_support::reset_library_state();
    Database db;
    ASSERT_TRUE(testing_support::make_catalogue(db));
    const char *one[] = {paths[1].c_str()};
    CapturedStream quiet(stdout);
    EXPECT_EQ(dbutil_import_info_files(db, one, 1, nullptr), 1);
    EXPECT_EQ(db.value("select count(*) from song_tb"), "1");
    EXPECT_EQ(IsUTF8, 0);
    testing_support::reset_library_state();
}

// A call keeps its statements prepared from file to file: each file's rows
// still hold its own values only, whatever the files before it gave. One
// call for all files, with and without workers, stores what one call per
// file stores.
TEST(ParallelImport, EachFileStoresItsOwnValuesOnly) {
    TempDir dir;
    const std::string full =
        "N 全部的歌\nA 歌手\nB 作詞\nC 作曲\nK 4\nM 5\nS 9\nJ pop+rock\nL zh\nST duet\nYN 98-7\n"
        "GN 3\nCB 1\nAL 專輯\nRREEVV1 note\nTYPE 3\n";
    const std::string kinds[] = {full, "N bare\n", "A 歌手\nK 4\nM 6\n", full, "A 另一位\nRREEVV1 other\n"};
    std::vector<std::string> paths;
    for (int i = 0; i < 15; ++i) paths.push_back(dir.write(std::to_string(500 + i) + ".inf", kinds[i % 5]));

    testing_support::reset_library_state();
    installation_type = 3;  // as run() sets it
    std::vector<std::string> one_call_each;
    {
        TempDir scratch;
        Database db(scratch.file("songs.db"));
        prepare_database(db);
        CapturedStream quiet(stdout);
        for (const std::string &path : paths) EXPECT_EQ(ek_db_update_recoder(db, path.c_str(), 1), 1) << path;
        one_call_each = stored_rows(db);
    }
    ASSERT_GT(one_call_each.size(), paths.size() + 1);  // the songs, the stored one, the singers
    EXPECT_NE(one_call_each[1], one_call_each[2]);      // the fixture alternates full and bare files
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        EXPECT_EQ(run(paths, workers, DBUTIL_ENCODING_UTF8, false, -1).rows, one_call_each);
    }
}

}  // namespace

namespace {

// Peak resident memory, in KiB, of a child process that imports paths in
// one call into a fresh catalogue at db_path; -1 when the child failed or
// did not store every file. The child's allocator returns every large
// block when it is freed, so that the peak shows what was held at once.
long peak_of_import(const std::vector<std::string> &paths, const std::string &db_path, int workers,
                    std::size_t budget) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        testing_support::reset_library_state();
        sqlite3 *db = nullptr;
        if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) ::_exit(2);
        qordb = db;
        std::FILE *quiet = std::freopen("/dev/null", "w", stdout);
        if (!quiet || create_table() != 1) ::_exit(3);
        std::vector<const char *> raw;
        for (const std::string &p : paths) raw.push_back(p.c_str());
        dbutil_import_options options{};
        options.size = sizeof options;
        options.workers = workers;
        options.encoding = DBUTIL_ENCODING_AUTO;
        options.read_ahead_bytes = budget;
        const int done = dbutil_import_info_files(db, raw.data(), static_cast<int>(raw.size()), &options);
        sqlite3_stmt *count = nullptr;
        sqlite3_prepare_v2(db, "select count(*) from song_tb", -1, &count, nullptr);
        const bool all = count && sqlite3_step(count) == SQLITE_ROW &&
                         sqlite3_column_int(count, 0) == static_cast<int>(paths.size());
        sqlite3_finalize(count);
        qordb = nullptr;
        sqlite3_close(db);
        ::_exit(done == static_cast<int>(paths.size()) && all ? 0 : 4);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

}  // namespace

// Workers hold no more than the read-ahead budget of files beside what the
// import without workers holds: a file too large for what is left is read
// on the caller's turn. Eight files of 3 MiB with eight workers.
TEST(ParallelImport, ReadAheadStaysWithinItsBudget) {
#ifdef __SANITIZE_THREAD__
    DBUTIL_SKIP_UNDER("ThreadSanitizer, whose own memory grows with every thread");
#endif
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "vgpreload")) DBUTIL_SKIP_UNDER("valgrind, whose allocator keeps its own");
    TempDir dir;
    std::vector<std::string> paths;
    const std::string line = "RREEVV1 " + std::string(100, 'x') + "\n";
    std::string body;
    while (body.size() < (std::size_t{3} << 20)) body += line;
    for (int i = 0; i < 8; ++i) paths.push_back(dir.write(std::to_string(100 + i) + ".inf", "N big\nA 歌手\n" + body));
    const long serial = peak_of_import(paths, dir.file("serial.db"), 0, 0);
    ASSERT_GT(serial, 0);
    constexpr long kSlackKib = 4096;  // threads' stacks, slots and SQLite's cache
    for (const std::size_t budget : {std::size_t{1} << 20, std::size_t{7} << 20}) {
        SCOPED_TRACE(std::to_string(budget >> 20) + " MiB");
        const long parallel = peak_of_import(paths, dir.file("parallel" + std::to_string(budget) + ".db"), 8, budget);
        ASSERT_GT(parallel, 0);
        EXPECT_LE(parallel, serial + static_cast<long>(budget >> 10) + kSlackKib) << "serial peak " << serial << " KiB";
    }
}
