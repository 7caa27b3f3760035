// Helpers shared by the library's source files; nothing here is exported.
#ifndef DBUTIL_INTERNAL_H
#define DBUTIL_INTERNAL_H

#include "dbutil.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace dbutil {

// Owners of SQLite and C resources, so that every path releases them.
struct StatementFinalizer {
    void operator()(sqlite3_stmt *stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct SqliteFree {
    void operator()(void *p) const noexcept { sqlite3_free(p); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

struct FileCloser {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Prepares text on db; rc receives SQLite's result code.
inline Statement prepare(sqlite3 *db, std::string_view sql, int &rc) {
    sqlite3_stmt *raw = nullptr;
    rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    return Statement(raw);
}

// The result of reading a number the way atoi does, without its undefined
// behaviour: leading white space, an optional sign, decimal digits.
struct ParsedInt {
    int32_t value;  // saturated to the 32-bit range
    bool overflow;  // the digits named a number outside that range
    bool has_digits;
    std::size_t end;  // bytes read: white space, sign and digits
};

inline bool is_c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline ParsedInt parse_int(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr int64_t limit = int64_t{INT32_MAX} + 1;  // magnitude of INT32_MIN
    int64_t magnitude = 0;
    bool overflow = false;
    bool digits = false;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < '0' || c > '9') break;
        digits = true;
        if (!overflow) {
            magnitude = magnitude * 10 + (c - '0');
            if (magnitude > limit) overflow = true;
        }
    }
    if (!negative && magnitude > INT32_MAX) overflow = true;
    if (overflow) return {negative ? INT32_MIN : INT32_MAX, true, digits, i};
    return {static_cast<int32_t>(negative ? -magnitude : magnitude), false, digits, i};
}

// atoi of a zero-terminated text, saturating.
inline int32_t atoi_saturating(const char *text) {
    return parse_int(text ? std::string_view(text) : std::string_view()).value;
}

// Length of the longest prefix of text, at most limit bytes, that does not
// end inside a UTF-8 sequence. Bytes that are not valid UTF-8 count as
// characters of their own.
inline std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if ((byte(limit) & 0xC0) != 0x80) return limit;  // the cut falls between characters
    std::size_t s = limit;
    for (int k = 0; k < 3 && s > 0; ++k) {
        const unsigned char c = byte(--s);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t width = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return s + width > limit ? s : limit;
    }
    return limit;  // no lead byte nearby: not UTF-8, cut anywhere
}

// Bytes at the end of text that begin a UTF-8 sequence (a lead byte and
// fewer continuation bytes than it announces); 0 when text ends on a whole
// character or on bytes that are not UTF-8.
inline std::size_t incomplete_utf8_tail(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t width = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return width > back ? back : 0;
    }
    return 0;
}

// Copies text into dst[size] with its terminating zero, cut at a whole
// UTF-8 character. Returns true when all of text fitted.
inline bool copy_utf8(char *dst, std::size_t size, std::string_view text) {
    if (size == 0) return text.empty();
    const std::size_t n = utf8_prefix(text, size - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
    return n == text.size();
}

// Bounded length of a zero-terminated text inside a fixed buffer.
inline std::size_t bounded_length(const char *text, std::size_t size) {
    const void *zero = std::memchr(text, 0, size);
    return zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - text) : size;
}

// Each byte of a zero-terminated text (null is allowed) through
// std::toupper, as TOUPPER does.
inline void to_upper(char *text) noexcept {
    for (; text && *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// Runs body and gives failure instead of letting an exception (only
// std::bad_alloc can arise) cross into the C caller.
template <typename Result, typename Body>
Result without_exceptions(Result failure, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The rule of every struct that begins with a size (dbutil/export.h): the
// smallest size of its first release, below which a call refuses it. A
// struct whose first release is this one accepts no smaller size.
template <typename Struct>
inline constexpr std::size_t kFirstReleaseSize = sizeof(Struct);
// Structs that took fields on after their first release, or that were
// always read as far as their size goes: the size field alone is their
// first release, every field past it taking its default.
template <>
inline constexpr std::size_t kFirstReleaseSize<dbutil_import_options> = sizeof(std::size_t);
template <>
inline constexpr std::size_t kFirstReleaseSize<dbutil_catalogue_settings> = sizeof(std::size_t);
template <>
inline constexpr std::size_t kFirstReleaseSize<dbutil_sync_options> = sizeof(std::size_t);
template <>
inline constexpr std::size_t kFirstReleaseSize<dbutil_sync_summary> = sizeof(std::size_t);
template <>
inline constexpr std::size_t kFirstReleaseSize<dbutil_apply_options> = sizeof(std::size_t);
// A result struct that took a field on: its first release ended before it.
template <>
inline constexpr std::size_t kFirstReleaseSize<dbutil_apply_result> = offsetof(dbutil_apply_result, target);

// An options struct as the host gave it: into holds the defaults, and the
// first given->size bytes of given (at most the whole struct) replace
// them; into's size is then this library's. False, with into untouched,
// when given->size is below the struct's first release. A null given is
// all defaults.
template <typename Struct>
bool read_sized(const Struct *given, Struct &into) {
    if (!given) return true;
    if (given->size < kFirstReleaseSize<Struct>) return false;
    std::memcpy(&into, given, given->size < sizeof into ? given->size : sizeof into);
    into.size = sizeof into;
    return true;
}

// A result struct handed back to a host that sized it: the first
// out->size bytes of value (at most the whole struct), out->size kept.
// False, with out untouched, when out->size is below the struct's first
// release.
template <typename Struct>
bool write_sized(Struct *out, const Struct &value) {
    if (out->size < kFirstReleaseSize<Struct>) return false;
    const std::size_t size = out->size < sizeof value ? out->size : sizeof value;
    std::memcpy(out, &value, size);
    out->size = size;
    return true;
}

// The line "ERROR:masterDB sqlite3_prepare failed: RC TEXT\n" of a
// statement that could not be prepared on db.
std::string prepare_failure_line(int rc, sqlite3 *db);

// Steps a bound "select S,CB" of one singer once and keeps its S (when
// above 1) in s_value and its CB (when 1) in cb_value; nothing else
// changes them.
void keep_singer_values(sqlite3_stmt *stmt, int &s_value, int &cb_value);

// The text printf would write for format and args (consumed), whole.
std::string formatted(const char *format, std::va_list args);

}  // namespace dbutil

#endif
