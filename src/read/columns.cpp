// The column table as the library ships it, and the records of the
// import: reset, and records with storage of their own.
#include "read/columns.h"
#include "dbutil.h"
#include "internal.h"
#include "read/record.h"

namespace dbutil {

const TableItem kColumnTable[DBUTIL_TABLE_ITEMS] = DBUTIL_COLUMN_TABLE;

OwnedRecord::OwnedRecord() noexcept : song_name(), singer_name(), stroke_name(), singer_s_val(-1), singer_cb_val(-1) {
    std::memcpy(items, kColumnTable, sizeof items);
}

Record OwnedRecord::record() noexcept {
    return {items, song_name, singer_name, stroke_name, &singer_s_val, &singer_cb_val};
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

}  // namespace dbutil
