// The least any index derived from song_tb must do after a whole import:
// read every song's name, singer and first strokes once, and write as many
// bytes as the search index holds into a table of its own, in key order.
//
//   index_floor DB
//
// DB is a catalogue whose search index is built. The index's payload bytes
// are read from dbstat first (not timed); then, in one transaction, the
// scan of song_tb and the writing of that many bytes in rows of 900 bytes
// (the index's parts) keyed 0, 1, 2... into a WITHOUT ROWID table with no
// other index. Printed: the seconds of that transaction, committed. The
// table is dropped afterwards, so DB keeps its sizes.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Closes the connection at the end of main.
struct Connection {
    sqlite3 *db = nullptr;
    ~Connection() { sqlite3_close(db); }
};

// Finalizes the statement at the end of its scope.
struct Statement {
    sqlite3_stmt *statement = nullptr;
    ~Statement() { sqlite3_finalize(statement); }
};

// Runs sql; false (with SQLite's message on stderr) when it fails.
bool exec(sqlite3 *db, const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::fprintf(stderr, "index_floor: %s: %s\n", sql, message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

// Prepares sql into out; false (with SQLite's message) when it fails.
bool prepare(sqlite3 *db, const char *sql, Statement &out) {
    if (sqlite3_prepare_v2(db, sql, -1, &out.statement, nullptr) == SQLITE_OK) return true;
    std::fprintf(stderr, "index_floor: %s: %s\n", sql, sqlite3_errmsg(db));
    return false;
}

constexpr int kPart = 900;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: index_floor DB\n");
        return 2;
    }
    Connection connection;
    if (sqlite3_open_v2(argv[1], &connection.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "index_floor: %s: %s\n", argv[1], sqlite3_errmsg(connection.db));
        return 1;
    }
    sqlite3 *db = connection.db;
    int64_t bytes = 0;
    {
        Statement size;
        if (!prepare(db, "SELECT sum(payload) FROM dbstat WHERE name LIKE 'dbutil:search%'", size)) return 1;
        if (sqlite3_step(size.statement) != SQLITE_ROW || (bytes = sqlite3_column_int64(size.statement, 0)) <= 0) {
            std::fprintf(stderr, "index_floor: %s has no search index\n", argv[1]);
            return 1;
        }
    }
    if (!exec(db, "DROP TABLE IF EXISTS floor_index")) return 1;

    const auto start = std::chrono::steady_clock::now();
    if (!exec(db, "BEGIN IMMEDIATE")) return 1;
    // The scan: every byte of N and A and the value of W, folded into a sum
    // so that nothing read goes unused.
    uint64_t sum = 0;
    int64_t songs = 0;
    {
        Statement scan;
        if (!prepare(db, "SELECT N, A, W FROM song_tb", scan)) return 1;
        int rc;
        while ((rc = sqlite3_step(scan.statement)) == SQLITE_ROW) {
            for (int column = 0; column < 2; ++column) {
                const unsigned char *text = sqlite3_column_text(scan.statement, column);
                const int size = sqlite3_column_bytes(scan.statement, column);
                for (int i = 0; i < size; ++i) sum = sum * 31 + text[i];
            }
            sum += static_cast<uint64_t>(sqlite3_column_int64(scan.statement, 2));
            ++songs;
        }
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "index_floor: scan: %s\n", sqlite3_errmsg(db));
            return 1;
        }
    }
    // The writing: the index's bytes in rows keyed in ascending order.
    if (!exec(db, "CREATE TABLE floor_index (key INTEGER PRIMARY KEY, part BLOB NOT NULL) WITHOUT ROWID")) return 1;
    {
        Statement insert;
        if (!prepare(db, "INSERT INTO floor_index VALUES (?1, ?2)", insert)) return 1;
        std::string part(kPart, '\0');
        for (int64_t key = 0, written = 0; written < bytes; ++key, written += kPart) {
            part[static_cast<std::size_t>(key) % part.size()] = static_cast<char>(sum + static_cast<uint64_t>(key));
            sqlite3_bind_int64(insert.statement, 1, key);
            sqlite3_bind_blob(insert.statement, 2, part.data(), static_cast<int>(part.size()), SQLITE_STATIC);
            if (sqlite3_step(insert.statement) != SQLITE_DONE) {
                std::fprintf(stderr, "index_floor: insert: %s\n", sqlite3_errmsg(db));
                return 1;
            }
            sqlite3_reset(insert.statement);
        }
    }
    if (!exec(db, "COMMIT")) return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!exec(db, "DROP TABLE floor_index")) return 1;
    std::printf("floor %.3f s: %lld songs read, %lld bytes written (sum %llx)\n", seconds,
                static_cast<long long>(songs), static_cast<long long>(bytes), static_cast<unsigned long long>(sum));
    return 0;
}
