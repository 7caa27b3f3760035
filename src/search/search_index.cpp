#include "search/search_index.h"

#include "dbutil.h"
#include "internal.h"
#include "search/readings_data.h"
#include "write/schema.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <utility>

namespace dbutil::search {

namespace {

#define META "\"dbutil:search_meta\""
#define POST "\"dbutil:search_post\""
#define SONGS "\"dbutil:search_song\""
#define SIDS "\"dbutil:search_sid\""
#define DIRTY "\"dbutil:search_dirty\""

// The index format; a change of it or of the readings makes older indexes
// untrusted until they are built anew.
constexpr char kFormatName[] = "search index ";
constexpr char kFormat[] = "search index 4";

// search_post: the packed list of ordinals of each term, in parts of at
// most kPartBytes (each packed from -1 again), so that every row with its
// term stays within the 1,002 bytes SQLite keeps of a cell on a 4,096-byte
// page of a WITHOUT ROWID table (no overflow page), four to a page; the
// reader takes parts of any size. search_song: the
// SIDs of the songs by ordinal, kChunk to a row (row k from ordinal
// k * kChunk), each a zigzag varint of its distance from the one before
// (the first from 0). search_sid: (SID, ordinal) in order of SID, about
// kChunk to a row keyed by its first SID (a SID never split over two
// rows), each the varint of its distance from the SID before (the first
// from the key) and the varint of its ordinal; it leaves marked songs out.
constexpr char kCreateTables[] =
    "CREATE TABLE " META
    " (key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE " POST
    " (term BLOB, part INTEGER, list BLOB NOT NULL, PRIMARY KEY (term, part)) WITHOUT ROWID;"
    "CREATE TABLE " SONGS
    " (chunk INTEGER PRIMARY KEY, sids BLOB NOT NULL);"
    "CREATE TABLE " SIDS
    " (first INTEGER PRIMARY KEY, pairs BLOB NOT NULL);"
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

// Also the tables of the format before posting lists, which a build replaces.
constexpr char kDrop[] =
    "DROP TRIGGER IF EXISTS \"dbutil:search_insert\";"
    "DROP TRIGGER IF EXISTS \"dbutil:search_update\";"
    "DROP TRIGGER IF EXISTS \"dbutil:search_delete\";"
    "DROP TABLE IF EXISTS " META ";DROP TABLE IF EXISTS " POST ";DROP TABLE IF EXISTS " SONGS
    ";DROP TABLE IF EXISTS " SIDS ";DROP TABLE IF EXISTS " DIRTY
    ";"
    "DROP TABLE IF EXISTS \"dbutil:search_key\";DROP TABLE IF EXISTS \"dbutil:search_gram\";";

// The format, the number of this index's triggers on song_tb, and of marks.
constexpr char kReadState[] = "SELECT (SELECT value FROM main." META
                              " WHERE key = 'format'), (SELECT count(*) FROM main.sqlite_master WHERE type = "
                              "'trigger' AND tbl_name = 'song_tb' AND name IN ('dbutil:search_insert', "
                              "'dbutil:search_update', 'dbutil:search_delete')), (SELECT count(*) FROM main." DIRTY ")";
constexpr char kReadCount[] = "SELECT value FROM main." META " WHERE key = 'songs'";
constexpr char kSelectMarks[] = "SELECT sid FROM main." DIRTY " WHERE typeof(sid) = 'integer' ORDER BY sid";
constexpr char kInsertMeta[] = "INSERT INTO main." META " VALUES (?1, ?2)";
constexpr char kInsertPost[] = "INSERT INTO main." POST " VALUES (?1, ?2, ?3)";
constexpr char kInsertChunk[] = "INSERT INTO main." SONGS " VALUES (?1, ?2)";
constexpr char kInsertPairs[] = "INSERT INTO main." SIDS " VALUES (?1, ?2)";
constexpr char kSelectList[] = "SELECT list FROM main." POST " WHERE term = ?1";
constexpr char kSelectLists[] = "SELECT list FROM main." POST " WHERE term >= ?1 AND term <= ?2";
constexpr char kSidsOfChunk[] = "SELECT sids FROM main." SONGS " WHERE chunk = ?1";
constexpr char kPairsOfSid[] = "SELECT first, pairs FROM main." SIDS " WHERE first <= ?1 ORDER BY first DESC LIMIT 1";
constexpr std::size_t kChunk = 128;
constexpr std::size_t kPartBytes = 960;

// The kinds of terms, each a first byte.
enum Term : unsigned char {
    kPrefix = 1,      // field, system, the initials of the first elements (UTF-8)
    kPartial = 2,     // field, system, a length from which no prefixes are kept
    kElements = 3,    // field, the number of elements when at most kInitialsDepth (8 bytes)
    kUnit = 4,        // field, one unit of the folded text (UTF-8)
    kPair = 5,        // field, two units of the folded text, one after the other
    kLanguage = 6,    // L, ASCII letters in lower case
    kStrokes = 7,     // 0, 1 or 2 for W, W2, W3, the value (8 bytes)
    kCharacters = 8,  // the name's character count (8 bytes)
    kYear = 9,        // YNINT / 100 when YNINT > 0 (8 bytes)
    kOpen = 10,       // TYPE 512 and above (the other songs are the rest)
    kKind = 11,       // the low byte of TYPE (8 bytes)
    kTriple = 12,     // field, three ASCII units of the folded text, one after the other
    kPosition = 13,   // field, system, an element's place (kPrefixDepth and on), one of its initials
};

// Pairs of CJK characters are rare enough to narrow a part well; pairs of
// Latin letters are not (most English names hold "in" or "e "), so ASCII
// text also has its triples.
bool ascii_triple(const std::vector<uint32_t> &units, std::size_t at) {
    return at + 2 < units.size() && units[at] < 0x80 && units[at + 1] < 0x80 && units[at + 2] < 0x80;
}

// An integer as 8 bytes whose byte order is its order.
void put_integer(std::string &out, int64_t value) {
    const uint64_t bits = static_cast<uint64_t>(value) ^ (uint64_t{1} << 63);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<unsigned char>(bits >> shift));
}

void put_varint(std::string &out, uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>(static_cast<unsigned char>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out += static_cast<char>(static_cast<unsigned char>(value));
}

// The varint at bytes[at], moving at past it; false when malformed.
bool get_varint(const unsigned char *bytes, std::size_t size, std::size_t &at, uint64_t &value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at == size) return false;
        const unsigned char byte = bytes[at++];
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

uint64_t zigzag(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value < 0 ? -1 : 0);
}
int64_t unzigzag(uint64_t value) { return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1); }

