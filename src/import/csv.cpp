// Loading a comma-separated file into an existing table of the host's
// connection: one row per line, one field per column, all or nothing. The
// line rules and the failure cases are the contract of ek_import_csv in
// dbutil.h.
#include "dbutil.h"
#include "internal.h"
#include "read/regular_file.h"
#include "write/bindings.h"
#include "write/schema.h"
#include "write/sql_texts.h"
#include "write/transaction.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::string_view kOutOfMemory = "Error: out of memory\n";

void report_out_of_memory() { std::fwrite(kOutOfMemory.data(), 1, kOutOfMemory.size(), stderr); }

// Appends text to out with every byte that could move the cursor or start
// a new line written as a C escape, as dbutil shows file names: "\\" for
// a backslash, "\n", "\r", "\t", "\a", "\b", "\f", "\v", and three octal
// digits for any other C0 control, DEL and both bytes of a C1 control in
// UTF-8 (0xC2 0x80 to 0xC2 0x9F). Every other byte is kept as it is.
void append_escaped(sqlite3_str *out, const char *text) {
    constexpr char kLetters[] = "abtnvfr";  // of the controls 7 to 13
    for (const char *p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        const auto next = static_cast<unsigned char>(p[1]);
        const bool c1 = byte == 0xC2 && next >= 0x80 && next <= 0x9F;
        if (byte >= 0x20 && byte != 0x7F && byte != '\\' && !c1) {
            sqlite3_str_appendchar(out, 1, *p);
        } else if (byte == '\\') {
            sqlite3_str_appendall(out, "\\\\");
        } else if (byte >= 7 && byte <= 13) {
            sqlite3_str_appendf(out, "\\%c", kLetters[byte - 7]);
        } else {
            sqlite3_str_appendf(out, "\\%03o", byte);
            if (c1) sqlite3_str_appendf(out, "\\%03o", next);
            p += c1 ? 1 : 0;
        }
    }
}

// Writes "Error: " and the message to standard error in one write: the
// message's texts (a path, SQLite's message) escaped by append_escaped, the
// rest of it as given. format takes only %s for such texts, %d and %zu.
void report(const char *format, ...) {
    sqlite3_str *out = sqlite3_str_new(nullptr);
    sqlite3_str_appendall(out, "Error: ");
    va_list args;
    va_start(args, format);
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            sqlite3_str_appendchar(out, 1, *p);
        } else if (p[1] == 's') {
            append_escaped(out, va_arg(args, const char *));
            ++p;
        } else if (p[1] == 'd') {
            sqlite3_str_appendf(out, "%d", va_arg(args, int));
            ++p;
        } else if (p[1] == 'z' && p[2] == 'u') {
            sqlite3_str_appendf(out, "%llu", static_cast<unsigned long long>(va_arg(args, std::size_t)));
            p += 2;
        }
    }
    va_end(args);
    sqlite3_str_appendchar(out, 1, '\n');
    const int length = sqlite3_str_length(out);
    char *text = sqlite3_str_finish(out);
    if (text) std::fwrite(text, 1, static_cast<std::size_t>(length), stderr);
    else report_out_of_memory();
    sqlite3_free(text);
}

void report_database_error(sqlite3 *db) { report("%s", sqlite3_errmsg(db)); }

// Length of a zero-terminated text with the two top bits cleared, so that it
// always fits an int.
int strlen30(const char *text) { return static_cast<int>(std::strlen(text) & 0x3fffffff); }

// One line of the input, zero-terminated at text[length], in a buffer the
// caller may write to up to and including that terminator.
struct Line {
    char *text = nullptr;
    std::size_t length = 0;
};

enum class ReadResult { line, too_long, end_of_input, out_of_memory, read_error };

// Reads a file in large blocks into one buffer and hands out its lines in
// place, so nothing is copied per line. The buffer grows to hold the
// longest line up to the length limit; the bytes of a longer line are
// dropped as they are read, so memory stays bounded by the limit. The
// limit is below 2 GiB, so a line's length, and with it its field count,
// always fits an int.
class LineReader {
public:
    LineReader(const dbutil::RegularFile &file, std::size_t length_limit) : file_(file), limit_(length_limit) {}

