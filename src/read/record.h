// The song record that one info import reads, derives and writes: the
// column table with its values, the raw N and A, the stroke work buffer
// and the kept singer values. The exported entries work on the exported
// globals through a record that points at them; the parallel import gives
// each worker records of its own. Nothing here is exported.
#ifndef DBUTIL_IMPORT_RECORD_H
#define DBUTIL_IMPORT_RECORD_H

#include "dbutil.h"

#include <cstdint>

namespace dbutil {

constexpr std::size_t kNameBufferSize = sizeof song_name;

// Where one record lives.
struct Record {
    TableItem *items;  // DBUTIL_TABLE_ITEMS entries, ending with the terminator
    char *song_name;   // kNameBufferSize bytes each
    char *singer_name;
    char *stroke_name;
    int *singer_s_val;
    int *singer_cb_val;
};

// The record of the exported globals.
Record global_record() noexcept;

// A record with storage of its own; its fixed column fields are copied
// from table_item.
struct OwnedRecord {
    OwnedRecord() noexcept;
    OwnedRecord(const OwnedRecord &) = delete;
    OwnedRecord &operator=(const OwnedRecord &) = delete;
    Record record() noexcept;

    TableItem items[DBUTIL_TABLE_ITEMS];
    char song_name[kNameBufferSize];
    char singer_name[kNameBufferSize];
    char stroke_name[kNameBufferSize];
    int singer_s_val;
    int singer_cb_val;
};

// The settings one import reads, taken from the globals when it starts.
struct ImportSettings {
    bool utf8;
    bool open_song;
    bool force_type;
    int32_t installation_type;
};
ImportSettings global_settings() noexcept;

// construct_reset on a record.
void reset_record(const Record &record) noexcept;

// The rule of column col of a record and its zero default (patch_val
// without the stored singer's lookup, which its caller makes itself).
void derive_column(const Record &record, const ImportSettings &settings, int col);

// The stroke count of character index (1-based, two bytes each) of the
// name in buffer (kNameBufferSize bytes), converted to Big5 in place first
// when utf8 is set: get_stroke on any buffer.
int stroke_count(char *buffer, bool utf8, int index) noexcept;

}  // namespace dbutil

#endif
