// Checking an info file without importing it: a listener on the import's
// reader, which reads the file as the import does, turns whatever the
// import would lose, change or refuse into a finding.
#include "read/check.h"
#include "dbutil.h"
#include "internal.h"
#include "read/conversion.h"
#include "read/encodings.h"
#include "read/keys.h"
#include "read/lines.h"
#include "read/reader.h"
#include "read/record.h"
#include "read/regular_file.h"
#include "read/rules.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <iterator>
#include <set>
#include <string>

namespace dbutil {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A text for a message: printable ASCII and well-formed UTF-8 as they are,
// every other byte as \xNN.
std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_sequence_length(text, i);
        // Control characters and DEL are well-formed UTF-8 too, so they need their own test to be
        // escaped. An escaped byte advances by one, so the byte after it is judged afresh.
        if (c >= 0x20 && c != 0x7F && length > 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // Room for the backslash, the x, two digits and the zero.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += escaped;
        ++i;
    }
    return out;
}

// Two digits a byte with a blank between them: the bytes 0xA4 and 0x40 give "A4 40". The blank is
// left out while the output is still empty.
std::string hex_bytes(std::string_view bytes) {
    std::string out;
    for (const char b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ", static_cast<unsigned char>(b));
        out += hex;
    }
    return out;
}

// Looked up once and kept. The result of the lookup is used directly, so the key table has to know
// YN.
int year_month_column() {
    static const int column = column_for_key("YN")->id;
    return column;
}

// Where a column got its value last.
struct Given {
    int line = 0;
    int64_t offset = -1;
};

// Gathers findings while the file is read, and keeps what can only be judged at the end. The calls
// depend on each other: named comes before input_read, which reports the name; line_read sets the
// piece that key_unknown, value_given and line_end work on; line_end moves the file offset and the
// line number on; check_whole_record comes after the last line.
class Checker final : public ReadListener {
public:
    Checker(dbutil_check_found on_found, void *context) : on_found_(on_found), context_(context) {}

    int problems() const { return problems_; }
    bool hkscs() const { return hkscs_; }
    int32_t type_given() const { return type_; }
    bool unconverted_ca() const { return unconverted_ca_ != 0; }
    bool no_stroke_count() const { return no_stroke_count_; }
    SongIdResult name() const { return name_; }
    bool name_has_digits() const { return name_has_digits_; }

    void found(int kind, int line, int64_t offset, int column, const char *format, ...)
        __attribute__((format(printf, 6, 7)));

    int line_of(std::size_t offset) const {
        int line = 1;
        for (std::size_t i = 0; i < offset && i < bytes_.size(); ++i) line += bytes_[i] == '\n';
        return line;
    }

    bool named(SongIdResult result, std::string_view base, bool has_digits) override;
    void input_read(std::string_view bytes, const EncodingChoice &choice) override;
    bool line_read(const char *piece, std::size_t length) override;
    void line_end() override;
    void key_unknown(const InfoLine &line) override;
    void value_given(const InfoLine &line, int column, bool ca_key, std::string_view joined,
                     std::string_view value) override;
    void check_whole_record();

private:
    void report_encoding(const EncodingChoice &choice);
    void report_name();
    void check_cut(const InfoLine &line, std::string_view value, const char *name, int column);
    void check_text(std::string_view value, const char *name, int column, bool converted);
    void check_big5(std::string_view value, const char *name, int column);
    void check_number(std::string_view value, const char *name, int column);
    void check_repeat(int column, const char *name, bool replaces);
    // The pointer must lie in the current piece, as its distance from piece_ is added to the
    // piece's file offset.
    int64_t offset_of(const char *p) const { return piece_at_ + (p - piece_); }
    // File offset of byte i of the line's joined value: VALUE, one blank
    // for the white space after it, REST.
    int64_t value_offset(std::size_t i) const {
        // With the value "AB" and the rest "CD", bytes 0 to 2 count from the start of the value,
        // byte 2 being the white space after it, and byte 3 is 3 - 2 - 1 = 0, the first byte of
        // the rest. Several blanks in the file stand for one in the joined value, which is why the
        // rest needs its own base.
        if (i <= split_.value.size() || split_.rest.empty()) return offset_of(value_at_) + static_cast<int64_t>(i);
        return offset_of(split_.rest.data()) + static_cast<int64_t>(i - split_.value.size() - 1);
    }

