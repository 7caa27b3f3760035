/*
 * Turns an open file into zero-terminated pieces and pieces into line values. PieceReader serves
 * pieces from its own block or, after load_all, from memory holding the whole remaining input;
 * start must come first. split_info_line cuts a piece into views, join_line_value copies them into
 * one value, and the last steps trim or convert that value so that no character is left in part.
 * The views stay usable only while the piece is unchanged.
 */
#include "read/lines.h"

#include "dbutil.h"
#include "internal.h"
#include "read/conversion.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dbutil {

namespace {

// Length of the run starting at text that holds no white space, no zero
// byte and at most width bytes.
std::size_t word_length(const char *text, std::size_t width) {
    std::size_t n = 0;
    while (n < width && text[n] && !is_c_space(static_cast<unsigned char>(text[n]))) ++n;
    return n;
}

const char *skip_space(const char *text) {
    while (*text && is_c_space(static_cast<unsigned char>(*text))) ++text;
    return text;
}

}  // namespace

// value may hold at most kTokenWidth bytes, which is what out has room for once converted in
// place. text_capacity must be at least 1, or the subtraction wraps around.
std::size_t convert_big5_value(std::string_view value, char (&out)[kConvertedCapacity], std::size_t text_capacity,
                               std::size_t &converted) {
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\0';
    Big5ToUtf8(out, out);
    const std::string_view text(out, bounded_length(out, sizeof out));
    converted = text.size();
    return decoded_big5_prefix(text, text_capacity - 1);
}

// An early return leaves the later views empty. A word over its width runs on into the next field:
// "ABCDEFGHIJ 5" gives key "ABCDEFG", value "HIJ" and rest "5".
InfoLine split_info_line(const char *piece) {
    InfoLine line;
    const char *p = skip_space(piece);
    const std::size_t key = word_length(p, kKeyWidth);
    if (key == 0) return line;
    line.key = {p, key};
    p = skip_space(p + key);
    const std::size_t value = word_length(p, kTokenWidth);
    if (value == 0) return line;
    line.value = {p, value};
    p = skip_space(p + value);
    std::size_t rest = 0;
    while (rest < kTokenWidth && p[rest] && p[rest] != '\r' && p[rest] != '\n') ++rest;
    line.rest = {p, rest};
    return line;
}

std::size_t join_line_value(const InfoLine &line, char (&out)[kTokenWidth + 1]) {
    std::size_t length = line.value.size();
    if (length) std::memcpy(out, line.value.data(), length);
    // REST is joined whole or dropped whole: beside a value of 100 bytes, 26 fit (127 with the
    // blank) and 27 do not.
    if (!line.rest.empty() && length + 1 + line.rest.size() <= kTokenWidth) {
        out[length++] = ' ';
        std::memcpy(out + length, line.rest.data(), line.rest.size());
        length += line.rest.size();
    }
    out[length] = '\0';
    return length;
}

std::size_t whole_utf8_value_length(const InfoLine &line, std::size_t length, const char *cut_piece_end) {
    if (line.value.empty()) return length;
    // Joining adds at least two bytes, so a differing length proves that REST was appended.
    const bool joined = length != line.value.size();
    const std::string_view last = joined ? line.rest : line.value;
    const char *end = last.data() + last.size();
    // Reading *end relies on the views pointing into a zero-terminated piece.
    const bool width_cut = !joined && *end != '\0' && !is_c_space(static_cast<unsigned char>(*end));
    if (!width_cut && end != cut_piece_end) return length;
    return length - incomplete_utf8_tail(last);
}

ssize_t PieceReader::read_some(char *buffer, std::size_t size) {
    const ssize_t n = file_.read(buffer, size);
    if (n > 0) {
        if (hasher_) hasher_->update(buffer, static_cast<std::size_t>(n));
        total_ += n;
        // A read that fills the buffer never ends the input here, even at the expected size; the
        // following read returns 0 and does.
        if (static_cast<std::size_t>(n) < size && total_ == expected_) done_ = true;
        return n;
    }
    if (n < 0) error_ = errno;
    done_ = true;  // end of input, or a read error: reading stops
    return n;
}

// Overwrites the block, so call it only once every byte in it has been taken.
bool PieceReader::refill() {
    const ssize_t n = read_some(buffer_, sizeof buffer_);
    if (n <= 0) return false;
    data_ = buffer_;
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
}

// An empty file also makes refill return false; error_ tells it from a failed read.
bool PieceReader::start() { return refill() || error_ == 0; }

// After a spill, data_ points into the caller's string, which must outlive the reading and stay
// unmodified.
bool PieceReader::load_all(std::string &spill) {
    // What is left of the first block moves to the front of the block.
    if (pos_ > 0) {
        std::memmove(buffer_, buffer_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    bool spilled = false;
    while (!done_) {
        // A full block with done_ unset moves to spill, even if the file ends right there.
        if (!spilled && end_ < sizeof buffer_) {
            const ssize_t n = read_some(buffer_ + end_, sizeof buffer_ - end_);
            if (n > 0) end_ += static_cast<std::size_t>(n);
        } else {
            if (!spilled) {
                // The whole file at once, not twice its size as it grows.
                spill.reserve(std::max<std::size_t>(bytes_to_load(), end_) + sizeof buffer_);
                spill.assign(buffer_, end_);
            }
            spilled = true;
            const std::size_t had = spill.size();
            spill.resize(had + sizeof buffer_);
            const ssize_t n = read_some(&spill[had], sizeof buffer_);
            spill.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
        }
    }
    // Set only after the loop, because growing spill can move its storage.
    if (spilled) {
        data_ = spill.data();
        end_ = spill.size();
    }
    return error_ == 0;
}

std::size_t PieceReader::next(char (&piece)[kPieceSize]) {
    std::size_t length = 0;
    while (length < kPieceSize - 1) {
        if (pos_ == end_ && (done_ || !refill())) break;
        // A piece can span two blocks: with 100 bytes left it takes those, refills, and then wants
        // at most 923 more.
        const std::size_t wanted = std::min(end_ - pos_, kPieceSize - 1 - length);
        const char *start = data_ + pos_;
        const void *newline = std::memchr(start, '\n', wanted);
        const std::size_t take =
            newline ? static_cast<std::size_t>(static_cast<const char *>(newline) - start) + 1 : wanted;
        std::memcpy(piece + length, start, take);
        length += take;
        pos_ += take;
        if (newline) break;
    }
    piece[length] = '\0';
    return length;
}

}  // namespace dbutil
