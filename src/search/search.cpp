// dbutil_search and the index entries of the C API.
#include "dbutil.h"
#include "internal.h"
#include "search/query.h"
#include "search/readings_data.h"
#include "search/search_index.h"
#include "write/schema.h"
#include "write/transaction.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace dbutil::search {
namespace {

// Decides every row of song_tb and keeps those that match.
int scan(sqlite3 *db, const Query &query, std::vector<Found> &found) {
    int rc;
    Statement all = prepare(db, std::string(kSongColumns) + " WHERE typeof(SID) = 'integer'", rc);
    if (rc != SQLITE_OK) return rc;
    Found candidate;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        read_row(all.get(), candidate.row);
        if (row_matches(query, candidate.row, candidate.exact)) found.push_back(candidate);
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The page of a scan: every match sorted, offset and limit taken.
void scan_page(const Query &query, std::vector<Found> &found, int64_t &total) {
    std::sort(found.begin(), found.end(), found_before);
    total = static_cast<int64_t>(found.size());
    const std::size_t first =
        static_cast<std::size_t>(std::min<int64_t>(query.offset, static_cast<int64_t>(found.size())));
    std::size_t last = found.size();
    if (query.limit >= 0) last = std::min<std::size_t>(last, first + static_cast<std::size_t>(query.limit));
    found.erase(found.begin() + static_cast<std::ptrdiff_t>(last), found.end());
    found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(first));
}

int song_table_exists(sqlite3 *db, bool &exists) {
    const int rc = find_table(db, "main", "song_tb");
    exists = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Whether the index is to be built anew before a search: when it is one
// of an older format or other readings, or holds more marks than a search
// decides on their rows.
bool rebuild_due(IndexState state, int64_t marked, bool older) {
    return (state == IndexState::trusted && marked > kMarksDecidedEachTime) ||
           (state == IndexState::untrusted && older);
}

// Builds the index anew, when db may write now: outside the host's
// transaction, on a writable database, with the write lock free at once.
// Any failure leaves the index as it was, which the search then scans
// past or reads with its marks.
void rebuild(sqlite3 *db) {
    if (!sqlite3_get_autocommit(db) || sqlite3_db_readonly(db, "main") != 0) return;
    TransactionStatements statements("dbutil_search_rebuild");
    Transaction guard(db, statements, WriteLock{std::chrono::steady_clock::now()});
    if (guard.rc() != SQLITE_OK) return;
    if (build_index(db) == SQLITE_OK) guard.commit();
}

// A failed call's code, with why in why.
int failure(int rc, sqlite3 *db, std::string &why) {
    why = rc == SQLITE_NOMEM ? "out of memory" : sqlite3_errmsg(db);
    return rc;
}

// The page of query and the number of songs that match, from the index
// when it is trusted, else by a scan, inside one read of the database.
int run_search(sqlite3 *db, const Query &query, std::vector<Found> &page, int64_t &total, std::string &why) {
    const bool may_rebuild = sqlite3_get_autocommit(db) != 0;
    for (int attempt = 0;; ++attempt) {
        TransactionStatements statements("dbutil_search");
        Transaction read(db, statements);
        if (read.rc() != SQLITE_OK) return read.rc();
        bool exists = false;
        int rc = song_table_exists(db, exists);
        if (rc != SQLITE_OK) return rc;
        if (!exists) {
            why = "no table song_tb";
            return SQLITE_MISUSE;
        }
        IndexState state;
        int64_t marked = 0;
        bool older = false;
        if ((rc = index_state(db, state, marked, &older)) != SQLITE_OK) return rc;
        if (attempt == 0 && may_rebuild && rebuild_due(state, marked, older)) {
            read.rollback();
            rebuild(db);
            continue;
        }
        if (state != IndexState::trusted) {
            if ((rc = scan(db, query, page)) != SQLITE_OK) return rc;
            scan_page(query, page, total);
            return SQLITE_OK;
        }
        std::vector<int64_t> marks;
        if (marked > 0 && (rc = marked_sids(db, marks)) != SQLITE_OK) return rc;
        return index_search(db, query, marks, page, total);
    }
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
        std::vector<Found> page;
        int64_t count = 0;
        const int rc = run_search(db, query, page, count, why);
        if (rc == SQLITE_MISUSE) return tell(rc);
        if (rc == SQLITE_CORRUPT && sqlite3_errcode(db) != SQLITE_CORRUPT) {
            why = "dbutil_search: the search index is damaged (dbutil_search_build_index builds it anew)";
            return tell(rc);
        }
        if (rc != SQLITE_OK) return tell(failure(rc, db, why));
        tell(SQLITE_OK);
        if (total) *total = count;
        for (const Found &found : page) {
            const SongRow &row = found.row;
            const dbutil_search_song song = {sizeof(dbutil_search_song), row.sid,
                                             row.name.c_str(),           row.singer.c_str(),
                                             row.language.c_str(),       row.type.value_or(0),
                                             row.w.value_or(0),          found.exact ? 1 : 0};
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
