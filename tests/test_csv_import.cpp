// Loading comma-separated files into a table with ek_import_csv.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
    Outcome load(const std::string &table, const std::string &bytes) {
        return load_path(table, dir.write("in.csv", bytes));
    }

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
        {"empty line in a three-column table",
         3,
         "a,b,c\n\n",
         {"a|b|c"},
         "Error: %s line 2: expected 3 columns of data but found 1\n"},
        {"wrong field counts are skipped with their line numbers",
         3,
         "1,2\n3,4,5\n6,7,8,9,10\n11,12,13",
         {"3|4|5", "11|12|13"},
         "Error: %s line 1: expected 3 columns of data but found 2\n"
         "Error: %s line 3: expected 3 columns of data but found 5\n"},
        {"CR after ASCII ends the data",
         3,
         "a,b,c\rx,y\nd,e\r,f\n",
         {"a|b|c"},
         "Error: %s line 2: expected 3 columns of data but found 2\n"},
        {"CR at the start of a line or after a comma ends the data",
         2,
         "\r1,2\n1,\r2\n",
         {"1|"},
         "Error: %s line 1: expected 2 columns of data but found 1\n"},
        {"CR after a high byte is data", 2, "\xC3\xA9\r,\xE4\xB8\x80\r\rz\n", {"\xC3\xA9\r|\xE4\xB8\x80\r"}, ""},
        {"CR before LF after a high byte goes with the line end", 1, "\xC3\xA9\r\n", {"\xC3\xA9"}, ""},
        {"CR without LF at the end of the file", 1, "a\r", {"a"}, ""},
        {"zero byte lines are reported and skipped",
         2,
         "1,2\n3\0,4\n5,6\n\0\n7,8\r\0\n"s,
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
    EXPECT_EQ(outcome.errors, "Error: " + path() +
                                  " line 2: expected 2 columns of data but found 1\n"
                                  "Error: UNIQUE constraint failed: t.a\n");
    EXPECT_EQ(rows(), std::vector<std::string>{"kept|0"});
    EXPECT_FALSE(in_transaction());
}

// A line longer than the connection's length limit cannot become a row: it
// is reported and skipped like a line with the wrong field count, wherever
// the reader's blocks cut it, and the lines around it are stored. A line
// at the limit still reaches SQLite, whose record of it is too big.
TEST_F(CsvImport, LinesOverTheLengthLimitAreReportedAndSkipped) {
    constexpr int kLimit = 100;
    const std::string at_limit(kLimit, 'a');
    const std::string over(kLimit + 1, 'b');
    const std::string far_over(300 * 1024, 'c');  // several reads of the reader
    struct Case {
        const char *name;
        std::string input;
        int result;
        std::vector<std::string> rows;
        std::vector<int> reported_lines;
        std::string row_error;
    };
    const std::vector<Case> cases = {
        {"below the limit", std::string(kLimit - 10, 'a') + "\n", 1, {std::string(kLimit - 10, 'a')}, {}, ""},
        {"at the limit", "x\n" + at_limit + "\n", -1, {}, {}, "Error: string or blob too big\n"},
        {"at the limit with CR LF", over + "\n" + at_limit + "\r\n", -1, {}, {1}, "Error: string or blob too big\n"},
        {"one byte over", "x\n" + over + "\ny\n", 1, {"x", "y"}, {2}, ""},
        {"one byte over without a line end", "x\n" + over, 1, {"x"}, {2}, ""},
        {"far over, between lines",
         "x\n" + far_over + "\n" + far_over + "\r\ny\n" + far_over,
         1,
         {"x", "y"},
         {2, 3, 5},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000000);
        db.exec("DROP TABLE IF EXISTS t");
        create_table(db, 1);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLimit);
        const Outcome outcome = load("t", c.input);
        EXPECT_EQ(outcome.result, c.result);
        std::string expected;
        for (int line : c.reported_lines)
            expected += "Error: " + path() + " line " + std::to_string(line) + ": line longer than 100 bytes\n";
        EXPECT_EQ(outcome.errors, expected + c.row_error);
        EXPECT_EQ(rows(), c.rows);
        EXPECT_FALSE(in_transaction());
    }
}

