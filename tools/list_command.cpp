// dbutil list: the songs of a catalogue as an aligned table, tab- or
// comma-separated lines, or JSON Lines.
#include "catalogue_view.h"
#include "cli.h"
#include "database.h"
#include "dbutil.h"
#include "shown_name.h"
#include "song_list.h"
#include "text_output.h"

#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace dbcli {

namespace {

using Format = SongOutput::Format;
using ListColumn = SongOutput::Column;

// Each entry is the key, its SQL, the number of result columns that SQL yields, and whether a
// table aligns it to the right. The count must match the SQL: readers of a row add it up to find
// where the next column starts, so a wrong one would shift every later cell. With sid, strokes,
// chars the cells start at 0, 1 and 4.
std::vector<ListColumn> named_columns() {
    return {
        {"sid", "SID", 1, true},
        {"title", "N", 1, false},
        {"singer", "A", 1, false},
        {"lang", "L", 1, false},
        {"type", "TYPE", 1, true},
        {"year", year_sql(), 1, true},
        {"strokes", std::string(kTitleColumns.first) + ", " + kTitleColumns.second + ", " + kTitleColumns.third, 3,
         false},
        {"chars", "length(N)", 1, true},
    };
}

constexpr const char *kDefaultColumns[] = {"sid", "title", "singer", "lang", "type", "year", "strokes"};

// A named column, or any column of the song record by its name.
ListColumn find_column(std::string_view name) {
    for (const ListColumn &column : named_columns()) {
        // name may be a piece of a longer option text with no null after it, so its length bounds
        // the comparison. Requiring equal sizes also keeps "s" from matching "sid".
        if (column.key.size() == name.size() && strncasecmp(column.key.c_str(), name.data(), name.size()) == 0) {
            return column;
        }
    }
    const std::string wanted(name);
    // The named columns were tried first, so they win over a table column of the same name. The
    // table ends at an entry with an empty name; an empty name asked for therefore matches nothing
    // and is refused below.
    for (const TableItem *item = table_item; item->name[0] != '\0'; ++item) {
        if (strcasecmp(item->name, wanted.c_str()) == 0) {
            // The key takes the table's spelling, not the user's, and becomes the header or the
            // JSON name. The quotes make SQLite read the name as an identifier even where it is a
            // keyword.
            return {item->name, std::string("\"") + item->name + "\"", 1, item->type == DBUTIL_TYPE_INTEGER};
        }
    }
    throw UsageError("unknown column \"" + shown_name(wanted) +
                     "\" (sid, title, singer, lang, type, year, strokes, chars or a song_tb column)");
}

// Turns one sort key into terms for "order by". Keys are compared exactly, so "Title" is refused
// here although find_column would take it as a column.
std::string sort_terms(std::string_view key) {
    if (key == "book") return book_order_sql();
    if (key == "sid") return "SID";
    // The second term settles names that differ only in case, which nocase treats as equal.
    if (key == "title") return "N collate nocase, N";
    if (key == "singer") return "A collate nocase, A";
    // SQLite sorts NULL before other values; the leading "is null" term is 0 for a known year and
    // 1 for none, which moves songs without a year to the end.
    if (key == "year") return year_sql() + " is null, " + year_sql();
    if (key == "lang") return language_order_sql();
    if (key == "chars") return "length(N)";
    if (key == "strokes") return "W, W2, W3";
    // The orders of a box's lists by reading (dbutil_search_register_functions).
    if (key == "pinyin" || key == "zhuyin" || key == "jyutping")
        return "dbutil_sort_key(N, '" + std::string(key) + "')";
    throw UsageError("unknown sort key \"" + shown_name(key) +
                     "\" (book, sid, title, singer, year, lang, chars, strokes, pinyin, zhuyin, jyutping)");
}

// Empty items are kept: "sid,,year" gives "sid", "" and "year", and an empty text gives one empty
// item, so the lookups refuse a stray comma instead of skipping it. The items are views into text,
// whose owner must outlive them.
std::vector<std::string_view> comma_list(std::string_view text) {
    std::vector<std::string_view> items;
    for (;;) {
        const std::size_t comma = text.find(',');
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

// What one listing needs, filled from the command line by parse_request or from a list of SIDs by
// print_songs. write_songs serves both and tells them apart by whether sids is set.
struct ListRequest {
    std::string database;
    SongFilter filter;
    SongOutput output;
    std::string order = "SID";
    // -1 means no limit, which is also how SQLite reads a negative LIMIT, so --offset alone can
    // bind it unchanged. 0 is a real limit and lists no songs.
    int64_t limit = -1;
    int64_t offset = 0;
    // Set: the songs of these SIDs (a JSON array), in its order, and no
    // filter of list's own.
    std::optional<std::string> sids;
};

ListRequest &list_of(void *request) { return target_of<ListRequest>(request); }

constexpr OptionSpec kListOptions[] = {
    {"--sort", "KEYS",
     "book (song-book order: language, title length,\n"
     "stroke counts of the first three characters),\n"
     "sid, title, singer, year, lang, chars, strokes,\n"
     "pinyin, zhuyin, jyutping (by the reading of each\n"
     "character) (default sid)",
     false,
     [](void *request, const ParsedOption &option) {
         std::string &order = list_of(request).order;
         // Drops the default, or the keys of an earlier --sort, so the last one given counts.
         order.clear();
         for (const std::string_view key : comma_list(option.value)) order += sort_terms(key) + ", ";
         // SID settles ties, so that pages cut with --limit and --offset fit together and both
         // passes of write_table meet the rows in one order. "title,year" becomes the title terms,
         // the year terms, then SID.
         order += "SID";
     }},
    {"--limit", "N", "at most N songs", false,
     [](void *request, const ParsedOption &option) { list_of(request).limit = integer_option(option, 0, INT32_MAX); }},
    {"--offset", "N", "skip the first N songs", false,
     [](void *request, const ParsedOption &option) { list_of(request).offset = integer_option(option, 0, INT32_MAX); }},
};

SongOutput &output_of(void *output) { return target_of<SongOutput>(output); }

// The columns of output, the default ones when none were named.
std::vector<ListColumn> shown_columns(const SongOutput &output) {
    if (!output.columns.empty()) return output.columns;
    std::vector<ListColumn> columns;
    for (const char *name : kDefaultColumns) columns.push_back(find_column(name));
    return columns;
}

ListRequest parse_request(const std::vector<std::string> &args, bool &help) {
    const ParsedArguments parsed = parse_arguments(args, kListCommand);
    help = parsed.help;
    ListRequest request;
    // Help is answered before the arguments are checked, so "list --help" needs no database.
    if (help) return request;
    if (parsed.positional.size() != 1) throw UsageError("list needs exactly one database");
    request.database = database_argument(parsed.positional.front());
    apply_options(parsed, kListCommand, request);
    // Runs after the options, when it is known whether --columns named any; from here on the list
    // is never empty, which select_sql relies on.
    request.output.columns = shown_columns(request.output);
    return request;
}

std::string select_sql(const ListRequest &request, const SqlCondition &condition) {
    std::string select;
    for (const ListColumn &column : request.output.columns) select += (select.empty() ? "" : ", ") + column.sql;
    // json_each gives a row for each array element, its index as key: [30,10] yields (0,30) and
    // (1,10), and sorting by the index keeps that order. The join drops a SID that song_tb lacks
    // and repeats a song whose SID is listed twice. The condition, order and page are not used
    // here.
    if (request.sids) {
        return "select " + select +
               " from (select key as dbutil_place, value as dbutil_sid from json_each(?)) as found"
               " join song_tb on song_tb.SID = found.dbutil_sid order by found.dbutil_place";
    }
    // Only a real limit: with any LIMIT clause SQLite sorts through a b-tree
    // (to keep the first N rows), which takes twice as long for all of them.
    const bool paged = request.limit >= 0 || request.offset > 0;
    return "select " + select + " from song_tb" + condition.text + " order by " + request.order +
           (paged ? " limit ? offset ?" : "");
}

// The values of the statement's parameters: the filter's, then the page.
SqlCondition with_page(SqlCondition condition, const ListRequest &request) {
    // The SID form has one parameter, the array, so the filter's values are dropped along with its
    // text.
    if (request.sids) return {"", {*request.sids}};
    if (request.limit >= 0 || request.offset > 0) {
        // Limit before offset, and both after the filter's values, because the parameters are
        // numbered by their place in the SQL text.
        condition.values.emplace_back(request.limit);
        condition.values.emplace_back(request.offset);
    }
    return condition;
}

// The filter's parts of a name or a singer, decided by the library's
// search (its index when there is one, else a scan; folded either way):
// list's condition then keeps the SIDs it found.
void add_text_filter(sqlite3 *db, SqlCondition &condition, const SongFilter &filter) {
    if (!filter.title && !filter.singer) return;
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    // The options hold pointers into filter's strings, which stay alive throughout the search.
    options.title = filter.title ? filter.title->c_str() : nullptr;
    options.singer = filter.singer ? filter.singer->c_str() : nullptr;
    std::string sids = "[";
    // The search takes a plain function pointer, so the lambda captures nothing and reaches the
    // list through context. Finding 5, 9 and 12 builds "[5,9,12]"; a size above 1 means that
    // something already follows the bracket.
    const auto add = [](void *context, const dbutil_search_song *song) {
        std::string &list = *static_cast<std::string *>(context);
        if (list.size() > 1) list += ',';
        list += std::to_string(song->sid);
        return 0;
    };
    char why[256] = "";
    options.message = why;
    options.message_size = sizeof why;
    const int rc = dbutil_search(db, &options, add, &sids, nullptr);
    if (rc != SQLITE_OK) throw DatabaseError("cannot search the catalogue: " + shown_name(why));
    sids += ']';
    condition.text += condition.text.empty() ? " where " : " and ";
    // The whole array is one parameter, so the number of songs found never meets SQLite's limit on
    // parameters. When nothing was found, "[]" yields no rows and the condition keeps no song.
    // Text and value are both appended at the end, which keeps them in step with the filter's
    // earlier parameters.
    condition.text += "SID in (select value from json_each(?))";
    condition.values.emplace_back(sids);
}

// A REAL as the shortest of "%.15g" and "%.17g" that reads back as the
// same double, so tsv, csv and json carry it exactly; infinities and NaN
// as the C library writes them ("inf", "-inf", "nan").
std::string real_text(double value) {
    char buffer[32];
    // 0.1 reads back from 15 digits and stays "0.1". The sum 0.1 + 0.2 prints as "0.3", which is
    // another double, so it is written again as "0.30000000000000004". The longest result, with
    // sign and exponent, has 24 characters and fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    // The finite test is needed for NaN, which is unequal even to itself.
    if (std::isfinite(value) && std::strtod(buffer, nullptr) != value) {
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
    }
    return buffer;
}

std::string number_text(const Statement &row, int index) {
    if (sqlite3_column_type(row.get(), index) == SQLITE_FLOAT)
        return real_text(sqlite3_column_double(row.get(), index));
    return std::to_string(row.integer(index));
}

// JSON has no infinities and no NaN: they are written as the strings
// "Infinity", "-Infinity" and "NaN".
void append_json_number(std::string &out, const Statement &row, int index) {
    if (sqlite3_column_type(row.get(), index) == SQLITE_FLOAT) {
        const double value = sqlite3_column_double(row.get(), index);
        if (std::isnan(value)) {
            out += "\"NaN\"";
            return;
        }
        if (std::isinf(value)) {
            out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
            return;
        }
    }
    out += number_text(row, index);
}

// Asks for the type of this row's value, not the column's declared one, since SQLite lets them
// differ from row to row. It must come before the value is read as text, because that may convert
// the value and leave its type undefined.
bool is_number(const Statement &row, int index) {
    const int type = sqlite3_column_type(row.get(), index);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

// The cell as plain text: numbers in decimal, NULL as nothing, the stroke
// counts separated by blanks.
std::string plain_cell(const Statement &row, const ListColumn &column, int first) {
    std::string out;
    for (int i = 0; i < column.sql_count; ++i) {
        // The blank is added before the NULL test, so a missing count keeps its place: 5, NULL,
        // NULL becomes "5" and two blanks.
        if (i > 0) out += ' ';
        const int index = first + i;
        if (row.is_null(index)) continue;
        out += is_number(row, index) ? number_text(row, index) : std::string(row.text(index));
    }
    return out;
}

// Whether the cell is an array depends on the column and not on the row, so strokes keeps its
// shape when counts are missing: 5, 3, NULL becomes [5,3,null].
void append_json_cell(std::string &out, const Statement &row, const ListColumn &column, int first) {
    if (column.sql_count > 1) out += '[';
    for (int i = 0; i < column.sql_count; ++i) {
        if (i > 0) out += ',';
        const int index = first + i;
        if (row.is_null(index)) {
            out += "null";
        } else if (is_number(row, index)) {
            append_json_number(out, row, index);
        } else {
            out += '"';
            append_json_string(out, row.text(index));
            out += '"';
        }
    }
    if (column.sql_count > 1) out += ']';
}

// Takes the length from the string, so null bytes in a name are written too. A failed write is not
// reported here; stdout remembers it and write_songs asks at the end.
void write(const std::string &text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Runs the statement and calls on_row(row) for each row.
template <typename OnRow>
void for_each_row(sqlite3 *db, const std::string &sql, const SqlCondition &condition, OnRow on_row) {
    // Prepares and binds afresh on each call, which lets write_table run the same statement twice.
    Statement row(db, sql);
    row.bind(condition.values);
    while (row.step()) on_row(row);
}

std::string header_of(const ListColumn &column, Format format) {
    if (format != Format::table) return column.key;
    std::string header = column.key;
    for (char &c : header) {
        // Plain ASCII arithmetic instead of toupper, so the locale set for the table has no say in
        // the headers.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return header;
}

// Aligned columns need every width before the first line: one pass measures,
// a second prints, both in one read transaction so they see the same rows.
void write_table(sqlite3 *db, const ListRequest &request, const std::string &sql, const SqlCondition &condition) {
    const std::vector<ListColumn> &columns = request.output.columns;
    std::vector<std::size_t> widths;
    // Starting from the header's width keeps a column at least as wide as its title, also when
    // there are no rows.
    for (const ListColumn &column : columns) widths.push_back(display_width(header_of(column, Format::table)));
    const ReadTransaction snapshot(db);
    for_each_row(db, sql, condition, [&](const Statement &row) {
        int first = 0;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::size_t width = display_width(plain_cell(row, columns[i], first));
            if (width > widths[i]) widths[i] = width;
            first += columns[i].sql_count;
        }
    });
    const auto write_line = [&](const std::vector<std::string> &cells) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            std::size_t width = 0;
            const std::string shown = terminal_text(cells[i], width);
            // A row wider than the first pass measured (a view that gives
            // other rows each time it is read) goes unpadded.
            const std::string padding(widths[i] > width ? widths[i] - width : 0, ' ');
            const bool last = i + 1 == cells.size();
            if (i > 0) line += "  ";
            // Numbers are padded in front: "42" in a column 5 wide gets three blanks before it.
            // Text is padded behind, except in the last column, where the blanks would only trail
            // the line.
            if (columns[i].numeric) line += padding + shown;
            else line += last ? shown : shown + padding;
        }
        line += '\n';
        write(line);
    };
    std::vector<std::string> cells;
    for (const ListColumn &column : columns) cells.push_back(header_of(column, Format::table));
    write_line(cells);
    for_each_row(db, sql, condition, [&](const Statement &row) {
        cells.clear();
        int first = 0;
        for (const ListColumn &column : columns) {
            cells.push_back(plain_cell(row, column, first));
            first += column.sql_count;
        }
        write_line(cells);
    });
}

void write_lines(sqlite3 *db, const ListRequest &request, const std::string &sql, const SqlCondition &condition) {
    const std::vector<ListColumn> &columns = request.output.columns;
    const Format format = request.output.format;
    // Exact for programs; on a terminal, shown as the table shows text.
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    if (terminal) use_utf8_locale();
    const auto append_field = [format, terminal](std::string &line, std::string_view text) {
        std::size_t width = 0;
        // shown lives until the field is appended, so text may point into it. Away from a terminal
        // text stays as it came and shown is empty.
        const std::string shown = terminal ? terminal_text(text, width) : std::string();
        if (terminal) text = shown;
        if (format == Format::csv) append_csv_field(line, text);
        else append_tsv_field(line, text);
    };
    const char separator = format == Format::csv ? ',' : '\t';
    std::string line;
    // JSON Lines needs no header, since each object carries its keys.
    if (format != Format::json) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) line += separator;
            append_field(line, columns[i].key);
        }
        line += '\n';
        write(line);
    }
    for_each_row(db, sql, condition, [&](const Statement &row) {
        line.clear();
        int first = 0;
        if (format == Format::json) line += '{';
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (format == Format::json) {
                if (i > 0) line += ',';
                line += '"';
                append_json_string(line, columns[i].key);
                line += "\":";
                append_json_cell(line, row, columns[i], first);
            } else {
                if (i > 0) line += separator;
                append_field(line, plain_cell(row, columns[i], first));
            }
            // Moves on by the SQL columns this cell used, in both branches, so the next cell
            // starts at its own value.
            first += columns[i].sql_count;
        }
        if (format == Format::json) line += '}';
        line += '\n';
        write(line);
    });
}

