// dbutil list and dbutil stats on the fixture catalogue, run as a user
// would: through pipes, and on a pseudo-terminal for the aligned table.
#include "cli_harness.h"
#include "song_book_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using cli_testing::run_tool;
using cli_testing::run_tool_on_terminal;
using testing_support::Database;
using testing_support::TempDir;

namespace {

// Runs the command-line tool as a separate program on one shared catalogue and compares exit
// status, output and error text with literal expectations. The catalogue is only read here; tests
// that need other data build their own database in a TempDir. Output goes through lines_of and
// sids_of when it is tab-separated, through fixture_cells and field_starts when it is an aligned
// table, and through a Python script when it is JSON. Rows are compared in order, so an expected
// list fixes the sorting as well as the filtering.
class CliList : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs the tool with
    // an empty path.
    void SetUp() override { ASSERT_FALSE(db_.empty()); }
    const std::string db_ = song_book_testing::shared_fixture_catalogue();
};

// A final newline yields no extra empty line, while blank lines in the middle are kept, so the
// size of the result can be checked as a row count.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A terminal normally turns each newline into carriage return plus newline. Dropping the
        // return lets piped and terminal output be compared alike and keeps it out of the width
        // counts.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The first field of every line after the header of tab-separated output.
std::vector<int> sids_of(const std::string &tsv) {
    std::vector<int> sids;
    const std::vector<std::string> lines = lines_of(tsv);
    // The sid must be the first column, because std::stoi throws on text that doesn't begin with a
    // number. With a single column there is no tab: find gives npos and substr takes the whole
    // line. Empty output or a lone header gives an empty list.
    for (std::size_t i = 1; i < lines.size(); ++i) sids.push_back(std::stoi(lines[i].substr(0, lines[i].find('\t'))));
    return sids;
}

std::string joined(const std::vector<std::string> &args) {
    std::string text;
    for (const std::string &arg : args) text += arg + " ";
    return text;
}

// Options to put after the command and the database path, and the sids expected in exactly that
// order. An empty sids means that the run succeeds and prints no song.
struct ListCase {
    std::vector<std::string> options;
    std::vector<int> sids;
};

