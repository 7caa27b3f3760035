// The song record: the column table and the library's global state.
#include "columns.h"
#include "dbutil.h"
#include "import_record.h"
#include "internal.h"

extern "C" {

sqlite3 *qordb = nullptr;
FILE *logdump = nullptr;
int AppendRecorder = 0;
int ForOpenSong = 0;
int ForceDbType = 0;
int ImportInfFail = 0;
int installation_type = 0;
int IsUTF8 = 0;
int CheckTableExist = 0;
char *errMsg = nullptr;
char song_name[512] = {};
char singer_name[512] = {};
char stroke_name[512] = {};
int singer_s_val = -1;
int singer_cb_val = -1;

// One entry per song_tb column, in column order, from the column list.
#define DBUTIL_COLUMN_ENTRY(name, flags, type, length) {dbutil::column_##name, flags, #name, type, length, -1, {}},
#define DBUTIL_COLUMN_TABLE                                                                                            \
    {                                                                                                                  \
        DBUTIL_COLUMN_LIST(DBUTIL_COLUMN_ENTRY) {                                                                      \
            dbutil::kTerminatorId, 0x01 | DBUTIL_SINGER_COLUMN, "", 0, 0, -1, {}                                       \
        }                                                                                                              \
    }
TableItem table_item[DBUTIL_TABLE_ITEMS] = DBUTIL_COLUMN_TABLE;

void construct_reset(TableItem *columns) {
    dbutil::Record record = dbutil::global_record();
    record.items = columns;
    dbutil::reset_record(record);
}

}  // extern "C"

namespace dbutil {

const TableItem kColumnTable[DBUTIL_TABLE_ITEMS] = DBUTIL_COLUMN_TABLE;
#undef DBUTIL_COLUMN_TABLE
#undef DBUTIL_COLUMN_ENTRY

Record global_record() noexcept {
    return {table_item, song_name, singer_name, stroke_name, &singer_s_val, &singer_cb_val};
}

OwnedRecord::OwnedRecord() noexcept : song_name(), singer_name(), stroke_name(), singer_s_val(-1), singer_cb_val(-1) {
    std::memcpy(items, kColumnTable, sizeof items);
}

Record OwnedRecord::record() noexcept {
    return {items, song_name, singer_name, stroke_name, &singer_s_val, &singer_cb_val};
}

namespace {

// The text in from, and zeros for the rest of to: what a reset buffer
// holds once the text is written into it. Only the text is read, which
// matters when another thread wrote from.
template <std::size_t N>
void copy_text(char (&to)[N], const char (&from)[N]) noexcept {
    const std::size_t length = strnlen(from, N);
    std::memcpy(to, from, length);
    std::memset(to + length, 0, N - length);
}

// The zero-terminated string in from (all of from when it has no zero).
template <std::size_t N>
void copy_string(char (&to)[N], const char (&from)[N]) noexcept {
    const std::size_t length = strnlen(from, N);
    std::memcpy(to, from, length < N ? length + 1 : N);
}

}  // namespace

void OwnedRecord::copy_to_globals(bool derived, bool tails_clear) const noexcept {
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i) {
        table_item[i].value = items[i].value;
        // An empty text over an empty one that is all zeros: nothing to do.
        if (tails_clear && !items[i].text[0] && !table_item[i].text[0]) continue;
        copy_text(table_item[i].text, items[i].text);
    }
    copy_string(::song_name, song_name);
    copy_string(::singer_name, singer_name);
    if (derived) copy_string(::stroke_name, stroke_name);
    ::singer_s_val = singer_s_val;
    ::singer_cb_val = singer_cb_val;
}

ImportSettings global_settings() noexcept {
    return {IsUTF8 != 0, ForOpenSong != 0, ForceDbType != 0, installation_type};
}

void reset_record(const Record &record) noexcept {
    if (record.items) {
        for (TableItem *item = record.items; item->name && item->name[0]; ++item) {
            item->value = -1;
            std::memset(item->text, 0, sizeof item->text);
        }
    }
    *record.singer_s_val = -1;
    *record.singer_cb_val = -1;
    record.song_name[0] = '\0';
    record.singer_name[0] = '\0';
}

void set_error_text(char *text) {
    sqlite3_free(errMsg);
    errMsg = text;
}

}  // namespace dbutil