// Prints the songs of request on db as list prints them.
int write_songs(sqlite3 *db, const ListRequest &request, const SqlCondition &filter) {
    const std::string sql = select_sql(request, filter);
    const SqlCondition condition = with_page(filter, request);
    if (request.output.format == Format::table) {
        // Comes before write_table, because the widths measured there depend on the locale.
        use_utf8_locale();
        write_table(db, request, sql, condition);
    } else {
        write_lines(db, request, sql, condition);
    }
    // Rows may still be in stdio's buffer, so a full disk can show up as late as this flush;
    // ferror catches a write that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "dbutil: cannot write the list\n");
        return kExitProblems;
    }
    return kExitOk;
}

int run_list(const std::vector<std::string> &args) {
    bool help = false;
    const ListRequest request = parse_request(args, help);
    if (help) return print_help(kListCommand);
    const Connection db(request.database, OpenMode::read_only);
    require_song_table(db.get(), request.database);
    // Must precede the statement, or sorting by pinyin, zhuyin or jyutping would name a function
    // that SQLite does not know.
    if (dbutil_search_register_functions(db.get()) != SQLITE_OK)
        throw DatabaseError("cannot read the catalogue: " + shown_name(sqlite3_errmsg(db.get())));
    // One state of the catalogue for the library's search and the list.
    const ReadTransaction snapshot(db.get());
    // The parts of names go to the library; the rest stays SQL.
    SongFilter plain = request.filter;
    // Cleared in the copy only; add_text_filter still needs both from request.filter. Left in,
    // they would be tested a second time by the SQL condition.
    plain.title.reset();
    plain.singer.reset();
    SqlCondition filter = filter_condition(plain);
    add_text_filter(db.get(), filter, request.filter);
    return write_songs(db.get(), request, filter);
}

