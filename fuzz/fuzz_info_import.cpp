// Fuzzes the info-file import with whole files.
//
// Input: one control byte, then the file's bytes.
//   bit 0  UTF-8 text (else Big5)
//   bit 1  insert mode on the in-memory catalogue (else hand-back mode)
//   bit 2  ForOpenSong
//   bit 3  insert through ek_import_inf_force_dbtype
//   bit 4  installation_type 2 (else 0)
//   bit 5  import the file twice (the second run meets the stored song and
//          singer: duplicate test, carried S and CB)
//   bit 6  insert mode through dbutil_db_update_recoder_files, the file twice
//          in one call (statements kept prepared across files); without
//          bit 0 the call decides the encoding from the bytes
//          (DBUTIL_ENCODING_AUTO), and the report must give what the
//          detection rule gives; the same call with two workers
//          (dbutil_import_info_files) on a copy of the catalogue must give the
//          same results, reports, rows and globals
//   bit 7  a trigger refuses singer rows whose name has an odd length, so
//          the song row of that file must not stay either
// Every run also checks the file with dbutil_check_info_file (the encoding of
// bit 0, else AUTO): offsets inside the file, the encoding note first, UTF-8 messages, the result counting the
// findings that are not notes, and the encoding the detection rule gives.
// Every run starts from empty tables, so a run depends on its input alone.
// Each result must agree with its status; in UTF-8 mode a file of valid
// UTF-8 leaves valid UTF-8 in every text, whatever the widths cut.
#include "fuzz_common.h"
#include "read/encodings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSongId = 123;
constexpr size_t kListSize = 2048;
constexpr size_t kGuardSize = 64;
constexpr unsigned char kGuardByte = 0xA5;

sqlite3 *catalogue = nullptr;
sqlite3 *twin = nullptr;  // a copy of the catalogue for the import with workers
std::string info_path;

// A hand-back buffer of 2048 zero bytes between two guard areas, all in one
// heap block so that the guards, not AddressSanitizer, see an overrun.
class GuardedList {
public:
    GuardedList() : block_(kGuardSize + kListSize + kGuardSize) { reset(); }
    void reset() {
        std::memset(block_.data(), kGuardByte, block_.size());
        std::memset(list(), 0, kListSize);
    }
    char *list() { return reinterpret_cast<char *>(block_.data() + kGuardSize); }
    void check(const char *which) const {
        for (size_t i = 0; i < kGuardSize; ++i) {
            FUZZ_CHECK(block_[i] == kGuardByte, std::string(which) + " guard before the list");
            FUZZ_CHECK(block_[kGuardSize + kListSize + i] == kGuardByte, std::string(which) + " guard after the list");
        }
        FUZZ_CHECK(std::memchr(block_.data() + kGuardSize, 0, kListSize) != nullptr,
                   std::string(which) + " list not terminated inside its 2048 bytes");
    }
    bool untouched() const {
        for (size_t i = 0; i < kListSize; ++i)
            if (block_[kGuardSize + i] != 0) return false;
        return true;
    }

private:
    std::vector<unsigned char> block_;
};

GuardedList song_list;
GuardedList singer_list;

std::string text_of(const TableItem &item) { return std::string(item.text, strnlen(item.text, sizeof item.text)); }

bool is_singer_column(const TableItem &item) { return (item.flags & DBUTIL_SINGER_COLUMN) && item.id != 2; }

int32_t singer_value(const TableItem &item) {
    if (item.id == 16 && singer_s_val != -1) return singer_s_val;
    if (item.id == 44 && singer_cb_val != -1) return singer_cb_val;
    return item.value;
}

std::string value_of(const TableItem &item, int32_t number) {
    return item.type == 2 ? text_of(item) : std::to_string(number);
}

// The lists as the record says they must read.
std::string expected_song_list() {
    std::string list = std::to_string(kSongId);
    for (const TableItem *item = &table_item[1]; item->name[0]; ++item) list += "," + value_of(*item, item->value);
    return list;
}

