// Which encoding an info file's bytes are read in: a UTF-8 byte-order
// mark, or bytes that are all well-formed UTF-8 with at least one
// multi-byte sequence, mean UTF-8; anything else is Big5 (ASCII alone
// reads the same either way). One pass over bytes already in memory.
#ifndef DBUTIL_ENCODING_DETECT_H
#define DBUTIL_ENCODING_DETECT_H

#include <cstddef>
#include <string_view>

namespace dbutil {

enum class EncodingReason {
    byte_order_mark,  // UTF-8: the file starts with EF BB BF
    valid_utf8,       // UTF-8: well-formed, with a multi-byte sequence
    ascii_only,       // Big5: only ASCII bytes, the same in both
    not_utf8,         // Big5: some byte is not well-formed UTF-8
    requested         // the caller named the encoding
};

struct EncodingChoice {
    int encoding;  // DBUTIL_ENCODING_BIG5 or DBUTIL_ENCODING_UTF8
    EncodingReason reason;
    // What detection says about the bytes, also when the caller named the
    // encoding: the offset of the first byte that is not well-formed UTF-8
    // (npos when there is none) and whether the bytes hold a multi-byte
    // sequence before it.
    std::size_t first_invalid;
    bool has_multibyte;
    // The caller named an encoding that the bytes contradict: valid
    // non-ASCII UTF-8 read as Big5, or bytes that are not UTF-8 read as
    // UTF-8.
    bool contradicted;
};

// Length of the well-formed UTF-8 sequence starting at text[at] (1 for
// ASCII); 0 when the byte there starts none (a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, or a sequence
// cut short by the end of text).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// Bytes of text that are not part of a well-formed UTF-8 sequence.
std::size_t non_utf8_bytes(std::string_view text) noexcept;

// The encoding of a whole file for a requested DBUTIL_ENCODING_* value:
// DBUTIL_ENCODING_AUTO detects; 1 is UTF-8; any other value Big5.
EncodingChoice choose_encoding(int requested, std::string_view bytes) noexcept;

}  // namespace dbutil

#endif