const OptionGroup *const kListGroups[] = {&kFilterOptions<ListRequest>, &kSongOutputOptions<ListRequest>};

}  // namespace

// The default is settled when the object is made, before options are applied, so --format always
// overrides it.
SongOutput::SongOutput() : format(isatty(STDOUT_FILENO) ? Format::table : Format::tsv) {}

const OptionSpec kSongOutputRows[kSongOutputRowCount] = {
    {"--format", "F",
     "table (default on a terminal; columns aligned\n"
     "by display width), tsv (default otherwise),\n"
     "csv, json (one object per line)",
     false,
     [](void *output, const ParsedOption &option) {
         // The comparison is exact, so "JSON" is refused. Of several --format options the last one
         // counts.
         const std::string &value = option.value;
         Format &format = output_of(output).format;
         if (value == "table") format = Format::table;
         else if (value == "tsv") format = Format::tsv;
         else if (value == "csv") format = Format::csv;
         else if (value == "json") format = Format::json;
         else throw UsageError("unknown format \"" + shown_name(value) + "\" (table, tsv, csv or json)");
     }},
    {"--columns", "C",
     "sid, title, singer, lang, type, year, strokes,\n"
     "chars or any song_tb column (default: the\n"
     "first seven)",
     false,
     [](void *output, const ParsedOption &option) {
         std::vector<ListColumn> &columns = output_of(output).columns;
         // A later --columns replaces an earlier one instead of adding to it. The order given is
         // the order printed.
         columns.clear();
         for (const std::string_view name : comma_list(option.value)) columns.push_back(find_column(name));
     }},
};

