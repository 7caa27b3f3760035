// Loading a comma-separated file into an existing table of the host's
// connection: one row per line, one field per column, in one transaction.
//
// Differences from the first design, kept on purpose:
//  - When the line reader runs out of memory the load used to stop and
//    commit what it had, returning 1 as if the file had ended. It now writes
//    "Error: out of memory\n", rolls this load's rows back and returns -1.
//  - With a transaction of the host already open, the load used to put its
//    rows into it and then end it with its own COMMIT or ROLLBACK, so a bad
//    row threw away the host's earlier work. It now runs inside a savepoint:
//    a failed row undoes only this load's rows, a successful load releases
//    the savepoint, and the host's transaction stays open either way.
//  - A zero byte inside a line used to cut the line silently. Such a line is
//    now reported with its line number and skipped.
//  - A file that cannot be read (a folder, a read error) used to end the
//    input like its end and commit. A folder is now refused like a file
//    that cannot be opened; a read error rolls the load back with
//    "Error: cannot read \"%s\"\n" and -1. A BEGIN that fails (no memory)
//    now fails the load instead of letting every row commit on its own.
//  - A COMMIT that fails (a reader holding the database, a full disk) used
//    to leave the rows uncommitted and still return 1. The error is now
//    written, the rows are rolled back and the result is -1.
//  - A field that SQLite refuses to bind (longer than the connection's
//    length limit) fails the row like a broken constraint, instead of the
//    insert running with the previous line's values.
#include "dbutil.h"
#include "internal.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::string_view kOutOfMemory = "Error: out of memory\n";
constexpr const char *kSavepoint = "SAVEPOINT ek_import_csv";
constexpr const char *kReleaseSavepoint = "RELEASE ek_import_csv";
constexpr const char *kRollbackSavepoint = "ROLLBACK TO ek_import_csv; RELEASE ek_import_csv";

void report_out_of_memory() { std::fwrite(kOutOfMemory.data(), 1, kOutOfMemory.size(), stderr); }

void report_database_error(sqlite3 *db) { std::fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db)); }