std::string term_of(Term kind) { return std::string(1, static_cast<char>(kind)); }

std::string term_of(Term kind, int a) {
    std::string term = term_of(kind);
    term += static_cast<char>(static_cast<unsigned char>(a));
    return term;
}

std::string integer_term(Term kind, int64_t value, int field = -1) {
    std::string term = field >= 0 ? term_of(kind, field) : term_of(kind);
    put_integer(term, value);
    return term;
}

std::string prefix_term(Term kind, int field, int system) {
    std::string term = term_of(kind, field);
    term += static_cast<char>(static_cast<unsigned char>(system));
    return term;
}

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

std::string language_term(std::string_view language) {
    std::string term = term_of(kLanguage);
    for (const char c : language) term += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return term;
}

bool is_raw(uint32_t unit) { return unit >= kRawByte; }

// The terms of one text of a song (field 0 the name, 1 the singer).
void text_terms(std::string_view text, int field, std::vector<std::string> &terms) {
    const std::vector<Element> elements = elements_of(text);
    // Exactness is asked of the index only for initials it holds whole.
    if (elements.size() <= kInitialsDepth)
        terms.push_back(integer_term(kElements, static_cast<int64_t>(elements.size()), field));
    for (int system = 0; system < kSystems; ++system) {
        std::size_t partial_from = 0;
        for (const std::string &prefix : initials_prefixes(elements, static_cast<System>(system), partial_from))
            terms.push_back(prefix_term(kPrefix, field, system) + prefix);
        for (std::size_t at = kPrefixDepth; at < kInitialsDepth && at < elements.size(); ++at) {
            for (const uint32_t code : elements[at].initials[system]) {
                std::string term = prefix_term(kPosition, field, system) + static_cast<char>(at);
                append_utf8(term, code);
                terms.push_back(std::move(term));
            }
        }
        if (partial_from) terms.push_back(prefix_term(kPartial, field, system) + static_cast<char>(partial_from));
    }
    const std::vector<uint32_t> units = decode_all(fold_text(text));
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (is_raw(units[i])) continue;
        std::string unit = term_of(kUnit, field);
        append_utf8(unit, units[i]);
        terms.push_back(unit);
        if (i + 1 < units.size() && !is_raw(units[i + 1])) {
            std::string pair = term_of(kPair, field);
            append_utf8(pair, units[i]);
            append_utf8(pair, units[i + 1]);
            terms.push_back(std::move(pair));
        }
        if (ascii_triple(units, i)) {
            std::string triple = term_of(kTriple, field);
            triple.append(
                {static_cast<char>(units[i]), static_cast<char>(units[i + 1]), static_cast<char>(units[i + 2])});
            terms.push_back(std::move(triple));
        }
    }
}

// Every term of a song (one may come twice).
void song_terms(const SongRow &row, std::vector<std::string> &terms) {
    terms.clear();
    text_terms(row.name, 0, terms);
    text_terms(row.singer, 1, terms);
    terms.push_back(language_term(row.language));
    const std::optional<int64_t> *strokes[] = {&row.w, &row.w2, &row.w3};
    for (int i = 0; i < 3; ++i) {
        if (*strokes[i]) terms.push_back(integer_term(kStrokes, **strokes[i], i));
    }
    terms.push_back(integer_term(kCharacters, character_count(row.name)));
    if (row.ynint && *row.ynint > 0) terms.push_back(integer_term(kYear, *row.ynint / 100));
    const int64_t type = row.type.value_or(0);
    if (type >= DBUTIL_TYPE_OPEN_SONG_BASE) terms.push_back(term_of(kOpen));
    terms.push_back(integer_term(kKind, type & 0xFF));
}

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

