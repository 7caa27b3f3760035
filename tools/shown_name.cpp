/*
 * Makes outside text harmless to a terminal by copying printable characters and turning the rest
 * into C escapes. shown_name does this for one string; open_escaping_stream puts the same
 * conversion behind a FILE, whose writes go through dbcli_write_escaped to the target.
 * EscapedStdout swaps such a stream in for stdout and puts the old one back when its scope ends.
 */
#include "shown_name.h"

#include "text_output.h"

namespace dbcli {

namespace {

// Writes all three digits even for small values, so a digit that follows in the text is not taken
// into the escape. Byte 0x1B is 27, which gives 0, 3, 3: \033.
void append_octal(std::string &out, unsigned char byte) {
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

// Length of the printable UTF-8 character at pos, 0 when it is a control
// character (C1 included) or no valid UTF-8.
std::size_t printable_length(std::string_view text, std::size_t pos) {
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid || step.code_point < 0xA0) return 0;
    return step.size;
}

}  // namespace

std::string shown_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // When no printable character starts here, only this one byte is escaped and decoding
        // starts again at the next. U+0085, stored as C2 85, so becomes \302\205.
        if (byte >= 0x80) {
            if (const std::size_t length = printable_length(text, i); length > 0) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        switch (byte) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default: append_octal(out, byte); break;
        }
        ++i;
    }
    return out;
}

}  // namespace dbcli

extern "C" {
static ssize_t dbcli_write_escaped(void *cookie, const char *data, size_t size) {
    try {
        std::string_view text(data, size);
        const bool line_end = !text.empty() && text.back() == '\n';
        if (line_end) text.remove_suffix(1);
        std::string shown = dbcli::shown_name(text);
        if (line_end) shown += '\n';
        auto *target = static_cast<std::FILE *>(cookie);
        if (std::fwrite(shown.data(), 1, shown.size(), target) != shown.size()) return -1;
        // Reports the bytes taken from the caller, not the longer escaped length, because stdio
        // counts progress in its own bytes.
        return static_cast<ssize_t>(size);
    } catch (...) {
        return -1;  // nothing may unwind into the C library
    }
}
}

namespace dbcli {

std::FILE *open_escaping_stream(std::FILE *target) {
    // The other callbacks stay null; without a close callback, fclose on the stream leaves target
    // open.
    cookie_io_functions_t functions{};
    functions.write = dbcli_write_escaped;
    std::FILE *stream = fopencookie(target, "w", functions);
    // Unbuffered: each fprintf of the library arrives as one write.
    if (stream) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

EscapedStdout::EscapedStdout() : real_(stdout), stream_(open_escaping_stream(stdout)) {
    // If no stream could be made, stdout stays as it was and output in the scope is not escaped.
    if (stream_) stdout = stream_;
}

EscapedStdout::~EscapedStdout() {
    if (!stream_) return;
    // Restored before the close, so that stdout does not name a closed stream.
    stdout = real_;
    std::fclose(stream_);  // the target stays open
}

}  // namespace dbcli
