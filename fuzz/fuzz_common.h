// Helpers shared by the fuzz targets: quiet standard streams, a scratch
// folder in memory, and the record invariants that AddressSanitizer cannot
// see (an overflow from one member of table_item into the next stays inside
// one object).
#ifndef DBUTIL_FUZZ_COMMON_H
#define DBUTIL_FUZZ_COMMON_H

#include "dbutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Stops the run with a message; libFuzzer then keeps the input as a crash.
[[noreturn]] inline void fail(const char *what, const std::string &detail = {}) {
    const std::string message = std::string("invariant broken: ") + what + (detail.empty() ? "" : ": ") + detail + "\n";
    // fd 2 directly: the stderr stream may point at /dev/null.
    [[maybe_unused]] const ssize_t written = ::write(2, message.data(), message.size());
    std::abort();
}

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, detail): the detail, a
// std::string expression, is evaluated only when the check fails.
#define FUZZ_CHECK_1(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition)) ::fuzz::fail(#condition);                                                                    \
    } while (0)
#define FUZZ_CHECK_2(condition, detail)                                                                                \
    do {                                                                                                               \
        if (!(condition)) ::fuzz::fail(#condition, detail);                                                            \
    } while (0)
#define FUZZ_CHECK_PICK(a, b, name, ...) name
#define FUZZ_CHECK(...) FUZZ_CHECK_PICK(__VA_ARGS__, FUZZ_CHECK_2, FUZZ_CHECK_1, unused)(__VA_ARGS__)

// The library prints progress to stdout (and the CSV import to stderr):
// send the descriptor, or just the stream, to /dev/null. libFuzzer writes
// through its own copy of the stderr stream and sanitizers write to
// descriptor 2, so replacing the stream leaves their reports intact.
inline void silence_stdout() {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        std::fflush(stdout);
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
}

inline void silence_stderr_stream() {
    if (std::FILE *sink = std::fopen("/dev/null", "w")) stderr = sink;
}

// A private folder in /dev/shm (or /tmp), created once per process.
inline const std::string &scratch_dir() {
    static const std::string dir = [] {
        const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/dbutil-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) fail("mkdtemp");
        return pattern;
    }();
    return dir;
}

// Replaces the file at path by bytes.
inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("open scratch file", path);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("write scratch file", path);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

inline bool terminated_within(const char *text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

// The fixed description of every table_item entry, taken at start-up
// before any input ran, and the checks against it.
struct FixedFields {
    int32_t id;
    uint32_t flags;
    const char *name;
    std::string name_text;
    int16_t type;
    uint32_t length;
};

inline FixedFields (&fixed_fields())[DBUTIL_TABLE_ITEMS] {
    static FixedFields fields[DBUTIL_TABLE_ITEMS];
    return fields;
}

inline void remember_fixed_fields() {
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i) {
        const TableItem &item = table_item[i];
        fixed_fields()[i] = {item.id, item.flags, item.name, item.name, item.type, item.length};
        // The column table as shipped: ids equal indexes, the terminator 60.
        if (item.id != (i + 1 < DBUTIL_TABLE_ITEMS ? i : 60)) fail("column id at start-up", std::to_string(i));
    }
}

// Every fixed field unchanged and every text terminated in its 128 bytes;
// the name buffers terminated within their 512 bytes.
inline void check_record() {
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i) {
        const TableItem &item = table_item[i];
        const FixedFields &fixed = fixed_fields()[i];
        FUZZ_CHECK(item.id == fixed.id, "entry " + std::to_string(i));
        FUZZ_CHECK(item.flags == fixed.flags, "entry " + std::to_string(i));
        FUZZ_CHECK(item.name == fixed.name, "entry " + std::to_string(i));
        FUZZ_CHECK(fixed.name_text == item.name, "entry " + std::to_string(i));
        FUZZ_CHECK(item.type == fixed.type, "entry " + std::to_string(i));
        FUZZ_CHECK(item.length == fixed.length, "entry " + std::to_string(i));
        FUZZ_CHECK(terminated_within(item.text, sizeof item.text), "entry " + std::to_string(i));
    }
    FUZZ_CHECK(terminated_within(song_name, sizeof song_name));
    FUZZ_CHECK(terminated_within(singer_name, sizeof singer_name));
    FUZZ_CHECK(terminated_within(stroke_name, sizeof stroke_name));
}

// An in-memory database with the library's schema on qordb.
inline sqlite3 *open_catalogue() {
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("sqlite3_open");
    qordb = db;
    AppendRecorder = 0;
    if (create_table() != 1) fail("create_table");
    return db;
}

// Runs sql and fails the run when it fails.
inline void exec(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "";
        sqlite3_free(error);
        fail(sql, text);
    }
}

inline long long query_int(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare", sql);
    long long value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
}

inline std::string query_text(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare", sql);
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        if (text)
            value.assign(reinterpret_cast<const char *>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return value;
}

inline void check_integrity(sqlite3 *db) {
    const std::string verdict = query_text(db, "PRAGMA integrity_check");
    FUZZ_CHECK(verdict == "ok", verdict);
}

}  // namespace fuzz

#endif
