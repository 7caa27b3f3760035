// Info-file import: file name to song id, lines to the song record, the
// duplicate test, the derivation pass, and the two rows or value lists.
//
// The driver. Every import of one file runs the same steps on a record
// (import_record.h) and its settings:
//   1. read_info_file: open (regular files only), song id from the name,
//      the encoding (decided from the bytes for the many-files entries),
//      reset, lines into the record; a refusal here sets the report and
//      the stage it reached (nothing touched, id known, record read);
//   2. finish_file, always on the caller's thread and on qordb: the
//      duplicate test, the rules (derive_record), the singer lookup, then
//      the lists (hand_back) or both rows in one guard (insert_rows);
//   3. publish: the song id, IsUTF8 when decided, and the report for
//      ek_get_import_status.
// The exported single-file entries run 1-3 on the globals' record. The
// many-files entries run them file by file; with workers, step 1 and the
// rules of files that need no duplicate test run on worker threads into
// records of their own, and the caller's thread writes their messages,
// runs step 2, copies each record into the globals and calls the host, in
// file order, so that everything a host can see is what it sees without
// workers. Nothing in steps 1 and the rules reads or writes a global.
#include "batch_scheduler.h"
#include "dbutil.h"
#include "derive_rules.h"
#include "encoding_detect.h"
#include "import_record.h"
#include "info_keys.h"
#include "info_line.h"
#include "internal.h"
#include "regular_file.h"
#include "statement_cache.h"
#include "text_convert.h"
#include "transaction.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
int songid_int = 0;  // song id of the file being imported; not exported
}

namespace dbutil {
namespace {

constexpr std::size_t kListCapacity = 2048;

// What the last import found; read through ek_get_import_status.
dbutil_import_report last_report{};

// Where the messages of one file go: to logdump as they come, or kept
// whole, one text per message (a file read by a worker), and written one
// by one in file order later, each as the serial import writes it.
class Log {
public:
    explicit Log(std::vector<std::string> *kept = nullptr) : kept_(kept) {}
    void line(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::vector<std::string> *kept_;
};

// Kept lines do not look at logdump: whoever writes them out does.
void Log::line(const char *format, ...) {
    if (!kept_ && !logdump) return;
    va_list args;
    va_start(args, format);
    if (!kept_) {
        std::vfprintf(logdump, format, args);
    } else {
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(nullptr, 0, format, args);
        if (n > 0) {
            std::string text(static_cast<std::size_t>(n), '\0');
            std::vsnprintf(&text[0], text.size() + 1, format, again);
            kept_->push_back(std::move(text));
        }
        va_end(again);
    }
    va_end(args);
}

// One info file on its way through the import: the record it fills, the
// settings it is read with (the encoding may be decided for the file), what
// it found, and how far it got.
struct FileImport {
    enum class Stage {
        untouched,  // refused before the name gave a song id
        named,      // the song id is known
        read,       // the record was reset and filled from the file
        derived     // every column's rule has run (the singer not looked up)
    };

    FileImport(const char *file_path, const Record &into, const ImportSettings &with, Log messages)
        : path(file_path ? file_path : ""), record(into), settings(with), log(messages) {}

    void refuse(dbutil_import_status status, int os_error = 0) {
        report.status = status;
        report.os_error = os_error;
        refused = true;
    }

