// dbutil import: folders, counts, dry runs, repeat runs, interruption and
// the progress line, run as a user would run them.
#include "cli_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using cli_testing::contains;
using cli_testing::run_tool;
using cli_testing::RunResult;
using cli_testing::UnreachableFolder;
using testing_support::Database;
using testing_support::TempDir;

namespace {

// A FIFO at name below dir: a PATH that exists but that the import cannot
// open as a file ("not a regular file"). A missing PATH is a usage error.
std::string unopenable(const TempDir &dir, const std::string &name) {
    const std::string path = dir.file(name);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    return path;
}

// The first summary line ("dbutil: N files: ...") of an import.
std::string summary_of(const RunResult &result) {
    static const std::regex line("dbutil: (dry run: )?[0-9]+( of [0-9]+)? files?: [^\n]*");
    std::smatch match;
    return std::regex_search(result.err, match, line) ? match.str() : std::string();
}

std::vector<std::string> dump(const std::string &db_path) {
    Database db(db_path);
    std::vector<std::string> rows = db.rows("select * from song_tb order by SID");
    for (const std::string &row : db.rows("select * from singer_tb order by A")) rows.push_back(row);
    return rows;
}

TEST(CliImport, CountsImportedRefusedFailedAndNamelessSongs) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    dir.write("songs/a/101.inf", "N Alpha\nA Ann\n");
    dir.write("songs/a/102.INF", "N Beta\nA Ann\n");
    dir.write("songs/b/101.inf", "N Intruder\nTYPE 16\n");  // a normal-mode song 101 is stored by then
    dir.write("songs/b/103.inf", "A Ann\nK 3\n");           // no N
    dir.write("songs/.hidden/104.inf", "N Hidden\n");
    dir.write("songs/.105.inf", "N Hidden too\n");
    dir.write("songs/notes.txt", "N Not an info file\n");
    const std::string no_dot = dir.write("106", "N Bad name\n");
    const std::string huge_id = dir.write("99999999999.inf", "N Huge id\n");
    const std::string missing = unopenable(dir, "missing.inf");

