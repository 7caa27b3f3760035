// Keystroke queries on a catalogue: dbutil_search (with the index the
// catalogue holds) side by side with the floor, a program that scans every
// row of song_tb and tests the same criteria in C (and, for parts of
// names, with LIKE '%...%'), each query one page of 20 songs.
//
//   search_bench DB QUERIES_FILE [RUNS [FLOOR_EVERY]]
//   search_bench --once index|scan DB QUERIES_FILE EVERY
//
// The queries are made once from the catalogue with a fixed seed and
// written to QUERIES_FILE (one per line: kind, then the typed text): the
// prefixes of the pinyin and zhuyin initials of random titles as a remote
// types them, parts of one to three characters of titles and singers, and
// first-character strokes. Each run times the queries on each contender,
// in an order that rotates between runs, and prints per contender the
// median and the 99th percentile; the last lines give the ratios of each
// run's medians, min/median/max over the runs. The index answers every
// query, after one untimed pass that warms the cache; the C scan and LIKE,
// whose time hardly depends on the query (each reads every row), answer
// every FLOOR_EVERY-th (default 10) and every part of a name.
//
// --once runs one contender once over every EVERY-th query (none for 0)
// and prints nothing: run under qemu-arm with bench/qemu_insn_count.c, the
// difference of two counts divided by the number of queries is the
// instructions per query.
#include "dbutil.h"
#include "search/query.h"
#include "search/text.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ds = dbutil::search;

namespace {

enum class Kind { initials, zhuyin, part, strokes };

struct Query {
    Kind kind;
    std::string text;
};

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::initials: return "initials";
    case Kind::zhuyin: return "zhuyin";
    case Kind::part: return "part";
    case Kind::strokes: return "strokes";
    }
    return "";
}

struct Row {
    int64_t sid;
    std::string name, singer;
    int64_t w;
};

std::vector<Row> read_rows(sqlite3 *db) {
    std::vector<Row> rows;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT SID, coalesce(N, ''), coalesce(A, ''), coalesce(W, 0) FROM song_tb", -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(st, 0), reinterpret_cast<const char *>(sqlite3_column_text(st, 1)),
                        reinterpret_cast<const char *>(sqlite3_column_text(st, 2)), sqlite3_column_int64(st, 3)});
    }
    sqlite3_finalize(st);
    return rows;
}

// The initials a remote would type for a title, in one system, as far as
// every element has one.
std::string typed_initials(const std::string &name, int system) {
    std::string typed;
    for (const ds::Element &e : ds::elements_of(name)) {
        if (e.initials[system].empty()) break;
        ds::append_utf8(typed, e.initials[system][0]);
    }
    return typed;
}

std::vector<Query> make_queries(const std::vector<Row> &rows) {
    std::mt19937 random(42);
    std::vector<Query> queries;
    while (queries.size() < 1200) {
        const Row &row = rows[random() % rows.size()];
        const std::vector<uint32_t> units = ds::decode_all(row.name);
        switch (random() % 4) {
        case 0:
        case 1: {
            const int system = random() % 3 == 0 ? 1 : 0;
            const std::vector<uint32_t> typed = ds::decode_all(typed_initials(row.name, system));
            std::string prefix;
            for (std::size_t i = 0; i < typed.size() && i < 5; ++i) {
                ds::append_utf8(prefix, typed[i]);
                queries.push_back({system ? Kind::zhuyin : Kind::initials, prefix});
            }
            break;
        }
        case 2: {
            const std::string &text = random() % 3 == 0 ? row.singer : row.name;
            const std::vector<uint32_t> t = ds::decode_all(text);
            if (t.empty()) break;
            const std::size_t start = random() % t.size();
            const std::size_t length = 1 + random() % std::min<std::size_t>(3, t.size() - start);
            std::string part;
            for (std::size_t i = start; i < start + length; ++i) ds::append_utf8(part, t[i]);
            queries.push_back({Kind::part, part});
            break;
        }
        default:
            if (row.w > 0 && row.w < 40) queries.push_back({Kind::strokes, std::to_string(row.w)});
        }
    }
    return queries;
}

