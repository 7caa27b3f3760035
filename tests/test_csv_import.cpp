// Loading comma-separated files into a table with ek_import_csv.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::CapturedStream;
using testing_support::Database;
using testing_support::TempDir;

struct Outcome {
    int result;
    std::string errors;  // everything written to standard error
};

class CsvImport : public ::testing::Test {
protected:
    // Writes bytes to a file and loads it into table.
    Outcome load(const std::string &table, const std::string &bytes) { return load_path(table, dir.write("in.csv", bytes)); }

    Outcome load_path(const std::string &table, const std::string &path) {
        CapturedStream out(stdout);
        CapturedStream err(stderr);
        const int result = ek_import_csv(db, table.c_str(), path.c_str());
        EXPECT_EQ(out.text(), "") << "nothing goes to standard output";
        return {result, err.text()};
    }

    std::string path() const { return dir.file("in.csv"); }

    std::vector<std::string> rows(const std::string &table = "t") const {
        return db.rows("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    }

    bool in_transaction() const { return sqlite3_get_autocommit(db) == 0; }

    TempDir dir;
    Database db;
};

// A table with columns c1..cn and no declared type, so every value is
// stored exactly as the text it was bound as.
void create_table(const Database &db, int columns) {
    std::string sql = "CREATE TABLE t(c1";
    for (int i = 2; i <= columns; ++i) sql += ",c" + std::to_string(i);
    db.exec(sql + ")");
}

struct LineCase {
    const char *name;
    int columns;
    std::string input;
    std::vector<std::string> rows;  // fields joined by "|"
    std::string errors;             // "%s" stands for the file's path
};

std::string with_path(std::string text, const std::string &path) {
    for (std::size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
    return text;
}

TEST_F(CsvImport, LinesBecomeRowsOrAreReported) {
    using namespace std::string_literals;
    const std::vector<LineCase> cases = {
        {"two lines", 3, "a,b,c\nd,e,f\n", {"a|b|c", "d|e|f"}, ""},
        {"last line without line end", 3, "a,b,c\nd,e,f", {"a|b|c", "d|e|f"}, ""},
        {"CR LF line ends", 3, "a,b,c\r\nd,e,f\r\n", {"a|b|c", "d|e|f"}, ""},
        {"empty file", 3, "", {}, ""},
        {"first line is data", 2, "c1,c2\n1,2\n", {"c1|c2", "1|2"}, ""},
        {"spaces and quotes belong to the field", 3, " a ,\"b\", c \n", {" a |\"b\"| c "}, ""},
        {"comma inside quotes still separates", 3, "\"x,y\",z\n", {"\"x|y\"|z"}, ""},
        {"empty fields are empty texts", 3, ",,\n", {"||"}, ""},
        {"empty line in a one-column table", 1, "a\n\nb\n", {"a", "", "b"}, ""},
        {"empty line in a three-column table", 3, "a,b,c\n\n",
         {"a|b|c"},
         "Error: %s line 2: expected 3 columns of data but found 1\n"},
        {"wrong field counts are skipped with their line numbers", 3, "1,2\n3,4,5\n6,7,8,9,10\n11,12,13",
         {"3|4|5", "11|12|13"},
         "Error: %s line 1: expected 3 columns of data but found 2\n"
         "Error: %s line 3: expected 3 columns of data but found 5\n"},
        {"CR after ASCII ends the data", 3, "a,b,c\rx,y\nd,e\r,f\n",
         {"a|b|c"},
         "Error: %s line 2: expected 3 columns of data but found 2\n"},
        {"CR at the start of a line or after a comma ends the data", 2, "\r1,2\n1,\r2\n",
         {"1|"},
         "Error: %s line 1: expected 2 columns of data but found 1\n"},
        {"CR after a high byte is data", 2, "\xC3\xA9\r,\xE4\xB8\x80\r\rz\n",
         {"\xC3\xA9\r|\xE4\xB8\x80\r"}, ""},
        {"CR before LF after a high byte goes with the line end", 1, "\xC3\xA9\r\n", {"\xC3\xA9"}, ""},
        {"CR without LF at the end of the file", 1, "a\r", {"a"}, ""},
        {"zero byte lines are reported and skipped", 2, "1,2\n3\0,4\n5,6\n\0\n7,8\r\0\n"s,
         {"1|2", "5|6"},
         "Error: %s line 2: line contains a zero byte\n"
         "Error: %s line 4: line contains a zero byte\n"
         "Error: %s line 5: line contains a zero byte\n"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        db.exec("DROP TABLE IF EXISTS t");
        create_table(db, c.columns);
        const Outcome outcome = load("t", c.input);
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.errors, with_path(c.errors, path()));
        EXPECT_EQ(rows(), c.rows);
        EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE typeof(c1) <> 'text'"), "0");
        // Values are read back as C strings above; their byte lengths show
        // that no terminator or other stray byte was stored with them.
        std::size_t expected_bytes = 0;
        for (const std::string &row : c.rows) expected_bytes += row.size() - static_cast<std::size_t>(c.columns - 1);
        std::string stored_bytes = "SELECT total(0";
        for (int i = 1; i <= c.columns; ++i) stored_bytes += "+length(CAST(c" + std::to_string(i) + " AS BLOB))";
        EXPECT_EQ(db.value(stored_bytes + ") FROM t"), std::to_string(expected_bytes) + ".0");
        EXPECT_FALSE(in_transaction());
    }
}

TEST_F(CsvImport, ColumnAffinityDecidesTheStorageType) {
    db.exec("CREATE TABLE t(n INTEGER, r REAL, s TEXT, b BLOB)");
    const Outcome outcome = load("t", "42,2.5,42,42\nx,,007,\n");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(db.rows("SELECT typeof(n), typeof(r), typeof(s), typeof(b), s FROM t ORDER BY rowid"),
              (std::vector<std::string>{"integer|real|text|text|42", "text|text|text|text|007"}));
}

// Long lines and files of many reads: every line arrives whole, wherever
// the reader's reads happen to cut it. The short CR LF lines make many of
// those reads end inside a line, some between a CR and its LF.
TEST_F(CsvImport, LongLinesAndLargeFilesArriveWhole) {
    create_table(db, 2);
    std::string input;
    std::vector<std::string> expected;
    auto add = [&](const std::string &first, const std::string &second, const char *end) {
        input += first + "," + second + end;
        expected.push_back(first + "|" + second);
    };
    add("head", std::string(10000, 'x'), "\n");
    for (int i = 0; i < 300000; ++i) {
        add(std::to_string(i % 10), std::string(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26)),
            i % 5 ? "\r\n" : "\n");
    }
    add(std::string(300000, 'y'), "z", "\r\n");
    add("tail", std::string(10000, 'w'), "");
    const Outcome outcome = load("t", input);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.errors, "");
    const std::vector<std::string> stored = rows();
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i], expected[i]) << "row " << i;
}