std::string expected_singer_list() {
    std::string list = text_of(table_item[2]);
    for (const TableItem *item = &table_item[1]; item->name[0]; ++item)
        if (is_singer_column(*item)) list += "," + value_of(*item, singer_value(*item));
    return list;
}

// After reading, before and after derivation: an integer column's text
// stays empty and a text column's value stays -1.
void check_value_kinds() {
    for (int i = 1; i < DBUTIL_TABLE_ITEMS - 1; ++i) {
        const TableItem &item = table_item[i];
        if (item.type == 1) FUZZ_CHECK(item.text[0] == '\0', item.name);
        if (item.type == 2) FUZZ_CHECK(item.value == -1, item.name);
    }
}

void check_hand_back(int result) {
    song_list.check("song");
    singer_list.check("singer");
    FUZZ_CHECK(result == 0 || result == -1, std::to_string(result));
    if (result == -1) {
        FUZZ_CHECK(song_list.untouched() && singer_list.untouched(), "a refused import copied a list");
        return;
    }
    FUZZ_CHECK(std::string(song_list.list()) == expected_song_list(), song_list.list());
    FUZZ_CHECK(std::string(singer_list.list()) == expected_singer_list(), singer_list.list());
}

// The stored song_tb row holds the record's values, column for column, and
// singer_tb the singer's row.
void check_stored_rows() {
    FUZZ_CHECK(errMsg == nullptr, errMsg);
    sqlite3_stmt *stmt = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(catalogue, "select * from song_tb where SID=123", -1, &stmt, nullptr) == SQLITE_OK);
    FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_ROW, "song row missing");
    FUZZ_CHECK(sqlite3_column_int64(stmt, 0) == kSongId);
    for (int i = 1; i < DBUTIL_TABLE_ITEMS - 1; ++i) {
        const TableItem &item = table_item[i];
        if (item.type == 2) {
            const auto *stored = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
            const std::string text(stored ? stored : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            FUZZ_CHECK(text == text_of(item), item.name);
        } else {
            FUZZ_CHECK(sqlite3_column_int64(stmt, i) == item.value, item.name);
        }
    }
    sqlite3_finalize(stmt);

    FUZZ_CHECK(sqlite3_prepare_v2(catalogue, "select S, CB from singer_tb where A=?", -1, &stmt, nullptr) == SQLITE_OK);
    const std::string singer = text_of(table_item[2]);
    sqlite3_bind_text(stmt, 1, singer.data(), static_cast<int>(singer.size()), SQLITE_TRANSIENT);
    FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_ROW, "singer row missing");
    FUZZ_CHECK(sqlite3_column_int64(stmt, 0) == singer_value(table_item[16]), "S");
    FUZZ_CHECK(sqlite3_column_int64(stmt, 1) == singer_value(table_item[44]), "CB");
    sqlite3_finalize(stmt);
}

