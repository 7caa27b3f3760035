// dbutil init, csv and get.
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "shown_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace dbcli {
namespace {
// The rows inserted into one table of the main database.
struct InsertCount {
    const char *table;
    long long rows = 0;
};
}  // namespace
}  // namespace dbcli

extern "C" {
static void dbcli_count_insert(void *context, int operation, const char *database, const char *table, sqlite3_int64) {
    auto *count = static_cast<dbcli::InsertCount *>(context);
    if (operation == SQLITE_INSERT && std::strcmp(database, "main") == 0 && sqlite3_stricmp(table, count->table) == 0)
        ++count->rows;
}
}

namespace dbcli {

namespace {
constexpr std::size_t kValueBufferSize = 64 * 1024;

// Rows of table, or nothing when they cannot be counted (no such table).
std::optional<long long> row_count(sqlite3 *db, const std::string &table) {
    char *sql = sqlite3_mprintf("select count(*) from \"%w\"", table.c_str());
    if (!sql) return std::nullopt;
    sqlite3_stmt *statement = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    sqlite3_free(sql);
    std::optional<long long> count;
    if (rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
}

// True when table is an ordinary table with a rowid in the main database.
bool is_rowid_table(sqlite3 *db, const std::string &table) {
    sqlite3_stmt *statement = nullptr;
    bool rowid = false;
    if (sqlite3_prepare_v2(db,
                           "select 1 from pragma_table_list where schema = 'main' and name = ?1 collate nocase"
                           " and type = 'table' and wr = 0",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_STATIC) == SQLITE_OK) {
        rowid = sqlite3_step(statement) == SQLITE_ROW;
    }
    sqlite3_finalize(statement);
    return rowid;
}

// The rows one CSV load stores into its table. For an ordinary table,
// SQLite's update hook reports each row inserted into it, and neither the
// rows ON CONFLICT REPLACE deletes nor those that triggers or foreign-key
// actions write elsewhere, so a line that replaces a stored row counts as
// loaded. Any other table (a view, a table without rowid, a virtual
// table) is counted before and after, where a replaced row is no row
// more: the count errs towards lines reported as skipped, never towards
// skipped lines left unreported.
class StoredRows {
public:
    StoredRows(sqlite3 *db, const std::string &table)
        : db_(db), table_(table), hooked_(is_rowid_table(db, table)), inserted_{table.c_str()} {
        if (hooked_) sqlite3_update_hook(db_, dbcli_count_insert, &inserted_);
        else before_ = row_count(db_, table_);
    }
    ~StoredRows() {
        if (hooked_) sqlite3_update_hook(db_, nullptr, nullptr);
    }
    StoredRows(const StoredRows &) = delete;
    StoredRows &operator=(const StoredRows &) = delete;

    // Rows stored so far; nothing when they cannot be counted. Called
    // before the commit, while no other writer can change the table.
    std::optional<long long> stored() const {
        if (hooked_) return inserted_.rows;
        const std::optional<long long> after = row_count(db_, table_);
        if (!before_ || !after) return std::nullopt;
        return *after - *before_;
    }

private:
    sqlite3 *db_;
    const std::string &table_;
    bool hooked_;
    InsertCount inserted_;
    std::optional<long long> before_;
};

// Lines of a file as the CSV load reads them: each ends with a line feed,
// and a last one without it counts too. Nothing when it cannot be read.
std::optional<long long> line_count(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    long long lines = 0;
    char last = '\n';
    std::vector<char> chunk(1 << 16);
    for (;;) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        const char *const end = chunk.data() + n;
        for (const char *p = chunk.data();
             (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))); ++p)
            ++lines;
        last = end[-1];
    }
    close(fd);
    return lines + (last != '\n' ? 1 : 0);
}
}  // namespace

namespace {

constexpr OptionSpec kInitOptions[] = {
    {"--open-song", "", "create op_tb instead of cr_tb"},
};

int run_init(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kInitCommand);
    if (parsed.help) return print_help(kInitCommand);
    if (parsed.positional.size() != 1) throw UsageError("init needs exactly one database");
    const bool open_song = has_option(parsed, "--open-song");
    const Connection db(database_argument(parsed.positional.front()), OpenMode::create);
    ensure_schema(db, open_song);
    return kExitOk;
}

}  // namespace

const CommandSpec kInitCommand = {
    "init",
    "DB [--open-song]",
    "create the tables (safe to repeat)",
    "Opens or creates the SQLite file DB and creates song_tb, singer_tb and\n"
    "the extension table cr_tb (op_tb with --open-song). Tables that exist\n"
    "already are kept, so init can be repeated.\n",
    kInitOptions,
    std::size(kInitOptions),
    "",
    run_init,
};