    // Takes the next line, without its LF or CR LF end. too_long: a line of
    // more than the limit's bytes went by.
    ReadResult next(Line &line) {
        for (;;) {
            char *data = buffer_.get();
            if (searched_ < end_) {
                const void *feed = std::memchr(data + searched_, '\n', end_ - searched_);
                if (feed) {
                    const std::size_t stop = static_cast<std::size_t>(static_cast<const char *>(feed) - data);
                    if (skipping_) {
                        skipping_ = false;
                        begin_ = searched_ = stop + 1;
                        return ReadResult::too_long;
                    }
                    hand_out(line, stop);
                    if (line.length > 0 && line.text[line.length - 1] == '\r') line.text[--line.length] = '\0';
                    begin_ = searched_ = stop + 1;
                    return line.length > limit_ ? ReadResult::too_long : ReadResult::line;
                }
                searched_ = end_;
            }
            // More than the limit and a CR: the line cannot become a row.
            if (!skipping_ && end_ - begin_ > limit_ + 1) skipping_ = true;
            if (skipping_) begin_ = searched_ = end_;
            if (read_failed_) return ReadResult::read_error;
            if (at_end_) {
                if (skipping_) {
                    skipping_ = false;
                    return ReadResult::too_long;
                }
                if (begin_ == end_) return ReadResult::end_of_input;
                hand_out(line, end_);  // a last line without a line end
                begin_ = searched_ = end_;
                return line.length > limit_ ? ReadResult::too_long : ReadResult::line;
            }
            if (!fill()) return ReadResult::out_of_memory;
        }
    }

private:
    static constexpr std::size_t kBlock = 64 * 1024;

    void hand_out(Line &line, std::size_t stop) {
        line.text = buffer_.get() + begin_;
        line.length = stop - begin_;
        buffer_.get()[stop] = '\0';
    }

    // Moves the unfinished line to the front, grows the buffer when less
    // than half of it is free, and reads the next block behind the line.
    bool fill() {
        char *data = buffer_.get();
        if (begin_ > 0) {
            std::memmove(data, data + begin_, end_ - begin_);
            end_ -= begin_;
            searched_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - end_ < capacity_ / 2 + 1) {
            const std::size_t grown = capacity_ ? capacity_ * 2 : kBlock;
            void *moved = sqlite3_realloc64(data, grown);
            if (!moved) return false;
            static_cast<void>(buffer_.release());
            buffer_.reset(static_cast<char *>(moved));
            data = buffer_.get();
            capacity_ = grown;
        }
        // One byte stays free for the terminator of a last line without LF.
        const ssize_t got = file_.read(data + end_, capacity_ - end_ - 1);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
        } else {
            at_end_ = true;
            read_failed_ = got < 0;
        }
        return true;
    }

    const dbutil::RegularFile &file_;
    std::size_t limit_;
    dbutil::SqliteText buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;     // start of the next line
    std::size_t searched_ = 0;  // bytes before this hold no line feed
    std::size_t end_ = 0;       // end of the bytes read
    bool skipping_ = false;     // inside a line longer than the limit
    bool at_end_ = false;
    bool read_failed_ = false;
};

enum class LineShape { fields, zero_byte };