TEST_F(CsvImport, FailedRowRollsBackTheWholeLoad) {
    db.exec("CREATE TABLE t(a UNIQUE, b)");
    db.exec("INSERT INTO t VALUES('kept', 0)");
    const Outcome outcome = load("t", "1,x\n2\n3,y\n1,z\n4,w\n");
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, "Error: " + path() + " line 2: expected 2 columns of data but found 1\n"
                              "Error: UNIQUE constraint failed: t.a\n");
    EXPECT_EQ(rows(), std::vector<std::string>{"kept|0"});
    EXPECT_FALSE(in_transaction());
}

TEST_F(CsvImport, FieldOverTheLengthLimitFailsTheRow) {
    create_table(db, 1);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 100);
    const Outcome outcome = load("t", "short\n" + std::string(200, 'x') + "\n");
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, "Error: string or blob too big\n");
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_FALSE(in_transaction());
}

TEST_F(CsvImport, TableNamesReachSqlQuoted) {
    for (const std::string table : {"it's", "a''b", "x'); DROP TABLE t; --"}) {
        SCOPED_TRACE(table);
        std::string quoted;
        for (char c : table) quoted += c == '"' ? "\"\"" : std::string(1, c);
        db.exec("CREATE TABLE \"" + quoted + "\"(a, b)");
        const Outcome outcome = load(table, "1,2\n");
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.errors, "");
        EXPECT_EQ(rows(table), std::vector<std::string>{"1|2"});
    }
}

