// Reading the song catalogue for people: the song filters, the orders of a
// song book, and the statements that stream rows out of song_tb.
#ifndef DBUTIL_CLI_CATALOGUE_VIEW_H
#define DBUTIL_CLI_CATALOGUE_VIEW_H

#include "cli.h"
#include "command_table.h"
#include "dbutil.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dbcli {

using SqlValue = std::variant<int64_t, std::string>;

// A prepared statement, finalised at the end of the scope. Failures throw
// DatabaseError with SQLite's message.
class Statement {
public:
    Statement(sqlite3 *db, const std::string &sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Binds values to the parameters 1, 2, ... in order.
    void bind(const std::vector<SqlValue> &values);
    // True when a row is ready; false at the end.
    bool step();
    sqlite3_stmt *get() const { return stmt_; }
    bool is_null(int column) const;
    int64_t integer(int column) const;
    std::string_view text(int column) const;

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

// A read transaction for the scope, so that several statements see one
// state of the catalogue; nothing when one is open already.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3 *db);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

private:
    sqlite3 *db_;
};

// Which songs to show. Every text and number is bound as a parameter.
struct SongFilter {
    enum class Mode { any, normal, open_song };
    std::vector<std::string> languages;  // any of them, letter case ignored
    std::optional<std::string> singer;   // substring of A, Latin letter case ignored
    std::optional<std::string> title;    // substring of N, Latin letter case ignored
    std::optional<int> characters;       // characters of N
    std::vector<int> strokes;            // W, then W2, then W3
    std::optional<int> first_year;       // year of YNINT, inclusive range
    std::optional<int> last_year;
    Mode mode = Mode::any;
};

// The filter options shared by list, search and book: rows whose setters
// set a SongFilter (throwing UsageError for a bad value).
constexpr std::size_t kFilterRowCount = 8;
extern const OptionSpec kFilterRows[kFilterRowCount];

// The filter options as a group of the command table of a command whose
// settings Request hold them in a SongFilter named filter.
template <typename Request>
inline const OptionGroup kFilterOptions = {"Filters (all must hold):", kFilterRows, kFilterRowCount,
                                           part_of<Request, &Request::filter>};

// " where ..." (or "") selecting the songs of filter, with the values for
// its parameters.
struct SqlCondition {
    std::string text;
    std::vector<SqlValue> values;
};
SqlCondition filter_condition(const SongFilter &filter);

// A name of song_tb and its three stroke columns: the title (N, W, W2, W3)
// or the singer (A, WA, WA2, WA3).
struct NameColumns {
    const char *name;
    const char *first;
    const char *second;
    const char *third;
};
extern const NameColumns kTitleColumns;
extern const NameColumns kSingerColumns;

// The parts of a song book: names whose first character has a stroke count
// (one part per number of characters), then names that start with a digit,
// then with a Latin letter, then all others (symbols, empty names).
enum class NamePart { strokes = 0, digit = 1, latin = 2, other = 3 };

// SQL expressions over song_tb: the part of the name (0 to 3 as NamePart),
// and the number of characters that orders the parts (0 outside the stroke
// part).
std::string name_part_sql(const NameColumns &columns);
std::string part_length_sql(const NameColumns &columns);

// The language of a song as the book sections and the statistics show it
// ("" when none), and the order of the sections: by code, none last.
std::string language_sql();
std::string language_order_sql();

// ORDER BY terms of the song-book order of a name: part, number of
// characters, stroke counts of the first three characters (for the stroke
// part), then the name by letter; SID is not included.
std::string name_order_sql(const NameColumns &columns);

// ORDER BY terms of the song book: language, then the title's order.
std::string book_order_sql();

// The year of a song from YNINT (year * 100 + month), NULL when unknown.
std::string year_sql();

// Songs of a TYPE at or above this were imported in open-song mode; the
// library's duplicate test counts every song below it as a normal one.
constexpr int64_t kOpenSongTypeBase = DBUTIL_TYPE_OPEN_SONG_BASE;
// SQL condition true for an open-song TYPE.
std::string open_song_sql();

// Heading of a part of the book: "3 characters", "Digits", ...
std::string part_heading(NamePart part, int64_t characters);

// Throws DatabaseError when db has no song_tb.
void require_song_table(sqlite3 *db, const std::string &path);

}  // namespace dbcli

#endif