int bind_blob(sqlite3_stmt *statement, int at, std::string_view bytes) {
    return sqlite3_bind_blob(statement, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

using List = std::vector<uint32_t>;

List unite(const List &a, const List &b) {
    List out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

List intersect(const List &a, const List &b) {
    List out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

List subtract(const List &a, const List &b) {
    if (b.empty()) return a;
    List out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// What one criterion of a query leaves: sure, songs that meet it; maybe,
// songs that may meet it and are decided on their rows. every: the index
// cannot narrow it, every song may meet it.
struct Criterion {
    List sure, maybe;
    bool every = false;
};

int read_song_count(sqlite3 *db, int64_t &count) {
    int rc;
    Statement statement = prepare(db, kReadCount, rc);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
    count = sqlite3_column_int64(statement.get(), 0);
    return count >= 0 && count <= UINT32_MAX ? SQLITE_OK : SQLITE_CORRUPT;
}

// Every ordinal of the index.
int all_songs(sqlite3 *db, List &out) {
    int64_t count = 0;
    const int rc = read_song_count(db, count);
    if (rc != SQLITE_OK) return rc;
    out.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint32_t>(i);
    return SQLITE_OK;
}

// The lists of the index, read by term.
class Lists {
public:
    explicit Lists(sqlite3 *db) : db_(db) {}
    sqlite3 *db() const { return db_; }

    // The list of term (empty when there is none) into out: its parts in
    // order, one after the other.
    int read(const std::string &term, List &out) {
        out.clear();
        int rc = SQLITE_OK;
        if (!one_ && (one_ = prepare(db_, kSelectList, rc), rc != SQLITE_OK)) return rc;
        bind_blob(one_.get(), 1, term);
        while ((rc = sqlite3_step(one_.get())) == SQLITE_ROW) {
            if (!decode(one_.get(), out)) {
                rc = SQLITE_CORRUPT;
                break;
            }
        }
        sqlite3_reset(one_.get());
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // The union of the lists of the terms from first to last.
    int read_range(const std::string &first, const std::string &last, List &out) {
        out.clear();
        int rc = SQLITE_OK;
        Statement range = prepare(db_, kSelectLists, rc);
        if (rc != SQLITE_OK) return rc;
        bind_blob(range.get(), 1, first);
        bind_blob(range.get(), 2, last);
        List more;
        while ((rc = sqlite3_step(range.get())) == SQLITE_ROW) {
            more.clear();
            if (!decode(range.get(), more)) return SQLITE_CORRUPT;
            out = unite(out, more);
        }
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // The union of the lists of several terms.
    int read_any(const std::vector<std::string> &terms, List &out) {
        out.clear();
        List more;
        for (const std::string &term : terms) {
            const int rc = read(term, more);
            if (rc != SQLITE_OK) return rc;
            out = unite(out, more);
        }
        return SQLITE_OK;
    }

private:
    static bool decode(sqlite3_stmt *statement, List &out) {
        const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(statement, 0));
        return decode_list(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)), out);
    }

    sqlite3 *db_;
    Statement one_;
};

// Typed initials against field: the songs whose first kPrefixDepth
// initials, and whose initials by position after them up to
// kInitialsDepth, are what was typed; sure when that is all that was
// typed.
int initials_criterion(Lists &lists, const TypedInitials &typed, int field, Criterion &out) {
    const int system = static_cast<int>(typed.system);
    const std::size_t depth = std::min(typed.codes.size(), kPrefixDepth);
    std::string prefix = prefix_term(kPrefix, field, system);
    for (std::size_t i = 0; i < depth; ++i) append_utf8(prefix, typed.codes[i]);
    List found;
    int rc = lists.read(prefix, found);
    if (rc != SQLITE_OK) return rc;
    List at_position;
    for (std::size_t at = kPrefixDepth; at < typed.codes.size() && at < kInitialsDepth && !found.empty(); ++at) {
        std::string term = prefix_term(kPosition, field, system) + static_cast<char>(at);
        append_utf8(term, typed.codes[at]);
        if ((rc = lists.read(term, at_position)) != SQLITE_OK) return rc;
        found = intersect(found, at_position);
    }
    if (typed.codes.size() <= kInitialsDepth) out.sure = std::move(found);
    else out.maybe = std::move(found);
    List partial;
    for (std::size_t d = 1; d <= depth; ++d) {
        if ((rc = lists.read(prefix_term(kPartial, field, system) + static_cast<char>(d), partial)) != SQLITE_OK)
            return rc;
        out.maybe = unite(out.maybe, partial);
    }
    return SQLITE_OK;
}

// A part of a folded text in the fields given: the songs holding its
// character (one), its pair (two) or its ASCII triple (three) are sure;
// for a longer part, those holding every pair and ASCII triple of it are
// decided on their rows.
// fields: 1 for the name, 2 for the singer, 3 for either.
int text_criterion(Lists &lists, std::string_view folded, int fields, Criterion &out) {
    const std::vector<uint32_t> units = decode_all(folded);
    if (std::any_of(units.begin(), units.end(), is_raw)) {
        out.every = true;
        return SQLITE_OK;
    }
    List all;
    for (int field = 0; field < 2; ++field) {
        if (!(fields & (1 << field))) continue;
        List in_field;
        int rc;
        if (units.size() == 1) {
            std::string term = term_of(kUnit, field);
            append_utf8(term, units[0]);
            if ((rc = lists.read(term, in_field)) != SQLITE_OK) return rc;
        } else {
            List songs;
            bool first = true;
            for (std::size_t i = 0; i + 1 < units.size(); ++i) {
                std::string term;
                if (ascii_triple(units, i)) {
                    term = term_of(kTriple, field);
                    term.append({static_cast<char>(units[i]), static_cast<char>(units[i + 1]),
                                 static_cast<char>(units[i + 2])});
                } else if (i + 2 < units.size() && ascii_triple(units, i + 1)) {
                    continue;  // the next triple covers this pair
                } else {
                    term = term_of(kPair, field);
                    append_utf8(term, units[i]);
                    append_utf8(term, units[i + 1]);
                }
                if ((rc = lists.read(term, songs)) != SQLITE_OK) return rc;
                in_field = first ? std::move(songs) : intersect(in_field, songs);
                first = false;
                if (in_field.empty()) break;
            }
        }
        all = unite(all, in_field);
    }
    if (units.size() <= 2 || (units.size() == 3 && ascii_triple(units, 0))) out.sure = std::move(all);
    else out.maybe = std::move(all);
    return SQLITE_OK;
}

// The criteria of query, each read from the index, applied in turn: sure,
// the songs that meet all so far; extra, those that may (and are decided
// on their rows). restricted: some criterion was applied; every: some
// criterion could not be narrowed.
struct Plan {
    List sure, extra;
    bool restricted = false;
    bool every = false;

    void apply(Criterion &&criterion) {
        if (criterion.every) {
            every = true;
            extra = unite(sure, extra);
            sure.clear();
            return;
        }
        List maybe = subtract(criterion.maybe, criterion.sure);
        if (!restricted) {
            restricted = true;
            if (every) {
                extra = unite(criterion.sure, maybe);
            } else {
                sure = std::move(criterion.sure);
                extra = std::move(maybe);
            }
            return;
        }
        List more;
        if (!extra.empty()) more = intersect(extra, maybe.empty() ? criterion.sure : unite(criterion.sure, maybe));
        if (!maybe.empty()) more = unite(more, intersect(sure, maybe));
        sure = intersect(sure, criterion.sure);
        extra = std::move(more);
    }
};

int plan_query(Lists &lists, const Query &query, Plan &plan) {
    int rc;
    const auto sure_list = [&](List &&list) {
        Criterion criterion;
        criterion.sure = std::move(list);
        plan.apply(std::move(criterion));
    };
    List list;
    // The narrowest criteria first keeps the intersections small.
    if (query.initials) {
        Criterion criterion;
        if ((rc = initials_criterion(lists, *query.initials, 0, criterion)) != SQLITE_OK) return rc;
        plan.apply(std::move(criterion));
    }
    if (query.singer_initials) {
        Criterion criterion;
        if ((rc = initials_criterion(lists, *query.singer_initials, 1, criterion)) != SQLITE_OK) return rc;
        plan.apply(std::move(criterion));
    }
    const std::pair<const std::string *, int> texts[] = {{&query.text, 3}, {&query.title, 1}, {&query.singer, 2}};
    for (const auto &[text, fields] : texts) {
        if (text->empty()) continue;
        Criterion criterion;
        if ((rc = text_criterion(lists, *text, fields, criterion)) != SQLITE_OK) return rc;
        plan.apply(std::move(criterion));
    }
    for (std::size_t i = 0; i < query.strokes.size(); ++i) {
        if ((rc = lists.read(integer_term(kStrokes, query.strokes[i], static_cast<int>(i)), list)) != SQLITE_OK)
            return rc;
        sure_list(std::move(list));
    }
    if (query.characters >= 0) {
        if ((rc = lists.read(integer_term(kCharacters, query.characters), list)) != SQLITE_OK) return rc;
        sure_list(std::move(list));
    }
    if (!query.languages.empty()) {
        std::vector<std::string> terms;
        for (const std::string &language : query.languages) terms.push_back(language_term(language));
        if ((rc = lists.read_any(terms, list)) != SQLITE_OK) return rc;
        sure_list(std::move(list));
    }
    if (query.first_year >= 0 || query.last_year >= 0) {
        const std::string first = integer_term(kYear, query.first_year >= 0 ? query.first_year : INT64_MIN);
        const std::string last = integer_term(kYear, query.last_year >= 0 ? query.last_year : INT64_MAX);
        if ((rc = lists.read_range(first, last, list)) != SQLITE_OK) return rc;
        sure_list(std::move(list));
    }
    if (query.mode != DBUTIL_SEARCH_ANY_SONG) {
        if ((rc = lists.read(term_of(kOpen), list)) != SQLITE_OK) return rc;
        if (query.mode == DBUTIL_SEARCH_NORMAL_SONGS) {
            List all;
            if ((rc = all_songs(lists.db(), all)) != SQLITE_OK) return rc;
            list = subtract(all, list);
        }
        sure_list(std::move(list));
    }
    if (query.type_kind >= 0) {
        if ((rc = lists.read(integer_term(kKind, query.type_kind), list)) != SQLITE_OK) return rc;
        sure_list(std::move(list));
    }
    return SQLITE_OK;
}

// Rows of song_tb and the index's ordinals and SIDs, by point reads.
class Rows {
public:
    explicit Rows(sqlite3 *db) : db_(db) {}

    // The row of sid; false in found when there is none.
    int by_sid(int64_t sid, SongRow &row, bool &found) {
        int rc = SQLITE_OK;
        if (!song_ &&
            (song_ = prepare(db_, std::string(kSongColumns) + " WHERE SID = ?1 AND typeof(SID) = 'integer'", rc),
             rc != SQLITE_OK))
            return rc;
        sqlite3_bind_int64(song_.get(), 1, sid);
        rc = sqlite3_step(song_.get());
        found = rc == SQLITE_ROW;
        if (found) read_row(song_.get(), row);
        sqlite3_reset(song_.get());
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // The row of the song of an ordinal (which must have one).
    int by_ordinal(uint32_t ordinal, SongRow &row) {
        int rc = SQLITE_OK;
        const auto chunk = static_cast<int64_t>(ordinal / kChunk);
        if (chunk != chunk_) {
            chunk_ = -1;
            sids_.clear();
            if (!sids_statement_ && (sids_statement_ = prepare(db_, kSidsOfChunk, rc), rc != SQLITE_OK)) return rc;
            sqlite3_bind_int64(sids_statement_.get(), 1, chunk);
            rc = sqlite3_step(sids_statement_.get());
            if (rc == SQLITE_ROW) {
                const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(sids_statement_.get(), 0));
                const auto size = static_cast<std::size_t>(sqlite3_column_bytes(sids_statement_.get(), 0));
                int64_t sid = 0;
                uint64_t gap = 0;
                for (std::size_t at = 0; at < size;) {
                    if (!get_varint(bytes, size, at, gap)) {
                        rc = SQLITE_CORRUPT;
                        break;
                    }
                    sid = static_cast<int64_t>(static_cast<uint64_t>(sid) + static_cast<uint64_t>(unzigzag(gap)));
                    sids_.push_back(sid);
                }
                if (rc == SQLITE_ROW) chunk_ = chunk;
            }
            sqlite3_reset(sids_statement_.get());
            if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
        }
        const std::size_t at = ordinal % kChunk;
        if (at >= sids_.size()) return SQLITE_CORRUPT;
        bool found = false;
        if ((rc = by_sid(sids_[at], row, found)) != SQLITE_OK) return rc;
        return found ? SQLITE_OK : SQLITE_CORRUPT;
    }

    // Appends the ordinals of sid to out.
    int ordinals(int64_t sid, List &out) {
        int rc = SQLITE_OK;
        if (!pairs_ && (pairs_ = prepare(db_, kPairsOfSid, rc), rc != SQLITE_OK)) return rc;
        sqlite3_bind_int64(pairs_.get(), 1, sid);
        rc = sqlite3_step(pairs_.get());
        if (rc == SQLITE_ROW) {
            uint64_t value = static_cast<uint64_t>(sqlite3_column_int64(pairs_.get(), 0));
            const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(pairs_.get(), 1));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(pairs_.get(), 1));
            uint64_t gap = 0, ordinal = 0;
            for (std::size_t at = 0; at < size;) {
                if (!get_varint(bytes, size, at, gap) || !get_varint(bytes, size, at, ordinal) ||
                    ordinal > UINT32_MAX) {
                    rc = SQLITE_CORRUPT;
                    break;
                }
                value += gap;
                if (static_cast<int64_t>(value) == sid) out.push_back(static_cast<uint32_t>(ordinal));
            }
        }
        sqlite3_reset(pairs_.get());
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

private:
    sqlite3 *db_;
    Statement song_, sids_statement_, pairs_;
    int64_t chunk_ = -1;  // the chunk whose SIDs sids_ holds
    std::vector<int64_t> sids_;
};

// One group of the answer (exact initials, or the rest): the index's
// songs by ordinal and the marked songs found, each with the number of
// the index's songs of the group that come before it.
struct Group {
    List ordinals;
    std::vector<std::pair<Found, std::size_t>> marked;
    std::size_t size() const { return ordinals.size() + marked.size(); }
};

// Places a marked song found among the index's songs of group.
int place(Rows &rows, Group &group, Found &&found) {
    std::size_t low = 0, high = group.ordinals.size();
    SongRow row;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int rc = rows.by_ordinal(group.ordinals[middle], row);
        if (rc != SQLITE_OK) return rc;
        if (box_before(row, found.row)) low = middle + 1;
        else high = middle;
    }
    group.marked.emplace_back(std::move(found), low);
    return SQLITE_OK;
}

// Appends positions first..last (within group) of group to page.
int page_of(Rows &rows, const Group &group, bool exact, std::size_t first, std::size_t last, std::vector<Found> &page) {
    // The marked songs are in order, each after `before` of the index's:
    // marked song j sits at position before + j.
    std::size_t j = 0;
    while (j < group.marked.size() && group.marked[j].second + j < first) ++j;
    for (std::size_t at = first; at < last; ++at) {
        if (j < group.marked.size() && group.marked[j].second + j == at) {
            page.push_back(group.marked[j++].first);
            continue;
        }
        Found found;
        found.exact = exact;
        const int rc = rows.by_ordinal(group.ordinals[at - j], found.row);
        if (rc != SQLITE_OK) return rc;
        page.push_back(std::move(found));
    }
    return SQLITE_OK;
}

}  // namespace

std::vector<std::string> initials_prefixes(const std::vector<Element> &elements, System system,
                                           std::size_t &partial_from) {
    partial_from = 0;
    std::vector<std::string> all, prefixes = {std::string()};
    const std::size_t depth = std::min(elements.size(), kPrefixDepth);
    for (std::size_t d = 0; d < depth; ++d) {
        const InitialSet &initials = elements[d].initials[static_cast<int>(system)];
        if (initials.empty()) break;
        if (prefixes.size() * initials.size() > kMaxPrefixes) {
            partial_from = d + 1;
            break;
        }
        std::vector<std::string> longer;
        for (const std::string &prefix : prefixes) {
            for (const uint32_t code : initials) {
                std::string next = prefix;
                append_utf8(next, code);
                all.push_back(next);
                longer.push_back(std::move(next));
            }
        }
        prefixes = std::move(longer);
    }
    return all;
}

void append_ordinal(std::string &list, int64_t &last, uint32_t ordinal) {
    uint64_t gap = static_cast<uint64_t>(static_cast<int64_t>(ordinal) - last - 1);
    last = ordinal;
    while (gap >= 0x80) {
        list += static_cast<char>(static_cast<unsigned char>(0x80 | (gap & 0x7F)));
        gap >>= 7;
    }
    list += static_cast<char>(static_cast<unsigned char>(gap));
}

bool decode_list(const unsigned char *bytes, std::size_t size, std::vector<uint32_t> &out) {
    out.reserve(out.size() + size);
    uint64_t next = 0;  // the previous ordinal plus one
    for (std::size_t i = 0; i < size;) {
        uint64_t gap = 0;
        int shift = 0;
        for (;;) {
            if (i == size || shift > 28) return false;
            const unsigned char byte = bytes[i++];
            gap |= static_cast<uint64_t>(byte & 0x7F) << shift;
            shift += 7;
            if (!(byte & 0x80)) break;
        }
        const uint64_t ordinal = next + gap;
        if (ordinal > UINT32_MAX) return false;
        out.push_back(static_cast<uint32_t>(ordinal));
        next = ordinal + 1;
    }
    return true;
}

int index_state(sqlite3 *db, IndexState &state, int64_t &marked, bool *older) {
    state = IndexState::none;
    marked = 0;
    if (older) *older = false;
    int rc;
    Statement read = prepare(db, kReadState, rc);
    if (rc == SQLITE_ERROR) {
        // No index, or a table of one is gone.
        rc = find_table(db, "main", "dbutil:search_meta");
        if (rc == SQLITE_ROW) state = IndexState::untrusted;
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    if (rc != SQLITE_OK) return rc;
    state = IndexState::untrusted;
    if ((rc = sqlite3_step(read.get())) != SQLITE_ROW) return rc;
    const std::string_view format = column_text(read.get(), 0);
    if (format != format_text()) {
        if (older) *older = format.substr(0, sizeof kFormatName - 1) == kFormatName;
        return SQLITE_OK;
    }
    if (sqlite3_column_int(read.get(), 1) != 3) return SQLITE_OK;
    marked = sqlite3_column_int64(read.get(), 2);
    state = IndexState::trusted;
    return SQLITE_OK;
}

int drop_index(sqlite3 *db) { return exec(db, kDrop); }

namespace {

// A term's list as a build packs it.
struct Packed {
    std::string list;
    int64_t last = -1;
};
// The lists of one range of ordinals, and its terms in byte order.
struct TermLists {
    std::unordered_map<std::string, Packed> lists;
    std::vector<const std::pair<const std::string, Packed> *> sorted;
};

// Packs the terms of the songs of ordinals from..to (the song of ordinal i
// is songs[order[i]]) into lists. False when memory ran out.
bool pack_range(const std::vector<SongRow> &songs, const std::vector<uint32_t> &order, std::size_t from, std::size_t to,
                TermLists &out) noexcept {
    try {
        auto &lists = out.lists;
        lists.reserve((to - from) * 2);
        std::vector<std::string> terms;
        for (std::size_t i = from; i < to; ++i) {
            const auto ordinal = static_cast<uint32_t>(i);
            song_terms(songs[order[i]], terms);
            for (const std::string &term : terms) {
                Packed &packed = lists[term];
                if (packed.last != ordinal) append_ordinal(packed.list, packed.last, ordinal);
            }
        }
        out.sorted.reserve(lists.size());
        for (const auto &entry : lists) out.sorted.push_back(&entry);
        std::sort(out.sorted.begin(), out.sorted.end(),
                  [](const auto *a, const auto *b) { return a->first < b->first; });
        return true;
    } catch (...) {
        return false;
    }
}

// A song's place in the box's order, compact for sorting: most pairs of
// songs are told apart by w and the first bytes of their names alone.
struct SortKey {
    bool has_w;
    int64_t w;
    bool has_name;
    uint64_t head;  // the first 8 bytes of the name, big-endian, 0-padded
    uint32_t song;
};

// order: the indexes of songs in the box's order (box_before).
void box_order(const std::vector<SongRow> &songs, std::vector<uint32_t> &order) {
    std::vector<SortKey> keys(songs.size());
    for (std::size_t i = 0; i < songs.size(); ++i) {
        const SongRow &song = songs[i];
        uint64_t head = 0;
        for (std::size_t at = 0; at < 8; ++at)
            head = head << 8 | (at < song.name.size() ? static_cast<unsigned char>(song.name[at]) : 0u);
        keys[i] = {song.w.has_value(), song.w.value_or(0), !song.name_null, head, static_cast<uint32_t>(i)};
    }
    // Padded heads that differ order their names as the whole bytes do.
    std::sort(keys.begin(), keys.end(), [&](const SortKey &a, const SortKey &b) {
        if (a.has_w != b.has_w) return !a.has_w;
        if (a.w != b.w) return a.w < b.w;
        if (a.has_name != b.has_name) return !a.has_name;
        if (a.head != b.head) return a.head < b.head;
        return box_before(songs[a.song], songs[b.song]);
    });
    order.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].song;
}

// Writes search_song and search_sid from sids, (SID, ordinal) by
// ordinal, which it sorts by SID. Rows in key order: each page is written
// once. Returns SQLite's result code (SQLITE_NOMEM when memory ran out).
int write_sids(sqlite3 *db, std::vector<std::pair<int64_t, uint32_t>> &sids) noexcept try {
    int rc;
    {
        Statement insert = prepare(db, kInsertChunk, rc);
        if (rc != SQLITE_OK) return rc;
        std::string chunk;
        for (std::size_t from = 0; from < sids.size(); from += kChunk) {
            chunk.clear();
            int64_t previous = 0;
            for (std::size_t i = from; i < sids.size() && i < from + kChunk; ++i) {
                put_varint(chunk, zigzag(static_cast<int64_t>(static_cast<uint64_t>(sids[i].first) -
                                                              static_cast<uint64_t>(previous))));
                previous = sids[i].first;
            }
            sqlite3_bind_int64(insert.get(), 1, static_cast<int64_t>(from / kChunk));
            bind_blob(insert.get(), 2, chunk);
            if ((rc = step_done(insert.get())) != SQLITE_OK) return rc;
        }
    }
    {
        std::sort(sids.begin(), sids.end());
        Statement insert = prepare(db, kInsertPairs, rc);
        if (rc != SQLITE_OK) return rc;
        std::string pairs;
        for (std::size_t from = 0, to = 0; from < sids.size(); from = to) {
            pairs.clear();
            const int64_t first = sids[from].first;
            uint64_t previous = static_cast<uint64_t>(first);
            // About kChunk pairs, and all the pairs of the last SID.
            for (to = from; to < sids.size() && (to < from + kChunk || sids[to].first == sids[to - 1].first); ++to) {
                put_varint(pairs, static_cast<uint64_t>(sids[to].first) - previous);
                put_varint(pairs, sids[to].second);
                previous = static_cast<uint64_t>(sids[to].first);
            }
            sqlite3_bind_int64(insert.get(), 1, first);
            bind_blob(insert.get(), 2, pairs);
            if ((rc = step_done(insert.get())) != SQLITE_OK) return rc;
        }
    }
    return SQLITE_OK;
} catch (...) {
    return SQLITE_NOMEM;
}

// Threads that are joined when they go out of scope, however it is left.
struct Joined {
    std::vector<std::thread> threads;
    ~Joined() {
        for (std::thread &thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }
};

// Threads for packing the terms of count songs: one per 20,000 songs, at
// most eight and no more than the cores.
std::size_t build_threads(std::size_t count) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min({count / 20000, cores, std::size_t{8}}));
}

}  // namespace

