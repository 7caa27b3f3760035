// Tests that skip in each way a test can, for the skip_policy test: only
// the skips that say what the machine lacks may stay skips.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(SkipPolicyProbe, SkipsWithoutAReason) { GTEST_SKIP() << "cannot run the tool"; }

TEST(SkipPolicyProbe, SkipsLackingATool) { DBUTIL_SKIP_LACKING("nginx"); }

TEST(SkipPolicyProbe, SkipsUnderAnInstrumentation) { DBUTIL_SKIP_UNDER("valgrind"); }

// A suite whose set-up fails: gtest skips its tests.
class SkipPolicyBrokenSetUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FAIL() << "the suite's set-up failed"; }
};

TEST_F(SkipPolicyBrokenSetUp, NeverRuns) { SUCCEED(); }

}  // namespace
