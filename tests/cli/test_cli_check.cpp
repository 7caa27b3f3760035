// dbutil check: planted faults in the human and the JSON output (read by a
// real JSON parser), exit statuses, and a differential check that what it
// says the import will cut or replace is what the import then stores.
#include "cli_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using cli_testing::run_tool;
using cli_testing::RunResult;
using testing_support::TempDir;

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs a Python 3 script with arguments and returns what it printed.
std::string run_python(const TempDir &dir, const std::string &script, const std::vector<std::string> &args) {
    const std::string path = dir.write("script.py", script);
    std::string command = std::string(DBUTIL_PYTHON) + " " + path;
    for (const std::string &arg : args) command += " '" + arg + "'";
    command += " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    return out;
}

const std::string kMoBig5 = "\xAD\x5B";  // 茉 in Big5

TEST(CliCheck, PlantedFaultsLineByLine) {
    TempDir dir;
    dir.write("pack/1.inf", "N a\nA b\nSINGER c\nK abc\n");
    dir.write("pack/2.inf", "A b\nN " + kMoBig5 + "\x80\n");
    dir.write("pack/1_again.inf", "N \xE8\x8C\x89\nA b\nTYPE 16\n");
    dir.write("pack/99999999999.inf", "N a\nA b\n");
    dir.write("pack/notes.txt", "not an info file\n");
    const std::string pack = dir.file("pack");
    const RunResult result = run_tool({"check", pack, "--notes"});
    EXPECT_EQ(result.status, 1) << result.err;
    const std::vector<std::string> expected = {
        pack + "/1.inf: read as Big5 (ASCII only: the same in both)",
        pack + "/1.inf:3:8: key SINGER names no column: the line is ignored",
        pack + "/1.inf:4:19: K abc is not a number: the import stores 0",
        pack + "/1_again.inf:1:2: read as UTF-8 (valid UTF-8 from here on)",
        pack + "/1_again.inf: song id 1 is also given by " + pack +
            "/1.inf: the import keeps that file and refuses this one as a duplicate",
        pack + "/2.inf:2:6: read as Big5 (fallback: byte AD here is not valid UTF-8)",
        pack + "/2.inf:2:8: N: bytes 80 are no Big5 character; the import stores 1 U+FFFD in their place",
        pack + "/99999999999.inf: read as Big5 (ASCII only: the same in both)",
        pack +
            "/99999999999.inf: file name 99999999999.inf gives a song id outside the 32-bit range: the import refuses "
            "it",
        "dbutil: checked 4 files: 3 read as Big5 (0 with HKSCS characters), 1 as UTF-8; 5 problems in 4 files",
    };
    EXPECT_EQ(lines_of(result.out), expected) << result.out;

    // What import does with the same pack agrees on the duplicate.
    const RunResult imported = run_tool({"import", dir.file("songs.db"), pack, "--verbose"});
    EXPECT_TRUE(contains(imported.out, "The same CR song is exist, reject 1\n")) << imported.out;
}