    // A view and not a copy, so the bytes given to input_read have to stay in place until the last
    // line_end.
    std::string_view bytes_;
    bool utf8_ = false;
    dbutil_check_found on_found_;
    void *context_;
    // Set once the callback returns nonzero; from then on found does nothing and line_read returns
    // false.
    bool stopped_ = false;
    bool hkscs_ = false;
    int problems_ = 0;

    SongIdResult name_ = SongIdResult::no_dot;
    bool name_has_digits_ = false;
    std::string shown_name_;  // the file name as a message shows it

    // The piece being read: where the reader holds it, its file offset,
    // length and line.
    const char *piece_ = nullptr;
    std::size_t piece_length_ = 0;
    int64_t piece_at_ = 0;
    int line_ = 1;
    const char *key_at_ = nullptr;    // where the line's key starts in the piece
    const char *value_at_ = nullptr;  // where the line's value starts in the piece
    InfoLine split_;

    // Indexed by column and not by key, so two keys of the same column, such as CA and RREEVV0,
    // count as a repeat of each other.
    Given given_[DBUTIL_TABLE_ITEMS];
    std::string raw_name_;            // N as read, before conversion
    std::string raw_singer_;          // A as read
    std::string name_text_;           // N as stored
    std::string singer_text_;         // A as stored
    std::string year_month_;          // YN as stored
    // -1 until a TYPE line with a value has been checked.
    int32_t type_ = -1;               // TYPE as the file leaves it
    std::size_t unconverted_ca_ = 0;  // bytes of the stored CA value that are not UTF-8
    bool no_stroke_count_ = false;
    std::set<uint16_t> hkscs_seen_;
};

// Counts a finding and passes it on. The encoding and HKSCS findings are information and leave the
// count alone. Without a callback the problems are still counted; once the callback has asked to
// stop, nothing more is counted or passed on, though the finding it answered has already been
// counted.
void Checker::found(int kind, int line, int64_t offset, int column, const char *format, ...) {
    if (stopped_) return;
    if (kind != DBUTIL_CHECK_ENCODING && kind != DBUTIL_CHECK_HKSCS) ++problems_;
    if (!on_found_) return;
    // Formatted whole: a fixed buffer would cut a quoted text, and with it
    // a UTF-8 character, at its end.
    va_list args;
    va_start(args, format);
    const std::string message = formatted(format, args);
    va_end(args);
    if (on_found_(context_, kind, line, line == 0 ? -1 : offset, column, message.c_str()) != 0) stopped_ = true;
}

bool Checker::named(SongIdResult result, std::string_view base, bool has_digits) {
    name_ = result;
    name_has_digits_ = has_digits;
    shown_name_ = printable(base);
    return true;  // a file without a song id is checked all the same
}

// bytes_ has to be set before the encoding is reported, since that report reads the bytes and
// counts lines in them. The name was already judged in named but is reported here, so the encoding
// finding comes first.
void Checker::input_read(std::string_view bytes, const EncodingChoice &choice) {
    bytes_ = bytes;
    utf8_ = choice.encoding == DBUTIL_ENCODING_UTF8;
    report_encoding(choice);
    report_name();
}

// The cases exclude each other and are tried in this order, so one name gives at most one finding.
// Missing digits are looked at only when the name has neither of the two faults that refuse the
// file.
void Checker::report_name() {
    const char *shown = shown_name_.c_str();
    if (name_ == SongIdResult::no_dot) {
        found(DBUTIL_CHECK_FILE_NAME, 0, -1, -1, "file name %s has no \".\", so no song id: the import refuses it",
              shown);
    } else if (name_ == SongIdResult::out_of_range) {
        found(DBUTIL_CHECK_FILE_NAME, 0, -1, -1,
              "file name %s gives a song id outside the 32-bit range: the import refuses it", shown);
    } else if (!name_has_digits_) {
        found(DBUTIL_CHECK_FILE_NAME, 0, -1, -1, "file name %s gives no song id: the import stores it as song id 0",
              shown);
    }
}