    const char *path;
    Record record;
    ImportSettings settings;
    Log log;
    dbutil_import_report report{};
    int32_t id = 0;
    Stage stage = Stage::untouched;
    bool refused = false;
    bool decided = false;         // the encoding was decided from the file's bytes
    bool unconverted_ca = false;  // the CA value stored holds bytes that are not UTF-8
    // Read ahead by a worker: the bytes it may hold. A file too large for
    // what is left is not read (deferred) but on the caller's turn.
    ReadAheadBudget *budget = nullptr;
    bool deferred = false;
};

void log_cut(FileImport &file, const TableItem &item) {
    file.log.line("Column %s of %s cut to %d bytes\n", item.name, file.path, static_cast<int>(kTextCapacity - 1));
}

void copy_text(TableItem &item, std::string_view value) {
    std::memcpy(item.text, value.data(), value.size());
    item.text[value.size()] = '\0';
}

void store_text(FileImport &file, TableItem &item, std::string_view value) {
    if (value.empty() || file.settings.utf8) {
        copy_text(item, value);
        return;
    }
    // A pair becomes at most four bytes, a replaced byte three: room for
    // the worst. The cut keeps a letter with the combining mark of its pair.
    char converted[3 * kTokenWidth + 1];
    std::memcpy(converted, value.data(), value.size());
    converted[value.size()] = '\0';
    Big5ToUtf8(converted, converted);
    if (has_hkscs_pair(value)) file.report.flags |= DBUTIL_READ_HKSCS;
    const std::string_view text(converted, bounded_length(converted, sizeof converted));
    const std::size_t kept = decoded_big5_prefix(text, kTextCapacity - 1);
    std::memcpy(item.text, converted, kept);
    item.text[kept] = '\0';
    if (kept != text.size()) log_cut(file, item);
}

// The column a key names in the record (keys are matched on table_item,
// whose names the record shares).
TableItem *record_column(const Record &record, std::string_view key) {
    TableItem *item = column_for_key(key);
    return item ? &record.items[item - table_item] : nullptr;
}

void store_line(FileImport &file, const InfoLine &line, const char *cut_piece_end) {
    char value_buffer[kTokenWidth + 1];
    const std::size_t length = join_line_value(line, value_buffer);
    const std::size_t whole = file.settings.utf8 ? whole_utf8_value_length(line, length, cut_piece_end) : length;
    const std::string_view value(value_buffer, whole);
    const Record &record = file.record;
    TableItem *item = record_column(record, line.key);
    if (!item) {
        if (same_name_ignoring_case(line.key, "CA")) {
            copy_text(record.items[kCaColumn], value);
            // Stored as read: Big5 bytes stay Big5.
            file.unconverted_ca = !file.settings.utf8 && non_utf8_bytes(value) != 0;
            if (whole < length) log_cut(file, record.items[kCaColumn]);
        }
        return;
    }
    if (item->type == DBUTIL_TYPE_TEXT) {
        if (item->id == kNameColumn) std::memcpy(record.song_name, value_buffer, length + 1);
        if (item->id == kSingerColumn) std::memcpy(record.singer_name, value_buffer, length + 1);
        if (item->id == kCaColumn) file.unconverted_ca = false;
        store_text(file, *item, value);
        if (whole < length) log_cut(file, *item);
    } else if (item->type == DBUTIL_TYPE_INTEGER && !value.empty()) {
        item->value = parse_int(value).value;
    }
}

void read_lines(FileImport &file, PieceReader &reader) {
    char piece[kPieceSize];
    while (reader.next(piece)) {
        const char *start = piece;
        if (std::memcmp(start, "\xEF\xBB\xBF", 3) == 0) start += 3;
        const InfoLine line = split_info_line(start);
        if (line.key.empty()) continue;
        // A piece of 1023 bytes without a line end is part of a longer line.
        const std::size_t piece_length = std::strlen(piece);
        const bool cut = piece_length == kPieceSize - 1 && piece[piece_length - 1] != '\n';
        store_line(file, line, cut ? piece + piece_length : nullptr);
    }
}

// encoding: a DBUTIL_ENCODING_* value to decide the file's encoding from
// its bytes (the many-files entries), or kEncodingAsSet: the settings'.
constexpr int kEncodingAsSet = -1;

// Opens, names and reads one file into its record. False when the file is
// refused (the stage tells how far it got).
bool read_info_file(FileImport &file, int encoding) {
    file.report.encoding = file.settings.utf8 ? DBUTIL_ENCODING_UTF8 : DBUTIL_ENCODING_BIG5;
    // Only a regular file is an info file: a FIFO, device, socket or folder
    // is refused like a file that cannot be opened.
    RegularFile opened(file.path);
    if (!opened.is_open()) {
        file.log.line("Read file %s fail\n", file.path);
        file.refuse(DBUTIL_IMPORT_CANNOT_OPEN, opened.error());
        return false;
    }
    PieceReader reader(opened);
    if (!reader.start()) {
        file.log.line("Read file %s fail\n", file.path);
        file.refuse(DBUTIL_IMPORT_READ_ERROR, reader.error());
        return false;
    }
    std::string_view base;
    bool has_digits = false;
    const SongIdResult name = parse_song_id(file.path, file.id, base, &has_digits);
    if (name != SongIdResult::ok) {
        file.log.line("parse the song ID of %.*s fail\n", static_cast<int>(base.size()), base.data());
        file.refuse(name == SongIdResult::no_dot ? DBUTIL_IMPORT_NO_SONG_ID : DBUTIL_IMPORT_ID_OUT_OF_RANGE);
        return false;
    }
    file.stage = FileImport::Stage::named;
    if (!has_digits) file.report.flags |= DBUTIL_READ_SONG_ID_ZERO;
    const ReadAheadBudget::Share held(file.budget, encoding != kEncodingAsSet ? reader.bytes_to_load() : 0);
    if (!held) {
        file.deferred = true;
        return false;
    }
    std::string spill;  // a file larger than the reader's block
    if (encoding != kEncodingAsSet) {
        reader.load_all(spill);  // a read error shows below, as for read_lines
        const EncodingChoice choice = choose_encoding(encoding, reader.input());
        file.settings.utf8 = choice.encoding == DBUTIL_ENCODING_UTF8;
        file.decided = true;
        file.report.encoding = choice.encoding;
        if (choice.contradicted) file.report.flags |= DBUTIL_READ_OTHER_ENCODING;
    }
    reset_record(file.record);
    file.stage = FileImport::Stage::read;
    read_lines(file, reader);
    if (file.unconverted_ca) file.report.flags |= DBUTIL_READ_UNCONVERTED_CA;
    if (reader.error() != 0) {
        file.log.line("Read file %s fail\n", file.path);
        file.refuse(DBUTIL_IMPORT_READ_ERROR, reader.error());
        return false;
    }
    return true;
}

bool needs_duplicate_test(const FileImport &file) {
    const int32_t type = file.record.items[kTypeColumn].value;
    return file.settings.open_song || (type != -1 && is_open_song_kind(type));
}

// Every column's rule, in table order: each rule sees the earlier columns
// final and the later ones as read. The stored singer is not looked up
// here (see look_up_singer), so any thread may run it.
void derive_record(FileImport &file) {
    file.record.items[kSongIdColumn].value = file.id;
    const Record &record = file.record;
    for (int column = 1; record.items[column].name[0]; ++column) derive_column(record, file.settings, column, false);
    if (lacks_stroke_count(record.song_name, record.items[column_W].value) ||
        lacks_stroke_count(record.singer_name, record.items[column_WA].value))
        file.report.flags |= DBUTIL_READ_NO_STROKE_COUNT;
    file.stage = FileImport::Stage::derived;
}

// Stored normal-mode songs with this id; a statement that cannot be
// prepared counts 0, with the prepare message.
int count_normal_songs(ImportSession &session, int32_t id) {
    int rc = SQLITE_OK;
    const StatementHandle count = StatementHandle::borrow(session, CachedQuery::duplicate_count, rc);
    if (!count) {
        report_prepare_failure(rc, session.db());
        return 0;
    }
    sqlite3_bind_int(count.get(), 1, id);
    return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int(count.get(), 0) : 0;
}

// update_exist_singer with the session's statement, into the record.
void look_up_singer(ImportSession &session, const Record &record) {
    const char *singer = record.items[kSingerColumn].text;
    if (!singer[0]) return;
    int rc = SQLITE_OK;
    const StatementHandle lookup = StatementHandle::borrow(session, CachedQuery::singer_lookup, rc);
    if (!lookup) {
        report_prepare_failure(rc, session.db());
        return;
    }
    sqlite3_bind_text(lookup.get(), 1, singer, -1, SQLITE_STATIC);
    keep_singer_values(lookup.get(), *record.singer_s_val, *record.singer_cb_val);
}

// The value written for a singer column: S and CB may come from the stored
// singer row.
int32_t singer_value(const Record &record, const TableItem &item) {
    if (item.id == kSColumn && *record.singer_s_val != -1) return *record.singer_s_val;
    if (item.id == kCbColumn && *record.singer_cb_val != -1) return *record.singer_cb_val;
    return item.value;
}

// A comma-separated value list in a fixed buffer of 2048 bytes.
class ValueList {
public:
    void append(std::string_view text) {
        if (text.size() > kListCapacity - 1 - size_) {
            overflow_ = true;
            return;
        }
        std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
    }
    void append(int32_t number) {
        char digits[16];
        const int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(number));
        append(std::string_view(digits, static_cast<std::size_t>(n)));
    }
    void append_value(const TableItem &item, int32_t number) {
        append(",");
        if (item.type == DBUTIL_TYPE_TEXT) {
            append(std::string_view(item.text, bounded_length(item.text, kTextCapacity)));
        } else {
            append(number);
        }
    }
    bool overflow() const { return overflow_; }
    void copy_to(char *out) const {
        if (out) std::memcpy(out, data_, size_);
    }

private:
    char data_[kListCapacity];
    std::size_t size_ = 0;
    bool overflow_ = false;
};

// The one walk over the values of a file's two rows, in the column order
// of song_tb and of singer_tb after their keys (SID, A): song(item, value)
// for every column, singer(item, value) for each singer column, with S and
// CB as the stored singer row keeps them.
template <typename Song, typename Singer>
void walk_row_values(const Record &record, Song &&song, Singer &&singer) {
    for (const TableItem *item = &record.items[1]; item->name[0]; ++item) {
        song(*item, item->value);
        if (is_singer_column(*item)) singer(*item, singer_value(record, *item));
    }
}

int hand_back(FileImport &file, char *song_list, char *singer_list) {
    ValueList song;
    ValueList singer;
    singer.append(std::string_view(file.record.items[kSingerColumn].text));
    song.append(file.id);
    walk_row_values(
        file.record, [&](const TableItem &item, int32_t value) { song.append_value(item, value); },
        [&](const TableItem &item, int32_t value) { singer.append_value(item, value); });
    if (song.overflow() || singer.overflow()) {
        file.log.line("The value lists of %s do not fit %d bytes, import refused\n", file.path,
                      static_cast<int>(kListCapacity));
        file.refuse(DBUTIL_IMPORT_LIST_TOO_LONG);
        return -1;
    }
    song.copy_to(song_list);
    singer.copy_to(singer_list);
    return 0;
}

// A kept insert and what its parameters hold.
struct BoundInsert {
    sqlite3_stmt *stmt;
    KeptBindings &kept;
};

void bind_value(const BoundInsert &insert, int parameter, const TableItem &item, int32_t number) {
    if (item.type == DBUTIL_TYPE_TEXT) {
        insert.kept.bind_text(insert.stmt, parameter, item.text, bounded_length(item.text, kTextCapacity));
    } else {
        insert.kept.bind_int64(insert.stmt, parameter, number);
    }
}

// Prints SQLite's text of a failed statement and hands it back.
void keep_failure(SqliteText &error) {
    error.reset(sqlite3_mprintf("%s", sqlite3_errmsg(qordb)));
    std::printf("ERROR %s\n", error ? error.get() : "(null)");
}

// Steps a bound insert (or reports its failed prepare): on failure prints
// SQLite's text and hands it back.
int finish_insert(const StatementHandle &insert, int rc, SqliteText &error) {
    if (insert) {
        rc = sqlite3_step(insert.get());
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
        sqlite3_reset(insert.get());
    }
    if (rc != SQLITE_OK) keep_failure(error);
    return rc;
}

// Binds the values of the song row, the singer row or both (a null
// statement is left out), from the same walk as the value lists.
void bind_rows(const BoundInsert *song, const BoundInsert *singer, const FileImport &file) {
    if (song) song->kept.bind_int64(song->stmt, 1, file.id);
    if (singer) bind_value(*singer, 1, file.record.items[kSingerColumn], 0);
    int song_parameter = 2;
    int singer_parameter = 2;
    walk_row_values(
        file.record,
        [&](const TableItem &item, int32_t value) {
            if (song) bind_value(*song, song_parameter++, item, value);
        },
        [&](const TableItem &item, int32_t value) {
            if (singer) bind_value(*singer, singer_parameter++, item, value);
        });
}

// The two rows of one file are stored together or not at all, inside the
// guard (a savepoint within the host's transaction). Both inserts are
// tried while the guard is open; the first one that failed decides the
// result and keeps its error text.
int insert_rows(ImportSession &session, FileImport &file) {
    clear_error_text();
    SqliteText error;
    int rc = SQLITE_OK;
    {
        Transaction guard(qordb, session.file_transaction());
        rc = guard.rc();
        if (rc != SQLITE_OK) {
            keep_failure(error);
        } else {
            // Each statement is prepared just before it runs, so that a
            // failure's text is its own.
            int prepared = SQLITE_OK;
            const StatementHandle song = StatementHandle::borrow_bound(session, CachedQuery::song_insert, prepared);
            if (song) {
                const BoundInsert insert{song.get(), session.bindings(CachedQuery::song_insert)};
                bind_rows(&insert, nullptr, file);
            }
            rc = finish_insert(song, prepared, error);
            if (guard.active()) {
                SqliteText singer_error;
                const StatementHandle singer =
                    StatementHandle::borrow_bound(session, CachedQuery::singer_insert, prepared);
                if (singer) {
                    const BoundInsert insert{singer.get(), session.bindings(CachedQuery::singer_insert)};
                    bind_rows(nullptr, &insert, file);
                }
                const int singer_rc = finish_insert(singer, prepared, singer_error);
                if (rc == SQLITE_OK && singer_rc != SQLITE_OK) {
                    rc = singer_rc;
                    error = std::move(singer_error);
                }
            }
            if (rc == SQLITE_OK) {
                rc = guard.commit();
                if (rc != SQLITE_OK) keep_failure(error);
            }
        }
    }  // a failed file is rolled back here
    if (rc == SQLITE_OK) return 1;
    set_error_text(error.release());
    file.report.status = DBUTIL_IMPORT_INSERT_FAILED;
    file.report.sqlite_code = rc;
    return rc;
}

// The caller's part of one read file, on qordb: the duplicate test, the
// rules (unless a worker ran them), the singer lookup, and the lists or
// the rows. The file's record must be the globals' or be copied there
// afterwards.
int finish_file(ImportSession &session, FileImport &file, int mode, char *song_list, char *singer_list) {
    if (file.stage != FileImport::Stage::derived && needs_duplicate_test(file) &&
        count_normal_songs(session, file.id) != 0) {
        std::printf("The same CR song is exist, reject %d\n", static_cast<int>(file.id));
        file.refuse(DBUTIL_IMPORT_DUPLICATE);
        return -1;
    }
    const bool nameless = !file.record.items[kNameColumn].text[0];
    if (nameless) ImportInfFail = 1;
    file.report.status = nameless ? DBUTIL_IMPORT_STORED_WITHOUT_NAME : DBUTIL_IMPORT_STORED;
    // No rule reads what the lookup keeps, so the lookup may follow the
    // rules; it runs on this thread with the session's statement.
    if (file.stage != FileImport::Stage::derived) derive_record(file);
    look_up_singer(session, file.record);
    if (mode != 0) return hand_back(file, song_list, singer_list);
    return insert_rows(session, file);
}

// What a finished file leaves in the globals beside its record.
void publish(const FileImport &file) {
    if (file.stage != FileImport::Stage::untouched) songid_int = file.id;
    if (file.decided) IsUTF8 = file.settings.utf8 ? 1 : 0;
    last_report = file.report;
}

// One file, all on the caller's thread, on the globals. start_utf8: in a
// call of many files, the text encoding the call started with (a file
// whose encoding was decided changes IsUTF8 for the host, not for the next
// file); null for a single file.
int import_file(ImportSession &session, int mode, const char *path, char *song_list, char *singer_list, int encoding,
                const bool *start_utf8) {
    ImportSettings settings = global_settings();
    if (start_utf8) settings.utf8 = *start_utf8;
    FileImport file(path, global_record(), settings, Log());
    int result = -1;
    if (read_info_file(file, encoding)) result = finish_file(session, file, mode, song_list, singer_list);
    publish(file);
    return result;
}

// The many-files entries run on db, or on qordb when db is null; with
// neither they refuse at once, errMsg saying why.
bool has_connection(sqlite3 *db) {
    if (db || qordb) return true;
    set_error_text(sqlite3_mprintf("no database connection: db and qordb are both null"));
    last_report = dbutil_import_report{};
    last_report.status = DBUTIL_IMPORT_INSERT_FAILED;
    last_report.sqlite_code = SQLITE_MISUSE;
    return false;
}

void set_entry_state(sqlite3 *db, int utf8, int force_type) {
    if (!qordb) qordb = db;
    IsUTF8 = utf8 == 1 ? 1 : 0;
    ForceDbType = force_type;
}

// Memory exhausted outside SQLite counts as a failed insert with SQLite's
// out-of-memory code.
void report_out_of_memory() {
    last_report.status = DBUTIL_IMPORT_INSERT_FAILED;
    last_report.sqlite_code = SQLITE_NOMEM;
    last_report.os_error = 0;
}

// Runs one file; exceptions never leave it.
int import_one(ImportSession &session, int mode, const char *path, char *song_list, char *singer_list,
               int encoding = kEncodingAsSet, const bool *start_utf8 = nullptr) noexcept {
    const int result = without_exceptions(
        -2, [&] { return import_file(session, mode, path, song_list, singer_list, encoding, start_utf8); });
    if (result != -2) return result;
    report_out_of_memory();
    return -1;
}

// What one call of the many-files import was asked for.
struct BatchRequest {
    int workers;
    int encoding;
    ek_import_file_done on_done;      // the older callback, or
    ek_import_report_done on_report;  // the one that also gets the report
    void *context;
    std::size_t read_ahead_bytes;  // the workers' budget
};

// Calls the host's callback for a finished file; true to go on.
bool tell_host(const BatchRequest &request, int index, int result) {
    if (request.on_report) return request.on_report(request.context, index, result, &last_report) == 0;
    if (request.on_done) return request.on_done(request.context, index, result) == 0;
    return true;
}

// Notices the end of the host's transaction under a call that began inside
// it: SQLite rolls a transaction back on its own after a full disk, an I/O
// error or no memory, and every later file would then commit by itself.
class HostTransaction {
public:
    explicit HostTransaction(sqlite3 *db) : db_(db), inside_(db && !sqlite3_get_autocommit(db)) {}
    // After a file's own work: the transaction the file ran in is gone.
    bool lost() const { return inside_ && sqlite3_get_autocommit(db_); }
    // After the host's callback, which may end or begin one itself.
    void retake() { inside_ = db_ && !sqlite3_get_autocommit(db_); }

private:
    sqlite3 *db_;
    bool inside_;
};

// The files from index on, never tried, each failed as lost with the
// cause of the file that lost the transaction; returns the files done.
int fail_untried_files(const BatchRequest &request, int index, int count, int cause) {
    while (index < count) {
        last_report = dbutil_import_report{};
        last_report.status = DBUTIL_IMPORT_TRANSACTION_LOST;
        last_report.sqlite_code = cause;
        ++index;
        if (!tell_host(request, index - 1, cause)) break;
    }
    return index;
}

// The loop of a many-files call: file(index) imports one file and gives
// its result; the host hears of each in file order. A call that began
// inside the host's transaction stops when that transaction is lost.
template <typename ImportFile>
int import_in_order(sqlite3 *db, int count, const BatchRequest &request, ImportFile &&file) {
    HostTransaction host(db);
    int done = 0;
    while (done < count) {
        const int result = file(done);
        const bool lost = host.lost();
        const int cause = last_report.sqlite_code != SQLITE_OK ? last_report.sqlite_code
                          : result > 1                         ? result
                                                               : SQLITE_ABORT;
        ++done;
        if (!tell_host(request, done - 1, result)) break;
        if (lost) return fail_untried_files(request, done, count, cause);
        host.retake();
    }
    return done;
}

int import_serially(const char *const *paths, int count, const BatchRequest &request) {
    ImportSession session(qordb);
    const bool start_utf8 = IsUTF8 != 0;
    return import_in_order(qordb, count, request, [&](int index) {
        return import_one(session, 0, paths[index], nullptr, nullptr, request.encoding, &start_utf8);
    });
}

// One file read by a worker: its own record, what it found, and the
// messages it keeps until the caller's thread writes them.
struct Slot {
    OwnedRecord storage;
    std::string path;  // the worker's copy of the file's path
    std::vector<std::string> messages;
    std::unique_ptr<FileImport> file;
    bool read_ok = false;
    bool out_of_memory = false;
};

// The workers' part of a many-files call, and the slots they fill. Shared
// with the workers, so it owns all they touch: the settings, the slots,
// the budget, a copy of each path taken.
class InfoReadAhead final : public ReadAheadJob {
public:
    InfoReadAhead(const char *const *paths, int window, int encoding, const ImportSettings &settings,
                  std::size_t budget)
        : slots(static_cast<std::size_t>(window)), paths_(paths), encoding_(encoding), settings_(settings),
          budget_(budget) {}

