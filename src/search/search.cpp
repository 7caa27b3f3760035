// dbutil_search and the index entries of the C API.
#include "dbutil.h"
#include "internal.h"
#include "search/query.h"
#include "search/readings_data.h"
#include "search/search_index.h"
#include "write/transaction.h"

#include <algorithm>

namespace dbutil::search {
namespace {

constexpr char kSongColumns[] = "SELECT SID, N, A, L, TYPE, W, W2, W3, YNINT FROM main.song_tb";
constexpr char kSongExists[] = "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'song_tb'";

std::optional<int64_t> optional_integer(sqlite3_stmt *statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(statement, column);
}

void read_text(sqlite3_stmt *statement, int column, std::string &out, bool &null) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    null = text == nullptr;
    out.assign(text ? text : "", text ? static_cast<std::size_t>(sqlite3_column_bytes(statement, column)) : 0);
}

void read_row(sqlite3_stmt *statement, SongRow &row) {
    row.sid = sqlite3_column_int64(statement, 0);
    read_text(statement, 1, row.name, row.name_null);
    read_text(statement, 2, row.singer, row.singer_null);
    read_text(statement, 3, row.language, row.language_null);
    row.type = optional_integer(statement, 4);
    row.w = optional_integer(statement, 5);
    row.w2 = optional_integer(statement, 6);
    row.w3 = optional_integer(statement, 7);
    row.ynint = optional_integer(statement, 8);
}

struct Found {
    SongRow row;
    bool exact;
};

// The box's order: exact initials first, then W (NULL first), N, SID.
bool before(const Found &a, const Found &b) {
    if (a.exact != b.exact) return a.exact;
    if (a.row.w.has_value() != b.row.w.has_value()) return !a.row.w.has_value();
    if (a.row.w && *a.row.w != *b.row.w) return *a.row.w < *b.row.w;
    if (a.row.name_null != b.row.name_null) return a.row.name_null;
    const int order = a.row.name.compare(b.row.name);
    if (order != 0) return order < 0;
    return a.row.sid < b.row.sid;
}

// Decides the rows that statement gives and keeps those that match.
int decide_rows(sqlite3_stmt *statement, const Query &query, std::vector<Found> &found) {
    int rc;
    Found candidate;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        read_row(statement, candidate.row);
        if (row_matches(query, candidate.row, candidate.exact)) found.push_back(candidate);
    }
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int scan(sqlite3 *db, const Query &query, std::vector<Found> &found) {
    int rc;
    Statement all = prepare(db, std::string(kSongColumns) + " WHERE typeof(SID) = 'integer'", rc);
    if (rc != SQLITE_OK) return rc;
    return decide_rows(all.get(), query, found);
}

int decide_sids(sqlite3 *db, const Query &query, const SidList &sids, std::vector<Found> &found) {
    int rc;
    Statement one = prepare(db, std::string(kSongColumns) + " WHERE SID = ?1 AND typeof(SID) = 'integer'", rc);
    if (rc != SQLITE_OK) return rc;
    for (const int64_t sid : sids) {
        sqlite3_bind_int64(one.get(), 1, sid);
        if ((rc = decide_rows(one.get(), query, found)) != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// A read transaction for the scope when the host has none open.
class ReadScope {
public:
    explicit ReadScope(sqlite3 *db) : db_(db) {
        if (!sqlite3_get_autocommit(db)) return;
        rc_ = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        own_ = rc_ == SQLITE_OK;
    }
    ~ReadScope() {
        if (own_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;
    int rc() const { return rc_; }

private:
    sqlite3 *db_;
    int rc_ = SQLITE_OK;
    bool own_ = false;
};

int song_table_exists(sqlite3 *db, bool &exists) {
    int rc;
    Statement statement = prepare(db, kSongExists, rc);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(statement.get());
    exists = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Folds the marks into a trusted index when db may write now: outside the
// host's transaction, on a writable database, with the lock free. Any
// failure leaves the marks, which the search then reads.
void try_fold_marks(sqlite3 *db) {
    if (!sqlite3_get_autocommit(db) || sqlite3_db_readonly(db, "main") != 0) return;
    IndexState state;
    int64_t marked = 0;
    if (index_state(db, state, marked) != SQLITE_OK || state != IndexState::trusted || marked == 0) return;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    const bool done = fold_marks(db) == SQLITE_OK && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!done && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// A failed call's code, with why in why.
int failure(int rc, sqlite3 *db, std::string &why) {
    why = rc == SQLITE_NOMEM ? "out of memory" : sqlite3_errmsg(db);
    return rc;
}

int run_search(sqlite3 *db, const Query &query, std::vector<Found> &found, std::string &why) {
    try_fold_marks(db);
    ReadScope scope(db);
    if (scope.rc() != SQLITE_OK) return scope.rc();
    bool exists = false;
    int rc = song_table_exists(db, exists);
    if (rc != SQLITE_OK) return rc;
    if (!exists) {
        why = "no table song_tb";
        return SQLITE_MISUSE;
    }
    IndexState state;
    int64_t marked = 0;
    if ((rc = index_state(db, state, marked)) != SQLITE_OK) return rc;
    if (state != IndexState::trusted) return scan(db, query, found);
    SidList candidates;
    bool narrowed = false;
    if ((rc = index_candidates(db, query, candidates, narrowed)) != SQLITE_OK) return rc;
    if (!narrowed) return scan(db, query, found);
    if (marked > 0) {
        SidList marks;
        if ((rc = marked_sids(db, marks)) != SQLITE_OK) return rc;
        SidList both;
        std::set_union(candidates.begin(), candidates.end(), marks.begin(), marks.end(), std::back_inserter(both));
        candidates = std::move(both);
    }
    return decide_sids(db, query, candidates, found);
}

// Runs body inside a guard of its own (a transaction, or a savepoint in
// the host's).
template <typename Body>
int guarded(sqlite3 *db, Body body) {
    TransactionStatements statements("dbutil_search_index");
    Transaction guard(db, statements);
    if (guard.rc() != SQLITE_OK) return guard.rc();
    bool exists = false;
    int rc = song_table_exists(db, exists);
    if (rc != SQLITE_OK) return rc;
    if (!exists) return SQLITE_MISUSE;
    if ((rc = body()) != SQLITE_OK) return rc;
    return guard.commit();
}

}  // namespace
}  // namespace dbutil::search

extern "C" {

int dbutil_search(sqlite3 *db, const dbutil_search_options *options, dbutil_search_callback callback, void *context,
                  int64_t *total) {
    using namespace dbutil::search;
    return dbutil::without_exceptions(SQLITE_NOMEM, [&] {
        if (total) *total = 0;
        // The reason of a failure, into the host's buffer when it gave one.
        std::string why;
        const auto tell = [&](int rc) {
            if (options && options->size >= sizeof(dbutil_search_options) && options->message &&
                options->message_size > 0)
                dbutil::copy_utf8(options->message, options->message_size, why);
            return rc;
        };
        if (!db || !options || options->size < sizeof(dbutil_search_options) || !callback) {
            why = "dbutil_search: bad call";
            return tell(SQLITE_MISUSE);
        }
        Query query;
        std::string error;
        if (!make_query(*options, query, error)) {
            why = "dbutil_search: " + error;
            return tell(error.rfind("initials", 0) == 0 ? SQLITE_ERROR : SQLITE_MISUSE);
        }
        std::vector<Found> found;
        const int rc = run_search(db, query, found, why);
        if (rc == SQLITE_MISUSE) return tell(rc);
        if (rc != SQLITE_OK) return tell(failure(rc, db, why));
        tell(SQLITE_OK);
        std::sort(found.begin(), found.end(), before);
        if (total) *total = static_cast<int64_t>(found.size());
        const std::size_t first =
            static_cast<std::size_t>(std::min<int64_t>(query.offset, static_cast<int64_t>(found.size())));
        std::size_t last = found.size();
        if (query.limit >= 0) last = std::min<std::size_t>(last, first + static_cast<std::size_t>(query.limit));
        for (std::size_t i = first; i < last; ++i) {
            const SongRow &row = found[i].row;
            dbutil_search_song song = {sizeof(dbutil_search_song), row.sid,
                                       row.name.c_str(),           row.singer.c_str(),
                                       row.language.c_str(),       row.type.value_or(0),
                                       row.w.value_or(0),          found[i].exact ? 1 : 0};
            if (callback(context, &song) != 0) return SQLITE_ABORT;
        }
        return SQLITE_OK;
    });
}

int dbutil_search_build_index(sqlite3 *db) {
    return dbutil::without_exceptions(SQLITE_NOMEM, [&] {
        if (!db) return SQLITE_MISUSE;
        return dbutil::search::guarded(db, [&] { return dbutil::search::build_index(db); });
    });
}

int dbutil_search_drop_index(sqlite3 *db) {
    return dbutil::without_exceptions(SQLITE_NOMEM, [&] {
        if (!db) return SQLITE_MISUSE;
        return dbutil::search::guarded(db, [&] { return dbutil::search::drop_index(db); });
    });
}

int dbutil_search_index_state(sqlite3 *db, int64_t *marked) {
    return dbutil::without_exceptions(-SQLITE_NOMEM, [&] {
        if (marked) *marked = 0;
        if (!db) return -SQLITE_MISUSE;
        dbutil::search::IndexState state;
        int64_t count = 0;
        const int rc = dbutil::search::index_state(db, state, count);
        if (rc != SQLITE_OK) return -rc;
        if (marked) *marked = count;
        return static_cast<int>(state);
    });
}

namespace {

void sort_key_function(sqlite3_context *context, int, sqlite3_value **values) {
    using dbutil::search::System;
    const auto *system = reinterpret_cast<const char *>(sqlite3_value_text(values[1]));
    System which;
    if (system && std::strcmp(system, "pinyin") == 0) which = System::pinyin;
    else if (system && std::strcmp(system, "zhuyin") == 0) which = System::zhuyin;
    else if (system && std::strcmp(system, "jyutping") == 0) which = System::jyutping;
    else {
        sqlite3_result_error(context, "dbutil_sort_key: the system is pinyin, zhuyin or jyutping", -1);
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(values[0]));
    if (!text) {
        sqlite3_result_null(context);
        return;
    }
    const std::size_t size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
    const bool done = dbutil::without_exceptions(false, [&] {
        const std::string key = dbutil::search::sort_key(std::string_view(text, size), which);
        sqlite3_result_blob(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        return true;
    });
    if (!done) sqlite3_result_error_nomem(context);
}

}  // namespace

int dbutil_search_register_functions(sqlite3 *db) {
    if (!db) return SQLITE_MISUSE;
    return sqlite3_create_function_v2(db, "dbutil_sort_key", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      sort_key_function, nullptr, nullptr, nullptr);
}

const char *dbutil_search_unicode_version(void) { return dbutil::search::kUnicodeVersion; }

}  // extern "C"