int ignore(void *, const dbutil_search_song *) { return 0; }

// The library, one page of 20.
void library_query(sqlite3 *db, const Query &q) {
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    options.limit = 20;
    if (q.kind == Kind::initials || q.kind == Kind::zhuyin) options.initials = q.text.c_str();
    if (q.kind == Kind::part) options.text = q.text.c_str();
    if (q.kind == Kind::strokes) {
        options.stroke_count = 1;
        options.strokes[0] = std::atoi(q.text.c_str());
    }
    if (dbutil_search(db, &options, ignore, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "search_bench: dbutil_search failed\n");
        std::exit(1);
    }
}

// The floor: every row of song_tb read and tested in C, the first 20 in
// the box's order kept.
void floor_query(sqlite3_stmt *scan, const Query &q) {
    ds::TypedInitials typed;
    std::string error;
    if (q.kind == Kind::initials || q.kind == Kind::zhuyin) ds::parse_initials(q.text, false, typed, error);
    const std::string part = ds::fold_text(q.text);
    const int64_t strokes = std::atoi(q.text.c_str());
    struct Hit {
        bool exact;
        int64_t w;
        std::string name;
        int64_t sid;
        bool operator<(const Hit &o) const {
            if (exact != o.exact) return exact;
            if (w != o.w) return w < o.w;
            if (name != o.name) return name < o.name;
            return sid < o.sid;
        }
    };
    std::vector<Hit> hits;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        const auto *n = reinterpret_cast<const char *>(sqlite3_column_text(scan, 1));
        const auto *a = reinterpret_cast<const char *>(sqlite3_column_text(scan, 2));
        const std::string_view name = n ? n : "", singer = a ? a : "";
        const int64_t w = sqlite3_column_int64(scan, 3);
        bool exact = false, match = false;
        switch (q.kind) {
        case Kind::initials:
        case Kind::zhuyin: match = ds::initials_match(ds::elements_of(name), typed, exact); break;
        case Kind::part:
            match = ds::fold_text(name).find(part) != std::string::npos ||
                    ds::fold_text(singer).find(part) != std::string::npos;
            break;
        case Kind::strokes: match = w == strokes; break;
        }
        if (match) hits.push_back({exact, w, std::string(name), sqlite3_column_int64(scan, 0)});
    }
    sqlite3_reset(scan);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<long>(std::min<std::size_t>(20, hits.size())),
                      hits.end());
}

// LIKE over song_tb, for parts of names.
void like_query(sqlite3_stmt *like, const Query &q) {
    const std::string pattern = "%" + q.text + "%";
    sqlite3_bind_text(like, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(like) == SQLITE_ROW) {}
    sqlite3_reset(like);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
    std::vector<double> each;
    double median() {
        std::sort(each.begin(), each.end());
        return each.empty() ? 0 : each[each.size() / 2];
    }
    double p99() {
        std::sort(each.begin(), each.end());
        return each.empty() ? 0 : each[std::min(each.size() - 1, each.size() * 99 / 100)];
    }
};