    const auto result = run_tool({"import", db, dir.file("songs"), no_dot, huge_id, missing, "--verbose"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(summary_of(result), "dbutil: 7 files: 3 imported, 1 refused, 3 failed, 1 without a name");
    EXPECT_TRUE(contains(result.err, "dbutil: failed: " + no_dot + ": bad name")) << result.err;
    EXPECT_TRUE(contains(result.err, "dbutil: failed: " + huge_id + ": bad name")) << result.err;
    EXPECT_TRUE(contains(result.err, "dbutil: failed: " + missing + ": cannot open")) << result.err;
    // The library's own reports: file problems on the log (standard error
    // by default), the refusal on standard output with --verbose.
    EXPECT_TRUE(contains(result.err, "Read file " + missing + " fail\n")) << result.err;
    EXPECT_TRUE(contains(result.err, "parse the song ID of 106 fail\n")) << result.err;
    EXPECT_TRUE(contains(result.out, "The same CR song is exist, reject 101\n")) << result.out;

    EXPECT_EQ(Database(db).rows("select SID, N from song_tb order by SID"),
              (std::vector<std::string>{"101|Alpha", "102|Beta", "103|"}));

    const std::string log = dir.file("import.log");
    const auto logged = run_tool({"import", db, no_dot, missing, "--quiet", "--log", log});
    EXPECT_EQ(logged.status, 1);
    EXPECT_EQ(summary_of(logged), "dbutil: 2 files: 0 imported, 0 refused, 2 failed, 0 without a name");
    const std::string log_text = testing_support::read_file(log);
    EXPECT_TRUE(contains(log_text, "Read file " + missing + " fail\n")) << log_text;
    EXPECT_TRUE(contains(log_text, "parse the song ID of 106 fail\n")) << log_text;
    EXPECT_FALSE(contains(logged.err, "Read file")) << logged.err;
}

// Newlines, carriage returns and escape sequences in file names are shown
// escaped wherever dbutil or the library's log prints them, so every line
// of output is one message.
TEST(CliImport, FileNamesCannotForgeOutput) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string missing = unopenable(dir, "gone\nfake.inf");
    const std::string bad = dir.write("bad\rname", "N Bad\n");
    dir.write("songs/7\033[2J.inf", "N Seven\n");
    dir.write("songs/8\n.inf", "N Eight\n");
    const std::string shown_dir = dir.path();  // plain: made by the test harness
    const std::string log = dir.file("import.log");

    // Files that cannot be opened whose names are: Chinese (kept), Big5
    // bytes (no UTF-8: octal), and a C1 control character in UTF-8 (octal,
    // byte by byte).
    const std::string chinese = unopenable(dir, "\xe8\x8c\x89\xe8\x8e\x89\xe8\x8a\xb1.inf");
    const std::string big5 = unopenable(dir, "\xad\x5b.inf");
    const std::string c1 = unopenable(dir,
                                      "csi\xc2\x9b"
                                      "2J.inf");

    const auto result =
        run_tool({"import", db, missing, bad, chinese, big5, c1, dir.file("songs"), "--quiet", "--log", log});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(summary_of(result), "dbutil: 7 files: 2 imported, 0 refused, 5 failed, 0 without a name");
    for (const std::string shown : {shown_dir + "/\xe8\x8c\x89\xe8\x8e\x89\xe8\x8a\xb1.inf", shown_dir + "/\\255[.inf",
                                    shown_dir + "/csi\\302\\2332J.inf"}) {
        EXPECT_TRUE(contains(result.err, "dbutil: failed: " + shown + ": cannot open (not a regular file)\n"))
            << shown << "\n"
            << result.err;
    }
    EXPECT_TRUE(
        contains(result.err, "dbutil: failed: " + shown_dir + "/gone\\nfake.inf: cannot open (not a regular file)\n"))
        << result.err;
    EXPECT_TRUE(
        contains(result.err, "dbutil: failed: " + shown_dir + "/bad\\rname: bad name (no \".\" in the file name)\n"))
        << result.err;
    const std::string log_text = testing_support::read_file(log);
    EXPECT_TRUE(contains(log_text, "Read file " + shown_dir + "/gone\\nfake.inf fail\n")) << log_text;
    EXPECT_TRUE(contains(log_text, "parse the song ID of bad\\rname fail\n")) << log_text;
    EXPECT_EQ(Database(db).rows("select SID || N from song_tb order by SID"),
              (std::vector<std::string>{"7Seven", "8Eight"}));

    const auto listed = run_tool({"import", db, dir.file("songs"), "--dry-run", "--quiet"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, shown_dir + "/songs/7\\033[2J.inf\n  song: 7,Seven,")) << listed.out;
    EXPECT_TRUE(contains(listed.out, shown_dir + "/songs/8\\n.inf\n  song: 8,Eight,")) << listed.out;

    const std::string csv = dir.write("rows\n.csv", "1,2\n");
    const auto loaded = run_tool({"csv", db, "cr_tb", csv});
    EXPECT_EQ(loaded.err, "dbutil: " + shown_dir + "/rows\\n.csv: 1 row loaded, 0 lines skipped\n");

    // No control character but the line ends got through anywhere.
    for (const std::string *text : {&result.err, &log_text, &listed.out, &listed.err, &loaded.err}) {
        EXPECT_EQ(text->find_first_of("\r\033\b\a"), std::string::npos) << *text;
        std::size_t start = 0;
        for (std::size_t end = text->find('\n'); end != std::string::npos; end = text->find('\n', start)) {
            const std::string line = text->substr(start, end - start);
            start = end + 1;
            const bool known = line.rfind("dbutil: ", 0) == 0 || line.rfind("Read file ", 0) == 0 ||
                               line.rfind("parse the song ID of ", 0) == 0 || line.rfind("  s", 0) == 0 ||
                               line.rfind(shown_dir + "/songs/", 0) == 0;
            EXPECT_TRUE(known) << "a line of its own: " << line;
        }
    }
}

// Anything but a regular file among the songs is refused at once (a FIFO
// would block, /dev/zero never ends) with the library's reason.
TEST(CliImport, OnlyRegularFilesAreImported) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string fifo = dir.file("songs/1.inf");
    const std::string device = dir.file("songs/2.inf");
    std::filesystem::create_directories(dir.file("songs"));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", device);
    const std::string song = dir.write("songs/4.inf", "N Four\n");
    // Named one by one, and found by the walk of their folder.
    for (const std::vector<std::string> &paths :
         {std::vector<std::string>{fifo, device, song}, std::vector<std::string>{dir.file("songs")}}) {
        std::vector<std::string> args = {"import", db, "--quiet"};
        args.insert(args.end(), paths.begin(), paths.end());
        const auto result = run_tool(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(summary_of(result), "dbutil: 3 files: 1 imported, 0 refused, 2 failed, 0 without a name");
        for (const std::string &path : {fifo, device}) {
            EXPECT_TRUE(contains(result.err, "dbutil: failed: " + path + ": cannot open (not a regular file)\n"))
                << path << result.err;
        }
        EXPECT_EQ(Database(db).value("select group_concat(SID) from song_tb"), "4");
    }
}

// --log appends to its file and never follows a symbolic link planted in
// its place: the import refuses to start, and the link's target is left
// as it was.
TEST(CliImport, LogNeverFollowsAPlantedLink) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string bad = dir.write("bad", "N No song id\n");
    const std::string victim = dir.write("victim", "precious\n");
    const std::string planted = dir.file("import.log");
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    const auto refused = run_tool({"import", db, bad, "--quiet", "--log", planted});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "dbutil: cannot open log file " + planted + ": it is a symbolic link\n");
    EXPECT_EQ(testing_support::read_file(victim), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(db));

    const std::string log = dir.write("real.log", "before\n");
    for (int run = 0; run < 2; ++run) EXPECT_EQ(run_tool({"import", db, bad, "--quiet", "--log", log}).status, 1);
    EXPECT_EQ(testing_support::read_file(log),
              "before\nparse the song ID of bad fail\nparse the song ID of bad fail\n");
    const std::string fresh = dir.file("fresh.log");
    EXPECT_EQ(run_tool({"import", db, bad, "--quiet", "--log", fresh}).status, 1);
    struct stat status {};
    ASSERT_EQ(stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// The first five failures are listed, then how many more there were.
// The library's own lines on standard output (a refused duplicate, a
// failed insert) come only with --verbose: by default and with --quiet
// standard output stays empty, and the summary counts them all the same.
TEST(CliImport, LibraryLinesOnlyWithVerbose) {
    TempDir dir;
    dir.write("songs/1.inf", "N One\nA Ann\n");
    dir.write("songs/2.inf", "N Refused\nA refused\n");
    dir.write("songs/more/1.inf", "N Intruder\nTYPE 16\n");  // song 1 is stored by then
    struct Case {
        const char *option;  // null: none
        std::string out;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"--quiet", ""},
        {"--verbose", "ERROR singer refused\nThe same CR song is exist, reject 1\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option ? c.option : "(none)");
        const std::string db = dir.file("songs" + std::to_string(n++) + ".db");
        ASSERT_EQ(run_tool({"init", db}).status, 0);
        Database(db).exec(
            "create trigger refuse before insert on singer_tb when new.A = 'refused' "
            "begin select raise(abort, 'singer refused'); end");
        std::vector<std::string> args = {"import", db, dir.file("songs"), "--jobs", "1"};
        if (c.option) args.push_back(c.option);
        const auto result = run_tool(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(summary_of(result), "dbutil: 3 files: 1 imported, 1 refused, 1 failed, 0 without a name");
    }
    // A new database: the lines about the tables created, too.
    for (const bool verbose : {false, true}) {
        std::vector<std::string> args = {"import", dir.file(verbose ? "new-verbose.db" : "new.db"),
                                         dir.file("songs/1.inf")};
        if (verbose) args.push_back("--verbose");
        const auto result = run_tool(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.rfind("start create song_tb table\n", 0) == 0, verbose) << result.out;
        if (!verbose) EXPECT_EQ(result.out, "");
    }
}

TEST(CliImport, ListsTheFirstFailuresAndCountsTheRest) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    std::vector<std::string> args = {"import", db, "--quiet"};
    for (int i = 1; i <= 7; ++i) args.push_back(unopenable(dir, "missing" + std::to_string(i) + ".inf"));
    const auto result = run_tool(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(summary_of(result), "dbutil: 7 files: 0 imported, 0 refused, 7 failed, 0 without a name");
    for (int i = 1; i <= 7; ++i) {
        const std::string line =
            "dbutil: failed: " + dir.file("missing" + std::to_string(i) + ".inf") + ": cannot open";
        EXPECT_EQ(contains(result.err, line), i <= 5) << i << result.err;
    }
    EXPECT_TRUE(contains(result.err, "\ndbutil: and 2 more failed\n")) << result.err;
}

TEST(CliImport, StatementFailuresCountAsFailed) {
    struct Case {
        const char *setup;
        const char *reason;
    };
    const Case cases[] = {
        // SQLITE_ERROR is 1, the result of success too: the error text tells.
        {"drop table singer_tb; create table singer_tb(A, S)", "SQL error 1: "},
        {"create trigger no_singers before insert on singer_tb begin select raise(abort, 'closed'); end",
         "SQL error 19: "},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string db = dir.file("songs.db");
        ASSERT_EQ(run_tool({"init", db}).status, 0);
        Database(db).exec(c.setup);
        const std::string song = dir.write("5.inf", "N Song\nA Amy\n");
        const auto result = run_tool({"import", db, song, "--quiet"});
        EXPECT_EQ(result.status, 1) << c.setup;
        EXPECT_EQ(summary_of(result), "dbutil: 1 file: 0 imported, 0 refused, 1 failed, 0 without a name");
        EXPECT_TRUE(contains(result.err, "dbutil: failed: " + song + ": " + c.reason)) << result.err;
    }
}

TEST(CliImport, OptionsReachTheLibrary) {
    struct Case {
        std::vector<std::string> options;
        std::string lines;
        std::string query;
        std::string expected;
    };
    const std::string big5_name = "\xad\x5b\xb2\xfa\xaa\xe1";  // 茉莉花 in Big5
    const std::string utf8_name = "\xe8\x8c\x89\xe8\x8e\x89\xe8\x8a\xb1";
    const std::vector<Case> cases = {
        {{}, "N S\nTYPE 3\n", "select TYPE||','||ISTL from song_tb", "261,0"},
        {{"--force-type"}, "N S\nTYPE 3\n", "select TYPE from song_tb", "3"},
        {{"--open-song"}, "N S\nTYPE 3\n", "select TYPE from song_tb", "529"},
        {{"--open-song"}, "N S\n", "select count(*) from sqlite_master where name='op_tb'", "1"},
        {{"--installation-type", "7"}, "N S\n", "select ISTL from song_tb", "7"},
        {{"--installation-type=-2"}, "N S\nISTL 4\n", "select ISTL from song_tb", "4"},
        {{"--installation-type=-2"}, "N S\n", "select ISTL from song_tb", "-2"},
        {{}, "N " + big5_name + "\n", "select N from song_tb", utf8_name},
        {{"--utf8", "--big5"}, "N " + big5_name + "\n", "select N from song_tb", utf8_name},
        {{"--utf8"}, "N " + utf8_name + "\n", "select N from song_tb", utf8_name},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string db = dir.file("songs.db");
        const std::string song = dir.write("1.inf", c.lines);
        std::vector<std::string> args = {"import", db, song, "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto result = run_tool(args);
        const std::string shown = c.options.empty() ? "(none)" : c.options.front();
        EXPECT_EQ(result.status, 0) << shown << result.err;
        EXPECT_EQ(Database(db).value(c.query), c.expected) << shown << " " << c.query;
    }
}

// The shipped sample, Big5 and UTF-8 files in one folder, imported the
// way the demo does: in one run, each file's encoding decided from its
// bytes.
TEST(CliImport, SampleCatalogue) {
    TempDir dir;
    const std::string db = dir.file("catalogue.db");
    const auto mixed = run_tool({"import", db, cli_testing::examples_dir() + "/catalogue", "--verbose"});
    EXPECT_EQ(mixed.status, 1);  // the deliberate duplicate
    EXPECT_EQ(summary_of(mixed), "dbutil: 30 files: 29 imported, 1 refused, 0 failed, 1 without a name");
    // ASCII-only UTF-8 files read the same as Big5.
    EXPECT_TRUE(contains(mixed.err, "dbutil: read as Big5: 24, as UTF-8: 6; 0 Big5 with HKSCS characters\n"))
        << mixed.err;
    EXPECT_TRUE(contains(mixed.out, "The same CR song is exist, reject 10003\n")) << mixed.out;

    Database check(db);
    EXPECT_EQ(check.value("select count(*) from song_tb"), "29");
    EXPECT_EQ(check.value("select N||'|'||A||'|'||TYPE from song_tb where SID=10001"),
              "\xe8\x8c\x89\xe8\x8e\x89\xe8\x8a\xb1|\xe6\x9e\x97\xe9\x9b\xa8\xe6\x99\xb4|259");  // 茉莉花|林雨晴
    EXPECT_EQ(check.value("select A from song_tb where SID=10003"), "\xe5\xbc\xb5\xe6\x9c\x88\xe8\x8f\xaf");  // 張月華
    EXPECT_EQ(check.value("select N from song_tb where SID=20002"), "Greensleeves");  // after its BOM
    EXPECT_EQ(check.value("select count(*) from song_tb where instr(N || A || B, char(65533)) > 0"), "0");
    // The same titles in Big5 (10001, 10004) and in UTF-8 (20011, 20009):
    // the same text and the same stroke counts.
    for (const auto &[big5, utf8] : {std::pair{"10001", "20011"}, {"10004", "20009"}}) {
        const std::string columns = "select N||'|'||W||'|'||W2||'|'||W3 from song_tb where SID=";
        const std::string from_big5 = check.value(columns + big5);
        EXPECT_EQ(from_big5, check.value(columns + utf8)) << big5 << " " << utf8;
        EXPECT_EQ(from_big5.find("|0|"), std::string::npos) << from_big5;
    }
}

TEST(CliImport, RepeatedImportGivesTheSameDatabase) {
    TempDir dir;
    const std::string songs = dir.file("songs");
    ASSERT_TRUE(
        cli_testing::generate_catalogue({"--count", "60", "--out", songs, "--encoding", "mixed", "--seed", "5"}));
    const std::string db = dir.file("songs.db");
    std::vector<std::vector<std::string>> dumps;
    for (int round = 0; round < 2; ++round) {
        const auto big5 = run_tool({"import", db, songs + "/big5", "--batch", "7", "--quiet"});
        EXPECT_EQ(big5.status, 0) << big5.err;
        EXPECT_EQ(summary_of(big5), "dbutil: 30 files: 30 imported, 0 refused, 0 failed, 0 without a name");
        const auto utf8 = run_tool({"import", db, songs + "/utf8", "--utf8", "--batch", "7", "--quiet"});
        EXPECT_EQ(utf8.status, 0) << utf8.err;
        dumps.push_back(dump(db));
    }
    EXPECT_EQ(Database(db).value("select count(*) from song_tb"), "60");
    EXPECT_EQ(dumps[0], dumps[1]);
    EXPECT_EQ(Database(db).value("select count(*) from song_tb where instr(N || A, char(65533)) > 0"), "0");
}

TEST(CliDryRun, ListsInByteOrderOfThePathsAndCreatesNothing) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string seven = dir.write("d/7.inf", "N Song\nA Amy\nS 2\n");
    const std::string ten = dir.write("d/10.inf", "N Ten\n");
    const std::string nested = dir.write("d/sub/1.inf", "N One\n");
    const auto result = run_tool({"import", db, dir.file("d"), "--dry-run", "--quiet"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(summary_of(result), "dbutil: dry run: 3 files: 3 listed, 0 refused, 0 failed, 0 without a name");
    const std::string seven_block =
        seven +
        "\n  song: 7,Song,Amy,,,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,0,2,,,,0,0,0,-1,0,80,0,0,80,0,0,257,,,,,"
        "-1,-1,-1,-1,-1,-1,3,-1,-1,,0,0,0,0,,,,\n  singer: Amy,2,80,0,0,3,-1,,0,,,,\n";
    EXPECT_TRUE(contains(result.out, seven_block)) << result.out;
    const std::size_t at_ten = result.out.find(ten + "\n");
    const std::size_t at_seven = result.out.find(seven + "\n");
    const std::size_t at_nested = result.out.find(nested + "\n");
    ASSERT_NE(at_nested, std::string::npos);
    EXPECT_LT(at_ten, at_seven);  // "10.inf" sorts before "7.inf"
    EXPECT_LT(at_seven, at_nested);
    EXPECT_FALSE(contains(result.out, "create")) << "schema messages leaked: " << result.out;

    // The listed TYPE (value 32 of the song list) is the one an import
    // with the same options would store.
    const std::string typed = dir.write("t/1.inf", "N S\nTYPE 3\n");
    for (const auto &[option, type] : {std::pair{"--big5", "261"}, {"--force-type", "3"}, {"--open-song", "529"}}) {
        const auto listed = run_tool({"import", db, typed, "--dry-run", "--quiet", option});
        EXPECT_EQ(listed.status, 0) << option << listed.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(listed.out, match, std::regex("  song: ((?:[^,\n]*,){31})([^,\n]*),")))
            << listed.out;
        EXPECT_EQ(match[2].str(), type) << option;
    }
    EXPECT_FALSE(std::filesystem::exists(db));
}

// The walk hands out the files of each PATH in the byte order of their
// full paths, however the names compare with "/" (a.inf, a-b.inf and a0.inf
// around the folder a/) and with bytes above 0x7f; PATHs in the order given.
TEST(CliDryRun, WalkOrderIsTheByteOrderOfTheFullPaths) {
    TempDir dir;
    // The names in rows rather than one a line.
    // clang-format off
    const std::vector<std::string> tree = {
        "a.inf", "a/1.inf", "a-b.inf", "a0.inf", "ab/2.inf", "a/b/3.inf", "a/b.inf", "a/b-c.inf", "a/b/c/4.inf",
        "a/b.c/6.inf", "A.INF", "10.inf", "9.inf", "9/1.inf", "9.inf.inf", "\xc3\xa9.inf", "\xc3\xa9/5.inf",
        "\xc3\xa9-x.inf", "\xe8\x8c\x89.inf", "z/\xe8\x8c\x89/7.inf", "z/\xe8\x8c\x89.inf", "z/y/x/w/8.inf"};
    // clang-format on
    std::vector<std::string> folder;
    for (const std::string &name : tree) folder.push_back(dir.write("d/" + name, "N Song\n"));
    for (const std::string &skipped : {"d/notes.txt", "d/.hidden/8.inf", "d/a/.9.inf", "d/a/b/c/inf"}) {
        dir.write(skipped, "N Skipped\n");
    }
    std::sort(folder.begin(), folder.end());
    std::vector<std::string> expected = {dir.write("e/2.inf", "N E2\n"), dir.write("e/1/1.inf", "N E1\n")};
    std::sort(expected.begin(), expected.end());
    const std::string plain = dir.write("x.txt", "N Plain\n");
    expected.push_back(plain);
    expected.insert(expected.end(), folder.begin(), folder.end());

    const auto result =
        run_tool({"import", dir.file("songs.db"), dir.file("e"), plain, dir.file("d"), "--dry-run", "--quiet"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> listed;
    std::size_t start = 0;
    for (std::size_t end = result.out.find('\n'); end != std::string::npos; end = result.out.find('\n', start)) {
        const std::string line = result.out.substr(start, end - start);
        start = end + 1;
        if (line.rfind("  ", 0) != 0) listed.push_back(line);
    }
    EXPECT_EQ(listed, expected);
}

TEST(CliDryRun, ReadsButNeverChangesAnExistingDatabase) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"import", db, dir.write("stored/100.inf", "N Stored\nA Amy\n"), "--quiet"}).status, 0);
    Database(db).exec("update singer_tb set S=5, CB=1 where A='Amy'");
    const std::string before = testing_support::read_file(db);

    const std::string intruder = dir.write("new/100.inf", "N Intruder\nTYPE 16\n");
    const std::string other = dir.write("new/200.inf", "N Other\nA Amy\n");
    const auto result = run_tool({"import", db, intruder, other, "--dry-run", "--quiet"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(summary_of(result), "dbutil: dry run: 2 files: 1 listed, 1 refused, 0 failed, 0 without a name");
    // The library's own lines only with --verbose.
    EXPECT_FALSE(contains(result.out, "The same CR song is exist")) << result.out;
    const auto verbose = run_tool({"import", db, intruder, other, "--dry-run", "--verbose"});
    EXPECT_TRUE(contains(verbose.out, "The same CR song is exist, reject 100\n")) << verbose.out;
    // The stored singer's S and CB are carried into the listed singer row.
    EXPECT_TRUE(contains(result.out, other + "\n  song: 200,Other,Amy,")) << result.out;
    EXPECT_TRUE(contains(result.out, "\n  singer: Amy,5,80,0,0,-1,1,,0,,,,\n")) << result.out;

    EXPECT_EQ(testing_support::read_file(db), before);
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
    EXPECT_EQ(Database(db).value("select N from song_tb where SID=100"), "Stored");
}

// Sends signo to a tool held in the open of a file and gives the signal a
// moment to land before the file is let go: a runtime that defers a
// signal's handler to its next safe point (ThreadSanitizer does) would
// otherwise run it only after the held file, or the whole run, is done.
void signal_while_held(cli_testing::BackgroundTool &tool, int signo) {
    tool.signal(signo);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// SIGINT in the middle of a batch: every finished batch stays, the files
// of the current batch done so far are committed, and nothing is torn.
// An import held inside the open of one of its files (by default the 75th
// of 200, in batches of 50) and interrupted there.
struct HeldImport {
    struct Shape {
        int files;
        int held;  // the held file's place, from 1
        int batch;
    };
    TempDir dir;
    std::string db = dir.file("songs.db");
    std::string held;
    std::string held_title;
    std::string err;
    int status = -1;
    bool paused = false;
    std::string rows_while_held;

    // Starts the import, waits until the held file is being opened and
    // until a reader sees the batches before it committed, sends SIGINT,
    // lets the open go on and waits for the end.
    explicit HeldImport(const std::vector<std::string> &extra) : HeldImport(extra, {200, 75, 50}) {}
    HeldImport(const std::vector<std::string> &extra, Shape shape) {
        const std::string songs = dir.file("songs");
        EXPECT_TRUE(cli_testing::generate_catalogue(
            {"--count", std::to_string(shape.files), "--out", songs, "--encoding", "utf8", "--seed", "9"}));
        const std::string held_name = "/" + std::to_string(100000 + shape.held) + ".inf";
        held = songs + held_name;
        const std::string held_text = testing_support::read_file(held);
        EXPECT_EQ(held_text.rfind("N ", 0), 0u);
        held_title = held_text.substr(2, held_text.find('\n') - 2);

        std::vector<std::string> args = {"import", db, songs, "--utf8", "--batch", std::to_string(shape.batch),
                                         "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        cli_testing::BackgroundTool tool(args, dir.file("out.txt"), dir.file("err.txt"),
                                         cli_testing::pause_on_open(held_name));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!std::filesystem::exists(held + ".paused") && !tool.finished() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        paused = std::filesystem::exists(held + ".paused");
        if (paused) {
            // Files of the held batch may be imported, but they are not
            // committed: a reader sees the batches before it alone once
            // they are committed.
            const std::string committed = std::to_string((shape.held - 1) / shape.batch * shape.batch);
            Database reader(db);
            sqlite3_busy_timeout(reader, 10000);
            while (reader.value("select count(*) from song_tb") != committed &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            rows_while_held = reader.value("select count(*) from song_tb");
        }
        signal_while_held(tool, SIGINT);
        testing_support::write_file(held + ".go", "");
        status = tool.wait();
        err = testing_support::read_file(dir.file("err.txt"));
    }
};

TEST(CliImport, InterruptCommitsFinishedWork) {
    struct Case {
        HeldImport::Shape shape;
        const char *rows_while_held;
        const char *committed;  // of the held batch
    };
    const Case cases[] = {
        {{200, 75, 50}, "50", "25"},
        // A batch larger than what one library call is given: several
        // calls inside its one transaction; a reader sees none of it while
        // it runs, and the interrupt commits what the calls did.
        {{5100, 5050, 6000}, "0", "5050"},
    };
    for (const Case &c : cases) {
        // The serial import opens each file on the thread that stores it,
        // so it is held right after the file before the held one.
        HeldImport run({"--jobs", "1"}, c.shape);
        const std::string held = std::to_string(c.shape.held);
        ASSERT_TRUE(run.paused) << held << run.err;
        EXPECT_EQ(run.rows_while_held, c.rows_while_held) << held;
        EXPECT_EQ(run.status, 130) << held;
        EXPECT_TRUE(contains(run.err, "dbutil: interrupted; committed " + std::string(c.committed) +
                                          " files of the current batch\n"))
            << run.err;
        EXPECT_TRUE(contains(run.err, "dbutil: " + held + " of " + std::to_string(c.shape.files) + " files: " + held +
                                          " imported, 0 refused, 0 failed, 0 without a name\n"))
            << run.err;
        Database check(run.db);
        const std::string last = std::to_string(100000 + c.shape.held);
        EXPECT_EQ(check.value("select count(*) || ' ' || max(SID) from song_tb"), held + " " + last);
        // The signal came while the file was being opened; it was still
        // imported whole.
        EXPECT_EQ(check.value("select N from song_tb where SID=" + last), run.held_title) << held;
        EXPECT_EQ(check.value("pragma integrity_check"), "ok");
        EXPECT_FALSE(std::filesystem::exists(run.db + "-journal"));
    }
}

TEST(CliImport, InterruptWithReadingThreadsCommitsWhatItCounts) {
    // Reading threads open files ahead of the stores, so where the stores
    // stand when the signal comes varies; what is printed and what is
    // stored must agree whatever it is.
    HeldImport run({"--jobs", "3"});
    ASSERT_TRUE(run.paused) << run.err;
    EXPECT_EQ(run.rows_while_held, "50");
    EXPECT_EQ(run.status, 130);
    Database check(run.db);
    const std::string rows = check.value("select count(*) from song_tb");
    EXPECT_GE(std::stoi(rows), 50);
    EXPECT_LE(std::stoi(rows), 75);
    EXPECT_TRUE(contains(run.err, "dbutil: " + rows + " of 200 files: " + rows + " imported, 0 refused, 0 failed"))
        << run.err;
    EXPECT_TRUE(contains(run.err, "dbutil: interrupted; committed ")) << run.err;
    // Stored songs are the first ones, without a gap.
    EXPECT_EQ(check.value("select max(SID) - min(SID) + 1 from song_tb"), rows);
    EXPECT_EQ(check.value("select count(*) from singer_tb where A not in (select A from song_tb)"), "0");
    EXPECT_EQ(check.value("pragma integrity_check"), "ok");
    EXPECT_FALSE(std::filesystem::exists(run.db + "-journal"));
}

// A run stopped in its first folder still counts what the rest of the walk
// holds (folders it had not reached yet, later PATHs), and a folder it
// cannot read is a failure, listed before the files that failed although
// the walk meets it after them.
TEST(CliImport, StoppedRunCountsTheRestOfTheWalk) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string bad_id = dir.write("songs/0/99999999999.inf", "N Huge id\n");
    for (const char *name : {"songs/a/1.inf", "songs/a/2.inf", "songs/a/3.inf", "songs/b/4.inf", "songs/b/5.inf",
                             "songs/b/6.inf", "songs/b/7.inf", "more/8.inf", "more/9.inf"}) {
        dir.write(name, "N Song\n");
    }
    std::filesystem::create_directories(dir.file("songs/c"));
    const UnreachableFolder unreachable(dir.file("songs/c"));
    ASSERT_FALSE(unreachable.path().empty());
    const std::string held = dir.file("songs/a/2.inf");

    cli_testing::BackgroundTool tool({"import", db, dir.file("songs"), dir.file("more"), unopenable(dir, "missing.inf"),
                                      "--batch", "2", "--jobs", "1", "--quiet"},
                                     dir.file("out.txt"), dir.file("err.txt"), cli_testing::pause_on_open("/a/2.inf"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!std::filesystem::exists(held + ".paused") && !tool.finished() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool paused = std::filesystem::exists(held + ".paused");
    signal_while_held(tool, SIGINT);
    testing_support::write_file(held + ".go", "");
    const int status = tool.wait();
    const std::string err = testing_support::read_file(dir.file("err.txt"));
    ASSERT_TRUE(paused) << err;
    EXPECT_EQ(status, 130) << err;
    EXPECT_TRUE(contains(err, "dbutil: interrupted; committed 1 file of the current batch\n")) << err;
    // 3 files tried and the folder, of 11 files and the folder.
    EXPECT_EQ(summary_of({status, "", err}),
              "dbutil: 4 of 12 files: 2 imported, 0 refused, 2 failed, 0 without a name");
    const std::string folder_line =
        "dbutil: failed: " + unreachable.path() + ": cannot read folder (" + std::strerror(ENAMETOOLONG) + ")\n";
    const std::string file_line = "dbutil: failed: " + bad_id + ": bad name (song id out of range)\n";
    ASSERT_TRUE(contains(err, folder_line)) << err;
    ASSERT_TRUE(contains(err, file_line)) << err;
    EXPECT_LT(err.find(folder_line), err.find(file_line));
    EXPECT_EQ(Database(db).rows("select SID from song_tb order by SID"), (std::vector<std::string>{"1", "2"}));
}

// The progress line appears on a terminal only, and the library's messages
// (standard output and the log) never run into it.
TEST(CliImport, ProgressLineOnlyOnATerminal) {
    TempDir dir;
    const std::string songs = dir.file("songs");
    ASSERT_TRUE(
        cli_testing::generate_catalogue({"--count", "40", "--out", songs, "--encoding", "utf8", "--seed", "2"}));
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"import", db, songs, "--utf8", "--quiet"}).status, 0);
    // Open-song files for three stored normal-mode songs: each is refused
    // with a message on standard output.
    const std::string dupes = dir.file("dupes");
    const auto normal_ids = Database(db).rows("select SID from song_tb where TYPE < 512 order by SID limit 3");
    ASSERT_EQ(normal_ids.size(), 3u);
    for (const std::string &id : normal_ids) dir.write("dupes/" + id + ".inf", "N Again\nTYPE 16\n");
    const std::string missing = unopenable(dir, "missing.inf");

    const std::vector<std::string> args = {"import", db, songs, dupes, missing, "--utf8", "--verbose"};
    const auto terminal = cli_testing::run_tool_on_terminal(args);
    EXPECT_EQ(terminal.status, 1);
    const std::string &screen = terminal.out;
    EXPECT_TRUE(contains(screen, "\r\033[Kdbutil: 0/44 files, ")) << screen;
    EXPECT_TRUE(contains(screen, "dbutil: 44/44 files, ")) << screen;
    EXPECT_TRUE(contains(screen, " files/s, ")) << screen;
    EXPECT_TRUE(contains(screen, " left")) << screen;
    for (const std::string message : {"The same CR song is exist, reject ", "Read file ", "dbutil: 44/44 files"}) {
        std::size_t count = 0;
        for (std::size_t at = screen.find(message); at != std::string::npos; at = screen.find(message, at + 1)) {
            ++count;
            const bool clean_start =
                at == 0 || screen[at - 1] == '\n' || (at >= 4 && screen.compare(at - 4, 4, "\r\033[K") == 0);
            EXPECT_TRUE(clean_start) << "garbled before: " << screen.substr(at > 60 ? at - 60 : 0, 80);
        }
        if (message[0] == 'd') {
            EXPECT_GE(count, 1u) << message;  // a slow machine may redraw the last state once more
        } else {
            EXPECT_EQ(count, message[0] == 'T' ? 3u : 1u) << message;
        }
    }

    const auto quiet = cli_testing::run_tool_on_terminal({"import", db, songs, "--utf8", "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_FALSE(contains(quiet.out, "\033[K")) << quiet.out;
    EXPECT_FALSE(contains(quiet.out, " left")) << quiet.out;

    const auto piped = run_tool(args);
    EXPECT_EQ(piped.status, 1);
    EXPECT_FALSE(contains(piped.err, "\r")) << piped.err;
    EXPECT_FALSE(contains(piped.err, " left")) << piped.err;
    EXPECT_EQ(summary_of(piped), "dbutil: 44 files: 40 imported, 3 refused, 1 failed, 0 without a name");
}

}  // namespace
