// Out of memory at every allocation point of a small CSV load, of a small
// info import and of the schema creation: SQLite's allocator is wrapped so that its Nth call
// fails, for N = 1, 2, ... until a run passes without meeting the failure.
// Each failing run must give a failure result (never success with rows
// missing), release all it allocated and leave the database consistent.
//
// The allocator can only be replaced before SQLite initialises, which is
// why these cases live in a test binary of their own.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using testing_support::CapturedStream;
using testing_support::TempDir;

namespace {

sqlite3_mem_methods real_allocator;
long long calls_seen = 0;
long long fail_at = 0;  // 0: no failure armed
bool failure_met = false;

bool fail_this_call() {
    if (fail_at == 0) return false;
    if (++calls_seen != fail_at) return false;
    failure_met = true;
    return true;
}

void *failing_malloc(int size) { return fail_this_call() ? nullptr : real_allocator.xMalloc(size); }
void *failing_realloc(void *old, int size) { return fail_this_call() ? nullptr : real_allocator.xRealloc(old, size); }

void install_failing_allocator() {
    static const bool installed = [] {
        sqlite3_shutdown();
        if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &real_allocator) != SQLITE_OK) return false;
        sqlite3_mem_methods wrapped = real_allocator;
        wrapped.xMalloc = failing_malloc;
        wrapped.xRealloc = failing_realloc;
        if (sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) != SQLITE_OK) return false;
        return sqlite3_initialize() == SQLITE_OK;
    }();
    ASSERT_TRUE(installed) << "SQLite's allocator could not be replaced";
}

// Fails the nth allocation from construction to disarm().
class FailingAllocation {
public:
    explicit FailingAllocation(long long n) {
        calls_seen = 0;
        failure_met = false;
        fail_at = n;
    }
    ~FailingAllocation() { disarm(); }
    FailingAllocation(const FailingAllocation &) = delete;
    FailingAllocation &operator=(const FailingAllocation &) = delete;
    void disarm() { fail_at = 0; }
};

sqlite3 *open_database(const std::string &path) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    return db;
}

std::string single_value(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        value = text ? reinterpret_cast<const char *>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    return value;
}

void run(sqlite3 *db, const char *sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        install_failing_allocator();
        testing_support::reset_library_state();
    }
    void TearDown() override { testing_support::reset_library_state(); }

    // A fresh database file for round n, set up without failures.
    std::string fresh_path(long long n) const {
        const std::string path = dir.file("round" + std::to_string(n) + ".db");
        std::filesystem::remove(path);
        return path;
    }

    // Reopens the file: consistent, and the value of a query on it.
    static std::string check_reopened(const std::string &path, const char *query) {
        sqlite3 *db = open_database(path);
        EXPECT_EQ(single_value(db, "PRAGMA integrity_check"), "ok");
        const std::string value = single_value(db, query);
        EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
        return value;
    }

    // What one round of an operation under a failing allocation gave.
    struct Round {
        int result;
        bool met;            // the armed allocation was reached
        std::string errors;  // what the operation wrote to standard error
    };

    // For n = 1, 2, ...: a fresh database file, on which round(db, n) sets
    // up and runs the operation with its nth allocation failing. Every round
    // must release all of SQLite's memory and finalise every statement, and
    // leave a consistent file whose answer to query is complete after a
    // success; a failure is checked by failed(round, answer). The sweep ends
    // with the first round that meets no failure, which must succeed.
    template <typename RoundFn, typename FailedFn>
    void sweep_allocations(const char *operation, const char *query, const std::string &complete, RoundFn round,
                           FailedFn failed) {
        long long n = 1;
        int failed_rounds = 0;
        for (; n < kGiveUpAfter; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            const std::string path = fresh_path(n);
            const sqlite3_int64 memory_before = sqlite3_memory_used();
            sqlite3 *db = open_database(path);
            run(db, "PRAGMA synchronous=OFF");
            const Round outcome = round(db, n);
            ASSERT_EQ(sqlite3_close(db), SQLITE_OK) << "a statement was left unfinalised";
            EXPECT_EQ(sqlite3_memory_used(), memory_before) << "SQLite memory not released";

            const std::string answer = check_reopened(path, query);
            if (!outcome.met) {
                EXPECT_EQ(outcome.result, 1);
                EXPECT_EQ(answer, complete);
                break;
            }
            if (outcome.result == 1) {
                EXPECT_EQ(answer, complete) << "success reported with rows missing";
            } else {
                ++failed_rounds;
                failed(outcome, answer);
            }
            if (HasFailure()) break;
            std::filesystem::remove(path);
        }
        EXPECT_LT(n, kGiveUpAfter);
        EXPECT_GT(failed_rounds, 0);
        RecordProperty("allocation_points", std::to_string(n - 1));
        RecordProperty("failed_rounds", std::to_string(failed_rounds));
        std::printf("%s: %lld allocation points, %d of them failed it\n", operation, n - 1, failed_rounds);
    }

    static constexpr long long kGiveUpAfter = 100000;
    TempDir dir;
};