// Failures before any line is read: one message, nothing stored, no
// transaction left behind. A missing file is named last, so a message
// about it shows that the file was opened too early.
TEST_F(CsvImport, FailuresBeforeReading) {
    db.exec("CREATE TABLE t(a, b)");
    db.exec("INSERT INTO t VALUES(1, 2)");
    db.exec("CREATE VIEW v AS SELECT * FROM t");
    const std::string missing = dir.file("missing.csv");
    struct Case {
        const char *table;
        std::string errors;
    };
    const Case cases[] = {
        {"nope", "Error: no such table: nope\n"},
        {"v", "Error: cannot modify v because it is a view\n"},
        {"t", "Error: cannot open \"" + missing + "\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        const Outcome outcome = load_path(c.table, missing);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.errors, c.errors);
        EXPECT_EQ(rows(), std::vector<std::string>{"1|2"});
        EXPECT_FALSE(in_transaction());
    }
}

// Inside a transaction of the host, the load touches only its own rows.
TEST_F(CsvImport, FailedCommitIsReportedAndRolledBack) {
    // A reader in the middle of a query keeps the writer from committing.
    const std::string file = dir.file("shared.db");
    Database writer(file);
    Database reader(file);
    writer.exec("CREATE TABLE t(c1, c2); INSERT INTO t VALUES('old', 'row')");
    sqlite3_stmt *reading = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT * FROM t", -1, &reading, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
    const std::string csv = dir.write("rows.csv", "a,b\nc,d\n");
    CapturedStream err(stderr);
    EXPECT_EQ(ek_import_csv(writer, "t", csv.c_str()), -1);
    EXPECT_EQ(err.text(), "Error: database is locked\n");
    EXPECT_NE(sqlite3_get_autocommit(writer), 0) << "no transaction left open";
    sqlite3_finalize(reading);
    EXPECT_EQ(writer.rows("SELECT * FROM t"), std::vector<std::string>{"old|row"});
}

TEST_F(CsvImport, LoadInsideHostTransaction) {
    db.exec("CREATE TABLE t(a UNIQUE, b)");
    db.exec("BEGIN");
    db.exec("INSERT INTO t VALUES('host', 0)");

    Outcome outcome = load("t", "1,x\nhost,y\n");
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, "Error: UNIQUE constraint failed: t.a\n");
    EXPECT_TRUE(in_transaction());
    EXPECT_EQ(rows(), std::vector<std::string>{"host|0"});

    outcome = load_path("t", dir.file("missing.csv"));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_TRUE(in_transaction());

    outcome = load("t", "2,x\n3,y\n");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_TRUE(in_transaction());
    EXPECT_EQ(rows(), (std::vector<std::string>{"host|0", "2|x", "3|y"}));
    // No savepoint of the load is left: the host's rollback undoes all.
    db.exec("ROLLBACK");
    EXPECT_EQ(rows(), std::vector<std::string>{});

    db.exec("BEGIN");
    db.exec("INSERT INTO t VALUES('host', 0)");
    EXPECT_EQ(load("t", "4,x\n4,y\n").result, -1);
    db.exec("COMMIT");
    EXPECT_EQ(rows(), std::vector<std::string>{"host|0"});
}

// SQLite's allocator, wrapped so that blocks above a limit are refused.
// The load's own small allocations and SQLite's stay below it; a line
// buffer for a much longer line does not.
constexpr int kAllocationLimit = 1 << 20;
sqlite3_mem_methods system_allocator;

void *limited_malloc(int size) { return size > kAllocationLimit ? nullptr : system_allocator.xMalloc(size); }
void *limited_realloc(void *p, int size) {
    return size > kAllocationLimit ? nullptr : system_allocator.xRealloc(p, size);
}

class LimitedAllocator {
public:
    LimitedAllocator() {
        sqlite3_shutdown();
        sqlite3_config(SQLITE_CONFIG_GETMALLOC, &system_allocator);
        sqlite3_mem_methods limited = system_allocator;
        limited.xMalloc = limited_malloc;
        limited.xRealloc = limited_realloc;
        installed_ = sqlite3_config(SQLITE_CONFIG_MALLOC, &limited) == SQLITE_OK;
        sqlite3_initialize();
    }
    ~LimitedAllocator() {
        sqlite3_shutdown();
        sqlite3_config(SQLITE_CONFIG_MALLOC, &system_allocator);
        sqlite3_initialize();
    }
    bool installed() const { return installed_; }

private:
    bool installed_ = false;
};

TEST(CsvImportMemory, LineReaderOutOfMemoryRollsBack) {
    LimitedAllocator allocator;
    ASSERT_TRUE(allocator.installed());
    TempDir dir;
    const std::string path = dir.write("in.csv", "1\n2\n" + std::string(4 * kAllocationLimit, 'x') + "\n3\n");
    Database db;
    db.exec("CREATE TABLE t(a)");
    {
        CapturedStream err(stderr);
        EXPECT_EQ(ek_import_csv(db, "t", path.c_str()), -1);
        EXPECT_EQ(err.text(), "Error: out of memory\n");
    }
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "0");
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
}

}  // namespace
