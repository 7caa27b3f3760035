/*
 * Decides whether a buffer is read as UTF-8 or Big5, and judges UTF-8 form sequence by sequence.
 * utf8_sequence_length alone defines what is well formed; the byte count and the encoding choice
 * both step through the text by its result. The choice skips ASCII runs and stops at the first bad
 * byte. No state is kept between calls.
 */
#include "read/encodings.h"

#include "dbutil.h"

#include <cstdint>
#include <cstring>

namespace dbutil {

namespace {

constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Offset of the first byte of text at or after from that is not ASCII.
std::size_t skip_ascii(const unsigned char *text, std::size_t size, std::size_t from) noexcept {
    std::size_t i = from;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    // A byte is ASCII when its top bit is clear, so one mask tests eight. A block that fails goes
    // to the byte loop, which finds the exact offset and also takes a tail under eight bytes.
    while (i + 8 <= size) {
        uint64_t block;
        std::memcpy(&block, text + i, 8);
        if (block & kHighBits) break;
        i += 8;
    }
    while (i < size && text[i] < 0x80) ++i;
    return i;
}

}  // namespace

// at must be below text.size(), because p[0] is read unchecked; later bytes are read only after
// left shows they exist.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data()) + at;
    const std::size_t left = text.size() - at;
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && is_continuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte's range carries the overlong and surrogate checks: ED A0 80 would be
        // U+D800, but A0 exceeds 9F, so the result is 0.
        const unsigned low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = c == 0xED ? 0x9F : 0xBF;
        return left >= 3 && p[1] >= low && p[1] <= high && is_continuation(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned high = c == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && p[1] >= low && p[1] <= high && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

std::size_t non_utf8_bytes(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) ++count;
        // A bad byte advances by one only: E4 B8 41 counts E4, then B8, and still accepts 41,
        // giving 2.
        i += length ? length : 1;
    }
    return count;
}

EncodingChoice choose_encoding(int requested, std::string_view bytes) noexcept {
    const auto *text = reinterpret_cast<const unsigned char *>(bytes.data());
    EncodingChoice choice{DBUTIL_ENCODING_BIG5, EncodingReason::ascii_only, std::string_view::npos, false, false};
    for (std::size_t i = skip_ascii(text, bytes.size(), 0); i < bytes.size(); i = skip_ascii(text, bytes.size(), i)) {
        const std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) {
            choice.first_invalid = i;
            break;
        }
        choice.has_multibyte = true;
        i += length;
    }
    const bool bom = bytes.size() >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0;
    const bool valid = choice.first_invalid == std::string_view::npos;
    // The mark wins even when a later byte is malformed.
    if (bom) {
        choice.encoding = DBUTIL_ENCODING_UTF8;
        choice.reason = EncodingReason::byte_order_mark;
    } else if (valid && choice.has_multibyte) {
        choice.encoding = DBUTIL_ENCODING_UTF8;
        choice.reason = EncodingReason::valid_utf8;
    } else if (!valid) {
        choice.reason = EncodingReason::not_utf8;
    }
    if (requested == DBUTIL_ENCODING_AUTO) return choice;
    const int named = requested == DBUTIL_ENCODING_UTF8 ? DBUTIL_ENCODING_UTF8 : DBUTIL_ENCODING_BIG5;
    choice.contradicted = named == DBUTIL_ENCODING_UTF8 ? !valid : valid && choice.has_multibyte;
    choice.encoding = named;
    choice.reason = EncodingReason::requested;
    return choice;
}

}  // namespace dbutil
