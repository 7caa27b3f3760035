// Fuzzes the CSV import with whole files, against a model of its line
// rules.
//
// Input: one control byte, then the file's bytes. Bit 0 of the control byte
// runs the load inside a transaction of the host; bit 1 lowers the
// connection's length limit to kShortLimit bytes; bit 2 loads with
// dbutil_import_csv_counts, whose counts must be the model's, and bit 3 has it
// skip a header line (a first line "a,b,c" in any letter case). The table is
// t(a, b TEXT UNIQUE, c INTEGER) and holds one row ('seed','x',1) before
// every load (and a row ('host','host-b',2) of the host's transaction),
// so a line whose second field is x breaks the constraint.
//
// The model: lines end at LF (a CR before it goes too; the last line needs
// no LF); a line longer than the length limit is skipped; a line holding a
// zero byte is skipped; a line's data ends at the first CR that does not
// follow a byte of 0x80 or above; commas separate fields; a line with
// other than three fields is skipped. SQLite itself tells what the load
// must store: the accepted lines, bound as text, go into a copy of the
// table (same columns, same rows before); the load stores exactly the rows
// of the copy, values and types alike, or nothing when an insert into the
// copy fails.
#include "fuzz_common.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kColumns = 3;
constexpr int kShortLimit = 200;

sqlite3 *db = nullptr;
std::string csv_path;

using Row = std::vector<std::string>;

// The model's counts of a load.
struct ModelCounts {
    long long skipped = 0;
    bool header = false;
};

bool is_header(const Row &fields) {
    static const char *const names[kColumns] = {"a", "b", "c"};
    for (int k = 0; k < kColumns; ++k) {
        const std::string &field = fields[static_cast<size_t>(k)];
        if (field.size() != 1 || (field[0] | 0x20) != names[k][0]) return false;
    }
    return true;
}

// The rows that the file's accepted lines give, in order; counts receives
// the lines skipped and whether line 1 was skipped as a header (only when
// skip_header).
std::vector<Row> accepted_rows(std::string_view file, size_t length_limit, bool skip_header, ModelCounts &counts) {
    std::vector<Row> rows;
    size_t start = 0;
    size_t line_number = 0;
    while (start < file.size()) {
        ++line_number;
        size_t end = file.find('\n', start);
        const bool has_feed = end != std::string_view::npos;
        if (!has_feed) end = file.size();
        std::string_view line = file.substr(start, end - start);
        start = has_feed ? end + 1 : file.size();
        if (has_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > length_limit || line.find('\0') != std::string_view::npos) {
            ++counts.skipped;
            continue;
        }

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
            fields.emplace_back(
                data.substr(field_start, comma == std::string_view::npos ? comma : comma - field_start));
            if (comma == std::string_view::npos) break;
            field_start = comma + 1;
        }
        if (fields.size() != kColumns) {
            ++counts.skipped;
        } else if (skip_header && line_number == 1 && is_header(fields)) {
            counts.header = true;
        } else {
            rows.push_back(std::move(fields));
        }
    }
    return rows;
}

std::string column_bytes(sqlite3_stmt *stmt, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Every row of table in rowid order, each value as quote() gives it (which
// tells 5 from '5' and 5.0), joined by "|".
std::vector<std::string> table_rows(const char *table) {
    const std::string sql =
        std::string("select quote(a) || '|' || quote(b) || '|' || quote(c) from ") + table + " order by rowid";
    sqlite3_stmt *stmt = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back(column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    return rows;
}

// Inserts rows into the copy, every field bound as text, inside a
// savepoint; false, with the copy as before, when one insert fails.
bool store_as_text(const std::vector<Row> &rows) {
    fuzz::exec(db, "savepoint reference");
    sqlite3_stmt *insert = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, "insert into copy values(?,?,?)", -1, &insert, nullptr) == SQLITE_OK);
    bool stored = true;
    for (const Row &row : rows) {
        for (int k = 0; k < kColumns && stored; ++k) {
            const std::string &field = row[static_cast<size_t>(k)];
            stored = sqlite3_bind_text(insert, k + 1, field.data(), static_cast<int>(field.size()), SQLITE_STATIC) ==
                     SQLITE_OK;
        }
        if (stored) {
            sqlite3_step(insert);
            stored = sqlite3_reset(insert) == SQLITE_OK;
        }
        if (!stored) break;
    }
    sqlite3_finalize(insert);
    fuzz::exec(db, stored ? "release reference" : "rollback to reference; release reference");
    return stored;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    fuzz::silence_stderr_stream();
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fuzz::fail("sqlite3_open");
    fuzz::exec(db, "create table t(a, b TEXT UNIQUE, c INTEGER); create table copy(a, b TEXT UNIQUE, c INTEGER)");
    csv_path = fuzz::scratch_dir() + "/load.csv";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const int default_limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
    const bool inside_host_transaction = data[0] & 1;
    const int limit = data[0] & 2 ? kShortLimit : default_limit;
    const bool with_counts = data[0] & 4;
    const bool skip_header = with_counts && (data[0] & 8);
    const std::string_view file(reinterpret_cast<const char *>(data + 1), size - 1);
    fuzz::write_file(csv_path, data + 1, size - 1);

    const char *setup =
        "delete from t; insert into t values('seed','x',1);"
        "delete from copy; insert into copy values('seed','x',1)";
    fuzz::exec(db, setup);
    if (inside_host_transaction)
        fuzz::exec(db, "begin; insert into t values('host','host-b',2); insert into copy values('host','host-b',2)");
    const std::vector<std::string> before = table_rows("t");

    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit);
    dbutil_csv_load load = DBUTIL_CSV_LOAD_INIT;
    load.skip_header = skip_header ? 1 : 0;
    const int result = with_counts ? dbutil_import_csv_counts(db, "t", csv_path.c_str(), &load)
                                   : ek_import_csv(db, "t", csv_path.c_str());
    ModelCounts model;
    const std::vector<Row> rows = accepted_rows(file, static_cast<size_t>(limit), skip_header, model);
    const bool stored = store_as_text(rows);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, default_limit);

    FUZZ_CHECK(result == (stored ? 1 : -1), std::to_string(result));
    if (with_counts && stored) {
        FUZZ_CHECK(load.stored == static_cast<long long>(rows.size()), std::to_string(load.stored));
        FUZZ_CHECK(load.skipped == model.skipped, std::to_string(load.skipped));
        FUZZ_CHECK(load.ignored == 0 && load.header == (model.header ? 1 : 0), "header or ignored lines");
    } else if (with_counts) {
        FUZZ_CHECK(load.stored == 0, "a failed load counted stored lines");
    }
    const std::vector<std::string> after = table_rows("t");
    FUZZ_CHECK(after == (stored ? table_rows("copy") : before), "the load stored other rows than text would");
    if (inside_host_transaction) {
        // The host's transaction stays open, with its own row, either way.
        FUZZ_CHECK(sqlite3_get_autocommit(db) == 0, "the load ended the host's transaction");
        fuzz::exec(db, "rollback");
        FUZZ_CHECK(table_rows("t") == std::vector<std::string>{"'seed'|'x'|1"}, "rows outlived the host's rollback");
    } else {
        FUZZ_CHECK(sqlite3_get_autocommit(db) != 0, "the load left a transaction open");
    }

    static unsigned runs = 0;
    if (++runs % 1024 == 0) fuzz::check_integrity(db);
    return 0;
}