// Machine words (4 or 8 bytes) that the comma scan reads at a time.
using Word = unsigned long;
constexpr Word kEachByte = ~Word{0} / 0xff;  // 0x01 in every byte
constexpr Word kLow7 = kEachByte * 0x7f;
constexpr Word kCommas = kEachByte * static_cast<unsigned char>(',');
// The word scan names the first comma by the lowest set bit, which is the
// first byte in memory only on a little-endian machine; elsewhere the byte
// loop does all of it.
constexpr bool kWordScan = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Cuts line into fields in place: each comma becomes a zero byte and the
// start of each of the first column_count fields is noted in starts. The
// data ends at the first zero byte, or at the first CR that does not
// follow a byte of 0x80 or above. Returns the number of separators before
// the end of the data and where it ended.
LineShape cut_fields(Line line, int column_count, const char **starts, int &separators, char *&data_end) {
    char *const text = line.text;
    char *const text_end = text + line.length;
    // strcspn stops at the zero byte too, the terminator or one inside.
    char *stop = text + std::strcspn(text, "\r");
    while (*stop == '\r' && stop != text && static_cast<unsigned char>(stop[-1]) >= 0x80)
        stop += 1 + std::strcspn(stop + 1, "\r");
    data_end = stop;
    if (*stop == '\r') {
        *stop = '\0';
        if (std::memchr(stop + 1, '\0', static_cast<std::size_t>(text_end - stop - 1))) return LineShape::zero_byte;
    } else if (stop != text_end) {
        return LineShape::zero_byte;
    }

    starts[0] = text;
    separators = 0;
    const auto cut_at = [&](char *comma) {
        *comma = '\0';
        if (++separators < column_count) starts[separators] = comma + 1;
    };
    char *p = text;
    if (kWordScan) {
        for (; static_cast<std::size_t>(stop - p) >= sizeof(Word); p += sizeof(Word)) {
            Word word;
            std::memcpy(&word, p, sizeof word);
            const Word x = word ^ kCommas;  // a zero byte where a comma was
            // 0x80 in each byte of x that is zero, no carry between bytes.
            Word commas = ~(((x & kLow7) + kLow7) | x | kLow7);
            for (; commas != 0; commas &= commas - 1) cut_at(p + __builtin_ctzl(commas) / 8);
        }
    }
    for (; p != stop; ++p) {
        if (*p == ',') cut_at(p);
    }
    return LineShape::fields;
}

