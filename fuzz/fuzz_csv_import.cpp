// Fuzzes the CSV import with whole files, against a model of its line
// rules.
//
// Input: one control byte, then the file's bytes. Bit 0 of the control byte
// runs the load inside a transaction of the host. The table is
// t(a, b TEXT UNIQUE, c INTEGER) and holds one row ('seed','x',1) before
// every load (and a row ('host','host-b',2) of the host's transaction),
// so a line whose second field is x breaks the constraint.
//
// The model: lines end at LF (a CR before it goes too; the last line needs
// no LF); a line holding a zero byte is skipped; a line's data ends at the
// first CR that does not follow a byte of 0x80 or above; commas separate
// fields; a line with other than three fields is skipped. The load stores
// every accepted line, or, when one breaks the constraint, none of them.
#include "fuzz_common.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kColumns = 3;

sqlite3 *db = nullptr;
std::string csv_path;

using Row = std::vector<std::string>;

// The rows that the file's accepted lines give, in order.
std::vector<Row> accepted_rows(std::string_view file) {
    std::vector<Row> rows;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        const bool has_feed = end != std::string_view::npos;
        if (!has_feed) end = file.size();
        std::string_view line = file.substr(start, end - start);
        start = has_feed ? end + 1 : file.size();
        if (has_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos) continue;

        size_t data_end = line.size();
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\r' && (i == 0 || static_cast<unsigned char>(line[i - 1]) < 0x80)) {
                data_end = i;
                break;
            }
        }
        const std::string_view data = line.substr(0, data_end);
        Row fields;
        size_t field_start = 0;
        for (;;) {
            const size_t comma = data.find(',', field_start);
            fields.emplace_back(data.substr(field_start, comma == std::string_view::npos ? comma : comma - field_start));
            if (comma == std::string_view::npos) break;
            field_start = comma + 1;
        }
        if (fields.size() == kColumns) rows.push_back(std::move(fields));
    }
    return rows;
}

// True when two rows, or a row and a row stored before the load, share
// their b.
bool breaks_unique(const std::vector<Row> &rows, bool with_host_row) {
    std::set<std::string> seen = {"x"};
    if (with_host_row) seen.insert("host-b");
    for (const Row &row : rows)
        if (!seen.insert(row[1]).second) return true;
    return false;
}

std::string column_bytes(sqlite3_stmt *stmt, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// The table holds the seed row, then exactly rows (a and b compared byte
// for byte; c's text may change with its integer affinity).
void check_table(const std::vector<Row> &rows, bool with_host_row) {
    sqlite3_stmt *stmt = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, "select a, b from t order by rowid", -1, &stmt, nullptr) == SQLITE_OK);
    FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_ROW && column_bytes(stmt, 0) == "seed", "seed row lost");
    if (with_host_row)
        FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_ROW && column_bytes(stmt, 0) == "host", "host row lost");
    for (const Row &row : rows) {
        FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_ROW, "row missing: " + row[0]);
        FUZZ_CHECK(column_bytes(stmt, 0) == row[0], row[0]);
        FUZZ_CHECK(column_bytes(stmt, 1) == row[1], row[1]);
    }
    FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_DONE, "more rows than lines accepted");
    sqlite3_finalize(stmt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    fuzz::silence_stderr_stream();
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fuzz::fail("sqlite3_open");
    fuzz::exec(db, "create table t(a, b TEXT UNIQUE, c INTEGER)");
    csv_path = fuzz::scratch_dir() + "/load.csv";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool inside_host_transaction = data[0] & 1;
    const std::string_view file(reinterpret_cast<const char *>(data + 1), size - 1);
    fuzz::write_file(csv_path, data + 1, size - 1);

    fuzz::exec(db, "delete from t; insert into t values('seed','x',1)");
    if (inside_host_transaction) fuzz::exec(db, "begin; insert into t values('host','host-b',2)");

    const int result = ek_import_csv(db, "t", csv_path.c_str());

    const std::vector<Row> rows = accepted_rows(file);
    const bool should_fail = breaks_unique(rows, inside_host_transaction);
    FUZZ_CHECK(result == (should_fail ? -1 : 1), std::to_string(result));
    if (inside_host_transaction) {
        // The host's transaction stays open, with its own row, either way.
        FUZZ_CHECK(sqlite3_get_autocommit(db) == 0, "the load ended the host's transaction");
        check_table(should_fail ? std::vector<Row>{} : rows, true);
        fuzz::exec(db, "rollback");
        check_table({}, false);
    } else {
        FUZZ_CHECK(sqlite3_get_autocommit(db) != 0, "the load left a transaction open");
        check_table(should_fail ? std::vector<Row>{} : rows, false);
    }

    static unsigned runs = 0;
    if (++runs % 1024 == 0) fuzz::check_integrity(db);
    return 0;
}