int build_index(sqlite3 *db) {
    int rc;
    if ((rc = exec(db, kDrop)) != SQLITE_OK) return rc;
    if ((rc = exec(db, kCreateTables)) != SQLITE_OK) return rc;
    // One scan of song_tb, the songs put in the box's order in memory.
    std::vector<SongRow> songs;
    {
        Statement scan = prepare(db, std::string(kSongColumns) + " WHERE typeof(SID) = 'integer'", rc);
        if (rc != SQLITE_OK) return rc;
        while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
            songs.emplace_back();
            read_row(scan.get(), songs.back());
        }
        if (rc != SQLITE_DONE) return rc;
    }
    if (songs.size() > UINT32_MAX) return SQLITE_TOOBIG;
    std::vector<uint32_t> order;
    box_order(songs, order);
    // The terms' lists of consecutive ranges of ordinals, on threads of
    // their own (the songs and the readings are only read).
    std::vector<std::pair<int64_t, uint32_t>> sids;
    sids.reserve(songs.size());
    for (std::size_t i = 0; i < songs.size(); ++i) sids.emplace_back(songs[order[i]].sid, static_cast<uint32_t>(i));
    std::vector<TermLists> ranges(build_threads(songs.size()));
    {
        std::vector<char> failed(ranges.size(), 0);
        const std::size_t step = (songs.size() + ranges.size() - 1) / ranges.size();
        const auto pack = [&](std::size_t range) {
            failed[range] =
                !pack_range(songs, order, range * step, std::min(songs.size(), (range + 1) * step), ranges[range]);
        };
        Joined joined;  // after what its threads use, so joined before it goes
        joined.threads.reserve(ranges.size());
        for (std::size_t range = 0; range < ranges.size(); ++range) joined.threads.emplace_back(pack, range);
        // Meanwhile this thread alone writes the SIDs' tables.
        rc = write_sids(db, sids);
        for (std::thread &thread : joined.threads) thread.join();
        if (rc != SQLITE_OK) return rc;
        if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return SQLITE_NOMEM;
    }
    const int64_t song_count = static_cast<int64_t>(songs.size());
    songs = std::vector<SongRow>();
    order = std::vector<uint32_t>();
    sids = std::vector<std::pair<int64_t, uint32_t>>();
    {
        Statement insert = prepare(db, kInsertPost, rc);
        if (rc != SQLITE_OK) return rc;
        List ordinals;
        std::string part;
        std::vector<const Packed *> pieces;
        // The ranges' terms merged in byte order; each term's list is the
        // ranges' lists of it one after the other.
        std::vector<std::size_t> next(ranges.size(), 0);
        for (;;) {
            const std::string *term = nullptr;
            for (std::size_t r = 0; r < ranges.size(); ++r) {
                if (next[r] < ranges[r].sorted.size() && (!term || ranges[r].sorted[next[r]]->first < *term))
                    term = &ranges[r].sorted[next[r]]->first;
            }
            if (!term) break;
            pieces.clear();
            std::size_t bytes_in_all = 0;
            for (std::size_t r = 0; r < ranges.size(); ++r) {
                if (next[r] < ranges[r].sorted.size() && ranges[r].sorted[next[r]]->first == *term) {
                    pieces.push_back(&ranges[r].sorted[next[r]]->second);
                    bytes_in_all += pieces.back()->list.size();
                    ++next[r];
                }
            }
            bind_blob(insert.get(), 1, *term);
            if (bytes_in_all <= kPartBytes) {
                // One part: each piece after the first counts its first
                // ordinal from the piece before (never a longer varint).
                part.clear();
                int64_t last = -1;
                for (const Packed *piece : pieces) {
                    const auto *bytes = reinterpret_cast<const unsigned char *>(piece->list.data());
                    std::size_t at = 0;
                    uint64_t first = 0;
                    if (!get_varint(bytes, piece->list.size(), at, first)) return SQLITE_INTERNAL;
                    append_ordinal(part, last, static_cast<uint32_t>(first));
                    part.append(piece->list, at, std::string::npos);
                    last = piece->last;
                }
                sqlite3_bind_int64(insert.get(), 2, 0);
                bind_blob(insert.get(), 3, part);
                if ((rc = step_done(insert.get())) != SQLITE_OK) return rc;
                continue;
            }
            ordinals.clear();
            for (const Packed *piece : pieces) {
                const auto *bytes = reinterpret_cast<const unsigned char *>(piece->list.data());
                decode_list(bytes, piece->list.size(), ordinals);
            }
            int64_t number = 0;
            for (std::size_t i = 0; i < ordinals.size();) {
                part.clear();
                int64_t last = -1;
                for (; i < ordinals.size() && part.size() + 5 <= kPartBytes; ++i)
                    append_ordinal(part, last, ordinals[i]);
                sqlite3_bind_int64(insert.get(), 2, number++);
                bind_blob(insert.get(), 3, part);
                if ((rc = step_done(insert.get())) != SQLITE_OK) return rc;
            }
        }
    }
    if ((rc = exec(db, kCreateTriggers)) != SQLITE_OK) return rc;
    Statement meta = prepare(db, kInsertMeta, rc);
    if (rc != SQLITE_OK) return rc;
    const std::string format = format_text();
    sqlite3_bind_text(meta.get(), 1, "format", -1, SQLITE_STATIC);
    sqlite3_bind_text(meta.get(), 2, format.c_str(), -1, SQLITE_STATIC);
    if ((rc = step_done(meta.get())) != SQLITE_OK) return rc;
    sqlite3_bind_text(meta.get(), 1, "songs", -1, SQLITE_STATIC);
    sqlite3_bind_int64(meta.get(), 2, song_count);
    return step_done(meta.get());
}

