// dbutil's command line, init, csv and get, run as a user would run them.
#include "cli_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using cli_testing::contains;
using cli_testing::run_tool;
using testing_support::Database;
using testing_support::TempDir;

namespace {

// True for a folder as well as a file. The tests use it mostly to show that a refused command left
// nothing behind at a path.
bool exists(const std::string &path) { return std::filesystem::exists(path); }

// Opens the file itself rather than going through dbutil, so the answer doesn't depend on the tool
// under test. Sorting by name lets callers compare with a fixed list, and a table SQLite adds for
// itself, such as sqlite_sequence, would show up in it too.
std::vector<std::string> tables_of(const std::string &db_path) {
    Database db(db_path);
    return db.rows("select name from sqlite_master where type='table' order by name");
}

// The exit statuses are one table: dbutil --help prints all of them, and
// the tool's guide quotes that text whole.
TEST(CliBasics, TheExitStatusTableIsPrintedWholeByHelpAndTheToolGuide) {
    const auto help = run_tool({"--help"});
    ASSERT_EQ(help.status, 0);
    // The table is taken from this heading to the end of the output, so it has to stay the last
    // part of the help. Text printed after it would become part of what the guide must quote.
    const std::size_t at = help.out.find("Exit status:\n");
    ASSERT_NE(at, std::string::npos) << help.out;
    const std::string table = help.out.substr(at);
    // The newline and two spaces tie each number to the start of a line, and the space after it
    // keeps 1 from being found in the line for 130 or 143.
    for (const char *status : {"0", "1", "2", "3", "75", "130", "143"})
        EXPECT_TRUE(contains(table, "\n  " + std::string(status) + " ")) << status << " is missing:\n" << table;
    // DBUTIL_SOURCE_DIR must be a string literal, since it is joined to the path by placing the
    // two side by side. The guide is read when the test runs, so an edit to it counts without a
    // rebuild.
    const std::string guide = testing_support::read_file(DBUTIL_SOURCE_DIR "/docs/tool.md");
    // The comparison is byte for byte, with the table as the whole content of a fenced block. A
    // changed word or space in the help therefore needs the same change in docs/tool.md.
    EXPECT_TRUE(contains(guide, "```\n" + table + "```\n")) << "docs/tool.md does not quote:\n" << table;
}

// Pins the version line, the command list of the general help, and the rule that a command's help
// reads the same whether asked for by --help, -h or help NAME.
TEST(CliBasics, VersionAndHelp) {
    const auto version = run_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so a new version number has to be changed here as well.
    EXPECT_EQ(version.out, "dbutil 1.0.0\n");

    const auto help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *command : {"init DB", "import DB PATH", "csv DB TABLE FILE", "get DB TABLE SID COLUMN", "list DB",
                                "stats DB", "book DB -o FILE.html", "check PATH"}) {
        // The leading newline and two spaces accept the synopsis only at the start of an indented
        // line, not in the middle of a sentence.
        EXPECT_NE(help.out.find("\n  " + std::string(command)), std::string::npos) << command;
    }
    // Each command's help is one text, asked for either way; the song
    // filters are part of it for the commands that take them.
    struct Command {
        const char *name;
        std::vector<std::string> parts;  // lines the help holds
    };
    const std::vector<Command> commands = {
        {"init", {"  --open-song "}},
        {"import", {"  --big5, --utf8 ", "  --jobs N ", "Exit status: 0"}},
        {"csv", {"  --wait SECONDS "}},
        {"get", {}},
        {"list", {"  --format F ", "Filters (all must hold):\n", "  --strokes A[,B[,C]] "}},
        {"stats", {"  --json "}},
        {"book", {"  -o, --output FILE.html ", "Filters (all must hold):\n", "  --year Y | Y1-Y2 "}},
        {"check", {"  --encoding auto|big5|utf8 ", "  --json "}},
    };
    for (const Command &command : commands) {
        const std::string name = command.name;
        const auto own = run_tool({name, "--help"});
        EXPECT_EQ(own.status, 0) << name;
        // Searching backwards from position 0 can match only at position 0, so this is a prefix
        // test: the usage line must come first.
        EXPECT_EQ(own.out.rfind("Usage: dbutil " + name + " ", 0), 0u) << own.out;
        EXPECT_EQ(own.err, "");
        for (const std::string &part : command.parts) EXPECT_NE(own.out.find(part), std::string::npos) << name << part;
        const auto asked = run_tool({"help", name});
        EXPECT_EQ(asked.status, 0) << name;
        // The parts are looked for only once, in the --help text. Equality with that text then
        // covers the other two spellings.
        EXPECT_EQ(asked.out, own.out) << name;
        EXPECT_EQ(run_tool({name, "-h"}).out, own.out) << name;
    }
    const auto unknown = run_tool({"help", "nosuch"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "dbutil: unknown command nosuch (try dbutil --help)\n");
}

// Every usage error: status 2, one line on standard error, nothing else,
// and the database untouched (not even created).
TEST(CliBasics, UsageErrorsExitTwoWithOneLineAndTouchNothing) {
    TempDir dir;
    // This only names a path. The database must not exist at the start, because its absence is
    // checked after each case.
    const std::string db = dir.file("songs.db");
    const std::string song = dir.write("1.inf", "N Song\n");
    // The first entry is a call with no arguments at all. The song file does exist, so an import
    // case with a bad option fails because of the option and not because of its PATH.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"init"},
        {"init", db, "extra"},
        {"init", db, "--utf8"},
        {"import", db},
        {"import", db, song, "--batch", "0"},
        {"import", db, song, "--batch", "ten"},
        {"import", db, song, "--batch"},
        {"import", db, song, "--installation-type", "x1"},
        {"import", db, song, "--installation-type=99999999999"},
        {"import", db, song, "--quiet=yes"},
        {"import", db, song, "--log", dir.file("no/such/folder/log")},
        {"import", db, song, "--bogus"},
        {"csv", db, "cr_tb"},
        {"get", db, "song_tb", "abc", "N"},
        {"get", db, "song_tb", "1"},
        {"get", db, "song_tb", "-2147483649", "N"},
        {"import", db, song, "--wait", "-1"},
        {"csv", db, "cr_tb", song, "--wait", "x"},
        {"help", "frobnicate"},
        {"help", "import", "csv"},
        // Only files are databases.
        {"init", ""},
        {"import", "", song},
        {"import", ":memory:", song},
        {"csv", "", "cr_tb", song},
        {"get", ":memory:", "song_tb", "1", "N"},
        {"init", "file:" + db},
        {"import", "file:" + db + "?mode=memory", song},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        const auto result = run_tool(args);
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_EQ(result.err.rfind("dbutil: ", 0), 0u) << shown << result.err;
        // Stops the test here on empty output, because the next comparison would hold for it: find
        // gives npos, and 0 - 1 wraps round to the same value.
        ASSERT_FALSE(result.err.empty());
        // The first newline being the last character means exactly one complete line.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << shown << result.err;
        // Checked after each case rather than once at the end, so the message names the call that
        // created the file. It also covers the file: form, which SQLite can read as a URI for this
        // same path.
        EXPECT_FALSE(exists(db)) << shown;
    }
}