bool Checker::line_read(const char *piece, std::size_t length) {
    if (stopped_) return false;
    piece_ = piece;
    piece_length_ = length;
    // The search stops at the first zero byte, so a piece gives one such finding however many it
    // holds.
    if (const void *zero = std::memchr(piece, '\0', length)) {
        found(DBUTIL_CHECK_INVALID_BYTES, line_, offset_of(static_cast<const char *>(zero)), -1,
              "a zero byte: the import ignores the rest of the line");
    }
    return true;
}

// Closes the piece that line_read opened. The piece must not be empty, as its last byte is looked
// at. A piece without a newline leaves line_ unchanged, because the next piece belongs to the same
// line of the file.
void Checker::line_end() {
    const bool ends_line = piece_[piece_length_ - 1] == '\n';
    const std::size_t next = static_cast<std::size_t>(piece_at_) + piece_length_;
    if (!ends_line && next < bytes_.size()) {
        const std::string_view after = bytes_.substr(next, 2);
        // When only the line's own ending is left over, no text was split off, so there is nothing
        // to report. A last line without a newline does not get here, because next is then the
        // size of the file.
        if (after.substr(0, 1) != "\n" && after != "\r\n") {
            found(DBUTIL_CHECK_LINE_SPLIT, line_, static_cast<int64_t>(next), -1,
                  "line longer than %zu bytes: the import reads the bytes from here on as a line of their own",
                  kPieceSize - 1);
        }
    }
    piece_at_ = static_cast<int64_t>(next);
    if (ends_line) ++line_;
}

void Checker::key_unknown(const InfoLine &split) {
    const char *after_key = split.key.data() + split.key.size();
    // The key counts as cut when it fills the whole key width and the byte after it is neither the
    // terminating zero nor white space. This looks past the key's end, so the key must be a view
    // into a zero-terminated piece.
    const bool cut = split.key.size() == kKeyWidth && *after_key && !is_c_space(static_cast<unsigned char>(*after_key));
    const std::string key = printable(split.key);
    if (cut) {
        found(DBUTIL_CHECK_UNKNOWN_KEY, line_, offset_of(split.key.data()), -1,
              "key %s%s is read as its first %zu characters, %s, which name no column: the line is ignored",
              key.c_str(), printable(std::string_view(after_key, std::strcspn(after_key, " \t\r\n\v\f"))).c_str(),
              kKeyWidth, key.c_str());
    } else {
        found(DBUTIL_CHECK_UNKNOWN_KEY, line_, offset_of(split.key.data()), -1,
              "key %s names no column: the line is ignored", key.c_str());
    }
}

// Runs the checks for one line whose key names a column. The positions of the line are stored
// first, because the checks below turn them into file offsets. A text column takes an empty value
// as a value, while a number without one changes nothing, so such a line is neither recorded in
// given_ nor checked as a number.
void Checker::value_given(const InfoLine &split, int column, bool ca, std::string_view joined, std::string_view value) {
    split_ = split;
    key_at_ = split.key.data();
    // Without a value, the place right after the key stands for it.
    value_at_ = split.value.empty() ? split.key.data() + split.key.size() : split.value.data();
    const TableItem &item = kColumnTable[column];
    const char *name = ca ? "CA" : item.name;
    const bool text = ca || item.type == DBUTIL_TYPE_TEXT;
    // This must come before given_ is updated, or the message would name the current line as the
    // earlier one.
    check_repeat(column, item.name, text || !value.empty());
    if (text || !value.empty()) given_[column] = {line_, offset_of(split.key.data())};
    check_cut(split, value, name, column);
    if (column == kNameColumn) raw_name_.assign(joined);
    if (column == kSingerColumn) raw_singer_.assign(joined);
    // CA is stored as read, so Big5 bytes stay Big5; the key RREEVV0 of
    // the same column is converted.
    if (column == kCaColumn) unconverted_ca_ = ca && !utf8_ ? non_utf8_bytes(value) : 0;
    if (text) {
        check_text(value, name, column, !ca && !utf8_ && !value.empty());
    } else if (!value.empty()) {
        check_number(value, name, column);
    }
}