int marked_sids(sqlite3 *db, std::vector<int64_t> &out) {
    int rc;
    Statement marks = prepare(db, kSelectMarks, rc);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(marks.get())) == SQLITE_ROW) out.push_back(sqlite3_column_int64(marks.get(), 0));
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int index_search(sqlite3 *db, const Query &query, const std::vector<int64_t> &marks, std::vector<Found> &page,
                 int64_t &total) {
    int rc;
    Lists lists(db);
    Rows rows(db);
    Plan plan;
    if ((rc = plan_query(lists, query, plan)) != SQLITE_OK) return rc;
    if (!plan.restricted) {
        // Nothing the index narrows by: every song is a candidate.
        List all;
        if ((rc = all_songs(db, all)) != SQLITE_OK) return rc;
        (plan.every ? plan.extra : plan.sure) = std::move(all);
    }
    // Marked songs are never answered from the index.
    List stale;
    for (const int64_t sid : marks) {
        if ((rc = rows.ordinals(sid, stale)) != SQLITE_OK) return rc;
    }
    std::sort(stale.begin(), stale.end());
    List sure = std::move(plan.sure), maybe = std::move(plan.extra);
    if (!stale.empty()) {
        sure = subtract(sure, stale);
        maybe = subtract(maybe, stale);
    }

    // Which initials decide exactness: those of the name, else the singer's.
    const TypedInitials *typed = query.initials          ? &*query.initials
                                 : query.singer_initials ? &*query.singer_initials
                                                         : nullptr;
    Group exact, rest;
    if (typed && typed->codes.size() <= kInitialsDepth) {
        const std::string term =
            integer_term(kElements, static_cast<int64_t>(typed->codes.size()), query.initials ? 0 : 1);
        List whole;
        if ((rc = lists.read(term, whole)) != SQLITE_OK) return rc;
        exact.ordinals = intersect(sure, whole);
        rest.ordinals = subtract(sure, exact.ordinals);
    } else {
        rest.ordinals = sure;
    }
    // The candidates that are not sure, decided on their rows.
    List decided[2];
    SongRow row;
    for (const uint32_t ordinal : maybe) {
        if ((rc = rows.by_ordinal(ordinal, row)) != SQLITE_OK) return rc;
        bool is_exact = false;
        if (row_matches(query, row, is_exact)) decided[is_exact ? 1 : 0].push_back(ordinal);
    }
    if (!decided[1].empty()) exact.ordinals = unite(exact.ordinals, decided[1]);
    if (!decided[0].empty()) rest.ordinals = unite(rest.ordinals, decided[0]);

    // The marked songs, decided on their rows and placed among the others.
    std::vector<Found> marked;
    for (const int64_t sid : marks) {
        Found found;
        bool exists = false;
        if ((rc = rows.by_sid(sid, found.row, exists)) != SQLITE_OK) return rc;
        if (exists && row_matches(query, found.row, found.exact)) marked.push_back(std::move(found));
    }
    std::sort(marked.begin(), marked.end(), found_before);
    for (Found &found : marked) {
        Group &group = found.exact ? exact : rest;
        if ((rc = place(rows, group, std::move(found))) != SQLITE_OK) return rc;
    }

    total = static_cast<int64_t>(exact.size() + rest.size());
    const std::size_t size = exact.size() + rest.size();
    const std::size_t first = static_cast<std::size_t>(std::min<int64_t>(query.offset, static_cast<int64_t>(size)));
    std::size_t last = size;
    if (query.limit >= 0)
        last = first + static_cast<std::size_t>(std::min<int64_t>(query.limit, static_cast<int64_t>(size - first)));
    page.clear();
    if (first < exact.size() &&
        (rc = page_of(rows, exact, true, first, std::min(last, exact.size()), page)) != SQLITE_OK)
        return rc;
    if (last > exact.size()) {
        const std::size_t from = std::max(first, exact.size()) - exact.size();
        if ((rc = page_of(rows, rest, false, from, last - exact.size(), page)) != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

}  // namespace dbutil::search