// Numbers of the command line: one reading, one wording of its faults.
TEST(CliBasics, IntegerArgumentsSayWhatIsWrong) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string song = dir.write("1.inf", "N Song\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Both spellings of an option, with a space and with =, must give the same wording. A number
    // too long even for 64 bits is still reported as out of range, while a sign without digits or
    // a number with a tail, such as 7x, is no integer. The id -2147483649 is read as a number
    // although it starts like an option.
    const std::vector<Case> cases = {
        {{"import", db, song, "--installation-type", "99999999999"},
         "dbutil: --installation-type 99999999999 is out of range (-2147483648 to 2147483647)\n"},
        {{"import", db, song, "--installation-type=-2147483649"},
         "dbutil: --installation-type -2147483649 is out of range (-2147483648 to 2147483647)\n"},
        {{"import", db, song, "--batch", "0"}, "dbutil: --batch 0 is out of range (1 to 2147483647)\n"},
        {{"import", db, song, "--batch", "99999999999999999999999"},
         "dbutil: --batch 99999999999999999999999 is out of range (1 to 2147483647)\n"},
        {{"import", db, song, "--batch", "ten"}, "dbutil: --batch needs an integer, not \"ten\"\n"},
        {{"import", db, song, "--batch", "+"}, "dbutil: --batch needs an integer, not \"+\"\n"},
        {{"import", db, song, "--wait", "3000000"}, "dbutil: --wait 3000000 is out of range (0 to 2000000)\n"},
        {{"get", db, "song_tb", "-2147483649", "N"},
         "dbutil: the song id -2147483649 is out of range (-2147483648 to 2147483647)\n"},
        {{"get", db, "song_tb", "2147483648", "N"},
         "dbutil: the song id 2147483648 is out of range (-2147483648 to 2147483647)\n"},
        {{"get", db, "song_tb", "7x", "N"}, "dbutil: the song id needs an integer, not \"7x\"\n"},
    };
    for (const Case &c : cases) {
        const auto result = run_tool(c.args);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_EQ(result.err, c.message);
    }
    // Has to stand before the import below, which is the first call here that may create the
    // database.
    EXPECT_FALSE(exists(db));
    // The range's own ends are taken.
    const auto lowest = run_tool({"import", db, song, "--installation-type=-2147483648", "--quiet"});
    EXPECT_EQ(lowest.status, 0) << lowest.err;
    // The lowest 32-bit value must reach the row unchanged. The SID 1 comes from the file name
    // 1.inf.
    EXPECT_EQ(Database(db).value("select ISTL from song_tb where SID=1"), "-2147483648");
    // Status 1 shows that the id itself was accepted: the search ran and found no row. One more,
    // 2147483648, is refused above with status 2.
    const auto highest = run_tool({"get", db, "song_tb", "2147483647", "N"});
    EXPECT_EQ(highest.status, 1);
    EXPECT_EQ(highest.err, "dbutil: no row with SID 2147483647 in song_tb\n");
}

