/*
 * Turns command-line filters into SQL over song_tb and reads the rows back through a thin SQLite
 * wrapper. Option setters fill a SongFilter, and filter_condition() turns it into a where clause
 * plus the values for its placeholders, in the same order, ready for Statement::bind() and then
 * step(). The functions ending in _sql return text fragments that are pasted into larger
 * statements, so the filters, the sort order and the part numbers share one definition of each
 * rule. ReadTransaction can be held around several statements to keep their results consistent.
 */
#include "catalogue_view.h"

#include "dbutil.h"
#include "shown_name.h"

#include <string>

namespace dbcli {

namespace {

constexpr int64_t kDigitClass = DBUTIL_FIRST_CHARACTER_DIGIT;
constexpr int64_t kLatinClass = DBUTIL_FIRST_CHARACTER_LETTER;

// A number of an option's value, from minimum to maximum.
int bounded_integer(const ParsedOption &option, std::string_view text, int minimum, int maximum) {
    return static_cast<int>(integer_argument(option.name, text, minimum, maximum));
}

// The parts are views into text, so its storage must outlive them. Empty parts are kept: "3,,5"
// gives "3", "" and "5", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// The first condition brings the " where ", later ones an " and ", so an empty filter leaves the
// text empty and the clause can be appended to a query as it is.
void add_condition(SqlCondition &condition, const std::string &text) {
    condition.text += condition.text.empty() ? " where " : " and ";
    condition.text += text;
}

}  // namespace

Statement::Statement(sqlite3 *db, const std::string &sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        // The destructor does not run when a constructor throws, so the statement is released
        // here. The message was copied first because a later SQLite call may overwrite the
        // connection's error text.
        sqlite3_finalize(stmt_);
        throw DatabaseError("cannot read the catalogue: " + shown_name(message));
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(const std::vector<SqlValue> &values) {
    // SQLite numbers parameters from 1. Binding has to come before the first step(), since SQLite
    // refuses to bind to a running statement and nothing here resets it.
    int index = 1;
    for (const SqlValue &value : values) {
        int rc;
        if (const auto *number = std::get_if<int64_t>(&value)) {
            rc = sqlite3_bind_int64(stmt_, index, *number);
        } else {
            const std::string &text = std::get<std::string>(value);
            // SQLITE_TRANSIENT makes SQLite take its own copy, so values may be destroyed before
            // the rows are read.
            rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) throw DatabaseError("cannot read the catalogue: " + shown_name(sqlite3_errmsg(db_)));
        ++index;
    }
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseError("cannot read the catalogue: " + shown_name(sqlite3_errmsg(db_)));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::text(int column) const {
    // The text is fetched before its length because fetching may convert the value and change its
    // byte count. The view lasts only until the next step() or the end of the statement. NULL and
    // an empty string both come back empty; ask is_null() first where the difference matters.
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    if (!bytes) return {};
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

ReadTransaction::ReadTransaction(sqlite3 *db) : db_(db) {
    // Inside a transaction already: that one holds the snapshot.
    if (!sqlite3_get_autocommit(db)) {
        // A null db_ tells the destructor that the transaction belongs to someone else and must be
        // left open.
        db_ = nullptr;
        return;
    }
    // A plain BEGIN is deferred: the snapshot is fixed by the first read after it, not by this
    // line.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw DatabaseError("cannot read the catalogue: " + shown_name(sqlite3_errmsg(db)));
    }
}

// Nothing was written: ending the transaction either way only lets go of
// the snapshot.
ReadTransaction::~ReadTransaction() {
    // Autocommit is checked again because SQLite may have rolled back by itself after an error,
    // and a second ROLLBACK would then fail.
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {

SongFilter &filter_of(void *filter) { return target_of<SongFilter>(filter); }

// --year Y or Y1-Y2.
void set_years(void *target, const ParsedOption &option) {
    SongFilter &filter = filter_of(target);
    // The search starts at the second character, so a leading minus stays part of the first
    // number. "1990-1999" splits at index 4 into 1990 and 1999; "1990" has no dash and becomes the
    // range 1990 to 1990. Both ends are set together, which filter_condition() relies on when it
    // reads last_year.
    const std::size_t dash = option.value.find('-', 1);
    const std::string_view text = option.value;
    filter.first_year = bounded_integer(option, text.substr(0, dash), 0, 99999);
    filter.last_year =
        dash == std::string::npos ? *filter.first_year : bounded_integer(option, text.substr(dash + 1), 0, 99999);
    if (*filter.last_year < *filter.first_year) {
        throw UsageError("--year range \"" + shown_name(option.value) + "\" ends before it starts");
    }
}

// --strokes A[,B[,C]].
void set_strokes(void *target, const ParsedOption &option) {
    SongFilter &filter = filter_of(target);
    const std::vector<std::string_view> counts = split(option.value, ',');
    // Three is the number of stroke columns that filter_condition() can index; a longer list would
    // run past its array.
    if (counts.size() > 3)
        throw UsageError("--strokes takes at most three counts, not \"" + shown_name(option.value) + "\"");
    // A repeated --strokes replaces the earlier counts, whereas --lang adds to its list.
    filter.strokes.clear();
    for (const std::string_view count : counts) filter.strokes.push_back(bounded_integer(option, count, 0, 999));
}

}  // namespace

// The number of rows must equal kFilterRowCount: too many do not compile, and too few leave blank
// rows at the end. --open-song and --normal write the same field, so the setter that runs last
// decides.
const OptionSpec kFilterRows[kFilterRowCount] = {
    {"--lang", "L", "language L (give it again for more languages)", false,
     [](void *filter, const ParsedOption &option) { filter_of(filter).languages.push_back(option.value); }},
    {"--singer", "TEXT", "singer name contains TEXT", false,
     [](void *filter, const ParsedOption &option) { filter_of(filter).singer = option.value; }},
    {"--title", "TEXT", "title contains TEXT (Latin letters in any case)", false,
     [](void *filter, const ParsedOption &option) { filter_of(filter).title = option.value; }},
    {"--chars", "N", "titles of N characters", false,
     [](void *filter, const ParsedOption &option) {
         filter_of(filter).characters = bounded_integer(option, option.value, 0, 1 << 30);
     }},
    {"--strokes", "A[,B[,C]]", "stroke counts of the title's first characters", false, set_strokes},
    {"--year", "Y | Y1-Y2", "year, or a range of years", false, set_years},
    {"--open-song", "", "open-song songs only (TYPE 512 and above)", false,
     [](void *filter, const ParsedOption &) { filter_of(filter).mode = SongFilter::Mode::open_song; }},
    {"--normal", "", "normal songs only", false,
     [](void *filter, const ParsedOption &) { filter_of(filter).mode = SongFilter::Mode::normal; }},
};

// Placeholders carry no names, so each branch must append its values in the order of its question
// marks. Two languages with the years 1990 to 1999 give four values: both languages, then 1990,
// then 1999.
SqlCondition filter_condition(const SongFilter &filter) {
    SqlCondition condition;
    if (!filter.languages.empty()) {
        std::string list;
        for (const std::string &language : filter.languages) {
            list += list.empty() ? "?" : ", ?";
            condition.values.emplace_back(language);
        }
        add_condition(condition, "coalesce(L, '') collate nocase in (" + list + ")");
    }
    if (filter.singer) {
        // instr() looks for the text literally, so % and _ have no special meaning as they would
        // with LIKE.
        add_condition(condition, "instr(lower(coalesce(A, '')), lower(?)) > 0");
        condition.values.emplace_back(*filter.singer);
    }
    if (filter.title) {
        add_condition(condition, "instr(lower(coalesce(N, '')), lower(?)) > 0");
        condition.values.emplace_back(*filter.title);
    }
    if (filter.characters) {
        // length() counts characters, not bytes, for text. A NULL title counts as empty and is
        // found by 0.
        add_condition(condition, "length(coalesce(N, '')) = ?");
        condition.values.emplace_back(int64_t{*filter.characters});
    }
    const char *stroke_columns[] = {kTitleColumns.first, kTitleColumns.second, kTitleColumns.third};
    for (std::size_t i = 0; i < filter.strokes.size(); ++i) {
        add_condition(condition, std::string(stroke_columns[i]) + " = ?");
        condition.values.emplace_back(int64_t{filter.strokes[i]});
    }
    if (filter.first_year) {
        // A song without a known year gives NULL here and drops out of the result, however wide
        // the range is.
        add_condition(condition, year_sql() + " between ? and ?");
        condition.values.emplace_back(int64_t{*filter.first_year});
        condition.values.emplace_back(int64_t{*filter.last_year});
    }
    if (filter.mode == SongFilter::Mode::open_song) add_condition(condition, open_song_sql());
    // NOT binds more loosely than >= in SQLite, so it negates the whole comparison without extra
    // parentheses.
    if (filter.mode == SongFilter::Mode::normal) add_condition(condition, "not " + open_song_sql());
    return condition;
}

const NameColumns kTitleColumns = {"N", "W", "W2", "W3"};
const NameColumns kSingerColumns = {"A", "WA", "WA2", "WA3"};

std::string name_part_sql(const NameColumns &c) {
    // The import stores a class value in W and WA when the first character
    // has no stroke count (DBUTIL_FIRST_CHARACTER_*); stroke counts lie
    // below them, and 0 means an empty name.
    const std::string first = std::string("coalesce(") + c.first + ", 0)";
    // The results 0 to 3 must stay equal to the values of NamePart. The two classes are tested
    // before the stroke range, so the range cannot claim them. A NULL column was turned into 0 and
    // ends in part 3.
    return "(case when " + first + " = " + std::to_string(kDigitClass) + " then 1 when " + first + " = " +
           std::to_string(kLatinClass) + " then 2 when " + first + " between 1 and " +
           std::to_string(DBUTIL_FIRST_CHARACTER_OTHER - 1) + " then 0 else 3 end)";
}

std::string part_length_sql(const NameColumns &c) {
    return "(case when " + name_part_sql(c) + " = 0 then length(" + c.name + ") else 0 end)";
}

std::string language_sql() { return "coalesce(L, '')"; }

// The comparison yields 0 for a song with a language and 1 without, which puts the latter last.
// These are two ORDER BY terms, not one expression.
std::string language_order_sql() { return language_sql() + " = '', " + language_sql(); }

std::string name_order_sql(const NameColumns &c) {
    // Without an else the case gives NULL outside the stroke part, so those names tie on the
    // stroke terms and are ordered by letter. Within it, two-character names with strokes 5, 8
    // come before 5, 10, and both before any three-character name. The final plain name term
    // settles names that differ only in letter case.
    const std::string in_stroke_part = "case when " + name_part_sql(c) + " = 0 then ";
    return name_part_sql(c) + ", " + part_length_sql(c) + ", " + in_stroke_part + c.first + " end, " + in_stroke_part +
           c.second + " end, " + in_stroke_part + c.third + " end, " + c.name + " collate nocase, " + c.name;
}

std::string book_order_sql() { return language_order_sql() + ", " + name_order_sql(kTitleColumns); }

std::string year_sql() {
    // Integer division drops the month: 199805 gives 1998.
    return "(case when YNINT > 0 then YNINT / " + std::to_string(DBUTIL_YNINT_YEAR_FACTOR) + " end)";
}

// A NULL TYPE counts as 0, a normal song; left as NULL, it would fail both this condition and its
// negation.
std::string open_song_sql() { return "coalesce(TYPE, 0) >= " + std::to_string(kOpenSongTypeBase); }

std::string part_heading(NamePart part, int64_t characters) {
    switch (part) {
    case NamePart::strokes: return std::to_string(characters) + (characters == 1 ? " character" : " characters");
    case NamePart::digit: return "Digits";
    case NamePart::latin: return "Latin letters";
    case NamePart::other: return "Other names";
    }
    // Reached only by a value outside the four enumerators, which gets an empty heading.
    return {};
}

void require_song_table(sqlite3 *db, const std::string &path) {
    // Any result other than 1 is reported as a missing table.
    if (ek_check_table_exit(db, "song_tb") != 1) throw DatabaseError(shown_name(path) + " holds no song_tb table");
}

}  // namespace dbcli
