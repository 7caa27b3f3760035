// How stored text is written out: its width on a terminal, and its escaped
// form in each output format. Stored text is meant to be UTF-8 but may hold
// any bytes; every function here stays safe on invalid sequences.
#ifndef DBUTIL_CLI_TEXT_OUTPUT_H
#define DBUTIL_CLI_TEXT_OUTPUT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace dbcli {

// One step of UTF-8 decoding: a code point and the bytes it took, or one
// byte that starts no well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF included).
struct Utf8Step {
    char32_t code_point;
    std::size_t size;
    bool valid;
};
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Makes the C library's character functions read UTF-8 (the user's locale
// when it is a UTF-8 one, else C.UTF-8). False when no UTF-8 locale is
// available; display widths then count one cell per character.
bool use_utf8_locale();

// Text as it may be shown on a terminal: invalid bytes, control characters
// and characters the C library calls unprintable become U+FFFD, so nothing
// stored can move the cursor or change the terminal's state. width receives
// the number of terminal cells (wcwidth of each character).
std::string terminal_text(std::string_view text, std::size_t &width);

// The number of cells terminal_text(text) takes.
std::size_t display_width(std::string_view text);

// Appends text as the inside of a JSON string: quotes, backslashes and
// control characters escaped, invalid bytes as \ufffd, so that the result is
// always valid UTF-8 JSON.
void append_json_string(std::string &out, std::string_view text);

// Appends text for HTML element content or a quoted attribute value:
// & < > " ' as references; invalid bytes and control characters other than
// tab and line ends as U+FFFD.
void append_html(std::string &out, std::string_view text);

// A field of tab-separated output: backslash, tab, line feed and carriage
// return as \\ \t \n \r.
void append_tsv_field(std::string &out, std::string_view text);

// A field of comma-separated output, quoted (with doubled quotes) when it
// holds a comma, a quote or a line end.
void append_csv_field(std::string &out, std::string_view text);

}  // namespace dbcli

#endif