// A database path that is a folder, a missing file, or a file that is no
// SQLite database: each is said plainly, with exit status 2, and nothing
// is created or changed.
TEST(CliBasics, WrongDatabasePathsAreNamedAndExitTwo) {
    TempDir dir;
    // The content matters. SQLite takes an empty file for a new, empty database, whereas these
    // 4096 bytes lack the header a database file begins with.
    const std::string garbage = dir.write("garbage.db", std::string(4096, 'x'));
    const std::string song = dir.write("1.inf", "N Song\n");
    const std::string missing = dir.file("missing.db");
    const std::string folder = dir.file("folder.db");
    std::filesystem::create_directories(folder);
    const std::string nowhere = dir.file("no/such/folder/songs.db");
    const std::string not_catalogue = "dbutil: " + garbage + " is not a catalogue database\n";
    const std::string no_file = "dbutil: " + missing + ": no such file\n";
    const std::string is_folder = "dbutil: " + folder + " is a folder\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The song file doubles as the CSV argument, so that path exists and only the database path
    // can be at fault. The missing file is tried with commands that need a database already there;
    // init and import may create one, so for them the fault is a folder or a parent folder that
    // does not exist.
    const std::vector<Case> cases = {
        {{"init", garbage}, not_catalogue},
        {{"import", garbage, song}, not_catalogue},
        {{"import", garbage, song, "--dry-run"}, not_catalogue},
        {{"csv", garbage, "cr_tb", song}, not_catalogue},
        {{"get", garbage, "song_tb", "1", "N"}, not_catalogue},
        {{"list", garbage}, not_catalogue},
        {{"csv", missing, "cr_tb", song}, no_file},
        {{"get", missing, "song_tb", "1", "N"}, no_file},
        {{"stats", missing}, no_file},
        {{"book", missing, "-o", dir.file("book.html")}, no_file},
        {{"init", folder}, is_folder},
        {{"import", folder, song, "--quiet"}, is_folder},
        {{"import", folder, song, "--dry-run"}, is_folder},
        {{"get", folder, "song_tb", "1", "N"}, is_folder},
        {{"init", nowhere}, "dbutil: cannot create " + nowhere + ": its folder does not exist\n"},
    };
    for (const Case &c : cases) {
        const auto result = run_tool(c.args);
        EXPECT_EQ(result.status, 2) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(result.err, c.err) << c.args[0];
        EXPECT_EQ(result.out, "") << c.args[0];
    }
    // From here on the side effects are checked: no database and no book file appeared, nothing
    // was put into the folder, and the garbage file kept its bytes.
    EXPECT_FALSE(exists(missing));
    EXPECT_FALSE(exists(dir.file("book.html")));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(testing_support::read_file(garbage), std::string(4096, 'x'));
}

