// The walk's entries: the files of folders in the import's order, the
// paths that are no folder as given, and the count of the rest.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using testing_support::TempDir;

// Every path the walk of these roots hands out, in order.
std::vector<std::string> walked(const std::vector<std::string> &roots) {
    // Holds pointers into the strings of roots, which stay alive and unchanged until the walk is
    // closed below.
    std::vector<const char *> raw;
    for (const std::string &root : roots) raw.push_back(root.c_str());
    dbutil_walk *walk = dbutil_walk_open(raw.data(), static_cast<int>(raw.size()));
    EXPECT_NE(walk, nullptr);
    std::vector<std::string> paths;
    const char *path = nullptr;
    // The loop runs while a call gives 1, a path handed out. The value left in rc then tells the
    // end of the walk (0) from a failure.
    int rc;
    while ((rc = dbutil_walk_next(walk, &path)) == 1) paths.emplace_back(path);
    EXPECT_EQ(rc, 0);
    const char *reason = nullptr;
    EXPECT_EQ(dbutil_walk_take_problem(walk, &path, &reason), 0);
    dbutil_walk_close(walk);
    return paths;
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder b has to exist before b/.hidden can be made in it. Of the seven files
        // written, the walk of the folder should give four: the two names starting with a dot, or
        // below such a folder, and notes.txt are left out.
        ASSERT_EQ(mkdir(dir.file("b").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.file("b/.hidden").c_str(), 0700), 0);
        for (const char *name : {"a.INF", "b/2.inf", "b/10.inf", "b/.hidden/3.inf", "b/.4.inf", "b/notes.txt", "c.inf"})
            dir.write(name, "N x\n");
    }
    TempDir dir;
};

TEST_F(Walk, FoldersInByteOrderAndOtherPathsAsGiven) {
    const std::string root = dir.path();
    // Byte order puts 10.inf before 2.inf, as '1' sorts before '2'; a.INF shows that the ending
    // matches in capitals too.
    EXPECT_EQ(walked({root}),
              (std::vector<std::string>{root + "/a.INF", root + "/b/10.inf", root + "/b/2.inf", root + "/c.inf"}));
    // A path that is no folder is taken whatever its name, even missing;
    // the roots in the order given.
    EXPECT_EQ(walked({dir.file("b/notes.txt"), dir.file("missing"), dir.file("b")}),
              (std::vector<std::string>{dir.file("b/notes.txt"), dir.file("missing"), dir.file("b") + "/10.inf",
                                        dir.file("b") + "/2.inf"}));
    EXPECT_EQ(walked({}), std::vector<std::string>{});
}

// A progress callback that counts its calls in the int behind context and asks to stop by
// returning 1.
int stop_at_once(void *context) {
    ++*static_cast<int *>(context);
    return 1;
}

TEST_F(Walk, TheRestCountedOrGivenUp) {
    const std::string root = dir.path();
    // The same folder twice: its files are handed out once per root, not merged.
    const char *roots[] = {root.c_str(), root.c_str()};
    dbutil_walk *walk = dbutil_walk_open(roots, 2);
    ASSERT_NE(walk, nullptr);
    const char *path = nullptr;
    ASSERT_EQ(dbutil_walk_next(walk, &path), 1);
    EXPECT_EQ(dbutil_walk_count_rest(walk, nullptr, nullptr), 7);  // 3 of the first root, 4 of the second
    // Counting uses the walk up, so nothing is left to hand out.
    EXPECT_EQ(dbutil_walk_next(walk, &path), 0);
    dbutil_walk_close(walk);

    walk = dbutil_walk_open(roots, 2);
    int asked = 0;
    EXPECT_EQ(dbutil_walk_count_rest(walk, stop_at_once, &asked), 0);
    EXPECT_EQ(asked, 1);
    dbutil_walk_close(walk);
}

TEST(WalkCalls, BadArgumentsAreRefused) {
    // The null comes second, so checking the first root alone would not find it.
    const char *with_null[] = {"a", nullptr};
    EXPECT_EQ(dbutil_walk_open(with_null, 2), nullptr);
    EXPECT_EQ(dbutil_walk_open(nullptr, 1), nullptr);
    EXPECT_EQ(dbutil_walk_open(with_null, -1), nullptr);
    const char *path = nullptr;
    const char *reason = nullptr;
    EXPECT_EQ(dbutil_walk_next(nullptr, &path), -1);
    EXPECT_EQ(dbutil_walk_take_problem(nullptr, &path, &reason), 0);
    EXPECT_EQ(dbutil_walk_count_rest(nullptr, nullptr, nullptr), -1);
    dbutil_walk_close(nullptr);
    // No array is fine when the count is 0, unlike the count of 1 above.
    dbutil_walk *walk = dbutil_walk_open(nullptr, 0);
    ASSERT_NE(walk, nullptr);
    // A refused call leaves the walk usable: the next one reports a normal end.
    EXPECT_EQ(dbutil_walk_next(walk, nullptr), -1);
    EXPECT_EQ(dbutil_walk_next(walk, &path), 0);
    dbutil_walk_close(walk);
}

}  // namespace