void Checker::check_repeat(int column, const char *name, bool replaces) {
    const Given &earlier = given_[column];
    if (earlier.line == 0) return;
    if (replaces) {
        found(DBUTIL_CHECK_REPEATED_KEY, line_, offset_of(key_at_), column,
              "%s given again (before on line %d): this line's value wins", name, earlier.line);
    } else {
        found(DBUTIL_CHECK_REPEATED_KEY, line_, offset_of(key_at_), column,
              "%s given again without a value: the value of line %d stays", name, earlier.line);
    }
}

// One character of Big5 text as the conversion takes it: a lead byte and
// a trail byte, or a single byte; its UTF-8 length and whether it becomes
// U+FFFD.
struct Big5Unit {
    std::size_t width;
    std::size_t length;
    bool replaced;
};

// Reads the character at byte at, which must be inside the text. A lead byte without a usable
// trail byte has width 1, so the byte after it is read again as a character of its own. A lead
// byte at the very end of the text is such a case.
Big5Unit big5_unit(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return {1, 1, false};
    const bool pair = c >= Big5Tables::kFirstLead && c <= Big5Tables::kLastLead && at + 1 < text.size() &&
                      big5_tables().utf8_of_pair(c, static_cast<unsigned char>(text[at + 1])).length() != 0;
    // Zero-filled, so the one or two bytes copied in are terminated. The conversion then writes
    // its result over its own input.
    char unit[16] = {};
    std::memcpy(unit, text.data() + at, pair ? 2 : 1);
    const auto length = static_cast<std::size_t>(Big5ToUtf8(unit, unit));
    return {pair ? 2u : 1u, length, std::string_view(unit, length) == kReplacement};
}

// Whether a cut after limit bytes of word falls inside a character of the
// file's encoding.
bool cut_inside_character(std::string_view word, std::size_t limit, bool utf8) {
    if (utf8) return utf8_prefix(word, limit) != limit;
    std::size_t i = 0;
    while (i < limit) i += big5_unit(word, i).width;
    return i > limit;
}

// Tells two losses apart: a first word longer than the token width, whose tail is dropped with the
// rest of the line, and a first word that fits but whose rest would make the joined value too
// long. The first case returns early, so a line gives at most one finding here.
void Checker::check_cut(const InfoLine &line, std::string_view value, const char *name, int column) {
    if (line.value.empty()) return;
    const char *end = line.value.data() + line.value.size();
    const bool word_cut = line.value.size() == kTokenWidth && *end && !is_c_space(static_cast<unsigned char>(*end));
    if (word_cut) {
        // The word is measured again up to the next white space, since line.value ends at the
        // token width.
        const std::string_view word(line.value.data(), line.value.size() + std::strcspn(end, " \t\r\n\v\f"));
        const bool inside = cut_inside_character(word, kTokenWidth, utf8_);
        // The position comes from value and not from line.value, because the kept part can be
        // shorter when it ends at a whole character.
        found(DBUTIL_CHECK_VALUE_CUT, line_, offset_of(line.value.data() + value.size()), column,
              "%s: the first word of the value is %zu bytes long; the import keeps its first %zu bytes%s and drops "
              "the rest of the line from here",
              name, word.size(), value.size(),
              !inside ? ""
              : utf8_ ? " (whole characters)"
                      : ", the last of them a lead byte without its pair,");
        return;
    }
    // A joined value is longer than the first word by the blank and the rest, so equal sizes mean
    // the rest was left out. A word of 5 bytes with a rest of 10 would have made 5 + 1 + 10 = 16.
    if (!line.rest.empty() && value.size() == line.value.size()) {
        const std::size_t rest = std::strcspn(line.rest.data(), "\r\n");
        found(DBUTIL_CHECK_VALUE_CUT, line_, offset_of(line.rest.data()), column,
              "%s: the value with its rest would be %zu bytes, more than %zu; the import keeps only its first word "
              "(%zu bytes) and drops the rest from here",
              name, line.value.size() + 1 + rest, kTokenWidth, value.size());
    }
}