// A PATH that does not exist is a usage error that names it, found before
// the database is created or opened for writing.
TEST(CliImport, MistypedPathIsAUsageErrorBeforeTheDatabase) {
    TempDir dir;
    const std::string song = dir.write("1.inf", "N Song\n");
    const std::string typo = dir.file("sogns");
    // Each wrong PATH is tried twice, once where a database would have to be created and once
    // where one is already filled. The two rounds use different file names so that the second
    // cannot help the first.
    for (const bool existing : {false, true}) {
        const std::string db = dir.file(existing ? "old.db" : "new.db");
        if (existing) ASSERT_EQ(run_tool({"import", db, song, "--quiet"}).status, 0);
        // A snapshot of the whole file: comparing bytes also catches a write that would leave the
        // rows looking the same.
        const std::string before = existing ? testing_support::read_file(db) : "";
        // The wrong PATH is the fourth argument of each.
        for (const std::vector<std::string> &args : {std::vector<std::string>{"import", db, song, typo},
                                                     {"import", db, song, typo + "/1.inf", "--dry-run"},
                                                     {"import", db, song, dir.file("1.inf/x")}}) {
            // The valid song file comes first in two of the calls by way of its folder or beside
            // the typo, so a tool that checked each PATH only on reaching it could already have
            // written something. The path 1.inf/x lies below a regular file, which the system
            // reports differently from a missing name, yet the message must be the same.
            const auto result = run_tool(args);
            EXPECT_EQ(result.status, 2) << args[3];
            EXPECT_EQ(result.err, "dbutil: " + args[3] + ": no such file or folder\n");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(exists(db), existing);
            if (existing) EXPECT_EQ(testing_support::read_file(db), before);
            // SQLite keeps its rollback journal under this name, so a file here would mean that a
            // write had begun and was not finished.
            EXPECT_FALSE(exists(db + "-journal"));
        }
    }
}