// Without --notes a clean file prints nothing: the summary alone counts
// how the files were read. What the import keeps but a person would not
// want is a problem: a name without a song id (stored as song id 0), a
// first character without a stroke count, a CA value stored unconverted.
TEST(CliCheck, CleanFilesAreQuietAndKeptFaultsAreProblems) {
    TempDir dir;
    const std::string clean = dir.write("clean/1.inf", "N a\nA b\n");
    dir.write("clean/2.inf", "N \xE8\x8C\x89\nA b\n");
    struct Case {
        const char *label;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;  // standard output
    };
    const std::string faults = dir.file("faults");
    dir.write("faults/abc.inf", "N a\nA b\n");
    dir.write("faults/3.inf", "N \xCA\x5C\xAD\x5B\nA b\n");                 // 佢茉 in Big5: 佢 has no count
    dir.write("faults/4.inf", "N \xAD\x5B\nA \xCA\x5C\n");                  // 茉, 佢
    dir.write("faults/5.inf", "N \xAD\x5B\nA b\nCA \xAD\x5B\xAD\x5B x\n");  // CA stays Big5
    const Case cases[] = {
        {"one clean file",
         {"check", clean},
         0,
         {"dbutil: checked 1 file: 1 read as Big5 (0 with HKSCS characters), 0 as UTF-8; 0 problems in 0 files"}},
        {"a clean folder",
         {"check", dir.file("clean")},
         0,
         {"dbutil: checked 2 files: 1 read as Big5 (0 with HKSCS characters), 1 as UTF-8; 0 problems in 0 files"}},
        {"kept faults",
         {"check", faults},
         1,
         {faults + "/3.inf:1:0: N: the first character \xE4\xBD\xA2 has no stroke count: the song sorts under other "
                   "names",
          faults + "/4.inf:2:5: A: the first character \xE4\xBD\xA2 has no stroke count: the singer sorts under "
                   "other names",
          faults + "/5.inf:3:9: CA value stored unconverted: 2 bytes are not UTF-8",
          faults + "/abc.inf: file name abc.inf gives no song id: the import stores it as song id 0",
          "dbutil: checked 4 files: 4 read as Big5 (0 with HKSCS characters), 0 as UTF-8; 4 problems in 4 files"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult result = run_tool(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(lines_of(result.out), c.lines) << result.out;
    }
    // The import stores them all and warns of each in its summary.
    const RunResult imported = run_tool({"import", dir.file("songs.db"), faults, "--quiet"});
    EXPECT_EQ(imported.status, 0) << imported.err;
    for (const std::string &warning :
         {faults + "/abc.inf: no song id in the file name; stored as song id 0",
          faults + "/5.inf: CA value stored unconverted: not UTF-8",
          faults + "/3.inf: a first character without a stroke count; sorts under other names",
          faults + "/4.inf: a first character without a stroke count; sorts under other names"}) {
        EXPECT_TRUE(contains(imported.err, "dbutil: warning: " + warning + "\n")) << warning << "\n" << imported.err;
    }
}

// One song id in files of several folders and several PATHs: each repeat
// names the file the import keeps at that point (a normal song replaces the
// kept one; an open-song kind over a normal song is refused), and the import
// of the same PATHs stores the file check said it keeps last.
TEST(CliCheck, RepeatedIdsNameTheFileTheImportKeeps) {
    TempDir dir;
    dir.write("a/x/5.inf", "N first\nA s\n");
    dir.write("a/y/5.inf", "N second\nA s\n");
    dir.write("b/5.inf", "N third\nA s\n");
    dir.write("b/z/5.inf", "N open\nA s\nTYPE 16\n");
    const std::string lone = dir.write("c/5.inf", "N lone\nA s\nTYPE 16\n");
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    const RunResult result = run_tool({"check", a, b, lone});
    EXPECT_EQ(result.status, 1) << result.err;
    std::vector<std::string> repeats;
    for (const std::string &line : lines_of(result.out)) {
        if (contains(line, "song id 5")) repeats.push_back(line);
    }
    const std::string replaces = ": the import keeps this file, whose row replaces that one's";
    const std::string refuses = ": the import keeps that file and refuses this one as a duplicate";
    const std::vector<std::string> expected = {
        a + "/y/5.inf: song id 5 is also given by " + a + "/x/5.inf" + replaces,
        b + "/5.inf: song id 5 is also given by " + a + "/y/5.inf" + replaces,
        b + "/z/5.inf: song id 5 is also given by " + b + "/5.inf" + refuses,
        lone + ": song id 5 is also given by " + b + "/5.inf" + refuses,
    };
    EXPECT_EQ(repeats, expected) << result.out;

    const std::string db = dir.file("songs.db");
    ASSERT_EQ(run_tool({"import", db, a, b, lone, "--quiet"}).status, 1);  // two refused
    const RunResult listed = run_tool({"list", db, "--columns", "sid,title", "--format", "tsv"});
    EXPECT_TRUE(contains(listed.out, "5\tthird\n")) << listed.out;
}

// A folder that cannot be read is reported where the walk meets it:
// after the files before it in walk order and before those after it.
TEST(CliCheck, UnreadableFolderAtItsPlaceInTheWalk) {
    TempDir dir;
    dir.write("pack/a.inf", "N a\nA b\nSINGER c\n");
    dir.write("pack/z.inf", "N a\nA b\nSINGER c\n");
    const cli_testing::UnreachableFolder unreachable(dir.file("pack"));
    ASSERT_FALSE(unreachable.path().empty());
    const std::string pack = dir.file("pack");
    const RunResult result = run_tool({"check", pack});
    EXPECT_EQ(result.status, 1) << result.err;
    std::vector<std::string> order;
    for (const std::string &line : lines_of(result.out)) {
        if (contains(line, "cannot read the folder")) order.push_back("folder");
        else if (contains(line, "SINGER")) order.push_back(line.substr(pack.size() + 1, 5));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a.inf", "folder", "z.inf"})) << result.out;
    EXPECT_TRUE(contains(result.out, "checked 3 files")) << result.out;
}

TEST(CliCheck, ExitStatuses) {
    TempDir dir;
    const std::string clean = dir.write("clean/1.inf", "N a\nA b\nK 5\n");
    const std::string odd_name = dir.write("odd/x\n2.inf", "N a\nA b\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;  // part of standard output or error
    };
    const Case cases[] = {
        {{"check", clean}, 0, "0 problems in 0 files"},
        {{"check", dir.file("clean"), "--json"}, 0, "\"problems\":0"},
        {{"check", dir.file("missing.inf")}, 1, "cannot read the file: No such file or directory"},
        {{"check"}, 2, "check needs at least one PATH"},
        {{"check", clean, "--encoding", "latin1"}, 2, "--encoding takes auto, big5 or utf8, not \"latin1\""},
        {{"check", clean, "--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"check", "--help"}, 0, "Usage: dbutil check PATH... [OPTIONS]"},
        {{"check", dir.file("odd")}, 1, "/odd/x\\n2.inf: file name x\\x0A2.inf gives no song id"},  // escaped
    };
    for (const Case &c : cases) {
        const RunResult result = run_tool(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back() << result.err;
        EXPECT_TRUE(contains(result.out + result.err, c.says)) << c.args.back() << ": " << result.out << result.err;
    }
}

// The JSON Lines output, read by Python's json module, says what the human
// output says, finding for finding, and its summary counts them.
TEST(CliCheck, JsonLinesMatchTheHumanOutput) {
    TempDir dir;
    const std::string broken = cli_testing::examples_dir() + "/broken";
    const RunResult human = run_tool({"check", broken, "--notes"});
    const RunResult json = run_tool({"check", broken, "--json", "--notes"});
    EXPECT_EQ(human.status, 1);
    EXPECT_EQ(json.status, 1);
    const std::string records = dir.write("out.jsonl", json.out);
    const std::string script = R"py(import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
objects = [json.loads(line) for line in lines]
*findings, summary = objects
assert summary["summary"] is True, summary
kinds = set()
for f in findings:
    assert set(f) == {"path", "line", "byte", "column", "kind", "note", "message"}, f
    kinds.add(f["kind"])
    where = f["path"] if f["line"] is None else "%s:%d:%d" % (f["path"], f["line"], f["byte"])
    print("%s: %s" % (where, f["message"]))
problems = sum(1 for f in findings if not f["note"])
assert problems == summary["problems"], (problems, summary)
assert summary["files"] == 6 and summary["big5"] + summary["utf8"] == 6, summary
print("kinds", " ".join(sorted(kinds)))
)py";
    const std::vector<std::string> printed = lines_of(run_python(dir, script, {records}));
    std::vector<std::string> shown = lines_of(human.out);
    ASSERT_FALSE(shown.empty());
    shown.pop_back();  // the summary line
    shown.push_back(
        "kinds duplicate_id encoding file_name hkscs invalid_bytes no_name no_stroke_count not_a_number "
        "repeated_key unknown_key unknown_type value_cut");
    EXPECT_EQ(printed, shown);
}

// What check says will be cut or replaced is what import stores: every
// number a cut or replacement finding gives is checked against the stored
// row, and every text column without such a finding holds no U+FFFD.
TEST(CliCheck, CutsAndReplacementsAreWhatImportStores) {
    TempDir dir;
    std::string long_big5;
    for (int i = 0; i < 50; ++i) long_big5 += kMoBig5;
    std::string long_utf8 = "ab";
    for (int i = 0; i < 45; ++i) long_utf8 += "\xE8\x8C\x89";
    dir.write("pack/1.inf", "N " + long_big5 + "\nA " + kMoBig5 + "\x80\xFF" + kMoBig5 + "\n");
    dir.write("pack/2.inf", "N " + long_utf8 + "\nA b\n");
    dir.write("pack/3.inf", "N " + std::string(100, 'x') + "   " + std::string(40, 'y') + "\nA b\n");
    dir.write("pack/4.inf", "N \xAD\x5B\xB2\xFA\nA x\xA4\nB ab" + long_big5 + "\n");
    // Read as UTF-8 as asked, a Big5 A is stored as it is.
    dir.write("forced/5.inf", "N \xE8\x8C\x89\nA " + kMoBig5 + "\n");
    const std::string db = dir.file("songs.db");
    std::string records;
    for (const auto &[folder, encoding] : {std::pair{"pack", "auto"}, {"forced", "utf8"}}) {
        const RunResult imported = run_tool({"import", db, dir.file(folder), "--encoding", encoding, "--quiet"});
        ASSERT_EQ(imported.status, 0) << imported.err;
        const RunResult checked = run_tool({"check", dir.file(folder), "--encoding", encoding, "--json"});
        EXPECT_EQ(checked.status, 1);
        records += checked.out.substr(0, checked.out.rfind("{\"summary\""));
    }
    dir.write("out.jsonl", records);
    const std::string script = R"py(import json, re, sqlite3, sys
db = sqlite3.connect(sys.argv[2])
db.text_factory = bytes
findings = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8").read().splitlines()]
def stored(path, column):
    sid = int(path.rsplit("/", 1)[1].split(".")[0])
    return db.execute("select %s from song_tb where SID=?" % column, (sid,)).fetchone()[0]
touched = set()
for f in findings:
    if f["kind"] not in ("value_cut", "invalid_bytes"):
        continue
    text = stored(f["path"], f["column"])
    name = "%s %s %s" % (f["path"].rsplit("/", 1)[1], f["column"], f["kind"])
    touched.add((f["path"], f["column"]))
    m = re.search(r"keeps its first (\d+) bytes|keeps only its first word \((\d+) bytes\)", f["message"])
    if m:
        kept = int(m.group(1) or m.group(2))
        print(name, "kept", kept, "stored", len(text))
        continue
    m = re.search(r"stores (\d+) U\+FFFD", f["message"])
    if m:
        print(name, "replaced", int(m.group(1)), "stored", text.count("\ufffd".encode()))
        continue
    m = re.search(r"bytes ([0-9A-F ]+) are not valid UTF-8; the import stores them unchanged", f["message"])
    print(name, "unchanged", bool(m) and bytes.fromhex(m.group(1)) in text)
for path in sorted({f["path"] for f in findings}):
    for column in ("N", "A", "B"):
        if (path, column) not in touched:
            text = stored(path, column) or b""
            if "\ufffd".encode() in text:
                print(path, column, "holds U+FFFD without a finding")
)py";
    const std::vector<std::string> printed = lines_of(run_python(dir, script, {dir.file("out.jsonl"), db}));
    const std::vector<std::string> expected = {
        "1.inf N value_cut kept 126 stored 126",     "1.inf A invalid_bytes replaced 2 stored 2",
        "2.inf N value_cut kept 125 stored 125",     "3.inf N value_cut kept 100 stored 100",
        "4.inf A invalid_bytes replaced 1 stored 1", "4.inf B value_cut kept 125 stored 125",
        "5.inf A invalid_bytes unchanged True",
    };
    EXPECT_EQ(printed, expected) << records;
}

TEST(CliImport, NamedEncodingsWarnAboutFilesThatSayOtherwise) {
    TempDir dir;
    const std::string utf8 = dir.write("pack/1.inf", "N \xE8\x8C\x89\n");
    const std::string big5 = dir.write("pack/2.inf", "N " + kMoBig5 + "\n");
    dir.write("pack/3.inf", "N ascii\n");
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> warnings;
        const char *counts;
    };
    // Big5 bytes read as UTF-8 leave the first character without a stroke count.
    const std::string no_strokes =
        "dbutil: warning: " + big5 + ": a first character without a stroke count; sorts under other names";
    const Case cases[] = {
        {{}, {}, "read as Big5: 2, as UTF-8: 1"},
        {{"--encoding", "auto"}, {}, "read as Big5: 2, as UTF-8: 1"},
        {{"--big5"},
         {"dbutil: warning: " + utf8 + ": looks like UTF-8; stored as Big5"},
         "read as Big5: 3, as UTF-8: 0"},
        {{"--encoding=utf8"},
         {"dbutil: warning: " + big5 + ": not valid UTF-8; stored as UTF-8", no_strokes},
         "read as Big5: 0, as UTF-8: 3"},
        {{"--utf8", "--dry-run"},
         {"dbutil: warning: " + big5 + ": not valid UTF-8; stored as UTF-8", no_strokes},
         "read as Big5: 0, as UTF-8: 3"},
        {{"--dry-run"}, {}, "read as Big5: 2, as UTF-8: 1"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"import", dir.file("songs.db"), dir.file("pack"), "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult result = run_tool(args);
        const std::string shown = c.options.empty() ? "(none)" : c.options.front();
        EXPECT_EQ(result.status, 0) << shown << result.err;
        std::vector<std::string> warnings;
        for (const std::string &line : lines_of(result.err))
            if (contains(line, "warning")) warnings.push_back(line);
        EXPECT_EQ(warnings, c.warnings) << shown;
        EXPECT_TRUE(contains(result.err, c.counts)) << shown << result.err;
    }
    // The dry run lists the UTF-8 file's title as the import stores it.
    const RunResult listed = run_tool({"import", dir.file("new.db"), utf8, "--dry-run", "--quiet"});
    EXPECT_TRUE(contains(listed.out, "song: 1,\xE8\x8C\x89,")) << listed.out;
}

}  // namespace