bool singer_refused = false;  // the trigger of bit 7 is in place
bool file_is_utf8 = false;    // the file's bytes are all valid UTF-8
std::string_view file_bytes;  // the file's bytes, for the encoding rule

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t utf8_sequence(const unsigned char *text, size_t size, size_t i) {
    const unsigned char c = text[i];
    if (c < 0x80) return 1;
    size_t width = 0;
    uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        width = 2;
        code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        width = 3;
        code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        width = 4;
        code = c & 0x07u;
    } else {
        return 0;
    }
    if (i + width > size) return 0;
    for (size_t k = 1; k < width; ++k) {
        if ((text[i + k] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (text[i + k] & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[width] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return width;
}

bool valid_utf8(const unsigned char *text, size_t size) {
    for (size_t i = 0; i < size;) {
        const size_t width = utf8_sequence(text, size, i);
        if (width == 0) return false;
        i += width;
    }
    return true;
}

void check_texts_are_utf8(unsigned control) {
    if (!(control & 1) && !(IsUTF8 && (control & 64))) return;
    if (!file_is_utf8) return;
    for (int i = 1; i < DBUTIL_TABLE_ITEMS - 1; ++i) {
        const TableItem &item = table_item[i];
        if (item.type != 2) continue;
        FUZZ_CHECK(valid_utf8(reinterpret_cast<const unsigned char *>(item.text), strnlen(item.text, sizeof item.text)),
                   std::string(item.name) + " holds a broken character");
    }
}

// What the check entry found of the file, for the imports that follow.
dbutil_check_file checked{};

// The status agrees with the result of the same import; an import that read
// the file as the check did finds the faults it keeps that the check found.
void check_status(int result, bool insert) {
    dbutil_import_report report;
    std::memset(&report, 0x5A, sizeof report);
    FUZZ_CHECK(dbutil_get_import_status(&report) == report.status);
    const bool nameless = table_item[1].text[0] == '\0';
    if (result == (insert ? 1 : 0)) {
        FUZZ_CHECK(report.status == (nameless ? DBUTIL_IMPORT_STORED_WITHOUT_NAME : DBUTIL_IMPORT_STORED),
                   std::to_string(report.status));
        FUZZ_CHECK(report.sqlite_code == 0 && report.os_error == 0);
        const unsigned kept = DBUTIL_READ_UNCONVERTED_CA | DBUTIL_READ_NO_STROKE_COUNT | DBUTIL_READ_SONG_ID_ZERO;
        if (report.encoding == checked.encoding) {
            FUZZ_CHECK((report.flags & kept) == (checked.flags & kept),
                       std::to_string(report.flags) + " against " + std::to_string(checked.flags));
        }
    } else if (result == -1) {
        FUZZ_CHECK(report.status == DBUTIL_IMPORT_DUPLICATE || report.status == DBUTIL_IMPORT_LIST_TOO_LONG,
                   std::to_string(report.status));
    } else {
        FUZZ_CHECK(report.status == DBUTIL_IMPORT_INSERT_FAILED && report.sqlite_code == result,
                   std::to_string(report.status));
    }
}

void check_insert(int result, long long songs_before) {
    const long long songs_after = fuzz::query_int(catalogue, "select count(*) from song_tb");
    const bool refused_singer = singer_refused && text_of(table_item[2]).size() % 2 == 1;
    FUZZ_CHECK(result == 1 || result == -1 || (refused_singer && result == SQLITE_CONSTRAINT), std::to_string(result));
    if (result != 1) {
        FUZZ_CHECK(songs_after == songs_before, "a refused or failed import stored a song");
        return;
    }
    FUZZ_CHECK(songs_after == 1);
    check_stored_rows();
}

// Rows of both tables as text, types included.
std::string dump(sqlite3 *db) {
    std::string out;
    for (const char *sql : {"select * from song_tb order by SID", "select * from singer_tb order by A"}) {
        sqlite3_stmt *stmt = nullptr;
        FUZZ_CHECK(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                out += std::to_string(sqlite3_column_type(stmt, i)) + ":" +
                       std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))) + ",";
            }
            out += "\n";
        }
        sqlite3_finalize(stmt);
    }
    return out;
}

// What a host sees of the library after an import.
std::string visible_globals() {
    std::string out;
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i)
        out += std::to_string(table_item[i].value) + ":" + text_of(table_item[i]) + ";";
    dbutil_import_report report{};
    dbutil_get_import_status(&report);
    out += std::string(song_name, strnlen(song_name, sizeof song_name)) + "|" +
           std::string(singer_name, strnlen(singer_name, sizeof singer_name)) + "|" +
           std::string(stroke_name, strnlen(stroke_name, sizeof stroke_name)) + "|" + std::to_string(singer_s_val) +
           "|" + std::to_string(singer_cb_val) + "|" + std::to_string(IsUTF8) + "|" + std::to_string(ImportInfFail) +
           "|" + (errMsg ? errMsg : "") + "|" + std::to_string(report.status) + "/" +
           std::to_string(report.sqlite_code) + "/" + std::to_string(report.encoding) + "/" +
           std::to_string(report.flags);
    return out;
}

struct TwinSeen {
    int results[2] = {0, 0};
    std::string globals[2];
};

