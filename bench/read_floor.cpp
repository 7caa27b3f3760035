// The floor of a catalogue fingerprint: every row of the catalogue tables
// read once through the SQLite API, each value typed (its type, then the
// integer, real or bytes), nothing hashed.
//
//   read_floor DB      prints the rows read and a checksum of the values
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_floor DB\n");
        return 2;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    long long rows = 0;
    uint64_t sum = 0;
    for (const char *table : {"song_tb", "singer_tb", "cr_tb", "op_tb"}) {
        sqlite3_stmt *statement = nullptr;
        const std::string sql = std::string("select * from ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) continue;
        const int columns = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < columns; ++c) {
                const int type = sqlite3_column_type(statement, c);
                sum += static_cast<uint64_t>(type);
                if (type == SQLITE_INTEGER) {
                    sum += static_cast<uint64_t>(sqlite3_column_int64(statement, c));
                } else if (type == SQLITE_FLOAT) {
                    const double value = sqlite3_column_double(statement, c);
                    uint64_t bits = 0;
                    std::memcpy(&bits, &value, sizeof bits);
                    sum += bits;
                } else if (type != SQLITE_NULL) {
                    const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(statement, c));
                    const int size = sqlite3_column_bytes(statement, c);
                    if (size > 0) sum += bytes[0] + bytes[size - 1] + static_cast<uint64_t>(size);
                }
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::printf("%lld rows, checksum %llu\n", rows, static_cast<unsigned long long>(sum));
    return 0;
}
