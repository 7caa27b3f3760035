// dbutil init, csv and get.
#include "cli.h"
#include "database.h"
#include "dbutil.h"
#include "shown_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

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
        lines += std::count(chunk.data(), chunk.data() + n, '\n');
        last = chunk[static_cast<std::size_t>(n - 1)];
    }
    close(fd);
    return lines + (last != '\n' ? 1 : 0);
}
}  // namespace

int run_init(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, {{"--open-song", false}}, "init");
    if (parsed.help) {
        print_command_help("init");
        return kExitOk;
    }
    if (parsed.positional.size() != 1) throw UsageError("init needs exactly one database");
    const bool open_song = !parsed.options.empty();
    const Connection db(database_argument(parsed.positional.front()), OpenMode::create);
    ensure_schema(db, open_song);
    return kExitOk;
}

int run_csv(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, {{"--wait", true}}, "csv");
    if (parsed.help) {
        print_command_help("csv");
        return kExitOk;
    }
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
                const std::optional<long long> before = row_count(db.get(), table);
                const int result = ek_import_csv(db.get(), table.c_str(), file.c_str());
                const std::optional<long long> after = row_count(db.get(), table);
                if (result != 1) {
                    problem = result == 0 ? " (the table has no columns)" : "";
                } else if (rc = transaction.commit(); rc != SQLITE_OK) {
                    problem = ": " + failure_text(rc);
                } else {
                    stored = true;
                    if (before && after) loaded = *after - *before;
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
    const ParsedArguments parsed = parse_arguments(args, {}, "get");
    if (parsed.help) {
        print_command_help("get");
        return kExitOk;
    }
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

}  // namespace dbcli