// The bytes of an overlong line are dropped as they are read: a 64 MiB
// line (a hole of a sparse file, so the test writes almost nothing) goes
// by while SQLite's allocator, which holds the line buffer, stays within a
// few blocks.
TEST_F(CsvImport, OverlongLineIsNotHeldInMemory) {
    create_table(db, 2);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000);
    const std::string file = dir.write("in.csv", "a,b\n");
    constexpr off_t kHole = 64 << 20;
    {
        const int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string tail = "\nc,d\n";
        EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), 4 + kHole), static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    const sqlite3_int64 before = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    const Outcome outcome = load_path("t", file);
    const sqlite3_int64 peak = sqlite3_memory_highwater(0) - before;
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.errors, "Error: " + file + " line 2: line longer than 1000 bytes\n");
    EXPECT_EQ(rows(), (std::vector<std::string>{"a|b", "c|d"}));
    EXPECT_LT(peak, 1 << 20) << "the load held " << peak << " bytes of SQLite memory at its peak";
}

// Only a regular file is read. A FIFO is opened without waiting for a
// writer and then refused like a device, a socket and a folder, all with
// the message of a file that cannot be opened.
TEST_F(CsvImport, OnlyRegularFilesAreRead) {
    db.exec("CREATE TABLE t(a, b)");
    db.exec("INSERT INTO t VALUES(1, 2)");
    const std::string fifo = dir.file("fifo.csv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = dir.file("socket.csv");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    const std::string device_link = dir.file("zero.csv");
    ASSERT_EQ(symlink("/dev/zero", device_link.c_str()), 0);
    const std::string folder = dir.file("folder.csv");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    for (const std::string &path : {fifo, socket_path, std::string("/dev/zero"), device_link, folder}) {
        SCOPED_TRACE(path);
        const Outcome outcome = load_path("t", path);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.errors, "Error: cannot open \"" + path + "\"\n");
        EXPECT_EQ(rows(), std::vector<std::string>{"1|2"});
        EXPECT_FALSE(in_transaction());
    }
    close(listener);
}

// Each row gets the values of its own line: an empty field, a text or an
// integer after any of them in the row before, and the same integer again.
TEST_F(CsvImport, EachRowHoldsItsOwnLinesValues) {
    db.exec("CREATE TABLE t(i INTEGER, n INT, a)");
    const Outcome outcome = load("t", ",7,x\n,7,\n7,,7\n7,7,7\nbad\n,,\nx,8,\n,8,8\n-8,9,\n");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.errors, "Error: " + path() + " line 5: expected 3 columns of data but found 1\n");
    EXPECT_EQ(db.rows("SELECT quote(i), quote(n), quote(a) FROM t ORDER BY rowid"),
              (std::vector<std::string>{"''|7|'x'", "''|7|''", "7|''|'7'", "7|7|'7'", "''|''|''", "'x'|8|''",
                                        "''|8|'8'", "-8|9|''"}));
}