void print_spread(const char *what, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s: min %.3g median %.3g max %.3g\n", what, ratios.front(), ratios[ratios.size() / 2], ratios.back());
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool once = argc > 1 && std::string(argv[1]) == "--once";
    if (once ? argc != 6 : argc < 3) {
        std::fprintf(stderr,
                     "usage: search_bench DB QUERIES_FILE [RUNS [FLOOR_EVERY]]\n"
                     "       search_bench --once index|scan DB QUERIES_FILE EVERY\n");
        return 2;
    }
    const char *path = argv[once ? 3 : 1];
    const char *queries_file = argv[once ? 4 : 2];
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
    if (dbutil_search_index_state(db, nullptr) != 1) {
        std::fprintf(stderr, "search_bench: %s holds no trusted index\n", path);
        return 1;
    }
    const std::vector<Row> rows = read_rows(db);
    const std::vector<Query> queries = make_queries(rows);
    std::ofstream recorded(queries_file);
    for (const Query &q : queries) recorded << kind_name(q.kind) << '\t' << q.text << '\n';
    sqlite3_stmt *scan = nullptr, *like = nullptr;
    sqlite3_prepare_v2(db, "SELECT SID, N, A, W FROM song_tb", -1, &scan, nullptr);
    sqlite3_prepare_v2(db, "SELECT SID FROM song_tb WHERE N LIKE ?1 OR A LIKE ?1", -1, &like, nullptr);

    if (once) {
        const bool index_only = std::string(argv[2]) == "index";
        const int every = std::atoi(argv[5]);
        for (std::size_t i = 0; every > 0 && i < queries.size(); i += static_cast<std::size_t>(every)) {
            if (index_only) library_query(db, queries[i]);
            else floor_query(scan, queries[i]);
        }
        sqlite3_finalize(scan);
        sqlite3_finalize(like);
        sqlite3_close(db);
        return 0;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::size_t floor_every = argc > 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[4]))) : 10;
    std::vector<Query> parts, sampled;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (queries[i].kind == Kind::part) parts.push_back(queries[i]);
        if (i % floor_every == 0) sampled.push_back(queries[i]);
    }
    std::printf(
        "%zu songs, %zu queries (%zu parts of names), the C scan on %zu of them, %d runs; times per query "
        "in ms\n",
        rows.size(), queries.size(), parts.size(), sampled.size(), runs);
    for (const Query &q : queries) library_query(db, q);  // warms the cache
    std::vector<double> floor_ratio, like_ratio, p99s, medians;
    std::vector<std::pair<double, const Query *>> slowest;
    for (int run = 0; run < runs; ++run) {
        Timing index, floor, index_parts, like_parts;
        slowest.clear();
        const std::function<void()> contenders[] = {
            [&] {
                for (const Query &q : queries) {
                    const auto t = std::chrono::steady_clock::now();
                    library_query(db, q);
                    const double s = seconds_since(t);
                    index.each.push_back(s);
                    slowest.emplace_back(s, &q);
                    if (q.kind == Kind::part) index_parts.each.push_back(s);
                }
            },
            [&] {
                for (const Query &q : sampled) {
                    const auto t = std::chrono::steady_clock::now();
                    floor_query(scan, q);
                    floor.each.push_back(seconds_since(t));
                }
            },
            [&] {
                for (const Query &q : parts) {
                    const auto t = std::chrono::steady_clock::now();
                    like_query(like, q);
                    like_parts.each.push_back(seconds_since(t));
                }
            },
        };
        for (int k = 0; k < 3; ++k) contenders[(run + k) % 3]();
        std::printf(
            "run %d: index median %.3f p99 %.3f | C scan median %.3f p99 %.3f | parts: index median %.3f, "
            "LIKE median %.3f\n",
            run + 1, index.median() * 1e3, index.p99() * 1e3, floor.median() * 1e3, floor.p99() * 1e3,
            index_parts.median() * 1e3, like_parts.median() * 1e3);
        floor_ratio.push_back(floor.median() / index.median());
        like_ratio.push_back(like_parts.median() / index_parts.median());
        p99s.push_back(index.p99() * 1e3);
        medians.push_back(index.median() * 1e3);
    }
    print_spread("C scan median / index median", floor_ratio);
    print_spread("LIKE median / index median (parts of names)", like_ratio);
    print_spread("index median (ms)", medians);
    print_spread("index p99 (ms)", p99s);
    std::sort(slowest.begin(), slowest.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::printf("slowest queries of the last run (ms):");
    for (std::size_t i = 0; i < slowest.size() && i < 15; ++i)
        std::printf(" %s:%s %.3f", kind_name(slowest[i].second->kind), slowest[i].second->text.c_str(),
                    slowest[i].first * 1e3);
    std::printf("\n");
    sqlite3_finalize(scan);
    sqlite3_finalize(like);
    sqlite3_close(db);
    return 0;
}
