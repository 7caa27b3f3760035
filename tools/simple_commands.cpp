// dbutil init, csv and get.
#include "cli.h"
#include "database.h"
#include "dbutil.h"

#include <cstdio>
#include <vector>

namespace dbcli {

namespace {
constexpr std::size_t kValueBufferSize = 64 * 1024;
}  // namespace

int run_init(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, {{"--open-song", false}}, "init");
    if (parsed.help) {
        print_command_help("init");
        return kExitOk;
    }
    if (parsed.positional.size() != 1) throw UsageError("init needs exactly one database");
    const bool open_song = !parsed.options.empty();
    const Connection db(parsed.positional.front(), OpenMode::create);
    if (!ensure_schema(db.get(), open_song)) {
        throw DatabaseError("cannot create the tables in " + parsed.positional.front());
    }
    return kExitOk;
}

int run_csv(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, {}, "csv");
    if (parsed.help) {
        print_command_help("csv");
        return kExitOk;
    }
    if (parsed.positional.size() < 3) throw UsageError("csv needs a database, a table and at least one FILE");
    const std::string &table = parsed.positional[1];
    const Connection db(parsed.positional[0], OpenMode::read_write);
    const std::size_t total = parsed.positional.size() - 2;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string &file = parsed.positional[i + 2];
        const int result = ek_import_csv(db.get(), table.c_str(), file.c_str());
        if (result != 1) {
            std::fprintf(stderr, "dbutil: %s not loaded into %s%s; stopped after %zu of %zu files\n",
                         file.c_str(), table.c_str(), result == 0 ? " (the table has no columns)" : "", i,
                         total);
            return kExitProblems;
        }
    }
    return kExitOk;
}

int run_get(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, {}, "get");
    if (parsed.help) {
        print_command_help("get");
        return kExitOk;
    }
    if (parsed.positional.size() != 4) throw UsageError("get needs a database, a table, a song id and a column");
    const std::string &table = parsed.positional[1];
    const std::optional<int> sid = parse_integer(parsed.positional[2]);
    if (!sid) throw UsageError("the song id must be an integer, not \"" + parsed.positional[2] + "\"");
    const std::string &column = parsed.positional[3];

    const Connection db(parsed.positional[0], OpenMode::read_only);
    std::vector<char> value(kValueBufferSize, '\0');
    const int result =
        ek_get_db_member_value_n(db.get(), table.c_str(), *sid, column.c_str(), value.data(), value.size());
    switch (result) {
    case 1:
    case 2:
        std::printf("%s\n", value.data());
        std::fflush(stdout);
        if (result == 2) {
            std::fprintf(stderr, "dbutil: the value is longer than %zu bytes and was cut\n",
                         kValueBufferSize - 1);
        }
        return kExitOk;
    case 0:
        std::fprintf(stderr, "dbutil: no row with SID %d in %s\n", *sid, table.c_str());
        return kExitProblems;
    default:
        std::fprintf(stderr, "dbutil: cannot read %s of %s\n", column.c_str(), table.c_str());
        return kExitProblems;
    }
}

}  // namespace dbcli
