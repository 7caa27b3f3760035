// Every command that writes a file, given an output that is one of its own
// inputs (by name, through a symbolic or a hard link) or any SQLite
// database: refused before anything is written, with exit status 2.
#include "cli_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

using cli_testing::contains;
using cli_testing::run_tool;
using testing_support::read_file;
using testing_support::TempDir;

namespace fs = std::filesystem;

namespace {

// Every regular file below dir (links followed) with its bytes, and every
// name there, links included.
std::map<std::string, std::string> contents(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string path = entry.path().string();
        files[path] = fs::is_regular_file(entry.path()) ? read_file(path) : "(not a file)";
    }
    return files;
}

TEST(CliOutputs, NoCommandWritesOverItsInputOrADatabase) {
    TempDir dir;
    const std::string a = dir.file("a.db");
    const std::string b = dir.file("b.db");
    const std::string other = dir.file("other.db");
    for (const std::string &db : {a, b, other}) ASSERT_EQ(run_tool({"init", db}).status, 0);
    testing_support::Database(b).exec("insert into song_tb(SID, N, A) values(7, 'A Song', 'A Singer')");
    const std::string key = dir.file("key");
    ASSERT_EQ(run_tool({"keygen", "-o", key}).status, 0);
    fs::create_symlink("a.db", dir.file("link-a"));
    fs::create_symlink("b.db", dir.file("link-b"));
    fs::create_hard_link(a, dir.file("hard-a"));
    fs::create_symlink("a.db", dir.file("k.pub"));  // keygen -o k would write its public key there
    const auto before = contents(dir.path());

    const std::string input = "is the input";
    const std::string database = "is an SQLite database";
    const struct {
        std::vector<std::string> args;
        const std::string &says;
    } cases[] = {
        {{"diff", a, b, "-o", b}, input},
        {{"diff", a, b, "-o", dir.path() + "/./a.db"}, input},
        {{"diff", a, b, "-o", dir.file("link-b")}, input},
        {{"diff", a, b, "--output", dir.file("hard-a")}, input},
        {{"diff", a, b, "-o", other}, database},
        {{"book", a, "-o", a}, input},
        {{"book", a, "-o", dir.file("link-a")}, input},
        {{"book", a, "--output", dir.file("hard-a")}, input},
        {{"book", a, "-o", other}, database},
        {{"keygen", "-o", other}, database},
        {{"keygen", "-o", dir.file("k")}, database},
        {{"publish", a, a, "--key", key}, input},
        {{"publish", dir.file("link-a"), a, "--key", key}, input},
        {{"publish", other, a, "--key", key}, database},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args) shown += " " + arg;
        const auto result = run_tool(c.args);
        EXPECT_EQ(result.status, 2) << shown << ": " << result.err;
        EXPECT_TRUE(contains(result.err, c.says)) << shown << ": " << result.err;
        EXPECT_TRUE(contains(result.err, "nothing is written")) << shown << ": " << result.err;
        EXPECT_EQ(contents(dir.path()), before) << shown << ": a file changed or was left behind";
    }
    EXPECT_TRUE(fs::is_symlink(dir.file("link-a")));

    // The same commands with outputs of their own write them.
    EXPECT_EQ(run_tool({"diff", a, b, "-o", dir.file("a-to-b.update")}).status, 0);
    EXPECT_EQ(run_tool({"apply", dir.file("hard-a"), dir.file("a-to-b.update")}).status, 0);
    EXPECT_EQ(run_tool({"book", b, "-o", dir.file("book.html")}).status, 0);
    EXPECT_EQ(run_tool({"keygen", "-o", dir.file("k2")}).status, 0);
    EXPECT_EQ(run_tool({"publish", dir.file("chan"), b, "--key", key}).status, 0);
    for (const char *name : {"a-to-b.update", "book.html", "k2", "k2.pub", "chan/index"})
        EXPECT_TRUE(fs::is_regular_file(dir.file(name))) << name;
}

}  // namespace