TEST_F(CliList, FiltersAndOrders) {
    // The ZH section: one character (一 1, 雪 11, 愛 13), two (大山 3 3, 大海
    // 3 10, 天天 4 4, 夜雨 8 8, 春風 9 9), three (小小夢 3 3 14, 月亮船 4 9
    // 11), seven (月亮代表我的心 4 9 5), then the names without a stroke
    // count: the empty one and ★星.
    const std::vector<int> zh_book = {10021, 10020, 10002, 10004, 10003, 10007, 10005,
                                      10006, 10009, 10008, 10001, 10018, 10019};
    // EN: the digit part, then the Latin letters by letter, case ignored.
    const std::vector<int> en_book = {10014, 10012, 10013, 10022, 10011, 10015};
    const std::vector<int> &all_book = song_book_testing::book_order_sids();

    // Different filters narrow each other, while a repeated --lang widens the choice. --strokes
    // matches from the first character on: 4 finds 10001 (4 9 5), 10007 (4 4) and 10008 (4 9 11),
    // 4,9 drops 10007, and 4,9,5 leaves 10001. A year range includes both ends, and --limit cuts
    // after sorting. For equal years 10001 comes before 10005, the reverse of their book order.
    const std::vector<ListCase> cases = {
        {{}, {10001, 10002, 10003, 10004, 10005, 10006, 10007, 10008, 10009, 10011,
              10012, 10013, 10014, 10015, 10017, 10018, 10019, 10020, 10021, 10022}},
        {{"--sort", "book"}, all_book},
        {{"--sort", "book", "--lang", "zh"}, zh_book},
        {{"--sort", "book", "--lang", "EN"}, en_book},
        {{"--sort", "book", "--limit", "3"}, {10014, 10012, 10013}},
        {{"--lang", ""}, {10017}},
        {{"--lang", "en", "--lang", "", "--sort", "sid"}, {10011, 10012, 10013, 10014, 10015, 10017, 10022}},
        {{"--title", "月亮"}, {10001, 10008}},
        {{"--title", "DANNY"}, {10011}},
        {{"--title", "亮代"}, {10001}},
        {{"--singer", "雨"}, {10001, 10005, 10009, 10017}},
        {{"--singer", "anna bell"}, {10012, 10013}},
        {{"--chars", "2", "--sort", "book"}, {10004, 10003, 10007, 10005, 10006, 10019}},
        {{"--chars", "7"}, {10001}},
        {{"--strokes", "4"}, {10001, 10007, 10008}},
        {{"--strokes", "4,9"}, {10001, 10008}},
        {{"--strokes", "4,9,5"}, {10001}},
        {{"--strokes", "70"}, {10014}},
        {{"--year", "2008"}, {10001, 10005}},
        {{"--year", "1998-2008"}, {10001, 10002, 10005}},
        {{"--year", "2011-2030"}, {}},
        {{"--open-song"}, {10020}},
        {{"--normal", "--lang", "zh", "--chars", "1"}, {10002, 10021}},
        {{"--sort", "year", "--limit", "3"}, {10002, 10001, 10005}},
        {{"--sort", "singer,sid", "--lang", "en"}, {10014, 10012, 10013, 10011, 10015, 10022}},
        {{"--sort", "title", "--lang", "en"}, {10014, 10012, 10013, 10022, 10011, 10015}},
        {{"--sort", "strokes", "--lang", "zh", "--chars", "2"}, {10004, 10003, 10007, 10005, 10006, 10019}},
        {{"--limit", "0"}, {}},
        {{"--title", "月亮", "--singer", "陳", "--chars", "3", "--strokes", "4,9,11"}, {10008}},
    };
    for (const ListCase &c : cases) {
        std::vector<std::string> args = {"list", db_};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // No --format is given, so these runs also depend on piped output being tab-separated by
        // default, which is what sids_of reads.
        const auto result = run_tool(args);
        // Fatal, because after a failed run there may be no table to parse and std::stoi could
        // throw on what is there instead.
        ASSERT_EQ(result.status, 0) << joined(args) << result.err;
        EXPECT_EQ(result.err, "") << joined(args);
        EXPECT_EQ(sids_of(result.out), c.sids) << joined(c.options);
    }
}

// A filter text is a value, never a piece of SQL: quotes, comment marks,
// LIKE wildcards and statement ends match only themselves.
TEST_F(CliList, FilterTextsCannotChangeTheQuery) {
    // A text pasted into the statement would show up in one of two ways: a stray quote would break
    // the SQL and give a non-zero status, or an added condition such as 1=1 would list songs where
    // none are expected. The lone quote must still find 10015, Don't Cry, so dropping quotes from
    // the text would fail too.
    const std::vector<ListCase> cases = {
        {{"--title", "' or 1=1 --"}, {}},
        {{"--title", "\") or 1=1 --"}, {}},
        {{"--title", "x'); drop table song_tb; --"}, {}},
        {{"--title", "%"}, {}},
        {{"--title", "_"}, {}},
        {{"--title", "'"}, {10015}},
        {{"--singer", "' or ''='"}, {}},
        {{"--lang", "zh' or '1'='1"}, {}},
        {{"--lang", "%"}, {}},
        {{"--columns", "sid", "--title", "*/ union select name from sqlite_master --"}, {}},
    };
    // This connection stays open over all the runs and takes the same two readings before and
    // after them.
    Database before(db_);
    const std::string songs_before = before.value("select count(*) from song_tb");
    // group_concat folds all schema statements into one string, so a single comparison notices a
    // dropped, added or altered table, index or view.
    const std::string schema_before = before.value("select group_concat(sql, ';') from sqlite_master");
    for (const ListCase &c : cases) {
        std::vector<std::string> args = {"list", db_, "--format", "tsv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto result = run_tool(args);
        ASSERT_EQ(result.status, 0) << joined(args) << result.err;
        EXPECT_EQ(sids_of(result.out), c.sids) << joined(c.options);
    }
    EXPECT_EQ(before.value("select count(*) from song_tb"), songs_before);
    EXPECT_EQ(before.value("select group_concat(sql, ';') from sqlite_master"), schema_before);
}

// Cells on the terminal as this fixture's text takes them: one per ASCII
// character, two per CJK character (all the fixture's other characters).
std::size_t fixture_cells(const std::string &text) {
    std::size_t cells = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // In UTF-8 the lead byte of a longer character is 0xC0 or above and its following bytes
        // are 0x80 to 0xBF. Counting only the lead byte gives two cells per character: 月 is E6 9C
        // 88, so 2 + 0 + 0.
        if (byte < 0x80) cells += 1;
        else if (byte >= 0xC0) cells += 2;
    }
    return cells;
}