// Text that dbutil did not write itself (a trigger's RAISE message, a
// column name in SQLite's message, the CSV load's lines naming its file,
// a stored value on a terminal) is shown escaped as file names are: no
// escape sequence reaches the terminal and no line of it is forged.
TEST(CliBasics, OutsideTextIsShownEscaped) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);
    // The first part is the terminal sequence that clears the screen. The newline followed by a
    // dbutil: prefix would look like a line of the tool's own if it were printed raw.
    const std::string raise = "\033[2Jboom\ndbutil: forged";
    // The doubled backslashes make this plain text: a backslash and the digits 033, a backslash
    // and the letter n. The whole message must therefore stay on one line.
    const std::string shown = "\\033[2Jboom\\ndbutil: forged";
    // Each trigger fires on one value only: the title Loud, brought by the song file, and K = 7,
    // brought by the CSV. The stored row at the end has another title, so the trigger lets it in.
    // The message is pasted between single quotes and so must not contain one.
    Database(db).exec("create trigger loud before insert on song_tb when new.N = 'Loud' begin select raise(abort, '" +
                      raise + "'); end; create trigger loud_cr before insert on cr_tb when new.K = 7 begin select " +
                      "raise(abort, '" + raise +
                      "'); end;"
                      "insert into song_tb(SID, N) values(5, 'red\033[31m')");
    const std::string song = dir.write("1.inf", "N Loud\n");
    // One file gives rise to all the CSV messages: its name holds an escape sequence, its first
    // line has one field instead of two, and its second line, 1,7, sets off the trigger.
    const std::string csv = dir.write("bad\033[1m.csv", "1\n1,7\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> parts;  // on standard output or error
    };
    const std::vector<Case> cases = {
        {{"import", db, song, "--quiet", "--verbose"}, {"ERROR " + shown + "\n", ": SQL error 19: " + shown + "\n"}},
        {{"csv", db, "cr_tb", csv},
         {"Error: " + dir.path() + "/bad\\033[1m.csv line 1: expected 2 columns of data but found 1\n",
          "Error: " + shown + "\n", "dbutil: " + dir.path() + "/bad\\033[1m.csv not loaded into cr_tb; stopped"}},
        {{"get", db, "song_tb", "5", "N\033[5m"},
         {"ERROR:masterDB sqlite3_prepare failed: 1 no such column: N\\033[5m\n"}},
    };
    for (const Case &c : cases) {
        const auto result = run_tool(c.args);
        EXPECT_EQ(result.status, 1) << c.args[0];
        // The streams are joined because the messages are spread over both, and the ban on raw
        // escape bytes applies to each of them.
        const std::string both = result.out + result.err;
        EXPECT_EQ(both.find('\033'), std::string::npos) << c.args[0] << both;
        for (const std::string &part : c.parts) EXPECT_TRUE(cli_testing::contains(both, part)) << part << "\n" << both;
    }
    // A value: exact for a program, escaped on a terminal.
    EXPECT_EQ(run_tool({"get", db, "song_tb", "5", "N"}).out, "red\033[31m\n");
    // The same call as the one above except for where the output goes, so any difference between
    // the two results comes from the terminal.
    const auto terminal = cli_testing::run_tool_on_terminal({"get", db, "song_tb", "5", "N"});
    EXPECT_EQ(terminal.status, 0);
    // Only part of the output is compared, as a terminal may turn the newline into a carriage
    // return and a newline.
    EXPECT_TRUE(cli_testing::contains(terminal.out, "red\\033[31m")) << terminal.out;
    EXPECT_EQ(terminal.out.find('\033'), std::string::npos) << terminal.out;
}

// A repeated init must keep the rows already stored, and --open-song must add its table to an
// existing database without touching the others.
TEST(CliInit, CreatesTheSchemaAndIsSafeToRepeat) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const auto first = run_tool({"init", db});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(tables_of(db), (std::vector<std::string>{"cr_tb", "singer_tb", "song_tb"}));

    {
        // The braces end this object's life before dbutil opens the same file again.
        Database writer(db);
        writer.exec("insert into cr_tb values(5, 6)");
    }
    const auto again = run_tool({"init", db});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const auto open_song = run_tool({"init", db, "--open-song"});
    EXPECT_EQ(open_song.status, 0) << open_song.out << open_song.err;
    EXPECT_EQ(tables_of(db), (std::vector<std::string>{"cr_tb", "op_tb", "singer_tb", "song_tb"}));
    // Read after both repeats, so a table dropped and made anew by either of them would show as a
    // missing row.
    EXPECT_EQ(Database(db).value("select SID||','||K from cr_tb"), "5,6");
}

// Each file stands or falls by itself: those loaded before a failure stay loaded, and those after
// it are not tried.
TEST(CliCsv, LoadsFilesInOrderAndStopsAtTheFirstFailure) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);

    const auto sample = run_tool({"csv", db, "cr_tb", cli_testing::examples_dir() + "/cr_tb.csv"});
    EXPECT_EQ(sample.status, 0) << sample.err;
    EXPECT_EQ(Database(db).value("select count(*) from cr_tb"), "6");

    const std::string first = dir.write("first.csv", "1,10\n2,20\n");
    const std::string broken = dir.write("broken.csv", "3,30\n");
    const std::string never = dir.write("never.csv", "4,40\n");
    {
        // A row that breaks a constraint makes the second file fail.
        Database writer(db);
        // With K below 25, the values 10 and 20 of the first file pass and the 30 of the second is
        // refused. The third file's 40 would be refused as well, so its absence from the table
        // alone does not prove that it was not tried.
        writer.exec("create table strict_tb(SID INTEGER, K INTEGER CHECK (K < 25))");
    }
    const auto stopped = run_tool({"csv", db, "strict_tb", first, broken, never});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.err.find("Error: "), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("dbutil: " + broken + " not loaded"), std::string::npos) << stopped.err;
    // The first file's rows are still there, so the failure of the second did not undo them.
    EXPECT_EQ(Database(db).rows("select SID from strict_tb order by SID"), (std::vector<std::string>{"1", "2"}));

    // A missing table or CSV file gives status 1, a failure of the work, unlike a missing database
    // file, which is a usage error with status 2.
    const auto no_table = run_tool({"csv", db, "no_such_tb", first});
    EXPECT_EQ(no_table.status, 1);
    const auto no_file = run_tool({"csv", db, "cr_tb", dir.file("absent.csv")});
    EXPECT_EQ(no_file.status, 1);
}