    void read(int index, std::size_t slot) noexcept override { read_into(slots[slot], paths_[index], &budget_); }

    // Everything up to the rules, unless the file meets the duplicate test
    // first (its rules then run after the test). budget: the bytes a worker
    // may hold; null on the caller's turn, which reads any file.
    void read_into(Slot &slot, const char *path, ReadAheadBudget *budget) noexcept {
        slot.messages.clear();
        slot.out_of_memory = false;
        slot.read_ok = false;
        try {
            slot.path.assign(path ? path : "");
            slot.file =
                std::make_unique<FileImport>(slot.path.c_str(), slot.storage.record(), settings_, Log(&slot.messages));
            FileImport &file = *slot.file;
            file.budget = budget;
            slot.read_ok = read_info_file(file, encoding_);
            if (slot.read_ok && !needs_duplicate_test(file)) derive_record(file);
        } catch (...) {
            slot.out_of_memory = true;
        }
    }

    std::vector<Slot> slots;

private:
    const char *const *paths_;
    const int encoding_;
    const ImportSettings settings_;
    ReadAheadBudget budget_;
};

// The caller's side of a many-files call with workers: it takes the files
// in order and does everything that touches the database, the globals or
// the host.
class ParallelBatch {
public:
    ParallelBatch(const char *const *paths, int count, const BatchRequest &request, const ImportSettings &settings)
        : paths_(paths), count_(count), request_(request), window_(std::min(count, request.workers * 16)),
          job_(std::make_shared<InfoReadAhead>(paths, window_, request.encoding, settings, request.read_ahead_bytes)) {}

