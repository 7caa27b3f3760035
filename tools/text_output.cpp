/*
 * Turns stored text, whatever its bytes, into text for a terminal, JSON, HTML, TSV or CSV. The
 * first three run through for_each_character(), which decodes UTF-8 and swaps malformed bytes for
 * U+FFFD; the TSV and CSV writers copy bytes undecoded and touch only ASCII delimiters. The one
 * shared state is utf8_locale, set by use_utf8_locale(), which has to run before widths are
 * measured: until then every character counts as one cell.
 */
#include "text_output.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace dbcli {

namespace {

bool utf8_locale = false;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The second range takes in DEL and U+0080 to U+009F; some terminals obey the latter, U+009B for
// instance opening a control sequence.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Appends each character of text, with invalid bytes and the characters
// that replace() accepts turned into U+FFFD; plain() gets every other
// character's bytes.
template <typename Replace, typename Plain>
void for_each_character(std::string_view text, Replace replace, Plain plain) {
    // An invalid step has size 1, so the loop moves on and picks up again at the next byte: E4 B8
    // 41 gives two U+FFFD, then "A".
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = decode_utf8(text, pos);
        if (!step.valid || replace(step.code_point)) {
            plain(kReplacementCharacter, std::string_view("\xEF\xBF\xBD", 3));
        } else {
            plain(step.code_point, text.substr(pos, step.size));
        }
        pos += step.size;
    }
}

void append_hex(std::string &out, const char *format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

}  // namespace

// pos must be below text.size(), as the lead byte is read unchecked. E4 B8 AD starts with value 4,
// grows to 0x138, then to 0x4E2D.
Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
    const Utf8Step invalid{kReplacementCharacter, 1, false};
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t size = 0;
    char32_t minimum = 0;
    char32_t value = 0;
    // C0 and C1 could only begin overlong forms, and leads above F4 only values past U+10FFFF, so
    // neither is accepted.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, minimum = 0x80, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, minimum = 0x800, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return invalid;
    }
    if (text.size() - pos < size) return invalid;
    for (std::size_t i = 1; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(byte)) return invalid;
        value = (value << 6) | (byte & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the minimum 0x800, and
    // F4 90 80 80 to 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
    return {value, size, true};
}

bool use_utf8_locale() {
    const auto is_utf8 = [] {
        const char *codeset = nl_langinfo(CODESET);
        return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    };
    if (std::setlocale(LC_CTYPE, "") && is_utf8()) return utf8_locale = true;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") && is_utf8()) return utf8_locale = true;
    // An attempt above may have set a locale that is not UTF-8, so the plain one is put back.
    std::setlocale(LC_CTYPE, "C");
    return utf8_locale = false;
}

std::string terminal_text(std::string_view text, std::size_t &width) {
    std::string out;
    out.reserve(text.size());
    width = 0;
    const auto unprintable = [](char32_t c) {
        return is_control(c) || (utf8_locale && wcwidth(static_cast<wchar_t>(c)) < 0);
    };
    for_each_character(text, unprintable, [&](char32_t c, std::string_view bytes) {
        out.append(bytes);
        // Characters of negative width were already replaced under a UTF-8 locale; a wide
        // ideograph adds 2 and a combining mark 0.
        width += utf8_locale ? static_cast<std::size_t>(wcwidth(static_cast<wchar_t>(c))) : 1;
    });
    return out;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    terminal_text(text, width);
    return width;
}

void append_json_string(std::string &out, std::string_view text) {
    const auto never = [](char32_t) { return false; };
    for_each_character(text, never, [&](char32_t c, std::string_view bytes) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // U+2028 and U+2029 are legal in JSON but ended lines in older JavaScript. Nothing
            // escaped here exceeds 0x2029, so four digits suffice and no surrogate pair is needed.
            if (is_control(c) || c == 0x2028 || c == 0x2029) {
                append_hex(out, "\\u%04x", static_cast<unsigned>(c));
            } else {
                out.append(bytes);
            }
        }
    });
}

void append_html(std::string &out, std::string_view text) {
    const auto replaced = [](char32_t c) { return is_control(c) && c != '\t' && c != '\n' && c != '\r'; };
    for_each_character(text, replaced, [&](char32_t c, std::string_view bytes) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.append(bytes);
        }
    });
}

void append_tsv_field(std::string &out, std::string_view text) {
    // Going byte by byte cannot split a character, since the bytes of multibyte UTF-8 are all 0x80
    // or above. Escaping the backslash itself keeps the result reversible.
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
}

void append_csv_field(std::string &out, std::string_view text) {
    // A field without delimiters, even an empty one, stays unquoted; a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace dbcli