// Works out the text as the import stores it and reports the bytes that do not fit the encoding.
// The stored form is kept for the name, the singer and the year and month, each line replacing the
// one before, so that check_whole_record judges the final values.
void Checker::check_text(std::string_view value, const char *name, int column, bool converted) {
    std::string stored;
    if (converted) {
        check_big5(value, name, column);
        char buffer[kConvertedCapacity];
        std::size_t converted_length = 0;
        // The capacity is the one check_big5 uses for its own count, so the text kept here ends
        // where that check reports the cut.
        stored.assign(buffer, convert_big5_value(value, buffer, kTextCapacity, converted_length));
    } else {
        stored.assign(value);
        if (utf8_) {
            // UTF-8 text is stored as it is read, well-formed or not.
            for (std::size_t i = 0; i < value.size();) {
                if (utf8_sequence_length(value, i) != 0) {
                    i += utf8_sequence_length(value, i);
                    continue;
                }
                // Neighbouring bad bytes are gathered into one finding: in 41 FF FE 42 the run
                // starts at byte 1, the finding shows "FF FE", and the scan goes on at byte 3.
                std::size_t end = i + 1;
                while (end < value.size() && utf8_sequence_length(value, end) == 0) ++end;
                const std::string hex = hex_bytes(value.substr(i, end - i));
                found(DBUTIL_CHECK_INVALID_BYTES, line_, value_offset(i), column,
                      "%s: bytes %s are not valid UTF-8; the import stores them unchanged", name, hex.c_str());
                i = end;
            }
        }
    }
    if (column == kNameColumn) name_text_ = stored;
    if (column == kSingerColumn) singer_text_ = stored;
    if (column == year_month_column()) year_month_ = stored;
}

// Big5 text: characters that become U+FFFD, and a UTF-8 form that the
// import cuts at 127 bytes.
void Checker::check_big5(std::string_view value, const char *name, int column) {
    std::size_t out = 0;
    std::size_t cut_at = std::string_view::npos;
    std::size_t kept = 0;
    std::size_t replaced_from = std::string_view::npos;
    std::size_t replaced_count = 0;
    // Reports the open run of replaced bytes, which ends before byte to, and closes it. Without an
    // open run it does nothing, so it can be called after each good character.
    auto flush = [&](std::size_t to) {
        if (replaced_from == std::string_view::npos) return;
        const std::string hex = hex_bytes(value.substr(replaced_from, to - replaced_from));
        found(DBUTIL_CHECK_INVALID_BYTES, line_, value_offset(replaced_from), column,
              "%s: bytes %s are no Big5 character; the import stores %zu U+FFFD in their place", name, hex.c_str(),
              replaced_count);
        replaced_from = std::string_view::npos;
        replaced_count = 0;
    };
    for (std::size_t i = 0; i < value.size();) {
        const Big5Unit unit = big5_unit(value, i);
        // The last byte of the capacity is for the zero. With 127 usable bytes, 42 characters of 3
        // bytes take 126; the 43rd would make 129, so the cut falls before it and kept is 126.
        if (cut_at == std::string_view::npos && out + unit.length > kTextCapacity - 1) {
            cut_at = i;
            kept = out;
            flush(i);  // what the cut drops is not stored at all
        }
        if (cut_at == std::string_view::npos && unit.replaced) {
            if (replaced_from == std::string_view::npos) replaced_from = i;
            ++replaced_count;
        } else if (cut_at == std::string_view::npos) {
            flush(i);
        }
        out += unit.length;
        i += unit.width;
    }
    // A cut has already closed its run and none is opened after it, so this reports a run that
    // reaches the end of an uncut value.
    flush(value.size());
    // A pair takes two bytes, so this holds as many pairs as a value of the token width can have.
    // The count is still limited to the array's size before the loop reads from it.
    std::size_t offsets[kTokenWidth / 2 + 1];
    const std::size_t hkscs = std::min(hkscs_pair_offsets(value, offsets, std::size(offsets)), std::size(offsets));
    for (std::size_t k = 0; k < hkscs; ++k) {
        const std::size_t at = offsets[k];
        // The lead byte goes into the high half: 88 followed by 62 gives 0x8862. The message takes
        // the two halves apart again.
        const auto code = static_cast<uint16_t>(static_cast<unsigned char>(value[at]) << 8 |
                                                static_cast<unsigned char>(value[at + 1]));
        hkscs_ = true;
        if (!hkscs_seen_.insert(code).second) continue;  // each character once per file
        char character[16] = {};
        std::memcpy(character, value.data() + at, 2);
        Big5ToUtf8(character, character);
        found(DBUTIL_CHECK_HKSCS, line_, value_offset(at), column,
              "%s: %s (Big5 %02X %02X) is a Hong Kong (HKSCS) character: decoded, with no stroke count", name,
              character, code >> 8, code & 0xFF);
    }
    if (cut_at != std::string_view::npos) {
        found(DBUTIL_CHECK_VALUE_CUT, line_, value_offset(cut_at), column,
              "%s: the value is %zu bytes as UTF-8, more than %zu; the import keeps its first %zu bytes (whole "
              "characters) and drops it from here",
              name, out, kTextCapacity - 1, kept);
    }
}