// One line per file: rows loaded and lines skipped; exit 1 when a line
// was skipped.
TEST(CliCsv, TellsRowsLoadedAndLinesSkipped) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);
    struct Case {
        std::string name;
        std::string bytes;
        std::string line;  // after "dbutil: FILE: "
        int status;
        std::string rows;  // SID list stored by this file
    };
    // The SIDs differ from case to case, so no line replaces an earlier row and the counts can be
    // added up. A last line without a newline still counts, a carriage return before the newline
    // is accepted, and a line with too few or too many fields is skipped, as is a blank one.
    const std::vector<Case> cases = {
        {"two.csv", "1,10\n2,20\n", "2 rows loaded, 0 lines skipped", 0, "1,2"},
        {"one.csv", "3,30", "1 row loaded, 0 lines skipped", 0, "3"},
        {"crlf.csv", "4,40\r\n5,50\r\n", "2 rows loaded, 0 lines skipped", 0, "4,5"},
        {"empty.csv", "", "0 rows loaded, 0 lines skipped", 0, ""},
        {"mixed.csv", "6,60\nnot a row\n7,70,extra\n8,80", "2 rows loaded, 2 lines skipped", 1, "6,8"},
        {"none.csv", "x\ny\n", "0 rows loaded, 2 lines skipped", 1, ""},
        {"blank.csv", "\n", "0 rows loaded, 1 line skipped", 1, ""},
    };
    long long stored = 0;
    for (const Case &c : cases) {
        const std::string file = dir.write(c.name, c.bytes);
        const auto result = run_tool({"csv", db, "cr_tb", file});
        EXPECT_EQ(result.status, c.status) << c.name << result.err;
        EXPECT_NE(result.err.find("dbutil: " + file + ": " + c.line + "\n"), std::string::npos) << result.err;
        // For a file that stores nothing the condition is the constant 0, which is false for each
        // row, so the count comes out as 0.
        const std::string where = c.rows.empty() ? "0" : "SID in (" + c.rows + ")";
        // The number of ids is the number of commas plus one: "6,8" gives 2, and an empty list
        // gives 0.
        const auto count = std::count(c.rows.begin(), c.rows.end(), ',') + (c.rows.empty() ? 0 : 1);
        EXPECT_EQ(Database(db).value("select count(*) from cr_tb where " + where), std::to_string(count)) << c.name;
        stored += count;
    }
    // The checks in the loop look only at the SIDs each case lists. The total, 2 + 1 + 2 + 0 + 2 =
    // 7, would also reveal a row stored under some other SID, for instance from a line that should
    // have been skipped.
    EXPECT_EQ(Database(db).value("select count(*) from cr_tb"), std::to_string(stored));
}

