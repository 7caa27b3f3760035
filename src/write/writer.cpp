#include "write/writer.h"

#include "internal.h"
#include "read/columns.h"
#include "read/keys.h"
#include "write/bindings.h"
#include "write/transaction.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

namespace dbutil {

namespace {

// Stored normal-mode songs with this id; a statement that cannot be
// prepared counts 0, with the prepare message.
int count_normal_songs(ImportSession &session, const WriterSinks &sinks, int32_t id) {
    int rc = SQLITE_OK;
    const StatementHandle count = StatementHandle::borrow(session, CachedQuery::duplicate_count, rc);
    if (!count) {
        sinks.say("%s", prepare_failure_line(rc, session.db()).c_str());
        return 0;
    }
    sqlite3_bind_int(count.get(), 1, id);
    return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int(count.get(), 0) : 0;
}

// update_exist_singer with the session's statement, into the record.
void look_up_singer(ImportSession &session, const WriterSinks &sinks, const Record &record) {
    const char *singer = record.items[kSingerColumn].text;
    if (!singer[0]) return;
    int rc = SQLITE_OK;
    const StatementHandle lookup = StatementHandle::borrow(session, CachedQuery::singer_lookup, rc);
    if (!lookup) {
        sinks.say("%s", prepare_failure_line(rc, session.db()).c_str());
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
void keep_failure(sqlite3 *db, const WriterSinks &sinks, SqliteText &error) {
    error.reset(sqlite3_mprintf("%s", sqlite3_errmsg(db)));
    sinks.say("ERROR %s\n", error ? error.get() : "(null)");
}

// Steps a bound insert (or reports its failed prepare): on failure prints
// SQLite's text and hands it back.
int finish_insert(sqlite3 *db, const WriterSinks &sinks, const StatementHandle &insert, int rc, SqliteText &error) {
    if (insert) {
        rc = sqlite3_step(insert.get());
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
        sqlite3_reset(insert.get());
    }
    if (rc != SQLITE_OK) keep_failure(db, sinks, error);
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
int insert_rows(ImportSession &session, const WriterSinks &sinks, FileImport &file) {
    sinks.keep_error(nullptr);
    sqlite3 *db = session.db();
    SqliteText error;
    int rc = SQLITE_OK;
    {
        Transaction guard(db, session.file_transaction());
        rc = guard.rc();
        if (rc != SQLITE_OK) {
            keep_failure(db, sinks, error);
        } else {
            // Each statement is prepared just before it runs, so that a
            // failure's text is its own.
            int prepared = SQLITE_OK;
            const StatementHandle song = StatementHandle::borrow_bound(session, CachedQuery::song_insert, prepared);
            if (song) {
                const BoundInsert insert{song.get(), session.bindings(CachedQuery::song_insert)};
                bind_rows(&insert, nullptr, file);
            }
            rc = finish_insert(db, sinks, song, prepared, error);
            if (guard.active()) {
                SqliteText singer_error;
                const StatementHandle singer =
                    StatementHandle::borrow_bound(session, CachedQuery::singer_insert, prepared);
                if (singer) {
                    const BoundInsert insert{singer.get(), session.bindings(CachedQuery::singer_insert)};
                    bind_rows(nullptr, &insert, file);
                }
                const int singer_rc = finish_insert(db, sinks, singer, prepared, singer_error);
                if (rc == SQLITE_OK && singer_rc != SQLITE_OK) {
                    rc = singer_rc;
                    error = std::move(singer_error);
                }
            }
            if (rc == SQLITE_OK) {
                rc = guard.commit();
                if (rc != SQLITE_OK) keep_failure(db, sinks, error);
            }
        }
    }  // a failed file is rolled back here
    if (rc == SQLITE_OK) return 1;
    sinks.keep_error(error.release());
    file.report.status = DBUTIL_IMPORT_INSERT_FAILED;
    file.report.sqlite_code = rc;
    return rc;
}

}  // namespace

int finish_file(ImportSession &session, const WriterSinks &sinks, FileImport &file, int mode, char *song_list,
                char *singer_list) {
    if (file.stage != FileImport::Stage::derived && needs_duplicate_test(file) &&
        count_normal_songs(session, sinks, file.id) != 0) {
        sinks.say("The same CR song is exist, reject %d\n", static_cast<int>(file.id));
        file.refuse(DBUTIL_IMPORT_DUPLICATE);
        return -1;
    }
    file.nameless = !file.record.items[kNameColumn].text[0];
    file.report.status = file.nameless ? DBUTIL_IMPORT_STORED_WITHOUT_NAME : DBUTIL_IMPORT_STORED;
    // No rule reads what the lookup keeps, so the lookup may follow the
    // rules; it runs on this thread with the session's statement.
    if (file.stage != FileImport::Stage::derived) derive_record(file);
    look_up_singer(session, sinks, file.record);
    if (mode != 0) return hand_back(file, song_list, singer_list);
    return insert_rows(session, sinks, file);
}

}  // namespace dbutil