// The many-files call of bit 6 again, with two workers, on a copy of the
// catalogue as it was before the call.
void check_workers_agree(const char *const *paths, unsigned control, const TwinSeen &serial,
                         const std::string &serial_rows) {
    const std::string serial_end = visible_globals();
    TwinSeen seen;
    dbutil_import_options options{};
    options.size = sizeof options;
    options.workers = 2;
    options.encoding = (control & 1) ? DBUTIL_ENCODING_UTF8 : DBUTIL_ENCODING_AUTO;
    options.force_dbtype = (control & 8) ? 1 : 0;
    options.context = &seen;
    options.on_done = [](void *context, int index, int result, const dbutil_import_report *) -> int {
        auto &state = *static_cast<TwinSeen *>(context);
        state.results[index] = result;
        state.globals[index] = visible_globals();
        return 0;
    };
    qordb = twin;
    const int done = dbutil_import_info_files(twin, paths, 2, &options);
    qordb = catalogue;
    FUZZ_CHECK(done == 2);
    for (int i = 0; i < 2; ++i) {
        FUZZ_CHECK(seen.results[i] == serial.results[i], std::to_string(i));
        FUZZ_CHECK(seen.globals[i] == serial.globals[i], seen.globals[i] + "\n" + serial.globals[i]);
    }
    FUZZ_CHECK(visible_globals() == serial_end);
    FUZZ_CHECK(dump(twin) == serial_rows, "rows differ with workers");
}

void copy_catalogue_to_twin() {
    sqlite3_backup *backup = sqlite3_backup_init(twin, "main", catalogue, "main");
    FUZZ_CHECK(backup != nullptr);
    FUZZ_CHECK(sqlite3_backup_step(backup, -1) == SQLITE_DONE);
    sqlite3_backup_finish(backup);
}

