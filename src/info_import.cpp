// Info-file import: file name to song id, lines to the song record, the
// duplicate test, the derivation pass, and the two rows or value lists.
#include "dbutil.h"
#include "encoding_detect.h"
#include "import_context.h"
#include "info_keys.h"
#include "info_line.h"
#include "internal.h"
#include "regular_file.h"
#include "text_convert.h"
#include "transaction.h"

#include <cstdarg>
#include <string_view>

extern "C" {
int songid_int = 0;  // song id of the file being imported; not exported
}

namespace dbutil {
namespace {

constexpr std::size_t kListCapacity = 2048;

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *format, ...) {
    if (!logdump) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(logdump, format, args);
    va_end(args);
}

// What the last import found; read through ek_get_import_status.
dbutil_import_report last_report{};

void report(dbutil_import_status status, int os_error = 0, int sqlite_code = 0) {
    last_report.status = status;
    last_report.os_error = os_error;
    last_report.sqlite_code = sqlite_code;
}

void log_cut(const TableItem &item, const char *path) {
    log_line("Column %s of %s cut to %d bytes\n", item.name, path, static_cast<int>(kTextCapacity - 1));
}

void copy_text(TableItem &item, std::string_view value) {
    std::memcpy(item.text, value.data(), value.size());
    item.text[value.size()] = '\0';
}

void store_text(TableItem &item, std::string_view value, const char *path) {
    if (value.empty() || IsUTF8) {
        copy_text(item, value);
        return;
    }
    // A pair becomes at most four bytes, a replaced byte three: room for
    // the worst. The cut keeps a letter with the combining mark of its pair.
    char converted[3 * kTokenWidth + 1];
    std::memcpy(converted, value.data(), value.size());
    converted[value.size()] = '\0';
    Big5ToUtf8(converted, converted);
    if (has_hkscs_pair(value)) last_report.flags |= DBUTIL_READ_HKSCS;
    const std::string_view text(converted, bounded_length(converted, sizeof converted));
    const std::size_t kept = decoded_big5_prefix(text, kTextCapacity - 1);
    std::memcpy(item.text, converted, kept);
    item.text[kept] = '\0';
    if (kept != text.size()) log_cut(item, path);
}

std::size_t whole_utf8_length(const InfoLine &line, std::size_t length, const char *cut_piece_end) {
    return IsUTF8 ? whole_utf8_value_length(line, length, cut_piece_end) : length;
}

void store_line(const InfoLine &line, const char *path, const char *cut_piece_end) {
    char value_buffer[kTokenWidth + 1];
    const std::size_t length = join_line_value(line, value_buffer);
    const std::size_t whole = whole_utf8_length(line, length, cut_piece_end);
    const std::string_view value(value_buffer, whole);
    TableItem *item = column_for_key(line.key);
    if (!item) {
        if (same_name_ignoring_case(line.key, "CA")) {
            copy_text(table_item[kCaColumn], value);
            if (whole < length) log_cut(table_item[kCaColumn], path);
        }
        return;
    }
    if (item->type == 2) {
        if (item->id == kNameColumn) std::memcpy(song_name, value_buffer, length + 1);
        if (item->id == kSingerColumn) std::memcpy(singer_name, value_buffer, length + 1);
        store_text(*item, value, path);
        if (whole < length) log_cut(*item, path);
    } else if (item->type == 1 && !value.empty()) {
        item->value = parse_int(value).value;
    }
}

void read_lines(PieceReader &reader, const char *path) {
    char piece[kPieceSize];
    while (reader.next(piece)) {
        const char *start = piece;
        if (std::memcmp(start, "\xEF\xBB\xBF", 3) == 0) start += 3;
        const InfoLine line = split_info_line(start);
        if (line.key.empty()) continue;
        // A piece of 1023 bytes without a line end is part of a longer line.
        const std::size_t piece_length = std::strlen(piece);
        const bool cut = piece_length == kPieceSize - 1 && piece[piece_length - 1] != '\n';
        store_line(line, path, cut ? piece + piece_length : nullptr);
    }
}

bool needs_duplicate_test() {
    const int32_t type = table_item[kTypeColumn].value;
    return ForOpenSong || (type != -1 && (static_cast<uint32_t>(type) & 0xFFu) > 15);
}

// Stored normal-mode songs with this id.
int count_normal_songs(int32_t id) {
    if (sqlite3_stmt *cached = cached_statement(CachedQuery::duplicate_count, qordb)) {
        sqlite3_bind_int(cached, 1, id);
        const int count = sqlite3_step(cached) == SQLITE_ROW ? sqlite3_column_int(cached, 0) : 0;
        sqlite3_reset(cached);
        return count;
    }
    char sql[96];
    std::snprintf(sql, sizeof sql, "select count(*) from %s where SID=%d and TYPE<%d", "song_tb", static_cast<int>(id),
                  512);
    return find_exist(sql);
}

// The value written for a singer column: S and CB may come from the stored
// singer row.
int32_t singer_value(const TableItem &item) {
    if (item.id == kSColumn && singer_s_val != -1) return singer_s_val;
    if (item.id == kCbColumn && singer_cb_val != -1) return singer_cb_val;
    return item.value;
}

bool is_singer_column(const TableItem &item) {
    return (item.flags & DBUTIL_SINGER_COLUMN) && item.id != kSingerColumn;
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
        if (item.type == 2) {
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

int hand_back(int32_t id, const char *path, char *song_list, char *singer_list) {
    ValueList song;
    ValueList singer;
    singer.append(std::string_view(table_item[kSingerColumn].text));
    song.append(id);
    for (const TableItem *item = &table_item[1]; item->name[0]; ++item) {
        song.append_value(*item, item->value);
        if (is_singer_column(*item)) singer.append_value(*item, singer_value(*item));
    }
    if (song.overflow() || singer.overflow()) {
        log_line("The value lists of %s do not fit %d bytes, import refused\n", path, static_cast<int>(kListCapacity));
        report(DBUTIL_IMPORT_LIST_TOO_LONG);
        return -1;
    }
    song.copy_to(song_list);
    singer.copy_to(singer_list);
    return 0;
}

void bind_value(sqlite3_stmt *stmt, int parameter, const TableItem &item, int32_t number) {
    if (item.type == 2) {
        sqlite3_bind_text(stmt, parameter, item.text, static_cast<int>(bounded_length(item.text, kTextCapacity)),
                          SQLITE_STATIC);
    } else {
        sqlite3_bind_int(stmt, parameter, number);
    }
}

// Prints SQLite's text of a failed statement and hands it back.
void keep_failure(SqliteText &error) {
    error.reset(sqlite3_mprintf("%s", sqlite3_errmsg(qordb)));
    std::printf("ERROR %s\n", error ? error.get() : "(null)");
}

// Steps a bound insert (or reports its failed prepare): on failure prints
// SQLite's text and hands it back.
int finish_insert(sqlite3_stmt *stmt, int rc, SqliteText &error) {
    if (stmt) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
        sqlite3_reset(stmt);
    }
    if (rc != SQLITE_OK) keep_failure(error);
    return rc;
}

int insert_song_row(ImportSession &session, int32_t id, SqliteText &error) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = session.get(CachedQuery::song_insert, rc);
    if (stmt) {
        sqlite3_bind_int(stmt, 1, id);
        int parameter = 2;
        for (const TableItem *item = &table_item[1]; item->name[0]; ++item)
            bind_value(stmt, parameter++, *item, item->value);
    }
    return finish_insert(stmt, rc, error);
}

int insert_singer_row(ImportSession &session, SqliteText &error) {
    int rc = SQLITE_OK;
    sqlite3_stmt *stmt = session.get(CachedQuery::singer_insert, rc);
    if (stmt) {
        bind_value(stmt, 1, table_item[kSingerColumn], 0);
        int parameter = 2;
        for (const TableItem *item = &table_item[1]; item->name[0]; ++item) {
            if (is_singer_column(*item)) bind_value(stmt, parameter++, *item, singer_value(*item));
        }
    }
    return finish_insert(stmt, rc, error);
}

// The two rows of one file are stored together or not at all, inside the
// guard (a savepoint within the host's transaction). Both inserts are
// tried while the guard is open; the first one that failed decides the
// result and keeps its error text.
int insert_rows(ImportSession &session, int32_t id) {
    clear_error_text();
    SqliteText error;
    int rc = SQLITE_OK;
    {
        Transaction file(qordb, session.file_transaction());
        rc = file.rc();
        if (rc != SQLITE_OK) {
            keep_failure(error);
        } else {
            rc = insert_song_row(session, id, error);
            if (file.active()) {
                SqliteText singer_error;
                const int singer_rc = insert_singer_row(session, singer_error);
                if (rc == SQLITE_OK && singer_rc != SQLITE_OK) {
                    rc = singer_rc;
                    error = std::move(singer_error);
                }
            }
            if (rc == SQLITE_OK) {
                rc = file.commit();
                if (rc != SQLITE_OK) keep_failure(error);
            }
        }
    }  // a failed file is rolled back here
    if (rc == SQLITE_OK) return 1;
    set_error_text(error.release());
    report(DBUTIL_IMPORT_INSERT_FAILED, 0, rc);
    return rc;
}

// encoding: a DBUTIL_ENCODING_* value decided for this file from its bytes
// (the many-files entry), or kEncodingAsSet: IsUTF8 as the entry set it.
constexpr int kEncodingAsSet = -1;

int import_file(ImportSession &session, int mode, const char *path, char *song_list, char *singer_list,
                int encoding) {
    if (!path) path = "";
    last_report = dbutil_import_report{};
    last_report.encoding = IsUTF8 ? DBUTIL_ENCODING_UTF8 : DBUTIL_ENCODING_BIG5;
    // Only a regular file is an info file: a FIFO, device, socket or folder
    // is refused like a file that cannot be opened.
    RegularFile file(path);
    if (!file.is_open()) {
        log_line("Read file %s fail\n", path);
        report(DBUTIL_IMPORT_CANNOT_OPEN, file.error());
        return -1;
    }
    PieceReader reader(file.fd());
    if (!reader.start()) {
        log_line("Read file %s fail\n", path);
        report(DBUTIL_IMPORT_READ_ERROR, reader.error());
        return -1;
    }
    int32_t id = 0;
    std::string_view base;
    const SongIdResult name = parse_song_id(path, id, base);
    if (name != SongIdResult::ok) {
        log_line("parse the song ID of %.*s fail\n", static_cast<int>(base.size()), base.data());
        report(name == SongIdResult::no_dot ? DBUTIL_IMPORT_NO_SONG_ID : DBUTIL_IMPORT_ID_OUT_OF_RANGE);
        return -1;
    }
    songid_int = id;
    std::string spill;  // a file larger than the reader's block
    if (encoding != kEncodingAsSet) {
        reader.load_all(spill);  // a read error shows below, as for read_lines
        const EncodingChoice choice = choose_encoding(encoding, reader.input());
        IsUTF8 = choice.encoding == DBUTIL_ENCODING_UTF8 ? 1 : 0;
        last_report.encoding = choice.encoding;
        if (choice.contradicted) last_report.flags |= DBUTIL_READ_OTHER_ENCODING;
    }
    construct_reset(table_item);
    read_lines(reader, path);
    if (reader.error() != 0) {
        log_line("Read file %s fail\n", path);
        report(DBUTIL_IMPORT_READ_ERROR, reader.error());
        return -1;
    }

    if (needs_duplicate_test() && count_normal_songs(id) != 0) {
        std::printf("The same CR song is exist, reject %d\n", static_cast<int>(id));
        report(DBUTIL_IMPORT_DUPLICATE);
        return -1;
    }
    table_item[kSongIdColumn].value = id;
    const bool nameless = !table_item[kNameColumn].text[0];
    if (nameless) ImportInfFail = 1;
    report(nameless ? DBUTIL_IMPORT_STORED_WITHOUT_NAME : DBUTIL_IMPORT_STORED);
    // Each rule sees the earlier columns final and the later ones as read.
    for (int column = 1; table_item[column].name[0]; ++column) patch_val(column);

    if (mode != 0) return hand_back(id, path, song_list, singer_list);
    return insert_rows(session, id);
}

void set_entry_state(sqlite3 *db, int utf8, int force_type) {
    if (!qordb) qordb = db;
    IsUTF8 = utf8 == 1 ? 1 : 0;
    ForceDbType = force_type;
}

// Runs one file; memory exhaustion outside SQLite counts as a failed
// insert with SQLite's out-of-memory code.
int import_one(ImportSession &session, int mode, const char *path, char *song_list, char *singer_list,
               int encoding = kEncodingAsSet) noexcept {
    const int result =
        without_exceptions(-2, [&] { return import_file(session, mode, path, song_list, singer_list, encoding); });
    if (result != -2) return result;
    report(DBUTIL_IMPORT_INSERT_FAILED, 0, SQLITE_NOMEM);
    return -1;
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
    dbutil::set_entry_state(db, utf8, force_dbtype ? 1 : 0);
    if (!paths || count <= 0) return 0;
    dbutil::ImportSession session(qordb);
    int done = 0;
    while (done < count) {
        const int result = dbutil::import_one(session, 0, paths[done], nullptr, nullptr, utf8);
        ++done;
        if (on_done && on_done(context, done - 1, result) != 0) break;
    }
    return done;
}

}  // extern "C"