// A field bound as an integer must give what SQLite gives the same field
// bound as text: the same value and the same type, in every kind of
// column, and in the rows a view's INSTEAD OF trigger sees. The trace of
// the inserts shows which fields went in as integers.
TEST_F(CsvImport, IntegerBindingStoresWhatTextWould) {
    const std::vector<std::string> forms = {
        "0",
        "5",
        "-5",
        "42",
        "9223372036854775807",
        "-9223372036854775808",
        "007",
        "00",
        "+5",
        " 5",
        "5 ",
        "\t5",
        "5.0",
        "5.",
        ".5",
        "1e3",
        "1E3",
        "-0",
        "+0",
        "-00",
        "9223372036854775808",
        "-9223372036854775809",
        "99999999999999999999",
        "",
        "-",
        "--5",
        "0x10",
        "12abc",
        "1_000",
        "\xD9\xA5",
        "5\xC2\xA0",
        "1,5",
    };
    const char *columns = "i INTEGER, n INT, b BIGINT, p POINT, u NUMERIC, r REAL, x TEXT, o BLOB, a";
    constexpr int kColumns = 9;
    db.exec(std::string("CREATE TABLE t(") + columns + ")");
    db.exec(std::string("CREATE TABLE reference(") + columns + ")");
    db.exec(std::string("CREATE TABLE seen(") + columns + ")");
    db.exec("CREATE VIEW v AS SELECT * FROM t");
    db.exec(
        "CREATE TRIGGER v_insert INSTEAD OF INSERT ON v BEGIN INSERT INTO seen VALUES("
        "quote(NEW.i), quote(NEW.n), quote(NEW.b), quote(NEW.p), quote(NEW.u), quote(NEW.r), quote(NEW.x), "
        "quote(NEW.o), quote(NEW.a)); END");

    std::string input;
    sqlite3_stmt *text_insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO reference VALUES(?,?,?,?,?,?,?,?,?)", -1, &text_insert, nullptr),
              SQLITE_OK);
    std::vector<std::string> expected_seen;
    for (const std::string &form : forms) {
        if (form.find(',') != std::string::npos) continue;  // a comma separates fields
        std::string line = form;
        std::string seen = "'" + form + "'";
        for (int k = 1; k < kColumns; ++k) {
            line += "," + form;
            seen += "|'" + form + "'";
        }
        input += line + "\n";
        expected_seen.push_back(seen);
        for (int k = 1; k <= kColumns; ++k)
            sqlite3_bind_text(text_insert, k, form.data(), static_cast<int>(form.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(text_insert), SQLITE_DONE);
        sqlite3_reset(text_insert);
    }
    sqlite3_finalize(text_insert);

    std::vector<std::string> inserts;
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void *context, void *statement, void *) {
            char *sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
            if (sql && std::strncmp(sql, "INSERT INTO 't'", 15) == 0)
                static_cast<std::vector<std::string> *>(context)->push_back(sql);
            sqlite3_free(sql);
            return 0;
        },
        &inserts);
    Outcome outcome = load("t", input);
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.errors, "");
    std::string both = "SELECT ";
    for (const char *column : {"i", "n", "b", "p", "u", "r", "x", "o", "a"})
        both += std::string(column == std::string("i") ? "" : " || '|' || ") + "typeof(" + column +
                ") || ' ' || quote(" + column + ")";
    EXPECT_EQ(db.rows(both + " FROM t ORDER BY rowid"), db.rows(both + " FROM reference ORDER BY rowid"));

    // The canonical forms, and only they, went in as integers, and only in
    // the four columns of INTEGER affinity.
    ASSERT_EQ(inserts.size(), expected_seen.size());
    for (std::size_t row = 0; row < inserts.size(); ++row) {
        const std::string &form = forms[row];
        const bool canonical = row < 6;
        std::string want = "INSERT INTO 't' VALUES(";
        for (int k = 0; k < kColumns; ++k) {
            want += k ? "," : "";
            want += canonical && k < 4 ? form : "'" + form + "'";
        }
        EXPECT_EQ(inserts[row], want + ")");
    }

    // A view passes the values on to its trigger untouched by any
    // affinity, so there every field stays text.
    outcome = load("v", input);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(db.rows("SELECT * FROM seen ORDER BY rowid"), expected_seen);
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

    // A deferred constraint is checked only by COMMIT; its message names it.
    writer.exec(
        "PRAGMA foreign_keys=ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(id, parent REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    const std::string orphans = dir.write("orphans.csv", "1,7\n2,8\n");
    CapturedStream fk_err(stderr);
    EXPECT_EQ(ek_import_csv(writer, "child", orphans.c_str()), -1);
    EXPECT_EQ(fk_err.text(), "Error: FOREIGN KEY constraint failed\n");
    EXPECT_NE(sqlite3_get_autocommit(writer), 0) << "no transaction left open";
    EXPECT_EQ(writer.value("SELECT count(*) FROM child"), "0");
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

namespace {

// dbutil_import_csv_counts: the counts are the load's own lines, whatever the
// table's triggers and conflict clauses do, and a header line is skipped
// only when asked and only as the first line.
TEST_F(CsvImport, CountsAreTheLoadsOwnLines) {
    db.exec(
        "CREATE TABLE t(SID INTEGER, K INTEGER);"
        "CREATE TRIGGER twice AFTER INSERT ON t WHEN new.K >= 0 BEGIN INSERT INTO t VALUES(new.SID, -1); END;"
        "CREATE TABLE once(SID INTEGER PRIMARY KEY ON CONFLICT IGNORE, K);"
        "CREATE VIEW v AS SELECT SID, K FROM once;"
        "CREATE TRIGGER into_once INSTEAD OF INSERT ON v BEGIN INSERT INTO once VALUES(new.SID, new.K); END;"
        "CREATE TRIGGER quiet BEFORE INSERT ON once WHEN new.K = 'skip' BEGIN SELECT RAISE(IGNORE); END;");
    struct Case {
        const char *table;
        std::string input;
        int skip_header;
        long long stored, skipped, ignored;
        int header;
    };
    const std::vector<Case> cases = {
        {"t", "1,1\n2,2\nbad\n3,3\n4\n", 0, 3, 2, 0, 0},
        {"t", "SID,K\n5,5\n", 1, 1, 0, 0, 1},
        {"t", "sid,k\r\n6,6\n", 1, 1, 0, 0, 1},
        {"t", "7,7\nSID,K\n", 1, 2, 0, 0, 0},  // only the first line is a header
        // A first line that is skipped leaves the second a row, names or not.
        {"t", "SID\nSID,K\n", 1, 1, 1, 0, 0},
        {"t", std::string("SID\0,K\nSID,K\n", 13), 1, 1, 1, 0, 0},
        {"t", "SID,K\n", 0, 1, 0, 0, 0},  // not asked: a row
        {"t", "SID,K,X\n8,8\n", 1, 1, 1, 0, 0},
        {"t", "SID ,K\n", 1, 1, 0, 0, 0},  // not the names: data
        {"once", "1,a\n1,b\n2,skip\n3,c\n", 0, 2, 0, 2, 0},
        {"v", "4,d\n4,e\n5,f\n", 0, 3, 0, 0, 0},  // the view's trigger took each line
    };
    for (const Case &c : cases) {
        const std::string file = dir.write("in.csv", c.input);
        dbutil_csv_load load = DBUTIL_CSV_LOAD_INIT;
        load.skip_header = c.skip_header;
        load.stored = load.skipped = load.ignored = 99;
        CapturedStream err(stderr);
        EXPECT_EQ(dbutil_import_csv_counts(db, c.table, file.c_str(), &load), 1) << c.input;
        const std::string errors = err.text();
        EXPECT_EQ(load.stored, c.stored) << c.input;
        EXPECT_EQ(load.skipped, c.skipped) << c.input;
        EXPECT_EQ(load.ignored, c.ignored) << c.input;
        EXPECT_EQ(load.header, c.header) << c.input;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), c.skipped) << errors;
    }
    // The rows of the lines (a text K is above every number), not the
    // trigger's.
    EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE K >= 0"), "12");
    EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE SID = 'SID' AND K = 'K'"), "4");
    EXPECT_EQ(db.value("SELECT group_concat(SID || K, ' ') FROM once"), "1a 3c 4d 5f");

    // Without counts it is ek_import_csv; a failed load stores nothing and
    // says so in its counts; a struct of another size is refused.
    const std::string rows = dir.write("rows.csv", "9,9\n");
    EXPECT_EQ(dbutil_import_csv_counts(db, "t", rows.c_str(), nullptr), 1);
    dbutil_csv_load failed = DBUTIL_CSV_LOAD_INIT;
    db.exec("CREATE TABLE strict(K INTEGER CHECK (K < 5))");
    const std::string breaks = dir.write("breaks.csv", "1\n2\n9\n");
    {
        CapturedStream err(stderr);
        EXPECT_EQ(dbutil_import_csv_counts(db, "strict", breaks.c_str(), &failed), -1);
        EXPECT_EQ(err.text(), "Error: CHECK constraint failed: K < 5\n");
    }
    EXPECT_EQ(failed.stored, 0);
    EXPECT_EQ(db.value("SELECT count(*) FROM strict"), "0");
    dbutil_csv_load small = DBUTIL_CSV_LOAD_INIT;
    small.size = sizeof small - 1;
    CapturedStream err(stderr);
    EXPECT_EQ(dbutil_import_csv_counts(db, "t", rows.c_str(), &small), -1);
    EXPECT_EQ(err.text(), "Error: dbutil_csv_load of " + std::to_string(sizeof small - 1) + " bytes, not " +
                              std::to_string(sizeof small) + " (use DBUTIL_CSV_LOAD_INIT)\n");
    EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE SID = 9"), "2");
}

// The path and SQLite's messages reach standard error with their control
// characters escaped, so neither can move the cursor or forge a line.
TEST_F(CsvImport, MessagesEscapeControlCharacters) {
    create_table(db, 2);
    db.exec(
        "CREATE TRIGGER loud BEFORE INSERT ON t WHEN new.c1 = 'x' BEGIN"
        " SELECT RAISE(ABORT, '\033[2J\nError: forged\\\xc2\x9b'); END");
    const std::string path = dir.write("a\033[31m\nb\\.csv", "1\n2,y\nx,1\n");
    const std::string shown = dir.path() + "/a\\033[31m\\nb\\\\.csv";
    const Outcome outcome = load_path("t", path);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, "Error: " + shown + " line 1: expected 2 columns of data but found 1\n" +
                                  "Error: \\033[2J\\nError: forged\\\\\\302\\233\n");
    const Outcome missing = load_path("t", dir.file("gone\r.csv"));
    EXPECT_EQ(missing.errors, "Error: cannot open \"" + dir.path() + "/gone\\r.csv\"\n");
    EXPECT_TRUE(rows().empty());
}

}  // namespace