// The display column at which the first cell of field starts on line, the
// fields being separated by at least two blanks.
std::vector<std::size_t> field_starts(const std::string &line) {
    std::vector<std::size_t> starts;
    std::size_t cells = 0;
    // Starting inside a gap lets a field at column 0 count as a start, and lets leading blanks be
    // passed over.
    bool in_gap = true;
    for (std::size_t i = 0; i < line.size();) {
        const auto byte = static_cast<unsigned char>(line[i]);
        // The lead byte tells the length of the character, so the loop steps over whole characters
        // and never tests a continuation byte as if it began one.
        const std::size_t size = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        const bool blank = line[i] == ' ';
        const bool gap_ahead = blank && i + 1 < line.size() && line[i + 1] == ' ';
        if (!blank && in_gap) starts.push_back(cells);
        // A gap opens at a blank followed by another blank and lasts until the next non-blank. A
        // single blank inside a field opens none, so Don't Cry stays one field. For two blanks,
        // SID, two blanks, TITLE, the starts are 2 and 7.
        in_gap = gap_ahead || (in_gap && blank);
        cells += fixture_cells(line.substr(i, size));
        i += size;
    }
    return starts;
}

// Book order puts the two-character 10007 first, then 10008 with three characters and 10001 with
// seven. With the header that makes four lines, and 10001 is lines[3].
TEST_F(CliList, TableOnATerminalIsAlignedByDisplayWidth) {
    const auto result = run_tool_on_terminal(
        {"list", db_, "--sort", "book", "--lang", "zh", "--strokes", "4", "--columns", "sid,title,singer,year"});
    ASSERT_EQ(result.status, 0) << result.out;
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0].substr(0, 12), "  SID  TITLE");
    // 月亮代表我的心 is the widest title: 14 cells.
    const std::size_t singer_column = 5 + 2 + 14 + 2;
    for (const std::string &line : lines) {
        const std::vector<std::size_t> starts = field_starts(line);
        // Guards the index below. Three starts are enough for the singer column, so a row with an
        // empty year cell also passes.
        ASSERT_GE(starts.size(), 3u) << line;
        EXPECT_EQ(starts[2], singer_column) << line;
    }
    EXPECT_NE(lines[3].find("10001  月亮代表我的心  林雨晴  2008"), std::string::npos) << lines[3];
    // Numbers are right-aligned: the year column ends where its header does.
    EXPECT_EQ(fixture_cells(lines[3]), fixture_cells(lines[0]));
}

// What a stored title holds never reaches the terminal as a control
// sequence: the escape character and invalid bytes show as U+FFFD.
TEST_F(CliList, TableNeverSendsStoredControlCharactersToTheTerminal) {
    const auto result = run_tool_on_terminal({"list", db_, "--lang", "en", "--title", "bad"});
    ASSERT_EQ(result.status, 0) << result.out;
    // Holds for the whole output, so the table may not use escape sequences of its own here
    // either, such as colours.
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    // Only the two offending bytes are replaced; the rest of the sequence stays as plain text. EF
    // BF BD is U+FFFD in UTF-8.
    EXPECT_NE(result.out.find("Bad\xEF\xBF\xBD[31mred\xEF\xBF\xBD"), std::string::npos) << result.out;
}