// Reports at most one fault, the gravest first: no digits at all, then a value out of range, then
// bytes left over after the number. For "12x", with parsed.end at 2, the finding points at the x.
// The value must not be empty; value_given sees to that.
void Checker::check_number(std::string_view value, const char *name, int column) {
    const ParsedInt parsed = parse_int(value);
    const std::string shown = printable(value);
    if (!parsed.has_digits) {
        found(DBUTIL_CHECK_NOT_A_NUMBER, line_, offset_of(value_at_), column,
              "%s %s is not a number: the import stores 0", name, shown.c_str());
    } else if (parsed.overflow) {
        found(DBUTIL_CHECK_NOT_A_NUMBER, line_, offset_of(value_at_), column,
              "%s %s is out of the 32-bit range: the import stores %d", name, shown.c_str(),
              static_cast<int>(parsed.value));
    } else if (parsed.end < value.size()) {
        found(DBUTIL_CHECK_NOT_A_NUMBER, line_, value_offset(parsed.end), column,
              "%s %s does not read whole as a number: the import stores %d", name, shown.c_str(),
              static_cast<int>(parsed.value));
    }
    // Kept even when the value was reported, since check_whole_record judges the number the import
    // stores and not the text in the file.
    if (column == kTypeColumn) type_ = parsed.value;
}