namespace {

constexpr OptionSpec kCsvOptions[] = {
    {"--wait", "SECONDS", "how long to wait for another writer or a reader\n(default 60)"},
};

int run_csv(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kCsvCommand);
    if (parsed.help) return print_help(kCsvCommand);
    int wait_seconds = kDefaultWaitSeconds;
    for (const ParsedOption &option : parsed.options) wait_seconds = integer_option(option, 0, kLongestWaitSeconds);
    if (parsed.positional.size() < 3) throw UsageError("csv needs a database, a table and at least one FILE");
    const std::string &table = parsed.positional[1];
    const Connection db(database_argument(parsed.positional[0]), OpenMode::read_write, wait_seconds);
    const std::size_t total = parsed.positional.size() - 2;
    bool skipped_any = false;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string &file = parsed.positional[i + 2];
        bool stored = false;
        std::string problem;
        long long loaded = 0;
        {
            WriteTransaction transaction(db);
            int rc = transaction.begin();
            if (rc != SQLITE_OK) {
                problem = ": " + failure_text(rc);
            } else {
                const StoredRows rows(db.get(), table);
                const int result = ek_import_csv(db.get(), table.c_str(), file.c_str());
                const std::optional<long long> stored_rows = rows.stored();
                if (result != 1) {
                    problem = result == 0 ? " (the table has no columns)" : "";
                } else if (rc = transaction.commit(); rc != SQLITE_OK) {
                    problem = ": " + failure_text(rc);
                } else {
                    stored = true;
                    loaded = stored_rows.value_or(0);
                }
            }
        }
        if (stored) {
            const long long skipped = std::max(0LL, line_count(file).value_or(loaded) - loaded);
            skipped_any = skipped_any || skipped > 0;
            std::fprintf(stderr, "dbutil: %s: %s loaded, %s skipped\n", shown_name(file).c_str(),
                         count_of(static_cast<std::size_t>(loaded), "row").c_str(),
                         count_of(static_cast<std::size_t>(skipped), "line").c_str());
            continue;
        }
        std::fprintf(stderr, "dbutil: %s not loaded into %s%s; stopped after %zu of %s\n", shown_name(file).c_str(),
                     shown_name(table).c_str(), problem.c_str(), i, count_of(total, "file").c_str());
        return kExitProblems;
    }
    return skipped_any ? kExitProblems : kExitOk;
}

int run_get(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kGetCommand);
    if (parsed.help) return print_help(kGetCommand);
    if (parsed.positional.size() != 4) throw UsageError("get needs a database, a table, a song id and a column");
    const std::string &database = database_argument(parsed.positional[0]);
    const std::string &table = parsed.positional[1];
    const int sid = static_cast<int>(integer_argument("the song id", parsed.positional[2], INT32_MIN, INT32_MAX));
    const std::string &column = parsed.positional[3];

    const Connection db(database, OpenMode::read_only);
    std::vector<char> value(kValueBufferSize, '\0');
    const int result =
        ek_get_db_member_value_n(db.get(), table.c_str(), sid, column.c_str(), value.data(), value.size());
    switch (result) {
    case 1:
    case 2:
        std::printf("%s\n", value.data());
        std::fflush(stdout);
        if (result == 2) {
            std::fprintf(stderr, "dbutil: the value is longer than %zu bytes and was cut\n", kValueBufferSize - 1);
        }
        return kExitOk;
    case 0:
        std::fprintf(stderr, "dbutil: no row with SID %d in %s\n", sid, shown_name(table).c_str());
        return kExitProblems;
    default:
        std::fprintf(stderr, "dbutil: cannot read %s of %s\n", shown_name(column).c_str(), shown_name(table).c_str());
        return kExitProblems;
    }
}

}  // namespace

const CommandSpec kCsvCommand = {
    "csv",
    "DB TABLE FILE... [OPTIONS]",
    "load comma-separated files into a table",
    "Loads each comma-separated FILE, in order, into the existing TABLE of\n"
    "DB: one row per line, no header line, no quoting. Each file is one\n"
    "transaction and gets a line with the rows loaded and the lines skipped.\n"
    "Stops at the first file that is not loaded.\n",
    kCsvOptions,
    std::size(kCsvOptions),
    "Exit status 1 when a line was skipped or a file was not loaded.\n",
    run_csv,
};

const CommandSpec kGetCommand = {
    "get",
    "DB TABLE SID COLUMN",
    "print one column of one song",
    "Prints COLUMN of the row of TABLE whose SID is SID. Exit status 1 when\n"
    "there is no such row or the column or table does not exist.\n",
    nullptr,
    0,
    "",
    run_get,
};

}  // namespace dbcli