    ~ParallelBatch() {
        if (scheduler_) scheduler_->stop();
    }

    // Starts the workers; false when no thread could be started.
    bool start() {
        scheduler_ = BatchScheduler::start(request_.workers, count_, window_, job_);
        return scheduler_ != nullptr;
    }

    int run() {
        ImportSession session(qordb);
        return import_in_order(qordb, count_, request_, [&](int index) {
            scheduler_->wait(index);
            const int result = finish(session, job_->slots[static_cast<std::size_t>(index % window_)], index);
            scheduler_->release(index);
            return result;
        });
    }

private:
    // The caller's part, in file order.
    int finish(ImportSession &session, Slot &slot, int index) {
        // A file too large for the bytes left to read ahead is read now.
        if (slot.file && slot.file->deferred) job_->read_into(slot, paths_[index], nullptr);
        if (logdump) {
            for (const std::string &message : slot.messages) std::fwrite(message.data(), 1, message.size(), logdump);
        }
        if (slot.out_of_memory || !slot.file) {
            report_out_of_memory();
            return -1;
        }
        FileImport &file = *slot.file;
        int result = -1;
        if (slot.read_ok) {
            result = without_exceptions(-2, [&] { return finish_file(session, file, 0, nullptr, nullptr); });
        }
        if (file.stage >= FileImport::Stage::read) {
            slot.storage.copy_to_globals(file.stage == FileImport::Stage::derived, globals_copied_);
            globals_copied_ = true;
        }
        publish(file);
        if (result == -2) {
            report_out_of_memory();
            result = -1;
        }
        return result;
    }

