// The fastest plain load of a comma-separated file that SQLite allows: the
// whole file in memory, one prepared insert, fields cut and bound in place,
// one transaction. No checks beyond the field count.
//
//   raw_csv_loader DB TABLE FILE
#include "bench_files.h"

#include <sqlite3.h>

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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: raw_csv_loader DB TABLE FILE\n");
        return 2;
    }
    sqlite3 *db = bench::open_existing(argv[1], "raw_csv_loader");
    if (!db) return 1;
    const Closer closer{db};

    const std::string table = argv[2];
    sqlite3_stmt *probe = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &probe, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw_csv_loader: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    const int columns = sqlite3_column_count(probe);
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
                sqlite3_bind_text(insert, k + 1, start, static_cast<int>(stop - start), SQLITE_STATIC);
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