// Checks what depends on the final value of a column, so it must run after the last line: a later
// line can still fill, replace or empty what an earlier one gave. Its findings point to the line
// that gave the column last.
void Checker::check_whole_record() {
    struct Required {
        int column;
        int kind;
        const std::string *stored;
        const char *effect;
    };
    const Required required[] = {
        {kNameColumn, DBUTIL_CHECK_NO_NAME, &name_text_, "the song is stored without a name and the import flags it"},
        {kSingerColumn, DBUTIL_CHECK_NO_SINGER, &singer_text_, "the song is stored without a singer"},
    };
    for (const Required &r : required) {
        const char *name = kColumnTable[r.column].name;
        const Given &given = given_[r.column];
        // A column that never came has no line to point to and is reported for the whole file; one
        // that came but is stored empty is reported at its line.
        if (given.line == 0) {
            found(r.kind, 0, -1, r.column, "no %s line: %s", name, r.effect);
        } else if (r.stored->empty()) {
            found(r.kind, given.line, given.offset, r.column, "%s is empty: %s", name, r.effect);
        }
    }
    struct Sorted {
        int column;
        const std::string *raw;
        const std::string *stored;
        const char *what;
    };
    const Sorted sorted[] = {{kNameColumn, &raw_name_, &name_text_, "song"},
                             {kSingerColumn, &raw_singer_, &singer_text_, "singer"}};
    for (const Sorted &s : sorted) {
        char work[kNameBufferSize];
        char raw[kNameBufferSize] = {};
        // The buffer is zero-filled and its last byte is never written, so the text stays
        // terminated however long the value is.
        std::memcpy(raw, s.raw->data(), std::min(s.raw->size(), kNameBufferSize - 1));
        // The strokes are looked up from the bytes as read, with the file's encoding given along,
        // while the message below shows the character from the stored text.
        if (!lacks_stroke_count(raw, name_strokes(raw, work, utf8_, 1))) continue;
        // A first byte that begins no well-formed character has length 0; taking at least one byte
        // lets the message show it as \xNN.
        const std::size_t first = std::max<std::size_t>(1, utf8_sequence_length(*s.stored, 0));
        const std::string character = printable(s.stored->substr(0, first));
        const Given &given = given_[s.column];
        no_stroke_count_ = true;
        found(DBUTIL_CHECK_NO_STROKE_COUNT, given.line, given.offset, s.column,
              "%s: the first character %s has no stroke count: the %s sorts under other names",
              kColumnTable[s.column].name, character.c_str(), s.what);
    }
    if (unconverted_ca_ != 0) {
        const Given &given = given_[kCaColumn];
        found(DBUTIL_CHECK_UNCONVERTED, given.line, given.offset, kCaColumn,
              "CA value stored unconverted: %zu bytes are not UTF-8", unconverted_ca_);
    }
    const int yn = year_month_column();
    if (!year_month_.empty()) {
        char text[kYearMonthWidth + 1] = {};
        // Only the first kYearMonthWidth bytes are looked at, and the extra zero byte ends them.
        std::memcpy(text, year_month_.data(), std::min(year_month_.size(), kYearMonthWidth));
        const char *separator = year_month_separator(text);
        const std::string shown = printable(text);
        const Given &given = given_[yn];
        if (!separator) {
            found(DBUTIL_CHECK_NOT_A_NUMBER, given.line, given.offset, yn,
                  "YN %s has no \"-\" or \"_\" between year and month: YNINT becomes 0", shown.c_str());
        } else if (!parse_int(text).has_digits || !parse_int(separator + 1).has_digits) {
            found(DBUTIL_CHECK_NOT_A_NUMBER, given.line, given.offset, yn,
                  "YN %s does not read as a year and a month: YNINT takes 0 for the missing part", shown.c_str());
        }
    }
    // A type_ of -1 stands for no TYPE value, so a file without one gets no finding here. The two
    // messages differ because a code outside the open-song kinds ends up as kind 0, while an
    // unknown open-song kind is stored unchanged.
    if (type_ != -1 && !is_known_type_code(type_)) {
        const Given &given = given_[kTypeColumn];
        const int32_t kind = type_kind(type_);
        if (!is_open_song_kind(type_)) {
            found(DBUTIL_CHECK_UNKNOWN_TYPE, given.line, given.offset, kTypeColumn,
                  "TYPE %d is no code the rules know (1 to 4, or an open-song kind): the song is stored with kind 0",
                  static_cast<int>(type_));
        } else {
            found(DBUTIL_CHECK_UNKNOWN_TYPE, given.line, given.offset, kTypeColumn,
                  "TYPE %d has kind %d, which the rules do not know: the import stores it unchanged",
                  static_cast<int>(type_), static_cast<int>(kind));
        }
    }
}

void Checker::report_encoding(const EncodingChoice &choice) {
    const std::string_view bytes = bytes_;
    const char *name = choice.encoding == DBUTIL_ENCODING_UTF8 ? "UTF-8" : "Big5";
    const int column = -1;
    switch (choice.reason) {
    case EncodingReason::byte_order_mark:
        found(DBUTIL_CHECK_ENCODING, 1, 0, column, "read as UTF-8 (byte-order mark)");
        break;
    case EncodingReason::valid_utf8: {
        // The first byte outside ASCII is where the two encodings begin to differ, so the finding
        // points there. In "ab" followed by a three-byte character it is offset 2.
        std::size_t first = 0;
        while (first < bytes.size() && static_cast<unsigned char>(bytes[first]) < 0x80) ++first;
        found(DBUTIL_CHECK_ENCODING, line_of(first), static_cast<int64_t>(first), column,
              "read as UTF-8 (valid UTF-8 from here on)");
        break;
    }
    case EncodingReason::ascii_only:
        found(DBUTIL_CHECK_ENCODING, 0, -1, column, "read as Big5 (ASCII only: the same in both)");
        break;
    case EncodingReason::not_utf8:
        found(DBUTIL_CHECK_ENCODING, line_of(choice.first_invalid), static_cast<int64_t>(choice.first_invalid), column,
              "read as Big5 (fallback: byte %02X here is not valid UTF-8)",
              static_cast<unsigned char>(bytes[choice.first_invalid]));
        break;
    case EncodingReason::requested:
        if (!choice.contradicted) {
            found(DBUTIL_CHECK_ENCODING, 0, -1, column, "read as %s (as asked)", name);
        } else if (choice.encoding == DBUTIL_ENCODING_UTF8) {
            found(DBUTIL_CHECK_ENCODING, line_of(choice.first_invalid), static_cast<int64_t>(choice.first_invalid),
                  column, "read as UTF-8 (as asked), though byte %02X here is not valid UTF-8",
                  static_cast<unsigned char>(bytes[choice.first_invalid]));
        } else {
            found(DBUTIL_CHECK_ENCODING, 0, -1, column, "read as Big5 (as asked), though it looks like UTF-8");
        }
        break;
    }
}