    const char *const *paths_;
    const int count_;
    const BatchRequest request_;
    const int window_;
    std::shared_ptr<InfoReadAhead> job_;
    std::shared_ptr<BatchScheduler> scheduler_;
    bool globals_copied_ = false;  // the caller's thread has copied a record into the globals
};

constexpr int kMostWorkers = 64;
constexpr std::size_t kDefaultReadAhead = std::size_t{64} << 20;

int import_files(const char *const *paths, int count, const BatchRequest &request) {
    if (!paths || count <= 0) return 0;
    if (request.workers > 1 && count > 1) {
        BatchRequest parallel = request;
        parallel.workers = std::min(request.workers, kMostWorkers);
        const int done = without_exceptions(-1, [&] {
            ParallelBatch batch(paths, count, parallel, global_settings());
            return batch.start() ? batch.run() : -1;
        });
        if (done >= 0) return done;
        // No thread, or no memory for the slots: the caller's thread alone.
    }
    return import_serially(paths, count, request);
}

}  // namespace
}  // namespace dbutil

extern "C" {

int import_inf(int mode, const char *path, char *song_list, char *singer_list) {
    dbutil::ImportSession session(qordb);
    return dbutil::import_one(session, mode, path, song_list, singer_list);
}

int ek_get_import_status(dbutil_import_report *report) {
    if (report) *report = dbutil::last_report;
    return dbutil::last_report.status;
}

int ek_import_inf(sqlite3 *db, const char *path, char *song_list, char *singer_list, int utf8) {
    dbutil::set_entry_state(db, utf8, 0);
    return import_inf(1, path, song_list, singer_list);
}

int ek_db_update_recoder(sqlite3 *db, const char *path, int utf8) {
    dbutil::set_entry_state(db, utf8, 0);
    return import_inf(0, path, nullptr, nullptr);
}

int ek_import_inf_force_dbtype(sqlite3 *db, const char *path, int utf8) {
    dbutil::set_entry_state(db, utf8, 1);
    return import_inf(0, path, nullptr, nullptr);
}

int ek_db_update_recoder_files(sqlite3 *db, const char *const *paths, int count, int utf8, int force_dbtype,
                               ek_import_file_done on_done, void *context) {
    if (!dbutil::has_connection(db)) return -1;
    dbutil::set_entry_state(db, utf8, force_dbtype ? 1 : 0);
    return dbutil::import_files(paths, count, {0, utf8, on_done, nullptr, context, 0});
}

int ek_import_info_files(sqlite3 *db, const char *const *paths, int count, const dbutil_import_options *options) {
    if (!dbutil::has_connection(db)) return -1;
    dbutil_import_options given{};
    if (options) std::memcpy(&given, options, std::min(sizeof given, options->size));
    dbutil::set_entry_state(db, given.encoding, given.force_dbtype ? 1 : 0);
    return dbutil::import_files(paths, count,
                                {given.workers, given.encoding, nullptr, given.on_done, given.context,
                                 given.read_ahead_bytes ? given.read_ahead_bytes : dbutil::kDefaultReadAhead});
}

}  // extern "C"
