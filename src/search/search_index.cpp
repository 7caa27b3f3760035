#include "search/search_index.h"

#include "internal.h"
#include "search/readings_data.h"

#include <algorithm>
#include <iterator>

namespace dbutil::search {

namespace {

#define META "\"dbutil:search_meta\""
#define KEYS "\"dbutil:search_key\""
#define GRAMS "\"dbutil:search_gram\""
#define DIRTY "\"dbutil:search_dirty\""

// The index format; a change of it or of the readings makes older indexes
// untrusted.
constexpr char kFormat[] = "search index 2";

constexpr char kCreateTables[] = "CREATE TABLE " META
                                 " (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;"
                                 "CREATE TABLE " KEYS
                                 " (kind INTEGER, key TEXT, sid INTEGER, partial INTEGER,"
                                 " PRIMARY KEY (kind, key, sid)) WITHOUT ROWID;"
                                 "CREATE TABLE " GRAMS
                                 " (gram TEXT, sid INTEGER, PRIMARY KEY (gram, sid)) WITHOUT ROWID;"
                                 "CREATE TABLE " DIRTY " (sid PRIMARY KEY) WITHOUT ROWID;";

// Plain SQL only: a host without this library writes song_tb as before.
constexpr char kCreateTriggers[] =
    "CREATE TRIGGER \"dbutil:search_insert\" AFTER INSERT ON song_tb BEGIN"
    " INSERT OR IGNORE INTO " DIRTY
    " (sid) VALUES (NEW.SID); END;"
    "CREATE TRIGGER \"dbutil:search_update\" AFTER UPDATE ON song_tb BEGIN"
    " INSERT OR IGNORE INTO " DIRTY
    " (sid) VALUES (OLD.SID);"
    " INSERT OR IGNORE INTO " DIRTY
    " (sid) VALUES (NEW.SID); END;"
    "CREATE TRIGGER \"dbutil:search_delete\" AFTER DELETE ON song_tb BEGIN"
    " INSERT OR IGNORE INTO " DIRTY " (sid) VALUES (OLD.SID); END;";

constexpr char kDrop[] =
    "DROP TRIGGER IF EXISTS \"dbutil:search_insert\";"
    "DROP TRIGGER IF EXISTS \"dbutil:search_update\";"
    "DROP TRIGGER IF EXISTS \"dbutil:search_delete\";"
    "DROP TABLE IF EXISTS " META
    ";"
    "DROP TABLE IF EXISTS " KEYS
    ";"
    "DROP TABLE IF EXISTS " GRAMS
    ";"
    "DROP TABLE IF EXISTS " DIRTY ";";

constexpr char kReadMeta[] = "SELECT value FROM main." META " WHERE key = 'format'";
constexpr char kCountTriggers[] =
    "SELECT count(*) FROM main.sqlite_master WHERE type = 'trigger' AND tbl_name = 'song_tb' AND name IN"
    " ('dbutil:search_insert', 'dbutil:search_update', 'dbutil:search_delete')";
constexpr char kMetaExists[] = "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'dbutil:search_meta'";
constexpr char kCountMarks[] = "SELECT count(*) FROM main." DIRTY;
constexpr char kSelectMarks[] = "SELECT sid FROM main." DIRTY " WHERE typeof(sid) = 'integer' ORDER BY sid";
constexpr char kSelectSongs[] = "SELECT SID, N, A FROM main.song_tb WHERE typeof(SID) = 'integer'";
constexpr char kSelectSong[] = "SELECT SID, N, A FROM main.song_tb WHERE SID = ?1 AND typeof(SID) = 'integer'";
constexpr char kInsertKey[] = "INSERT OR IGNORE INTO main." KEYS " VALUES (?1, ?2, ?3, ?4)";
constexpr char kInsertGram[] = "INSERT OR IGNORE INTO main." GRAMS " VALUES (?1, ?2)";
// A build appends to two temporary tables, then lets SQLite's sorter put
// the rows into the index in key order, which writes each page once.
#define NEW_KEYS "temp.\"dbutil:search_new_key\""
#define NEW_GRAMS "temp.\"dbutil:search_new_gram\""
constexpr char kCreateNew[] = "CREATE TABLE " NEW_KEYS
                              " (kind, key, sid, partial);"
                              "CREATE TABLE " NEW_GRAMS " (gram, sid);";
constexpr char kAppendKey[] = "INSERT INTO " NEW_KEYS " VALUES (?1, ?2, ?3, ?4)";
constexpr char kAppendGram[] = "INSERT INTO " NEW_GRAMS " VALUES (?1, ?2)";
constexpr char kMoveNew[] = "INSERT OR IGNORE INTO main." KEYS " SELECT * FROM " NEW_KEYS
                            " ORDER BY kind, key, sid;"
                            "INSERT OR IGNORE INTO main." GRAMS " SELECT * FROM " NEW_GRAMS " ORDER BY gram, sid;";
constexpr char kDropNew[] = "DROP TABLE IF EXISTS " NEW_KEYS "; DROP TABLE IF EXISTS " NEW_GRAMS ";";
constexpr char kDeleteKeys[] = "DELETE FROM main." KEYS " WHERE sid = ?1";
constexpr char kDeleteGrams[] = "DELETE FROM main." GRAMS " WHERE sid = ?1";
constexpr char kClearMarks[] = "DELETE FROM main." DIRTY;
constexpr char kKeyRange[] = "SELECT sid FROM main." KEYS " WHERE kind = ?1 AND key >= ?2 AND key < ?3";
constexpr char kPartialKey[] = "SELECT sid FROM main." KEYS " WHERE kind = ?1 AND key = ?2 AND partial = 1";
constexpr char kGramRange[] = "SELECT sid FROM main." GRAMS " WHERE gram >= ?1 AND gram < ?2";
constexpr char kGram[] = "SELECT sid FROM main." GRAMS " WHERE gram = ?1";

std::string format_text() { return std::string(kFormat) + " unicode " + kUnicodeVersion; }

int exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::string_view column_text(sqlite3_stmt *statement, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string_view();
}

int step_done(sqlite3_stmt *statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// The statements that write one song's entries.
struct Writer {
    Statement key, gram;
    // Into the index itself, or (append) into the temporary tables.
    int prepare(sqlite3 *db, bool append = false) {
        int rc;
        key = dbutil::prepare(db, append ? kAppendKey : kInsertKey, rc);
        if (rc == SQLITE_OK) gram = dbutil::prepare(db, append ? kAppendGram : kInsertGram, rc);
        return rc;
    }
    // Writes the entries of the song (sid, name, singer).
    int write(int64_t sid, std::string_view name, std::string_view singer) {
        int rc;
        const std::string_view texts[2] = {name, singer};
        for (int field = 0; field < 2; ++field) {
            const std::vector<Element> elements = elements_of(texts[field]);
            for (int system = 0; system < kSystems; ++system) {
                bool partial = false;
                for (const std::string &k : initials_keys(elements, static_cast<System>(system), partial)) {
                    sqlite3_bind_int(key.get(), 1, field * kSystems + system);
                    sqlite3_bind_text(key.get(), 2, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
                    sqlite3_bind_int64(key.get(), 3, sid);
                    sqlite3_bind_int(key.get(), 4, partial ? 1 : 0);
                    if ((rc = step_done(key.get())) != SQLITE_OK) return rc;
                }
            }
            for (const std::string &g : text_grams(fold_text(texts[field]))) {
                sqlite3_bind_text(gram.get(), 1, g.data(), static_cast<int>(g.size()), SQLITE_STATIC);
                sqlite3_bind_int64(gram.get(), 2, sid);
                if ((rc = step_done(gram.get())) != SQLITE_OK) return rc;
            }
        }
        return SQLITE_OK;
    }
};

// Appends the SIDs that statement gives to out.
int collect(sqlite3_stmt *statement, SidList &out) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void sort_unique(SidList &list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The text just after every text that begins with prefix, in byte order
// (no UTF-8 byte is 0xFF, so the last byte can always grow).
std::string prefix_end(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

int initials_candidates(sqlite3 *db, const TypedInitials &typed, int field, SidList &out) {
    int rc;
    const int kind = field * kSystems + static_cast<int>(typed.system);
    std::string key;
    const std::size_t length = std::min(typed.codes.size(), kKeyLength);
    std::vector<std::string> prefixes = {std::string()};  // a partial name may keep no key at all
    for (std::size_t i = 0; i < length; ++i) {
        append_utf8(key, typed.codes[i]);
        prefixes.push_back(key);
    }
    Statement range = prepare(db, kKeyRange, rc);
    if (rc != SQLITE_OK) return rc;
    const std::string end = prefix_end(key);
    sqlite3_bind_int(range.get(), 1, kind);
    sqlite3_bind_text(range.get(), 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(range.get(), 3, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
    if ((rc = collect(range.get(), out)) != SQLITE_OK) return rc;
    Statement partial = prepare(db, kPartialKey, rc);
    if (rc != SQLITE_OK) return rc;
    for (const std::string &prefix : prefixes) {
        sqlite3_bind_int(partial.get(), 1, kind);
        sqlite3_bind_text(partial.get(), 2, prefix.data(), static_cast<int>(prefix.size()), SQLITE_STATIC);
        if ((rc = collect(partial.get(), out)) != SQLITE_OK) return rc;
    }
    sort_unique(out);
    return SQLITE_OK;
}

int text_candidates(sqlite3 *db, std::string_view folded, SidList &out) {
    int rc;
    const std::vector<uint32_t> units = decode_all(folded);
    if (units.size() == 1) {
        Statement range = prepare(db, kGramRange, rc);
        if (rc != SQLITE_OK) return rc;
        const std::string first(folded);
        const std::string end = prefix_end(first);
        sqlite3_bind_text(range.get(), 1, first.data(), static_cast<int>(first.size()), SQLITE_STATIC);
        sqlite3_bind_text(range.get(), 2, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
        rc = collect(range.get(), out);
        sort_unique(out);
        return rc;
    }
    Statement gram = prepare(db, kGram, rc);
    if (rc != SQLITE_OK) return rc;
    bool first = true;
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        std::string pair;
        append_utf8(pair, units[i]);
        append_utf8(pair, units[i + 1]);
        sqlite3_bind_text(gram.get(), 1, pair.data(), static_cast<int>(pair.size()), SQLITE_TRANSIENT);
        SidList found;
        if ((rc = collect(gram.get(), found)) != SQLITE_OK) return rc;
        sort_unique(found);
        if (first) {
            out = std::move(found);
            first = false;
        } else {
            SidList both;
            std::set_intersection(out.begin(), out.end(), found.begin(), found.end(), std::back_inserter(both));
            out = std::move(both);
        }
        if (out.empty()) break;
    }
    return SQLITE_OK;
}

void intersect_into(std::optional<SidList> &all, SidList &&more) {
    if (!all) {
        all = std::move(more);
        return;
    }
    SidList both;
    std::set_intersection(all->begin(), all->end(), more.begin(), more.end(), std::back_inserter(both));
    *all = std::move(both);
}

}  // namespace

std::vector<std::string> initials_keys(const std::vector<Element> &elements, System system, bool &partial) {
    const int s = static_cast<int>(system);
    std::size_t length = std::min(elements.size(), kKeyLength);
    for (std::size_t i = 0; i < length; ++i) {
        if (elements[i].initials[s].empty()) {
            length = i;
            break;
        }
    }
    partial = false;
    std::size_t product = 1;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t next = product * elements[i].initials[s].size();
        if (next > kMaxKeys) {
            length = i;
            partial = true;
            break;
        }
        product = next;
    }
    std::vector<std::string> keys;
    if (length == 0) {
        if (partial) keys.emplace_back();
        return keys;
    }
    keys.emplace_back();
    for (std::size_t i = 0; i < length; ++i) {
        std::vector<std::string> longer;
        for (const std::string &key : keys) {
            for (const uint32_t code : elements[i].initials[s]) {
                std::string next = key;
                append_utf8(next, code);
                longer.push_back(std::move(next));
            }
        }
        keys = std::move(longer);
    }
    return keys;
}

std::vector<std::string> text_grams(std::string_view folded) {
    const std::vector<uint32_t> units = decode_all(folded);
    std::vector<std::string> grams;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::string gram;
        append_utf8(gram, units[i]);
        if (i + 1 < units.size()) append_utf8(gram, units[i + 1]);
        else gram += '\x01';
        grams.push_back(std::move(gram));
    }
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    return grams;
}

int index_state(sqlite3 *db, IndexState &state, int64_t &marked) {
    state = IndexState::none;
    marked = 0;
    int rc;
    Statement exists = prepare(db, kMetaExists, rc);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(exists.get());
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    state = IndexState::untrusted;
    Statement meta = prepare(db, kReadMeta, rc);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(meta.get());
    if (rc == SQLITE_DONE || (rc == SQLITE_ROW && column_text(meta.get(), 0) != format_text())) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    Statement triggers = prepare(db, kCountTriggers, rc);
    if (rc != SQLITE_OK) return rc;
    if ((rc = sqlite3_step(triggers.get())) != SQLITE_ROW) return rc;
    if (sqlite3_column_int(triggers.get(), 0) != 3) return SQLITE_OK;
    Statement marks = prepare(db, kCountMarks, rc);
    if (rc != SQLITE_OK) return SQLITE_OK;  // the table is gone: untrusted
    if ((rc = sqlite3_step(marks.get())) != SQLITE_ROW) return rc;
    marked = sqlite3_column_int64(marks.get(), 0);
    state = IndexState::trusted;
    return SQLITE_OK;
}

int drop_index(sqlite3 *db) { return exec(db, kDrop); }

int build_index(sqlite3 *db) {
    int rc;
    if ((rc = exec(db, kDrop)) != SQLITE_OK) return rc;
    if ((rc = exec(db, kCreateTables)) != SQLITE_OK) return rc;
    // The temporary tables go whatever happens; the rest is the caller's
    // transaction.
    struct DropNew {
        sqlite3 *db;
        ~DropNew() { sqlite3_exec(db, kDropNew, nullptr, nullptr, nullptr); }
    };
    if ((rc = exec(db, kDropNew)) != SQLITE_OK || (rc = exec(db, kCreateNew)) != SQLITE_OK) return rc;
    const DropNew drop_new{db};
    {
        Writer writer;
        if ((rc = writer.prepare(db, true)) != SQLITE_OK) return rc;
        Statement songs = prepare(db, kSelectSongs, rc);
        if (rc != SQLITE_OK) return rc;
        while ((rc = sqlite3_step(songs.get())) == SQLITE_ROW) {
            const int64_t sid = sqlite3_column_int64(songs.get(), 0);
            rc = writer.write(sid, column_text(songs.get(), 1), column_text(songs.get(), 2));
            if (rc != SQLITE_OK) return rc;
        }
        if (rc != SQLITE_DONE) return rc;
    }
    if ((rc = exec(db, kMoveNew)) != SQLITE_OK) return rc;
    if ((rc = exec(db, kCreateTriggers)) != SQLITE_OK) return rc;
    const std::string format = format_text();
    SqliteText meta(sqlite3_mprintf("INSERT INTO main." META " VALUES ('format', %Q)", format.c_str()));
    if (!meta) return SQLITE_NOMEM;
    return exec(db, meta.get());
}

int fold_marks(sqlite3 *db) {
    int rc;
    SidList marks;
    if ((rc = marked_sids(db, marks)) != SQLITE_OK) return rc;
    Writer writer;
    if ((rc = writer.prepare(db)) != SQLITE_OK) return rc;
    Statement removes[] = {prepare(db, kDeleteKeys, rc), prepare(db, kDeleteGrams, rc)};
    for (const Statement &remove : removes) {
        if (!remove) return rc == SQLITE_OK ? SQLITE_NOMEM : rc;
    }
    Statement song = prepare(db, kSelectSong, rc);
    if (rc != SQLITE_OK) return rc;
    for (const int64_t sid : marks) {
        for (const Statement &remove : removes) {
            sqlite3_bind_int64(remove.get(), 1, sid);
            if ((rc = step_done(remove.get())) != SQLITE_OK) return rc;
        }
        sqlite3_bind_int64(song.get(), 1, sid);
        rc = sqlite3_step(song.get());
        if (rc == SQLITE_ROW) {
            rc = writer.write(sid, column_text(song.get(), 1), column_text(song.get(), 2));
            if (rc != SQLITE_OK) return rc;
        } else if (rc != SQLITE_DONE) {
            return rc;
        }
        sqlite3_reset(song.get());
    }
    return exec(db, kClearMarks);
}

int marked_sids(sqlite3 *db, SidList &out) {
    int rc;
    Statement marks = prepare(db, kSelectMarks, rc);
    if (rc != SQLITE_OK) return rc;
    return collect(marks.get(), out);
}

int index_candidates(sqlite3 *db, const Query &query, SidList &out, bool &narrowed) {
    int rc;
    std::optional<SidList> all;
    const auto add = [&](auto &&fill) {
        SidList found;
        const int result = fill(found);
        if (result == SQLITE_OK) intersect_into(all, std::move(found));
        return result;
    };
    if (query.initials && (rc = add([&](SidList &f) { return initials_candidates(db, *query.initials, 0, f); })))
        return rc;
    if (query.singer_initials &&
        (rc = add([&](SidList &f) { return initials_candidates(db, *query.singer_initials, 1, f); })))
        return rc;
    for (const std::string *text : {&query.text, &query.title, &query.singer}) {
        if (!text->empty() && (rc = add([&](SidList &f) { return text_candidates(db, *text, f); }))) return rc;
    }
    narrowed = all.has_value();
    if (narrowed) out = std::move(*all);
    return SQLITE_OK;
}

}  // namespace dbutil::search