int execute(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Length of a zero-terminated text with the two top bits cleared, so that it
// always fits an int.
int strlen30(const char *text) { return static_cast<int>(std::strlen(text) & 0x3fffffff); }

// One line of the input, zero-terminated at text[length], in a buffer the
// caller may write to up to and including that terminator.
struct Line {
    char *text = nullptr;
    std::size_t length = 0;
};

enum class ReadResult { line, end_of_input, out_of_memory, read_error };

// Reads a stream in large blocks into one buffer and hands out its lines in
// place, so nothing is copied per line. The buffer grows to hold the
// longest line; SQLite's allocator refuses blocks near 2 GiB, so a line's
// length, and with it its field count, always fits an int.
class LineReader {
public:
    explicit LineReader(std::FILE *file) : file_(file) {}

    ReadResult next(Line &line) {
        for (;;) {
            char *data = buffer_.get();
            if (searched_ < end_) {
                const void *feed = std::memchr(data + searched_, '\n', end_ - searched_);
                if (feed) {
                    const std::size_t stop = static_cast<std::size_t>(static_cast<const char *>(feed) - data);
                    hand_out(line, stop);
                    if (line.length > 0 && line.text[line.length - 1] == '\r') line.text[--line.length] = '\0';
                    begin_ = searched_ = stop + 1;
                    return ReadResult::line;
                }
                searched_ = end_;
            }
            if (read_failed_) return ReadResult::read_error;
            if (at_end_) {
                if (begin_ == end_) return ReadResult::end_of_input;
                hand_out(line, end_);  // a last line without a line end
                begin_ = searched_ = end_;
                return ReadResult::line;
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
            buffer_.release();
            buffer_.reset(static_cast<char *>(moved));
            data = buffer_.get();
            capacity_ = grown;
        }
        // One byte stays free for the terminator of a last line without LF.
        const std::size_t wanted = capacity_ - end_ - 1;
        const std::size_t got = std::fread(data + end_, 1, wanted, file_);
        end_ += got;
        at_end_ = got < wanted;  // fread comes back short only at the end or on an error
        read_failed_ = at_end_ && std::ferror(file_);
        return true;
    }

    std::FILE *file_;
    dbutil::SqliteText buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;     // start of the next line
    std::size_t searched_ = 0;  // bytes before this hold no line feed
    std::size_t end_ = 0;       // end of the bytes read
    bool at_end_ = false;
    bool read_failed_ = false;
};

// Takes the next line of the input, without its LF or CR LF end.
ReadResult local_getline(LineReader &reader, Line &line) { return reader.next(line); }

// Bytes at which the field scan has to look closer.
constexpr std::array<bool, 256> kStopBytes = [] {
    std::array<bool, 256> stops{};
    stops['\0'] = true;
    stops[','] = true;
    stops['\r'] = true;
    return stops;
}();

enum class LineShape { fields, zero_byte };

// Cuts line into fields in place: each comma becomes a zero byte and the
// start of each of the first column_count fields is noted in starts. A CR
// ends the data unless it follows a byte of 0x80 or above. Returns the
// number of separators seen and where the data ended.
LineShape cut_fields(Line line, int column_count, const char **starts, int &separators, char *&data_end) {
    char *const text = line.text;
    char *const text_end = text + line.length;
    starts[0] = text;
    separators = 0;
    for (char *p = text;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!kStopBytes[c]) continue;
        if (c == ',') {
            *p = '\0';
            if (++separators < column_count) starts[separators] = p + 1;
            continue;
        }
        if (c == '\r') {
            // A comma before it has become a zero byte, which counts as low.
            if (p != text && static_cast<unsigned char>(p[-1]) >= 0x80) continue;
            *p = '\0';
            data_end = p;
            ++p;
            const bool zero_after = std::memchr(p, '\0', static_cast<std::size_t>(text_end - p)) != nullptr;
            return zero_after ? LineShape::zero_byte : LineShape::fields;
        }
        data_end = p;
        return p == text_end ? LineShape::fields : LineShape::zero_byte;
    }
}

// Binds every field of a line in place; the line stays untouched until the
// statement has been stepped and reset.
int bind_fields(sqlite3_stmt *insert, const char *const *starts, int column_count, const char *data_end) {
    for (int k = 0; k < column_count; ++k) {
        const char *field_end = k + 1 < column_count ? starts[k + 1] - 1 : data_end;
        const int rc = sqlite3_bind_text64(insert, k + 1, starts[k],
                                           static_cast<sqlite3_uint64>(field_end - starts[k]),
                                           SQLITE_STATIC, SQLITE_UTF8);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int import_csv(sqlite3 *db, const char *table, const char *path) {
    int rc = SQLITE_OK;
    dbutil::SqliteText select_sql(sqlite3_mprintf("SELECT * FROM '%q'", table));
    if (!select_sql) {
        report_out_of_memory();
        return -1;
    }
    const int select_length = strlen30(select_sql.get());

    int column_count = 0;
    {
        // Prepared only to learn the table's columns; never stepped.
        dbutil::Statement select =
            dbutil::prepare(db, {select_sql.get(), static_cast<std::size_t>(select_length)}, rc);
        select_sql.reset();
        if (rc != SQLITE_OK) {
            report_database_error(db);
            return -1;
        }
        column_count = sqlite3_column_count(select.get());
    }
    if (column_count == 0) return 0;

    // The head is 7 bytes longer than the SELECT text; every further column
    // adds ",?", and ")" with the terminator takes the last 2 bytes.
    const sqlite3_uint64 insert_size = static_cast<sqlite3_uint64>(select_length) + 20 +
                                       2 * static_cast<sqlite3_uint64>(column_count);
    dbutil::SqliteText insert_sql(static_cast<char *>(sqlite3_malloc64(insert_size)));
    if (!insert_sql) {
        report_out_of_memory();
        return -1;
    }
    sqlite3_snprintf(select_length + 20, insert_sql.get(), "INSERT INTO '%q' VALUES(?", table);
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

    dbutil::File file(std::fopen(path, "rb"));
    struct stat info;
    if (file && fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) file.reset();  // a folder opens but reads nothing
    if (!file) {
        std::fprintf(stderr, "Error: cannot open \"%s\"\n", path);
        return -1;
    }
    std::unique_ptr<const char *[]> starts(new (std::nothrow) const char *[static_cast<std::size_t>(column_count)]);
    if (!starts) {
        report_out_of_memory();
        return -1;
    }

    // Inside a transaction of the host, a savepoint keeps a failed load from
    // taking the host's earlier work with it.
    const bool inside_host_transaction = sqlite3_get_autocommit(db) == 0;
    if (execute(db, inside_host_transaction ? kSavepoint : "BEGIN") != SQLITE_OK) {
        report_database_error(db);  // without it every row would commit on its own
        return -1;
    }

    bool failed = false;
    {
        LineReader reader(file.get());
        Line line;
        unsigned line_number = 0;  // unsigned: wraps instead of overflowing on huge files
        ReadResult read;
        while ((read = local_getline(reader, line)) == ReadResult::line) {
            ++line_number;
            int separators = 0;
            char *data_end = nullptr;
            if (cut_fields(line, column_count, starts.get(), separators, data_end) == LineShape::zero_byte) {
                std::fprintf(stderr, "Error: %s line %d: line contains a zero byte\n", path,
                             static_cast<int>(line_number));
                continue;
            }
            if (separators + 1 != column_count) {
                std::fprintf(stderr, "Error: %s line %d: expected %d columns of data but found %d\n", path,
                             static_cast<int>(line_number), column_count, separators + 1);
                continue;
            }
            rc = bind_fields(insert.get(), starts.get(), column_count, data_end);
            if (rc == SQLITE_OK) {
                static_cast<void>(sqlite3_step(insert.get()));
                rc = sqlite3_reset(insert.get());  // carries the step's error
            }
            if (rc != SQLITE_OK) {
                report_database_error(db);
                failed = true;
                break;
            }
        }
        if (read == ReadResult::out_of_memory) {
            report_out_of_memory();
            failed = true;
        } else if (read == ReadResult::read_error) {
            std::fprintf(stderr, "Error: cannot read \"%s\"\n", path);
            failed = true;
        }
    }
    starts.reset();
    file.reset();
    insert.reset();

    if (!failed) {
        if (execute(db, inside_host_transaction ? kReleaseSavepoint : "COMMIT") == SQLITE_OK) return 1;
        report_database_error(db);  // not stored: never reported as a success
    }
    // After a full disk, an I/O error, no memory or a busy database SQLite
    // may have rolled the whole transaction back already.
    if (!sqlite3_get_autocommit(db)) execute(db, inside_host_transaction ? kRollbackSavepoint : "ROLLBACK");
    return -1;
}

}  // namespace

extern "C" {

int ek_import_csv(sqlite3 *db, const char *table, const char *path) { return import_csv(db, table, path); }

}  // extern "C"