int import_once(unsigned control) {
    const bool insert = control & 2;
    const bool force = control & 8;
    ImportInfFail = 0;
    const long long songs_before = insert ? fuzz::query_int(catalogue, "select count(*) from song_tb") : 0;
    int result;
    if (insert && (control & 64)) {
        // Both files of one call: the first is checked from the callback,
        // while the record still holds it.
        const char *paths[] = {info_path.c_str(), info_path.c_str()};
        copy_catalogue_to_twin();
        struct Seen {
            int results[2] = {0, 0};
            long long songs_before;
            int encoding;
            TwinSeen observed;
        } seen{{0, 0}, songs_before, (control & 1) ? DBUTIL_ENCODING_UTF8 : DBUTIL_ENCODING_AUTO, {}};
        auto on_done = [](void *context, int index, int file_result) -> int {
            auto &state = *static_cast<Seen *>(context);
            dbutil_import_report report{};
            dbutil_get_import_status(&report);
            const int expected = dbutil::choose_encoding(state.encoding, file_bytes).encoding;
            FUZZ_CHECK(report.encoding == expected && IsUTF8 == (expected == DBUTIL_ENCODING_UTF8),
                       "the file was not read in the encoding the rule gives");
            FUZZ_CHECK(index == 0 || index == 1, std::to_string(index));
            state.results[index] = file_result;
            state.observed.results[index] = file_result;
            state.observed.globals[index] = visible_globals();
            if (index == 0) {
                fuzz::check_record();
                check_status(file_result, true);
                check_insert(file_result, state.songs_before);
                state.songs_before = fuzz::query_int(catalogue, "select count(*) from song_tb");
            }
            return 0;
        };
        FUZZ_CHECK(dbutil_db_update_recoder_files(catalogue, paths, 2, seen.encoding, force ? 1 : 0, on_done, &seen) ==
                   2);
        result = seen.results[1];
        check_status(result, true);
        check_insert(result, seen.songs_before);
        fuzz::check_record();
        check_texts_are_utf8(control);
        check_workers_agree(paths, control, seen.observed, dump(catalogue));
        return result;
    }
    if (insert) {
        result = force ? ek_import_inf_force_dbtype(catalogue, info_path.c_str(), control & 1)
                       : ek_db_update_recoder(catalogue, info_path.c_str(), control & 1);
    } else {
        song_list.reset();
        singer_list.reset();
        result = ek_import_inf(catalogue, info_path.c_str(), song_list.list(), singer_list.list(), control & 1);
    }
    fuzz::check_record();
    check_status(result, insert);
    check_texts_are_utf8(control);
    if (result != -1) {
        check_value_kinds();
        FUZZ_CHECK(table_item[0].value == kSongId);
        if (table_item[1].text[0] == '\0') FUZZ_CHECK(ImportInfFail == 1, "empty N without ImportInfFail");
    }
    if (insert) {
        check_insert(result, songs_before);
    } else {
        check_hand_back(result);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    fuzz::remember_fixed_fields();
    catalogue = fuzz::open_catalogue();
    if (sqlite3_open(":memory:", &twin) != SQLITE_OK) fuzz::fail("sqlite3_open");
    info_path = fuzz::scratch_dir() + "/" + std::to_string(kSongId) + ".inf";
    logdump = std::fopen("/dev/null", "w");  // the cut and refusal messages run too
    return 0;
}

struct CheckState {
    size_t size;
    int calls = 0;
    int problems = 0;
};

extern "C" int on_finding(void *context, int kind, int line, int64_t offset, int column, const char *message) {
    auto &state = *static_cast<CheckState *>(context);
    FUZZ_CHECK((state.calls == 0) == (kind == DBUTIL_CHECK_ENCODING), "the encoding note is the first finding");
    ++state.calls;
    FUZZ_CHECK(kind >= 0 && kind <= DBUTIL_CHECK_NO_STROKE_COUNT && kind != DBUTIL_CHECK_DUPLICATE_ID,
               std::to_string(kind));
    FUZZ_CHECK(column >= -1 && column < DBUTIL_TABLE_ITEMS - 1, std::to_string(column));
    FUZZ_CHECK(line == 0 ? offset == -1 : offset >= 0 && static_cast<uint64_t>(offset) <= state.size, message);
    const size_t length = std::strlen(message);
    FUZZ_CHECK(length > 0 && valid_utf8(reinterpret_cast<const unsigned char *>(message), length), message);
    if (kind != DBUTIL_CHECK_ENCODING && kind != DBUTIL_CHECK_HKSCS) ++state.problems;
    return 0;
}

void check_findings(unsigned control) {
    const int encoding = (control & 1) ? DBUTIL_ENCODING_UTF8 : DBUTIL_ENCODING_AUTO;
    CheckState state{file_bytes.size()};
    dbutil_check_file file{};
    const int result = dbutil_check_info_file(info_path.c_str(), encoding, on_finding, &state, &file);
    FUZZ_CHECK(result == state.problems, std::to_string(result));
    FUZZ_CHECK(file.encoding == dbutil::choose_encoding(encoding, file_bytes).encoding);
    FUZZ_CHECK(file.has_song_id == 1 && file.song_id == kSongId);
    checked = file;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const unsigned control = data[0];
    fuzz::write_file(info_path, data + 1, size - 1);

    fuzz::exec(catalogue, "delete from song_tb; delete from singer_tb");
    file_is_utf8 = valid_utf8(data + 1, size - 1);
    file_bytes = std::string_view(reinterpret_cast<const char *>(data + 1), size - 1);
    check_findings(control);
    const bool refuse = control & 128;
    if (refuse != singer_refused) {
        fuzz::exec(
            catalogue,
            refuse ? "create trigger refuse_odd before insert on singer_tb when length(cast(new.A as blob)) % 2 = 1 "
                     "begin select raise(abort, 'refused'); end"
                   : "drop trigger refuse_odd");
        singer_refused = refuse;
    }
    ForOpenSong = (control & 4) ? 1 : 0;
    installation_type = (control & 16) ? 2 : 0;
    import_once(control);
    if (control & 32) import_once(control);

    static unsigned runs = 0;
    if (++runs % 4096 == 0) fuzz::check_integrity(catalogue);
    return 0;
}