// Returns the number of problems, or -1 when the file could not be read. Both the callback and the
// result structure may be null. The checker has to be attached before the read starts, because it
// learns the name, the encoding and the values from the calls made during it.
int check_file(const char *path, int encoding, bool open_song, dbutil_check_found on_found, void *context,
               dbutil_check_file *file) {
    // Cleared first, so that a file that cannot be read leaves an empty result and the flags below
    // can simply be added.
    if (file) *file = dbutil_check_file{};
    // The file read by the import's reader; only the checker hears its
    // values, so no record is filled.
    FileImport read(path, Record{}, ImportSettings{false, open_song, false, 0}, Log(static_cast<std::FILE *>(nullptr)));
    Checker checker(on_found, context);
    read.listener = &checker;
    read.fills_record = false;
    read_info_file(read, encoding);
    if (read.refused) {
        if (on_found) {
            const int error = read.report.os_error;
            char message[320];
            std::snprintf(message, sizeof message, "cannot read the file: %s",
                          error == 0 ? "not a regular file" : std::strerror(error));
            // Called directly and not through the checker: this finding is not counted, as -1
            // already tells the caller, and its answer is not needed because nothing follows.
            on_found(context, DBUTIL_CHECK_CANNOT_READ, 0, -1, -1, message);
        }
        return -1;
    }
    checker.check_whole_record();

    if (file) {
        const SongIdResult name = checker.name();
        file->has_song_id = name == SongIdResult::ok;
        // The id is handed out only when the name gave one; 0 with has_song_id false means there
        // is none, while a name without digits gives 0 with has_song_id true and the flag set
        // below.
        file->song_id = name == SongIdResult::ok ? read.id : 0;
        file->encoding = read.report.encoding;
        const int32_t type = checker.type_given();
        const bool kept_as_given = keeps_type_as_given(type);
        if (meets_duplicate_test(open_song, type)) file->flags |= DBUTIL_CHECK_REFUSES_REPLACING;
        // Where the rules keep TYPE as given, the code itself decides, and one below kOpenSongBase
        // counts as normal. Otherwise the open-song mode decides, and the song is normal when that
        // mode is off.
        if (kept_as_given ? type < kOpenSongBase : !open_song) file->flags |= DBUTIL_CHECK_STORED_AS_NORMAL;
        if (checker.hkscs()) file->flags |= DBUTIL_READ_HKSCS;
        // Only this one flag is taken over from the reader's report; the others here come from
        // what the checker saw.
        file->flags |= read.report.flags & DBUTIL_READ_OTHER_ENCODING;
        if (checker.unconverted_ca()) file->flags |= DBUTIL_READ_UNCONVERTED_CA;
        if (name == SongIdResult::ok && !checker.name_has_digits()) file->flags |= DBUTIL_READ_SONG_ID_ZERO;
        if (checker.no_stroke_count()) file->flags |= DBUTIL_READ_NO_STROKE_COUNT;
    }
    return checker.problems();
}

}  // namespace

int check_info_file(const char *path, int encoding, bool open_song, dbutil_check_found on_found, void *context,
                    dbutil_check_file *file) noexcept {
    // An exception that left a noexcept function would end the program. The body therefore runs
    // inside the wrapper, which is given -1 as its failure result, the same value an unreadable
    // file gives.
    return without_exceptions(-1, [&] { return check_file(path, encoding, open_song, on_found, context, file); });
}

}  // namespace dbutil