TEST_F(OutOfMemory, CsvLoadFailsWholeOrSucceedsWhole) {
    std::string csv;
    for (int i = 1; i <= 20; ++i)
        csv += std::to_string(i) + ",name " + std::to_string(i) + "," + std::to_string(i * 7) + "\n";
    const std::string csv_path = dir.write("rows.csv", csv);

    sweep_allocations(
        "CSV load", "select count(*) from t", "21",
        [&](sqlite3 *db, long long n) {
            run(db, "create table t(a INTEGER, b TEXT UNIQUE, c INTEGER); insert into t values (0, 'earlier', 0)");
            Round outcome{};
            {
                CapturedStream err(stderr);
                FailingAllocation failure(n);
                outcome.result = ek_import_csv(db, "t", csv_path.c_str());
                failure.disarm();
                outcome.met = failure_met;
                outcome.errors = err.text();
            }
            EXPECT_NE(sqlite3_get_autocommit(db), 0) << "a transaction was left open";
            return outcome;
        },
        [](const Round &outcome, const std::string &rows) {
            EXPECT_EQ(outcome.result, -1);
            EXPECT_EQ(rows, "1") << "a failed load kept some of its rows; it said: " << outcome.errors;
            EXPECT_EQ(outcome.errors.rfind("Error: ", 0), 0u) << "failure without a message: " << outcome.errors;
        });
}

TEST_F(OutOfMemory, InfoImportStoresBothRowsOrNeither) {
    const std::string info_path = dir.write("42.inf", "N Song\nA Amy\nS 2\nJ pop+rock\nL en\nYN 98-7\n");

    sweep_allocations(
        "info import",
        "select (select count(*) from song_tb where SID=42 and N='Song' and J='[POP][ROCK]' and YNINT=200907)"
        " || '/' || (select count(*) from singer_tb where A='Amy' and S=2)",
        "1/1",
        [&](sqlite3 *db, long long n) {
            EXPECT_TRUE(testing_support::make_catalogue(db));
            Round outcome{};
            dbutil_import_report report{};
            {
                CapturedStream quiet(stdout);
                FailingAllocation failure(n);
                outcome.result = ek_db_update_recoder(db, info_path.c_str(), 1);
                failure.disarm();
                outcome.met = failure_met;
            }
            dbutil_get_import_status(&report);
            if (outcome.result != 1) {
                EXPECT_EQ(report.status, DBUTIL_IMPORT_INSERT_FAILED);
                EXPECT_EQ(report.sqlite_code, SQLITE_NOMEM);
            }
            EXPECT_NE(sqlite3_get_autocommit(db), 0) << "a transaction was left open";
            testing_support::reset_library_state();  // releases errMsg too
            return outcome;
        },
        [](const Round &outcome, const std::string &rows) {
            EXPECT_TRUE(outcome.result == SQLITE_NOMEM || outcome.result == -1) << outcome.result;
            EXPECT_EQ(rows, "0/0") << "a failed import kept one of its rows";
        });
}

TEST_F(OutOfMemory, SchemaCreationMakesAllTablesOrNone) {
    sweep_allocations(
        "schema creation",
        "select group_concat(name, ',') from (select name from sqlite_master where type='table' order by name)",
        "cr_tb,singer_tb,song_tb",
        [&](sqlite3 *db, long long n) {
            qordb = db;
            Round outcome{};
            {
                CapturedStream quiet(stdout);
                FailingAllocation failure(n);
                outcome.result = create_table();
                failure.disarm();
                outcome.met = failure_met;
            }
            EXPECT_NE(sqlite3_get_autocommit(db), 0) << "a transaction was left open";
            testing_support::reset_library_state();
            return outcome;
        },
        [](const Round &outcome, const std::string &tables) {
            EXPECT_EQ(outcome.result, -1);
            EXPECT_EQ(tables, "NULL") << "a failed creation left some tables";
        });
}

// The fingerprint reads rows on the caller's thread while another hashes
// them: an allocation that fails anywhere in the read (statements, pages,
// the end of the read transaction) gives an error with the hashing thread
// joined, every statement finalised and no transaction left open, never a
// fingerprint of part of the rows.
TEST_F(OutOfMemory, FingerprintIsWholeOrRefused) {
    constexpr char kSongs[] = "250";
    std::string expected;
    std::vector<std::string> succeeded;  // under a failing allocation
    sweep_allocations(
        "fingerprint", "select count(*) from song_tb", kSongs,
        [&](sqlite3 *db, long long n) {
            qordb = db;
            {
                CapturedStream quiet(stdout);
                EXPECT_EQ(create_table(), 1);
            }
            // Two batches of song_tb's rows and one of singer_tb's, texts and NULLs.
            run(db,
                "with recursive n(i) as (select 1 union all select i + 1 from n where i < 250)"
                " insert into song_tb(SID,N,A,K,YN) select i, 'song ' || i, 'singer ' || (i % 97), i * 7,"
                " case when i % 3 = 0 then NULL else '199' || (i % 10) end from n;"
                "insert into singer_tb(A,S) select distinct A, length(A) from song_tb;");
            Round outcome{};
            dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
            {
                FailingAllocation failure(n);
                const int rc = dbutil_catalogue_fingerprint(db, &fingerprint);
                failure.disarm();
                outcome.met = failure_met;
                outcome.result = rc == SQLITE_OK ? 1 : -rc;
            }
            if (!outcome.met) expected = fingerprint.fingerprint;
            else if (outcome.result == 1) succeeded.push_back(fingerprint.fingerprint);
            EXPECT_NE(sqlite3_get_autocommit(db), 0) << "the read transaction was left open";
            testing_support::reset_library_state();
            return outcome;
        },
        [](const Round &outcome, const std::string &) { EXPECT_LT(outcome.result, 0); });
    // Every round that succeeded gave the fingerprint of all the rows.
    ASSERT_EQ(expected.size(), 64u);
    for (const std::string &seen : succeeded) EXPECT_EQ(seen, expected);
}

}  // namespace