// A line whose SID is stored already replaces that row (ON CONFLICT
// REPLACE): it is a row loaded, not a line skipped. Rows a trigger writes
// elsewhere are no rows of the file, and a skipped line is still told.
TEST(CliCsv, CountsALineThatReplacesARowAsLoaded) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);
    {
        Database writer(db);
        // The first trigger writes two log rows for each insert into cr_tb, so a count of all
        // changed rows would come out too high. The view stores nothing itself and passes each
        // line on to cr_tb, and pair_tb has no rowid that a count could rely on.
        writer.exec(
            "create table log_tb(SID INTEGER, K INTEGER);"
            "create trigger log_cr after insert on cr_tb begin"
            " insert into log_tb values(new.SID, new.K); insert into log_tb values(new.SID, -new.K); end;"
            "create view cr_view as select SID, K from cr_tb;"
            "create trigger into_cr instead of insert on cr_view begin"
            " insert into cr_tb values(new.SID, new.K); end;"
            "create table pair_tb(SID INTEGER PRIMARY KEY ON CONFLICT REPLACE, K INTEGER) without rowid;");
    }
    struct Case {
        std::string table;
        std::string bytes;
        std::string line;  // after "dbutil: FILE: "
        int status;
    };
    // The cases share one database and build on each other: 2,21 replaces 2,20 from the first
    // case, 3,31 replaces 3,30, and 1,11 replaces 1,10. The name CR_TB must reach the same table,
    // as SQLite ignores case in table names.
    const std::vector<Case> cases = {
        {"cr_tb", "1,10\n2,20\n", "2 rows loaded, 0 lines skipped", 0},
        {"cr_tb", "2,21\n3,30\nnot a row\n", "2 rows loaded, 1 line skipped", 1},
        {"cr_tb", "3,31\n", "1 row loaded, 0 lines skipped", 0},
        {"CR_TB", "1,11\n4,40\n", "2 rows loaded, 0 lines skipped", 0},
        // A view whose trigger takes each line, a table without rowid.
        {"cr_view", "5,50\nnot a row\n", "1 row loaded, 1 line skipped", 1},
        {"pair_tb", "1,1\n2,2\n", "2 rows loaded, 0 lines skipped", 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        // The index makes the file name unique, since several cases load the same table.
        const std::string file = dir.write(std::to_string(i) + ".csv", c.bytes);
        const auto result = run_tool({"csv", db, c.table, file});
        EXPECT_EQ(result.status, c.status) << c.table << " " << c.bytes << result.err;
        EXPECT_NE(result.err.find("dbutil: " + file + ": " + c.line + "\n"), std::string::npos) << result.err;
    }
    const Database reader(db);
    EXPECT_EQ(reader.rows("select SID || ',' || K from cr_tb order by SID"),
              (std::vector<std::string>{"1,11", "2,21", "3,31", "4,40", "5,50"}));
    // The accepted lines that reach cr_tb number 2 + 2 + 1 + 2 and one more through the view, 8 in
    // all, and each logs two rows. The lines for pair_tb log nothing.
    EXPECT_EQ(reader.value("select count(*) from log_tb"), "16");
}

// The counts are the load's own: a trigger that inserts into the same
// table adds no loaded rows and hides no skipped lines. A first line of
// the column names is skipped with a line that says so, unless
// --no-header.
TEST(CliCsv, CountsAreTheLoadsAndAHeaderLineIsSkippedAloud) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"init", db}).status, 0);
    // The WHEN clause keeps the added row, with K = -1, from setting off the trigger again. In
    // once_tb a repeated SID is dropped without an error, so the load cannot learn of it from a
    // failed insert.
    Database(db).exec(
        "create table twice_tb(SID INTEGER, K INTEGER);"
        "create trigger twice after insert on twice_tb when new.K >= 0 begin"
        " insert into twice_tb values(new.SID, -1); end;"
        "create table once_tb(SID INTEGER PRIMARY KEY ON CONFLICT IGNORE, K INTEGER)");
    struct Case {
        std::string table;
        std::string option;
        std::string bytes;
        std::string err;  // "%f" stands for the file
        int status;
    };
    const std::string header = "dbutil: %f: line 1 names the columns of cr_tb: skipped as a header\n";
    const std::vector<Case> cases = {
        {"twice_tb", "", "1,1\n2,2\nbad\n3,3\nbad\n",
         "Error: %f line 3: expected 2 columns of data but found 1\n"
         "Error: %f line 5: expected 2 columns of data but found 1\n"
         "dbutil: %f: 3 rows loaded, 2 lines skipped\n",
         1},
        {"once_tb", "", "1,1\n1,2\n2,2\n",
         "dbutil: %f: 2 rows loaded, 1 line skipped (1 dropped by the table without an error)\n", 1},
        {"cr_tb", "", "SID,K\r\n10,100\n", header + "dbutil: %f: 1 row loaded, 0 lines skipped\n", 0},
        {"cr_tb", "", "sid,k\n11,110\n", header + "dbutil: %f: 1 row loaded, 0 lines skipped\n", 0},
        {"cr_tb", "--no-header", "SID,K\n", "dbutil: %f: 1 row loaded, 0 lines skipped\n", 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const std::string file = dir.write(std::to_string(i) + ".csv", c.bytes);
        std::vector<std::string> args = {"csv", db, c.table, file};
        if (!c.option.empty()) args.push_back(c.option);
        const auto result = run_tool(args);
        EXPECT_EQ(result.status, c.status) << c.bytes;
        std::string expected = c.err;
        // Each pass puts the path in place of one marker and searches again from the start, so the
        // path itself must not contain %f, or the loop would not end.
        for (std::size_t at; (at = expected.find("%f")) != std::string::npos;) expected.replace(at, 2, file);
        // The whole of standard error is compared, so an extra line, a missing one or a changed
        // order fails the case.
        EXPECT_EQ(result.err, expected);
    }
    const Database reader(db);
    // The trigger's own rows all have K = -1, so this counts just the rows that came from the
    // file.
    EXPECT_EQ(reader.value("select count(*) from twice_tb where K >= 0"), "3");
    // With --no-header the line SID,K is stored as data. It comes last because SQLite sorts text
    // after numbers.
    EXPECT_EQ(reader.rows("select SID || ',' || K from cr_tb order by SID"),
              (std::vector<std::string>{"10,100", "11,110", "SID,K"}));
}

