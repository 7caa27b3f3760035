// Stroke counts of Big5 characters, by code range: the table once, the
// lookup, and the count of a character of a name.
#include "read/strokes.h"

#include "dbutil.h"
#include "internal.h"
#include "read/record.h"

namespace dbutil {

const StrokeRange kStrokeTable[60] = {DBUTIL_STROKE_ROWS};

int strokes_of_code(int code) noexcept {
    const int32_t key = static_cast<int32_t>(static_cast<uint32_t>(code) & 0xFFFFu);
    for (const StrokeRange &row : kStrokeTable) {
        if (row.strokes == -1) break;
        if ((row.low1 <= key && key <= row.high1) || (row.low2 <= key && key <= row.high2)) return row.strokes;
    }
    return 0;
}

int stroke_digits(int strokes, char *buf) noexcept {
    // At most two digits: the table's counts run from 0 to 32.
    int written = 0;
    if (strokes >= 10) buf[written++] = static_cast<char>('0' + strokes / 10);
    buf[written++] = static_cast<char>('0' + strokes % 10);
    buf[written] = '\0';
    return written;
}

int stroke_count(char *buffer, bool utf8, int index) noexcept {
    if (utf8) {
        // Utf8ToBig5 may double a text of invalid bytes; cutting the name
        // to 255 bytes keeps its Big5 form inside the 512-byte buffer.
        constexpr std::size_t kLongestConvertible = (kNameBufferSize - 1) / 2;
        const std::size_t length = bounded_length(buffer, kNameBufferSize);
        if (length > kLongestConvertible)
            buffer[utf8_prefix(std::string_view(buffer, length), kLongestConvertible)] = '\0';
        Utf8ToBig5(buffer, buffer);
    }
    const std::size_t length = bounded_length(buffer, kNameBufferSize);
    if (index < 1 || length / 2 < static_cast<std::size_t>(index)) return 0;
    const auto offset = static_cast<std::size_t>(index - 1) * 2;
    const unsigned first = static_cast<unsigned char>(buffer[offset]);
    const unsigned second = static_cast<unsigned char>(buffer[offset + 1]);
    return strokes_of_code(static_cast<int>(first * 256 + second));
}

}  // namespace dbutil
