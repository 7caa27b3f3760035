// Shared helpers of the test suites: temporary folders, files, captured
// output streams and small database queries.
#ifndef DBUTIL_TEST_SUPPORT_H
#define DBUTIL_TEST_SUPPORT_H

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

// The only skips a test may make, each naming why: DBUTIL_SKIP_LACKING
// names what the machine lacks ("lacks nginx", "lacks root (mounting a
// tmpfs)"), DBUTIL_SKIP_UNDER the instrumentation the test cannot run
// under ("not under valgrind"). Any other skip, such as the one gtest
// makes of every test of a suite whose SetUpTestSuite failed, fails the
// test (SkipPolicy in test_support.cpp).
#define DBUTIL_SKIP_LACKING(what) GTEST_SKIP() << testing_support::kLacks << what
#define DBUTIL_SKIP_UNDER(tool) GTEST_SKIP() << testing_support::kNotUnder << tool

namespace testing_support {

constexpr const char *kLacks = "lacks ";
constexpr const char *kNotUnder = "not under ";

// A fresh folder, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes bytes to a file below the folder and returns its path.
    std::string write(const std::string &name, const std::string &bytes) const;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// UTF-8 text (under 256 bytes) in Big5, as the library converts it.
std::string big5_of(const std::string &utf8);
void write_file(const std::string &path, const std::string &bytes);

// Captures what is written to stdout or stderr (file descriptor level, so
// printf, puts, fwrite and fprintf all count) between construction and
// text().
class CapturedStream {
public:
    explicit CapturedStream(std::FILE *stream);
    ~CapturedStream();
    CapturedStream(const CapturedStream &) = delete;
    CapturedStream &operator=(const CapturedStream &) = delete;
    // Stops capturing (on first call) and returns everything captured.
    std::string text();

private:
    std::FILE *stream_;
    int saved_fd_ = -1;
    std::FILE *sink_ = nullptr;
    bool done_ = false;
    std::string text_;
};

// An unbuffered stream that keeps each write made to it as one text, so
// that a test sees how the output was cut into writes, not only its bytes.
class RecordedWrites {
public:
    RecordedWrites();
    ~RecordedWrites();
    RecordedWrites(const RecordedWrites &) = delete;
    RecordedWrites &operator=(const RecordedWrites &) = delete;
    std::FILE *stream() const { return stream_; }
    const std::vector<std::string> &writes() const { return writes_; }
    // Every write, one after the other.
    std::string text() const;

private:
    std::FILE *stream_ = nullptr;
    std::vector<std::string> writes_;
};

// An open connection closed at the end of the scope.
class Database {
public:
    explicit Database(const std::string &path = ":memory:");
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    sqlite3 *get() const { return db_; }
    operator sqlite3 *() const { return db_; }
    // Executes sql, failing the current test when it fails.
    void exec(const std::string &sql) const;
    // Rows of a query, each row its columns joined by "|" (NULL as "NULL").
    std::vector<std::string> rows(const std::string &sql) const;
    // The single value of a query, "" when there is no row.
    std::string value(const std::string &sql) const;

private:
    sqlite3 *db_ = nullptr;
};

// Puts every setting and flag of the library back to its initial value
// (closing nothing: the connection in qordb belongs to the test).
void reset_library_state();

// Makes db the library's connection and creates the schema on it, with
// the library's messages kept off standard output. True on success.
bool make_catalogue(sqlite3 *db);

// make_catalogue, then what a run of many files meets: a stored
// normal-mode song 100, a stored singer 歌手2 (S 7, CB 1) and a trigger that
// refuses the singer "refused" ("singer refused"). True on success.
bool make_busy_catalogue(sqlite3 *db);

// The update from the catalogue on from to the one on to, as
// dbutil_diff_catalogues makes it; a failure is recorded and gives "".
std::string diff_catalogues(sqlite3 *from, sqlite3 *to);

// Path of a fixture under tests/data.
std::string data_file(const std::string &name);

}  // namespace testing_support

#endif
