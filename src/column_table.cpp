// The song record: the column table and the library's global state.
#include "dbutil.h"
#include "internal.h"
#include "import_record.h"

namespace {
constexpr uint32_t kSinger = DBUTIL_SINGER_COLUMN;
constexpr int16_t kInt = 1;
constexpr int16_t kText = 2;
}  // namespace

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

// One entry per song_tb column, in column order. Schema creation and the
// import both walk this table; no other place names the columns.
TableItem table_item[DBUTIL_TABLE_ITEMS] = {
    {0, 0x01, "SID", kInt, 0, -1, {}},
    {1, 0x01, "N", kText, 128, -1, {}},
    {2, 0x01 | kSinger, "A", kText, 128, -1, {}},
    {3, 0x01, "B", kText, 128, -1, {}},
    {4, 0x01, "C", kText, 128, -1, {}},
    {5, 0x01, "K", kInt, 0, -1, {}},
    {6, 0x01, "M", kInt, 0, -1, {}},
    {7, 0x01, "F", kInt, 0, -1, {}},
    {8, 0x01, "X", kInt, 0, -1, {}},
    {9, 0x01, "O", kInt, 0, -1, {}},
    {10, 0x01, "OM", kInt, 0, -1, {}},
    {11, 0x01, "OF", kInt, 0, -1, {}},
    {12, 0x01, "OX", kInt, 0, -1, {}},
    {13, 0x01, "VC", kInt, 0, -1, {}},
    {14, 0x01, "H", kInt, 0, -1, {}},
    {15, 0x01, "HR", kInt, 0, -1, {}},
    {16, 0x01 | kSinger, "S", kInt, 0, -1, {}},
    {17, 0x01, "J", kText, 128, -1, {}},
    {18, 0x01, "L", kText, 16, -1, {}},
    {19, 0x01, "ST", kText, 16, -1, {}},
    {20, 0x01, "HD", kInt, 0, -1, {}},
    {21, 0x01, "NOS", kInt, 0, -1, {}},
    {22, 0x01, "SCN", kInt, 0, -1, {}},
    {23, 0x01, "V", kInt, 0, -1, {}},
    {24, 0x01, "NL", kInt, 0, -1, {}},
    {25, 0x01, "W", kInt, 0, -1, {}},
    {26, 0x01, "W2", kInt, 0, -1, {}},
    {27, 0x01, "W3", kInt, 0, -1, {}},
    {28, 0x01 | kSinger, "WA", kInt, 0, -1, {}},
    {29, 0x01 | kSinger, "WA2", kInt, 0, -1, {}},
    {30, 0x01 | kSinger, "WA3", kInt, 0, -1, {}},
    {31, 0x01, "TYPE", kInt, 0, -1, {}},
    {32, 0x01, "YN", kText, 16, -1, {}},
    {33, 0x01, "TOP", kText, 16, -1, {}},
    {34, 0x01, "LY", kText, 16, -1, {}},
    {35, 0x01, "LIT", kText, 16, -1, {}},
    {36, 0x01, "CD", kInt, 0, -1, {}},
    {37, 0x01, "FM1", kInt, 0, -1, {}},
    {38, 0x01, "FM2", kInt, 0, -1, {}},
    {39, 0x01, "FV1", kInt, 0, -1, {}},
    {40, 0x01, "FV2", kInt, 0, -1, {}},
    {41, 0x01, "FX", kInt, 0, -1, {}},
    {42, 0x01 | kSinger, "GN", kInt, 0, -1, {}},
    {43, 0x01, "TRK", kInt, 0, -1, {}},
    {44, 0x01 | kSinger, "CB", kInt, 0, -1, {}},
    {45, kSinger, "AL", kText, 16, -1, {}},
    {46, 0x01, "YNINT", kInt, 0, -1, {}},
    {47, 0x01, "JW", kInt, 0, -1, {}},
    {48, 0x01 | kSinger, "JWA", kInt, 0, -1, {}},
    {49, 0x01, "ISTL", kInt, 0, -1, {}},
    {50, 0x01 | kSinger, "RREEVV0", kText, 16, -1, {}},
    {51, 0x01 | kSinger, "RREEVV1", kText, 128, -1, {}},
    {52, 0x01 | kSinger, "RREEVV2", kText, 16, -1, {}},
    {53, 0x01 | kSinger, "RREEVV3", kText, 16, -1, {}},
    {60, 0x01 | kSinger, "", 0, 0, -1, {}},
};

void construct_reset(TableItem *columns) {
    dbutil::Record record = dbutil::global_record();
    record.items = columns;
    dbutil::reset_record(record);
}

}  // extern "C"

namespace dbutil {

Record global_record() noexcept {
    return {table_item, song_name, singer_name, stroke_name, &singer_s_val, &singer_cb_val};
}

OwnedRecord::OwnedRecord() noexcept : song_name(), singer_name(), stroke_name(), singer_s_val(-1), singer_cb_val(-1) {
    std::memcpy(items, table_item, sizeof items);
}

Record OwnedRecord::record() noexcept {
    return {items, song_name, singer_name, stroke_name, &singer_s_val, &singer_cb_val};
}

void OwnedRecord::copy_to_globals(bool derived) const noexcept {
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i) {
        table_item[i].value = items[i].value;
        std::memcpy(table_item[i].text, items[i].text, sizeof items[i].text);
    }
    std::memcpy(::song_name, song_name, sizeof song_name);
    std::memcpy(::singer_name, singer_name, sizeof singer_name);
    if (derived) std::memcpy(::stroke_name, stroke_name, sizeof stroke_name);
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

void set_error_from(sqlite3 *db) {
    set_error_text(sqlite3_mprintf("%s", sqlite3_errmsg(db)));
}

}  // namespace dbutil