// True for the one spelling of an integer that reads back as the same
// text: an optional minus, then "0" or digits without a leading zero,
// within 64 bits ("-0" excluded). Stored into a column of INTEGER
// affinity, such a text becomes exactly this integer; every other text is
// left to SQLite's own conversion.
bool canonical_integer(std::string_view field, sqlite3_int64 &value) {
    const bool negative = !field.empty() && field[0] == '-';
    const std::size_t first = negative ? 1 : 0;
    const std::size_t digits = field.size() - first;
    if (digits == 0 || digits > 19 || (field[first] == '0' && field.size() != 1)) return false;
    std::uint64_t magnitude = 0;  // 19 digits always fit
    for (std::size_t i = first; i < field.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(field[i]) - unsigned{'0'};
        if (digit > 9) return false;
        magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t kLargest = std::uint64_t{INT64_MAX};
    if (magnitude > kLargest + (negative ? 1 : 0)) return false;
    if (!negative) value = static_cast<sqlite3_int64>(magnitude);
    else value = magnitude > kLargest ? INT64_MIN : -static_cast<sqlite3_int64>(magnitude);
    return true;
}

// The columns that get a canonical integer bound as an integer: those of
// INTEGER affinity (the declared type holds "INT") of an ordinary table.
// A view's INSTEAD OF trigger and a virtual table see the bound value as
// it is, so there every field stays text. Null when no column qualifies or
// the schema cannot be read (every field is then bound as text, which is
// always right).
std::unique_ptr<bool[], dbutil::SqliteFree> integer_columns(sqlite3 *db, const char *table, sqlite3_stmt *select,
                                                            int column_count) {
    using Flags = std::unique_ptr<bool[], dbutil::SqliteFree>;
    // Succeeds for tables, ordinary or virtual, and not for views.
    if (sqlite3_table_column_metadata(db, nullptr, table, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        return nullptr;
    const char *schema = sqlite3_column_database_name(select, 0);
    const char *name = sqlite3_column_table_name(select, 0);
    if (!schema || !name) return nullptr;
    if (dbutil::find_table(db, schema, name) != SQLITE_ROW) return nullptr;

    Flags flags(static_cast<bool *>(sqlite3_malloc64(static_cast<sqlite3_uint64>(column_count))));
    if (!flags) return nullptr;
    bool any = false;
    for (std::size_t k = 0; k < static_cast<std::size_t>(column_count); ++k) {
        const char *declared = sqlite3_column_decltype(select, static_cast<int>(k));
        flags[k] = declared && sqlite3_strlike("%INT%", declared, 0) == 0;
        any = any || flags[k];
    }
    return any ? std::move(flags) : nullptr;
}

// Binds every field of a line in place; the line stays untouched until the
// statement has been stepped and reset.
// A field that is empty, or the same integer, as in the row before is not
// bound again.
int bind_fields(sqlite3_stmt *insert, const char *const *starts, const bool *integer_column, dbutil::KeptBindings &kept,
                int column_count, const char *data_end) {
    for (int k = 0; k < column_count; ++k) {
        const char *field_end = k + 1 < column_count ? starts[k + 1] - 1 : data_end;
        const std::size_t length = static_cast<std::size_t>(field_end - starts[k]);
        sqlite3_int64 value = 0;
        const int rc =
            length != 0 && integer_column && integer_column[k] && canonical_integer({starts[k], length}, value)
                ? kept.bind_int64(insert, k + 1, value)
                : kept.bind_text(insert, k + 1, starts[k], length);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// True when the first column_count fields of a line (cut by cut_fields)
// are the result column names of names, in order, letter case aside.
bool names_columns(sqlite3_stmt *names, const char *const *starts, int column_count, const char *data_end) {
    for (int k = 0; k < column_count; ++k) {
        const char *name = sqlite3_column_name(names, k);
        const char *field_end = k + 1 < column_count ? starts[k + 1] - 1 : data_end;
        const std::size_t length = static_cast<std::size_t>(field_end - starts[k]);
        if (!name || std::strlen(name) != length || sqlite3_strnicmp(name, starts[k], static_cast<int>(length)) != 0)
            return false;
    }
    return true;
}

// The load of ek_import_csv and dbutil_import_csv_counts: with load, a first
// line of column names is skipped when asked, and the lines are counted.
int import_csv(sqlite3 *db, const char *table, const char *path, dbutil_csv_load *load) {
    dbutil_csv_load unused = DBUTIL_CSV_LOAD_INIT;
    dbutil_csv_load &counts = load ? *load : unused;
    counts.stored = counts.skipped = counts.ignored = 0;
    counts.header = 0;
    if (!db || !table || !path) {
        report("bad call (a null %s)", !db ? "database" : !table ? "table name" : "path");
        return -1;
    }
    int rc = SQLITE_OK;
    dbutil::SqliteText select_sql(sqlite3_mprintf(dbutil::sql::kCsvSelectAll, table));
    if (!select_sql) {
        report_out_of_memory();
        return -1;
    }
    const int select_length = strlen30(select_sql.get());

    int column_count = 0;
    std::unique_ptr<bool[], dbutil::SqliteFree> integer_column;
    // The table's column names, kept while a header line may come.
    dbutil::Statement names;
    // An ordinary or virtual table, whose changes tell a row stored; a
    // view's INSTEAD OF trigger stores what it likes, and a line it takes
    // counts as stored.
    bool table_counts_changes = false;
    {
        // Prepared only to learn the table's columns; never stepped.
        dbutil::Statement select = dbutil::prepare(db, {select_sql.get(), static_cast<std::size_t>(select_length)}, rc);
        select_sql.reset();
        if (rc != SQLITE_OK) {
            report_database_error(db);
            return -1;
        }
        column_count = sqlite3_column_count(select.get());
        if (column_count == 0) return 0;
        integer_column = integer_columns(db, table, select.get(), column_count);
        table_counts_changes = sqlite3_table_column_metadata(db, nullptr, table, nullptr, nullptr, nullptr, nullptr,
                                                             nullptr, nullptr) == SQLITE_OK;
        if (counts.skip_header) names = std::move(select);
    }

    // The head is 7 bytes longer than the SELECT text; every further column
    // adds ",?", and ")" with the terminator takes the last 2 bytes.
    static_assert(sizeof dbutil::sql::kCsvInsertHead - sizeof dbutil::sql::kCsvSelectAll == 7,
                  "the insert head's length against the SELECT's");
    const sqlite3_uint64 insert_size =
        static_cast<sqlite3_uint64>(select_length) + 20 + 2 * static_cast<sqlite3_uint64>(column_count);
    dbutil::SqliteText insert_sql(static_cast<char *>(sqlite3_malloc64(insert_size)));
    if (!insert_sql) {
        report_out_of_memory();
        return -1;
    }
    sqlite3_snprintf(select_length + 20, insert_sql.get(), dbutil::sql::kCsvInsertHead, table);
    char *tail = insert_sql.get() + strlen30(insert_sql.get());
    for (int k = 1; k < column_count; ++k) {
        *tail++ = ',';
        *tail++ = '?';
    }
    *tail++ = ')';
    *tail = '\0';
    dbutil::Statement insert =
        dbutil::prepare(db, {insert_sql.get(), static_cast<std::size_t>(tail - insert_sql.get())}, rc);
    insert_sql.reset();
    if (rc != SQLITE_OK) {
        report_database_error(db);
        return -1;
    }

    const dbutil::RegularFile file(path);
    if (!file.is_open()) {
        report("cannot open \"%s\"", path);
        return -1;
    }
    std::unique_ptr<const char *[]> starts(new (std::nothrow) const char *[static_cast<std::size_t>(column_count)]);
    dbutil::KeptBindings kept;
    if (!starts || !kept.reset(column_count)) {
        report_out_of_memory();
        return -1;
    }

    // All rows or none: a transaction of the load's own, or a savepoint
    // inside the host's, rolled back on every early return.
    dbutil::TransactionStatements statements("ek_import_csv");
    dbutil::Transaction transaction(db, statements);
    if (transaction.rc() != SQLITE_OK) {
        report_database_error(db);  // without it every row would commit on its own
        return -1;
    }

    // A line longer than this cannot become a row: SQLite refuses a text
    // field longer than the limit.
    const std::size_t length_limit = static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1));
    LineReader reader(file, length_limit);
    Line line;
    unsigned line_number = 0;  // unsigned: wraps instead of overflowing on huge files
    for (;;) {
        const ReadResult read = reader.next(line);
        if (read == ReadResult::end_of_input) break;
        if (read == ReadResult::out_of_memory) {
            report_out_of_memory();
            return -1;
        }
        if (read == ReadResult::read_error) {
            report("cannot read \"%s\"", path);
            return -1;
        }
        ++line_number;
        if (read == ReadResult::too_long) {
            report("%s line %d: line longer than %zu bytes", path, static_cast<int>(line_number), length_limit);
            ++counts.skipped;
            continue;
        }
        int separators = 0;
        char *data_end = nullptr;
        if (cut_fields(line, column_count, starts.get(), separators, data_end) == LineShape::zero_byte) {
            report("%s line %d: line contains a zero byte", path, static_cast<int>(line_number));
            ++counts.skipped;
            continue;
        }
        if (separators + 1 != column_count) {
            report("%s line %d: expected %d columns of data but found %d", path, static_cast<int>(line_number),
                   column_count, separators + 1);
            ++counts.skipped;
            continue;
        }
        if (names) {
            const bool header = line_number == 1 && names_columns(names.get(), starts.get(), column_count, data_end);
            names.reset();  // only the first line may be the header
            if (header) {
                counts.header = 1;
                continue;
            }
        }
        rc = bind_fields(insert.get(), starts.get(), integer_column.get(), kept, column_count, data_end);
        if (rc == SQLITE_OK) {
            static_cast<void>(sqlite3_step(insert.get()));
            rc = sqlite3_reset(insert.get());  // carries the step's error
        }
        if (rc != SQLITE_OK) {
            report_database_error(db);
            return -1;
        }
        // A conflict clause or a trigger's RAISE(IGNORE) may drop a line
        // without an error: no row of the table changed.
        ++(!table_counts_changes || sqlite3_changes(db) > 0 ? counts.stored : counts.ignored);
    }
    insert.reset();  // a pending statement would keep COMMIT from ending the transaction
    rc = transaction.commit();
    if (rc == SQLITE_OK) return 1;
    // Not stored: never reported as a success; the guard rolls back.
    report_database_error(db);
    return -1;
}

}  // namespace

extern "C" {

int ek_import_csv(sqlite3 *db, const char *table, const char *path) { return import_csv(db, table, path, nullptr); }

int dbutil_import_csv_counts(sqlite3 *db, const char *table, const char *path, dbutil_csv_load *load) {
    if (load && load->size < dbutil::kFirstReleaseSize<dbutil_csv_load>) {
        report("dbutil_csv_load of %zu bytes, not %zu (use DBUTIL_CSV_LOAD_INIT)", load->size, sizeof(dbutil_csv_load));
        return -1;
    }
    const int result = import_csv(db, table, path, load);
    if (result == -1 && load) load->stored = load->ignored = 0;  // nothing of the load is stored
    return result;
}

}  // extern "C"