// Covers values that exist, the ways a value can be missing, each with status 1, and a value too
// long to print whole.
TEST(CliGet, PrintsOneValueOrExitsOne) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    const std::string song = dir.write("7.inf", "N Song\nA Amy\nYN 98-7\n");
    ASSERT_EQ(run_tool({"import", db, song, "--quiet"}).status, 0);
    {
        Database writer(db);
        // The hex form of 35000 zero bytes is 70000 characters 0, each turned into an x, which is
        // more than the 65535 characters that get prints.
        writer.exec("insert into song_tb(SID, N) values(9, replace(hex(zeroblob(35000)), '0', 'x'))");
        writer.exec("insert into song_tb(SID, N) values(-4, 'negative')");
    }

    struct Case {
        std::vector<std::string> where;  // TABLE SID COLUMN
        int status;
        std::string out;
    };
    // YNINT is derived by the import from the line YN 98-7: 98 + 1911 = 2009, followed by the
    // month in two digits, gives 200907. The id -4 must be taken as a number and not as an option.
    const std::vector<Case> cases = {
        {{"song_tb", "7", "N"}, 0, "Song\n"},
        {{"song_tb", "7", "YNINT"}, 0, "200907\n"},
        {{"song_tb", "-4", "N"}, 0, "negative\n"},
        {{"singer_tb", "7", "A"}, 1, ""},  // singer_tb has no SID column
        {{"song_tb", "8", "N"}, 1, ""},
        {{"song_tb", "7", "NOPE"}, 1, ""},
        {{"nope_tb", "7", "N"}, 1, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"get", db};
        args.insert(args.end(), c.where.begin(), c.where.end());
        const auto result = run_tool(args);
        EXPECT_EQ(result.status, c.status) << c.where[0] << " " << c.where[1] << " " << c.where[2];
        if (c.status == 0) {
            EXPECT_EQ(result.out, c.out);
            EXPECT_EQ(result.err, "");
        } else {
            // Only part of the text is required here, as the reasons differ: no such row, no such
            // column or no such table.
            EXPECT_NE(result.err.find("dbutil: "), std::string::npos) << result.err;
        }
    }

    const auto cut = run_tool({"get", db, "song_tb", "9", "N"});
    EXPECT_EQ(cut.status, 0);
    // Exactly 65535 characters and the newline come out. The status stays 0, so the notice on
    // standard error is what tells a caller that the value is incomplete.
    EXPECT_EQ(cut.out, std::string(65535, 'x') + "\n");
    EXPECT_NE(cut.err.find("cut"), std::string::npos) << cut.err;
}

}  // namespace
