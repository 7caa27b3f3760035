// Reading an info file: pieces of at most 1023 bytes, each split into
// KEY, VALUE and REST as the scan format "%7s %127s %127[^\r\n]" would.
#ifndef DBUTIL_INFO_LINE_H
#define DBUTIL_INFO_LINE_H

#include "dbutil.h"
#include "read/content_hash.h"
#include "read/regular_file.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace dbutil {

constexpr std::size_t kPieceSize = DBUTIL_PIECE_BYTES + 1;  // and a terminating zero
constexpr std::size_t kKeyWidth = DBUTIL_KEY_CHARS;
constexpr std::size_t kTokenWidth = DBUTIL_TEXT_CAPACITY - 1;

struct InfoLine {
    std::string_view key;    // at most 7 bytes; empty for a blank line
    std::string_view value;  // at most 127 bytes
    std::string_view rest;   // at most 127 bytes, up to the first CR or LF
};

// Splits one zero-terminated piece (a leading byte-order mark included, if
// the caller has not skipped it). Views point into piece.
InfoLine split_info_line(const char *piece);

// Where the line of a piece starts: after a UTF-8 byte-order mark, which
// every piece may begin with.
inline const char *after_byte_order_mark(const char *piece) {
    return std::char_traits<char>::compare(piece, "\xEF\xBB\xBF", 3) == 0 ? piece + 3 : piece;
}

// A piece of 1023 bytes (up to its first zero byte) without a line end is
// part of a longer line: where it ends, or null for a whole line.
inline const char *cut_piece_end(const char *piece) {
    const std::size_t length = std::char_traits<char>::length(piece);
    return length == kPieceSize - 1 && piece[length - 1] != '\n' ? piece + length : nullptr;
}

// The line's value: VALUE, or VALUE, a blank and REST when that fits 127
// bytes. Written into out (128 bytes); returns its length.
std::size_t join_line_value(const InfoLine &line, char (&out)[kTokenWidth + 1]);

// The length of a UTF-8 line value (of length bytes, as join_line_value
// gave it) without the bytes of a character that the reading cut: by the
// token width (the byte after VALUE in the piece shows that the word went
// on) or by the end of a 1023-byte piece of a longer line (cut_piece_end:
// where that piece ends; null when the piece holds the whole line).
std::size_t whole_utf8_value_length(const InfoLine &line, std::size_t length, const char *cut_piece_end = nullptr);

// Room for a line value of Big5 text converted to UTF-8: a pair becomes at
// most four bytes, a replaced byte three.
constexpr std::size_t kConvertedCapacity = 3 * kTokenWidth + 1;

// A Big5 line value (at most kTokenWidth bytes) as the import stores it:
// converted to UTF-8 into out, and cut at the last whole character that
// fits text_capacity - 1 bytes (a letter stays with the combining mark of
// its pair). Returns the bytes kept; converted receives the length of the
// whole conversion.
std::size_t convert_big5_value(std::string_view value, char (&out)[kConvertedCapacity], std::size_t text_capacity,
                               std::size_t &converted);

// Reads a file descriptor in pieces the way fgets with a 1024-byte buffer
// does: up to and including a line feed, at most 1023 bytes at a time.
class PieceReader {
public:
    // Reads file, an open one. A read that brings the bytes read to exactly
    // the file's size when it was opened and returns fewer than asked for
    // ends the input, which saves the read that would only say so; any
    // other read goes on to the end as usual.
    explicit PieceReader(const RegularFile &file) : file_(file), expected_(static_cast<long long>(file.size())) {}
    // Reads the first block; false when that read fails (error() says
    // why). An empty file can be read.
    bool start();
    // From before start(): every byte read goes to hasher as well.
    void hash_into(ContentHasher *hasher) { hasher_ = hasher; }
    // Fills piece with the next zero-terminated piece and returns its
    // length (zero bytes inside included); 0 at the end of the input or
    // after a read error.
    std::size_t next(char (&piece)[kPieceSize]);
    // errno of the read that failed; 0 while every read has succeeded.
    int error() const { return error_; }
    // After start(): reads the rest of the input, into the reader's own
    // block when it fits, else into spill, so that input() holds every
    // byte not yet taken as a piece. next() then serves those bytes
    // without reading again. False after a read error (error() says why).
    bool load_all(std::string &spill);
    std::string_view input() const { return {data_ + pos_, end_ - pos_}; }
    // The bytes load_all holds beside the reader's own block, by the size
    // the file had when it was opened: 0 when the file fits the block.
    std::size_t bytes_to_load() const {
        return expected_ > static_cast<long long>(sizeof buffer_) ? static_cast<std::size_t>(expected_) : 0;
    }

private:
    bool refill();
    // One read into buffer of at most size bytes; counts the
    // bytes and notes the end of the input and errors.
    ssize_t read_some(char *buffer, std::size_t size);
    const RegularFile &file_;
    ContentHasher *hasher_ = nullptr;
    long long expected_;
    long long total_ = 0;
    const char *data_ = buffer_;  // buffer_, or the spill of load_all
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;
    int error_ = 0;
    char buffer_[16384];
};

}  // namespace dbutil

#endif