// Lists the given songs in the order of sids, for callers that have already chosen them. The
// request's filter, sort and page stay at their defaults and play no part. An empty vector gives
// "[]": the header alone in a table, tsv or csv, and no output in json.
int print_songs(sqlite3 *db, const SongOutput &output, const std::vector<int64_t> &sids) {
    ListRequest request;
    request.output = output;
    // Repeats what parse_request does, as no command line is read here: output may name no
    // columns, and select_sql needs at least one.
    request.output.columns = shown_columns(output);
    std::string list = "[";
    for (const int64_t sid : sids) list += (list.size() > 1 ? "," : "") + std::to_string(sid);
    request.sids = list + "]";
    return write_songs(db, request, {});
}

const CommandSpec kListCommand = {
    "list",
    "DB [FILTERS] [OPTIONS]",
    "list songs (table, tsv, csv or json)",
    "Prints the songs of DB, one per line.\n",
    kListOptions,
    std::size(kListOptions),
    "tsv and csv are exact for programs: every stored byte, control\n"
    "characters included (tsv writes a backslash, tab, line feed and\n"
    "carriage return as \\\\, \\t, \\n and \\r). On a terminal they show control\n"
    "characters and bytes that are no UTF-8 as U+FFFD, as the table does.\n"
    "json writes a REAL that is no number as the string \"Infinity\",\n"
    "\"-Infinity\" or \"NaN\" (JSON has no such numbers).\n",
    run_list,
    kListGroups,
    std::size(kListGroups),
};

}  // namespace dbcli
