// The fastest plain load of a comma-separated file that SQLite allows: the
// whole file in memory, one prepared insert, fields cut and bound in place,
// one transaction, no connection mutex. No checks beyond the field count.
//
//   raw_csv_loader [--typed] DB TABLE FILE
//
// --typed is the floor of a typed insert: a field of a column whose
// declared type holds "INT" that is the plain spelling of a 64-bit integer
// is bound as that integer (what the column would store from the text
// anyway), every other field as text.
#include "bench_files.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Closer {
    sqlite3 *db;
    ~Closer() { sqlite3_close(db); }
};

bool read_file(const char *path, std::vector<char> &data) {
    std::FILE *file = std::fopen(path, "rb");
    if (!file) return false;
    std::error_code error;
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(path, error));
    data.resize(error ? 0 : size);
    const bool ok = !error && std::fread(data.data(), 1, size, file) == size;
    std::fclose(file);
    data.push_back('\0');
    return ok;
}

// An optional minus, then "0" or digits without a leading zero, within 64
// bits, and not "-0".
bool plain_integer(const char *start, const char *stop, sqlite3_int64 &value) {
    const char *digits = start + (start < stop && *start == '-');
    if (digits == stop || stop - digits > 19 || (*digits == '0' && (stop - start) != 1)) return false;
    const std::from_chars_result read = std::from_chars(start, stop, value);
    return read.ec == std::errc() && read.ptr == stop;
}

}  // namespace

int main(int argc, char **argv) {
    const bool typed = argc > 1 && std::strcmp(argv[1], "--typed") == 0;
    if (typed) {
        --argc;
        ++argv;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: raw_csv_loader [--typed] DB TABLE FILE\n");
        return 2;
    }
    // One thread: SQLite's connection mutex would only cost time.
    sqlite3 *db = bench::open_existing(argv[1], "raw_csv_loader", SQLITE_OPEN_NOMUTEX);
    if (!db) return 1;
    const Closer closer{db};

    const std::string table = argv[2];
    sqlite3_stmt *probe = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &probe, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw_csv_loader: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    const int columns = sqlite3_column_count(probe);
    std::vector<bool> integer(static_cast<std::size_t>(columns));
    for (int k = 0; typed && k < columns; ++k) {
        const char *declared = sqlite3_column_decltype(probe, k);
        integer[static_cast<std::size_t>(k)] = declared && sqlite3_strlike("%INT%", declared, 0) == 0;
    }
    sqlite3_finalize(probe);
    if (columns == 0) return 1;

    std::string sql = "INSERT INTO \"" + table + "\" VALUES(?";
    for (int k = 1; k < columns; ++k) sql += ",?";
    sql += ')';
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw_csv_loader: %s\n", sqlite3_errmsg(db));
        return 1;
    }

    std::vector<char> data;
    if (!read_file(argv[3], data)) {
        std::fprintf(stderr, "raw_csv_loader: cannot read %s\n", argv[3]);
        sqlite3_finalize(insert);
        return 1;
    }

    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<const char *> starts(static_cast<std::size_t>(columns));
    char *p = data.data();
    char *const end = p + data.size() - 1;
    long rows = 0;
    bool failed = false;
    while (p < end && !failed) {
        char *line_end = static_cast<char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!line_end) line_end = end;
        char *next = line_end + (line_end < end ? 1 : 0);
        if (line_end > p && line_end[-1] == '\r') --line_end;
        *line_end = '\0';
        int field = 0;
        starts[0] = p;
        for (char *c = p; c < line_end; ++c) {
            if (*c != ',') continue;
            *c = '\0';
            if (++field < columns) starts[static_cast<std::size_t>(field)] = c + 1;
        }
        if (field + 1 == columns) {
            for (int k = 0; k < columns; ++k) {
                const char *start = starts[static_cast<std::size_t>(k)];
                const char *stop = k + 1 < columns ? starts[static_cast<std::size_t>(k) + 1] - 1 : line_end;
                sqlite3_int64 value = 0;
                if (integer[static_cast<std::size_t>(k)] && plain_integer(start, stop, value))
                    sqlite3_bind_int64(insert, k + 1, value);
                else sqlite3_bind_text(insert, k + 1, start, static_cast<int>(stop - start), SQLITE_STATIC);
            }
            sqlite3_step(insert);
            if (sqlite3_reset(insert) != SQLITE_OK) {
                std::fprintf(stderr, "raw_csv_loader: %s\n", sqlite3_errmsg(db));
                failed = true;
            }
            ++rows;
        }
        p = next;
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, failed ? "ROLLBACK" : "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) failed = true;
    std::printf("%ld rows\n", rows);
    return failed ? 1 : 0;
}