TEST_F(CliList, FormatsAndDefaults) {
    // Without --format the output chosen depends on where it goes: tab-separated through a pipe,
    // the aligned table on a terminal. Scripts that read the piped form rely on this header and
    // column order.
    const auto piped = run_tool({"list", db_, "--title", "月亮代表"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out,
              "sid\ttitle\tsinger\tlang\ttype\tyear\tstrokes\n"
              "10001\t月亮代表我的心\t林雨晴\tZH\t257\t2008\t4 9 5\n");
    const auto terminal = run_tool_on_terminal({"list", db_, "--title", "月亮代表"});
    // at throws on empty output, which fails the test instead of reading past the end. The padded
    // upper-case heading tells the table from the tab-separated form, whose header starts with a
    // lower-case sid.
    EXPECT_EQ(lines_of(terminal.out).at(0).substr(0, 7), "  SID  ");

    // Columns come out in the order asked for, and database columns such as W and YNINT can be
    // mixed with the tool's own names. chars counts the apostrophe and the blank too: Don't Cry is
    // 9.
    const auto csv = run_tool({"list", db_, "--format", "csv", "--title", "'", "--columns", "sid,title,chars,W,YNINT"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "sid,title,chars,W,YNINT\n10015,Don't Cry,9,80,0\n");

    const auto tsv = run_tool({"list", db_, "--format", "tsv", "--title", "red", "--columns", "title"});
    EXPECT_EQ(tsv.out, "title\nBad\x1b[31mred\xff\n");
}

// JSON Lines read back by Python's json module: one object per song, text
// that is no valid UTF-8 or holds control characters still parses.
TEST_F(CliList, JsonLinesParseWithAJsonParser) {
    TempDir dir;
    const std::string out_path = dir.file("songs.jsonl");
    const auto result = run_tool({"list", db_, "--format", "json", "--sort", "book"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The script reads the songs from standard input, which run_python takes from this file.
    testing_support::write_file(out_path, result.out);
    const char *script = R"(
import json, sys
songs = [json.loads(line) for line in sys.stdin]
by_sid = {song["sid"]: song for song in songs}
assert len(songs) == 20 == len(by_sid), len(songs)
assert [s["sid"] for s in songs[:3]] == [10014, 10012, 10013]
m = by_sid[10001]
assert m == {"sid": 10001, "title": "月亮代表我的心", "singer": "林雨晴", "lang": "ZH",
             "type": 257, "year": 2008, "strokes": [4, 9, 5]}, m
assert by_sid[10002]["strokes"] == [13, 0, 0] and by_sid[10002]["year"] == 1998
assert by_sid[10022]["title"] == "Bad\x1b[31mred\ufffd", repr(by_sid[10022]["title"])
assert by_sid[10015]["title"] == "Don't Cry"
assert by_sid[10014]["singer"] == "" and by_sid[10014]["year"] is None
assert by_sid[10020]["type"] == 528
print("ok")
)";
    const auto parsed = song_book_testing::run_python(script, {}, out_path);
    EXPECT_EQ(parsed.status, 0) << result.out;
    EXPECT_EQ(parsed.out, "ok\n");
}

// A hand-made catalogue whose REAL values are no JSON numbers (1e999 is
// stored as Infinity) or need 17 digits: json writes the former as
// strings that Python's json reads with every non-standard constant
// refused, and tsv carries every REAL exactly.
TEST(CliListValues, RealsAreValidJsonAndExactInTsv) {
    TempDir dir;
    const std::string db = dir.file("reals.db");
    // Column A is declared without a type, so SQLite stores the REAL values unconverted; the tool
    // shows this column as singer. 1e999 is beyond the range of a double and becomes infinity.
    Database(db).exec(
        "create table song_tb(SID INTEGER, N, A, L, TYPE, YNINT, W, W2, W3);"
        "insert into song_tb values(1, 'inf', 1e999, 'ZH', 1, 0, 1, 1, 1);"
        "insert into song_tb values(2, 'minus', -1e999, 'ZH', 1, 0, 1, 1, 1);"
        "insert into song_tb values(3, 'third', 1.0 / 3, 'ZH', 1, 0, 1, 1, 1);"
        "insert into song_tb values(4, 'tenth', 0.1, 'ZH', 1, 0, 1, 1, 1)");
    const auto json = run_tool({"list", db, "--format", "json", "--columns", "sid,singer"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string json_path = dir.write("songs.jsonl", json.out);
    // Python's json accepts Infinity and NaN unless parse_constant refuses them. A number such as
    // 1e999 would still get past that hook and be read as infinity, so the dumps call with
    // allow_nan=False rejects it. The equality checks are exact: one third cut to 15 digits would
    // be another double and fail.
    const char *script = R"(
import json, sys
def refuse(name):
    raise ValueError("not JSON: " + name)
songs = [json.loads(line, parse_constant=refuse) for line in sys.stdin]
json.dumps(songs, allow_nan=False)
assert [s["singer"] for s in songs[:2]] == ["Infinity", "-Infinity"], songs
assert songs[2]["singer"] == 1.0 / 3 and songs[3]["singer"] == 0.1, songs
print("ok")
)";
    const auto parsed = song_book_testing::run_python(script, {}, json_path);
    EXPECT_EQ(parsed.out, "ok\n") << json.out;

    const auto tsv = run_tool({"list", db, "--columns", "singer"});
    ASSERT_EQ(tsv.status, 0) << tsv.err;
    const std::string tsv_path = dir.write("songs.tsv", tsv.out);
    // Slice 1 to 5 skips the header and takes the four rows; a missing row makes the lists differ.
    // Reading through float accepts either spelling, inf or Infinity, but no loss of digits.
    const auto exact = song_book_testing::run_python(
        "import sys\nlines = sys.stdin.read().split('\\n')\n"
        "assert [float(x) for x in lines[1:5]] == [float('inf'), -float('inf'), 1.0 / 3, 0.1], lines\nprint('ok')\n",
        {}, tsv_path);
    EXPECT_EQ(exact.out, "ok\n") << tsv.out;
}

// A song_tb that is a view giving titles of another length each time it
// is read: the table's second pass may meet a wider row than its first
// pass measured. It is printed, not turned into a failure.
TEST(CliListValues, TableOfAViewThatChangesBetweenItsPasses) {
    TempDir dir;
    const std::string db = dir.file("moving.db");
    // The alphabet string is 26 + 14 = 40 letters long and the length is 1 plus a remainder of 0
    // to 39, so the title is never empty and never cut short by the end of the string.
    Database(db).exec(
        "create table base(SID INTEGER);"
        "insert into base values(1);"
        "create view song_tb as select SID, substr('abcdefghijklmnopqrstuvwxyzabcdefghijklmn', 1,"
        " 1 + abs(random()) % 40) as N, '' as A, 'EN' as L, 1 as TYPE, 0 as YNINT, 80 as W, 0 as W2,"
        " 0 as W3 from base");
    // With one row of 1 to 40 letters, the second pass is the wider about
    // half of the time: twenty runs all but surely meet it.
    for (int run = 0; run < 20; ++run) {
        // The table is asked for by name, since a pipe would otherwise get tab-separated text
        // without measured widths. The title comes first, so an overlong one also pushes the sid
        // after it.
        const auto result = run_tool({"list", db, "--format", "table", "--columns", "title,sid"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // The header and the one row. The widths vary from run to run, so only the number of lines
        // can be fixed.
        ASSERT_EQ(lines_of(result.out).size(), 2u) << result.out;
    }
}

// tsv and csv keep every stored byte for a program; on a terminal the
// control characters show as U+FFFD, as in the table.
TEST_F(CliList, SeparatedValuesOnATerminalAreEscaped) {
    for (const char *format : {"tsv", "csv"}) {
        // One column without comma, quote or line break needs no quoting in csv, which is why both
        // formats share the same expected text. The same arguments serve both runs, leaving the
        // terminal as the only difference.
        const std::vector<std::string> args = {"list", db_, "--format", format, "--title", "red", "--columns", "title"};
        const auto piped = run_tool(args);
        EXPECT_EQ(piped.out, "title\nBad\x1b[31mred\xff\n") << format;
        const auto terminal = run_tool_on_terminal(args);
        ASSERT_EQ(terminal.status, 0) << terminal.out;
        EXPECT_EQ(terminal.out.find('\x1b'), std::string::npos) << format;
        EXPECT_NE(terminal.out.find("Bad\xEF\xBF\xBD[31mred\xEF\xBF\xBD"), std::string::npos) << terminal.out;
    }
}

TEST_F(CliList, EachCommandHasItsHelp) {
    for (const char *command : {"list", "stats", "book"}) {
        const auto help = run_tool({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        // rfind with position 0 tries only the start of the text, so this is a starts-with test.
        EXPECT_EQ(help.out.rfind(std::string("Usage: dbutil ") + command + " DB", 0), 0u) << help.out;
        const auto overview = run_tool({"--help"});
        // The newline and two blanks tie the match to an entry of the command list, not to a
        // mention within a sentence.
        EXPECT_NE(overview.out.find(std::string("\n  ") + command + " DB"), std::string::npos) << overview.out;
    }
    EXPECT_NE(run_tool({"book", "--help"}).out.find("--strokes A[,B[,C]]"), std::string::npos);
}

TEST_F(CliList, BadOptionsAreUsageErrors) {
    // Several cases sit just beyond an accepted value: --limit -1 next to the valid 0, four stroke
    // counts where three are the most, a range that runs backwards, and lists with an empty item
    // at the end or in the middle.
    const std::vector<std::vector<std::string>> cases = {
        {"list"},
        {"list", db_, db_},
        {"list", db_, "--sort", "bogus"},
        {"list", db_, "--sort", "book,"},
        {"list", db_, "--format", "xml"},
        {"list", db_, "--columns", "sid,nope"},
        {"list", db_, "--limit", "-1"},
        {"list", db_, "--chars", "two"},
        {"list", db_, "--strokes", "1,2,3,4"},
        {"list", db_, "--strokes", "1,,3"},
        {"list", db_, "--year", "2010-2000"},
        {"list", db_, "--year", "abc"},
        {"stats", db_, "--csv"},
        {"stats"},
    };
    for (const auto &args : cases) {
        const auto result = run_tool(args);
        EXPECT_EQ(result.status, 2) << joined(args);
        // Options are checked before anything is printed, so a program reading the pipe gets no
        // header or partial rows along with the error.
        EXPECT_EQ(result.out, "") << joined(args);
        EXPECT_EQ(result.err.rfind("dbutil: ", 0), 0u) << joined(args) << result.err;
    }
    TempDir dir;
    const std::string empty = dir.file("empty.db");
    {
        // The inner block ends the connection before the tool opens the file. The result is a
        // valid database that merely has no song_tb, unlike the missing file tried below.
        Database create(empty);
        create.exec("create table t(x)");
    }
    for (const char *command : {"list", "stats"}) {
        const auto result = run_tool({command, empty});
        EXPECT_EQ(result.status, 2) << command;
        EXPECT_NE(result.err.find("no song_tb"), std::string::npos) << result.err;
        const auto missing = run_tool({command, dir.file("missing.db")});
        EXPECT_EQ(missing.status, 2) << command;
    }
    // SQLite creates an absent file when it is opened in its default mode. A mistyped path must
    // not leave an empty database behind.
    EXPECT_FALSE(std::ifstream(dir.file("missing.db")).good());
}

// Every figure of stats --json against the same count made in SQL here.
TEST_F(CliList, StatsCountsAgreeWithSql) {
    TempDir dir;
    const auto result = run_tool({"stats", db_, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string json_path = dir.write("stats.json", result.out);
    // Flattens the JSON into lines of a label and its values, the same shape as the SQL rows built
    // below. Each group is printed in the order the tool gave it, so the comparison also fixes the
    // order within the groups.
    const char *script = R"(
import json, sys
s = json.load(sys.stdin)
print("songs", s["songs"]); print("singers", s["singers"])
print("without_name", s["without_name"]); print("without_singer", s["without_singer"])
for x in s["languages"]: print("language", x["language"], x["songs"])
for x in s["types"]: print("type", x["type"], x["mode"], x["kind"], x["songs"])
for x in s["title_lengths"]: print("length", x["characters"], x["songs"])
for x in s["first_strokes"]: print("w", x["w"], x["songs"])
for x in s["years"]: print("year", "none" if x["year"] is None else x["year"], x["songs"])
)";
    const auto parsed = song_book_testing::run_python(script, {}, json_path);
    ASSERT_EQ(parsed.status, 0) << result.out;

    Database db(db_);
    std::vector<std::string> expected;
    // Appends in call order, and the two lists are compared as sequences: the calls must follow
    // the order of the script's print statements.
    const auto add = [&](const std::string &sql) {
        for (const std::string &row : db.rows(sql)) expected.push_back(row);
    };
    add("select 'songs ' || count(*) from song_tb");
    add("select 'singers ' || count(distinct A) from song_tb where A <> ''");
    add("select 'without_name ' || count(*) from song_tb where N is null or N = ''");
    add("select 'without_singer ' || count(*) from song_tb where A is null or A = ''");
    // The comparison with '' gives 0 or 1, which sorts the songs without a language last. Their
    // line has two blanks before the count, just as Python prints an empty string between two
    // blanks.
    add("select 'language ' || ifnull(L, '') || ' ' || count(*) from song_tb group by ifnull(L, '') "
        "order by ifnull(L, '') = '', ifnull(L, '')");
    // TYPE 528 is at least 512 and leaves 528 % 256 = 16, giving type 528 open-song 16 and the
    // count. TYPE 257 gives normal and 1.
    add("select 'type ' || TYPE || ' ' || iif(TYPE >= 512, 'open-song', 'normal') || ' ' || (TYPE % 256) || ' ' "
        "|| count(*) from song_tb group by TYPE order by TYPE");
    add("select 'length ' || length(N) || ' ' || count(*) from song_tb group by length(N) order by length(N)");
    add("select 'w ' || W || ' ' || count(*) from song_tb group by W order by W");
    // Integer division drops the last two digits, so 200800 and 200812 both count for 2008. Songs
    // without a year follow in a line of their own, after all the years.
    add("select 'year ' || (YNINT / 100) || ' ' || count(*) from song_tb where YNINT > 0 group by YNINT / 100 "
        "order by YNINT / 100");
    add("select 'year none ' || count(*) from song_tb where not YNINT > 0");
    EXPECT_EQ(lines_of(parsed.out), expected);

    // The same figures as text: sections of "label  count" lines, the counts
    // of a section right-aligned.
    const auto text = run_tool({"stats", db_});
    ASSERT_EQ(text.status, 0) << text.err;
    std::map<std::string, std::string> counts;
    std::map<std::string, std::size_t> section_width;
    std::string section;
    for (const std::string &line : lines_of(text.out)) {
        // A line not indented by two blanks is a heading and names the section of the lines after
        // it.
        if (line.rfind("  ", 0) != 0) {
            section = line;
            continue;
        }
        // The last pair of blanks lies just before the count, however wide the padding. With two
        // blanks, ZH, four blanks and 13, gap is 6, the label is cut as ZH plus two blanks and
        // then trimmed, and the number starts at 8. Single blanks inside a label do no harm.
        const std::size_t gap = line.rfind("  ");
        ASSERT_NE(gap, std::string::npos) << line;
        std::string label = line.substr(2, gap - 2);
        while (!label.empty() && label.back() == ' ') label.pop_back();
        const std::string number = line.substr(line.find_first_not_of(' ', gap));
        // The section is part of the key because labels repeat: (none) stands under both languages
        // and years, with counts 1 and 16.
        counts[section + "/" + label] = number;
        const std::size_t width = fixture_cells(line);
        // emplace stores the width of a section's first line and afterwards returns that stored
        // value, so each later line is held to the first. Equal total widths mean that the counts
        // end in the same column.
        EXPECT_EQ(section_width.emplace(section, width).first->second, width) << line;
    }
    // Literal figures that don't depend on the SQL above. They agree with the total of 20 songs:
    // 13 + 6 + 1 by language, 19 + 1 by type. The extra blanks before TYPE 528 are the deeper
    // indent of a line below its mode.
    const std::vector<std::pair<std::string, std::string>> wanted = {
        {"songs/in all", "20"},
        {"songs/singers", "6"},
        {"songs/without a name", "1"},
        {"songs/without a singer", "2"},
        {"languages/ZH", "13"},
        {"languages/EN", "6"},
        {"languages/(none)", "1"},
        {"types/normal", "19"},
        {"types/open-song", "1"},
        {"types/  TYPE 528 (kind 16)", "1"},
        {"title lengths/7 characters", "1"},
        {"first-character strokes/digit (70)", "1"},
        {"first-character strokes/13 strokes", "1"},
        {"years/2008", "2"},
        {"years/(none)", "16"},
    };
    // Indexing the map with an absent label adds an empty string, so a missing line shows up as a
    // plain mismatch, with the full text printed.
    for (const auto &[label, number] : wanted) EXPECT_EQ(counts[label], number) << label << "\n" << text.out;
}

}  // namespace
