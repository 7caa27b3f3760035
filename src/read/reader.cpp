/*
 * Turns one info file into a song record, then completes the columns the file left open.
 * read_info_file opens the path, takes the song id from its name, settles the encoding and only
 * then lets read_lines pass each keyed line to store_line. Everything learnt on the way (settings,
 * flags, refusal, stage) is kept in the FileImport, which the later steps read back. derive_record
 * is a second step for a record that read_info_file has already filled, because its rules start
 * from the values stored there.
 */
#include "read/reader.h"

#include "internal.h"
#include "read/conversion.h"
#include "read/encodings.h"
#include "read/keys.h"
#include "read/lines.h"
#include "read/regular_file.h"
#include "read/rules.h"

#include <cstdarg>
#include <cstring>
#include <string_view>

namespace dbutil {

void Log::line(const char *format, ...) {
    if (!kept_ && !stream_) return;
    va_list args;
    va_start(args, format);
    if (!kept_) {
        std::vfprintf(stream_, format, args);
    } else {
        std::string text = formatted(format, args);
        if (!text.empty()) kept_->push_back(std::move(text));
    }
    va_end(args);
}

namespace {

void log_cut(FileImport &file, const TableItem &item) {
    file.log.line("Column %s of %s cut to %d bytes\n", item.name, file.path, static_cast<int>(kTextCapacity - 1));
}

void copy_text(TableItem &item, std::string_view value) {
    std::memcpy(item.text, value.data(), value.size());
    item.text[value.size()] = '\0';
}

// In UTF-8 mode the bytes go in unchanged; otherwise they are converted from Big5 and cut to the
// column, and a cut is logged. The HKSCS test looks at the bytes as read, not at the converted
// text.
void store_text(FileImport &file, TableItem &item, std::string_view value) {
    if (value.empty() || file.settings.utf8) {
        copy_text(item, value);
        return;
    }
    char converted[kConvertedCapacity];
    std::size_t length = 0;
    const std::size_t kept = convert_big5_value(value, converted, kTextCapacity, length);
    if (has_hkscs_pair(value)) file.report.flags |= DBUTIL_READ_HKSCS;
    std::memcpy(item.text, converted, kept);
    item.text[kept] = '\0';
    if (kept != length) log_cut(file, item);
}

// Works with two lengths: length covers the joined value, whole leaves out the bytes of a
// character that the reading cut in UTF-8 mode. Columns get the shorter one, and a difference is
// logged for text.
void store_line(FileImport &file, const InfoLine &line, const char *cut_piece_end) {
    char value_buffer[kTokenWidth + 1];
    const std::size_t length = join_line_value(line, value_buffer);
    const std::size_t whole = file.settings.utf8 ? whole_utf8_value_length(line, length, cut_piece_end) : length;
    const std::string_view value(value_buffer, whole);
    // Keys are matched on the column table, whose names the record shares.
    const TableItem *column = column_for_key(line.key);
    // The listener hears of the line before anything is stored, and is the only receiver when
    // fills_record is false.
    if (file.listener) {
        const bool ca_key = !column && is_ca_key(line.key);
        if (!column && !ca_key) {
            file.listener->key_unknown(line);
        } else {
            file.listener->value_given(line, column ? column->id : kCaColumn, ca_key,
                                       std::string_view(value_buffer, length), value);
        }
        if (!file.fills_record) return;
    }
    const Record &record = file.record;
    // The position in kColumnTable doubles as the index into the record's items, so both must keep
    // the same order.
    TableItem *item = column ? &record.items[column - kColumnTable] : nullptr;
    if (!item) {
        if (is_ca_key(line.key)) {
            copy_text(record.items[kCaColumn], value);
            // Stored as read: Big5 bytes stay Big5.
            file.unconverted_ca = !file.settings.utf8 && non_utf8_bytes(value) != 0;
            if (whole < length) log_cut(file, record.items[kCaColumn]);
        }
        return;
    }
    if (item->type == DBUTIL_TYPE_TEXT) {
        // The raw names keep the joined bytes unconverted: the stroke rules read them later, and
        // stroke_count does its own conversion to Big5.
        if (item->id == kNameColumn) std::memcpy(record.song_name, value_buffer, length + 1);
        if (item->id == kSingerColumn) std::memcpy(record.singer_name, value_buffer, length + 1);
        // This value goes through store_text, so it clears the mark that an earlier CA line may
        // have left.
        if (item->id == kCaColumn) file.unconverted_ca = false;
        store_text(file, *item, value);
        if (whole < length) log_cut(file, *item);
    } else if (item->type == DBUTIL_TYPE_INTEGER && !value.empty()) {
        // An integer key with an empty value never gets here, so the column keeps what it had.
        item->value = parse_int(value).value;
    }
}

// A length of 0 ends the loop at the end of the file and on a read error alike; the caller tells
// them apart with reader.error().
void read_lines(FileImport &file, PieceReader &reader) {
    char piece[kPieceSize];
    ReadListener *const listener = file.listener;
    while (const std::size_t length = reader.next(piece)) {
        if (listener && !listener->line_read(piece, length)) break;
        const InfoLine line = split_info_line(after_byte_order_mark(piece));
        if (!line.key.empty()) store_line(file, line, cut_piece_end(piece));
        if (listener) listener->line_end();
    }
}

}  // namespace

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
    // The hasher is attached before start(), so that the first bytes read are hashed too.
    if (file.hasher) {
        file.hasher->begin(opened.info());
        reader.hash_into(file.hasher);
    }
    if (!reader.start()) {
        file.log.line("Read file %s fail\n", file.path);
        file.refuse(DBUTIL_IMPORT_READ_ERROR, reader.error());
        return false;
    }
    std::string_view base;
    bool has_digits = false;
    const SongIdResult name = parse_song_id(file.path, file.id, base, &has_digits);
    const bool read_unnamed = file.listener && file.listener->named(name, base, has_digits);
    if (name != SongIdResult::ok && !read_unnamed) {
        file.log.line("parse the song ID of %.*s fail\n", static_cast<int>(base.size()), base.data());
        file.refuse(name == SongIdResult::no_dot ? DBUTIL_IMPORT_NO_SONG_ID : DBUTIL_IMPORT_ID_OUT_OF_RANGE);
        return false;
    }
    file.stage = FileImport::Stage::named;
    if (!has_digits) file.report.flags |= DBUTIL_READ_SONG_ID_ZERO;
    // The share is held until this function returns. With kEncodingAsSet it asks for 0 bytes and
    // is granted. A deferred file returns false with refused still unset, so callers must look at
    // deferred as well.
    const ReadAheadBudget::Share held(file.budget, encoding != kEncodingAsSet ? reader.bytes_to_load() : 0);
    if (!held) {
        file.deferred = true;
        return false;
    }
    std::string spill;  // a file larger than the reader's block
    if (encoding != kEncodingAsSet) {
        // A read error shows below, as for read_lines; a listener hears of
        // no line of a file that could not be read whole.
        if (!reader.load_all(spill) && file.listener) {
            file.refuse(DBUTIL_IMPORT_READ_ERROR, reader.error());
            return false;
        }
        const EncodingChoice choice = choose_encoding(encoding, reader.input());
        // Must be settled before read_lines and derive_record, which both take the encoding from
        // these settings.
        file.settings.utf8 = choice.encoding == DBUTIL_ENCODING_UTF8;
        file.decided = true;
        file.report.encoding = choice.encoding;
        if (choice.contradicted) file.report.flags |= DBUTIL_READ_OTHER_ENCODING;
        if (file.listener) file.listener->input_read(reader.input(), choice);
    }
    // Reset this late, a file refused or deferred above leaves the record as it was.
    if (file.fills_record) reset_record(file.record);
    file.stage = FileImport::Stage::read;
    read_lines(file, reader);
    if (file.unconverted_ca) file.report.flags |= DBUTIL_READ_UNCONVERTED_CA;
    // Lines read before the error are already in the record, and the stage stays at read although
    // the result is false.
    if (reader.error() != 0) {
        file.log.line("Read file %s fail\n", file.path);
        file.refuse(DBUTIL_IMPORT_READ_ERROR, reader.error());
        return false;
    }
    if (file.hasher) file.hasher->finish();
    return true;
}

// Uses TYPE as the record holds it at the call; derive_record may rewrite that column.
bool needs_duplicate_test(const FileImport &file) {
    return meets_duplicate_test(file.settings.open_song, file.record.items[kTypeColumn].value);
}

void derive_record(FileImport &file) {
    file.record.items[kSongIdColumn].value = file.id;
    const Record &record = file.record;
    for (int column = 1; record.items[column].name[0]; ++column) derive_column(record, file.settings, column);
    // Tested after the loop, once the rules of W and WA have run.
    if (lacks_stroke_count(record.song_name, record.items[column_W].value) ||
        lacks_stroke_count(record.singer_name, record.items[column_WA].value))
        file.report.flags |= DBUTIL_READ_NO_STROKE_COUNT;
    file.stage = FileImport::Stage::derived;
}

}  // namespace dbutil
