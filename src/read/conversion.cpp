// Big5 <-> UTF-8 conversion for hosts that bring none.
//
// The system's iconv is asked once, on first use, about every Big5 pair
// (code page 950 first, then HKSCS about the pairs code page 950 leaves
// unmapped) and about every code point the code page 950 pairs produce;
// the answers fill the tables and the conversions are plain lookups
// afterwards. Big5ToUtf8 and Utf8ToBig5 are defined here only and never
// called from this file, so a host that defines its own gets them used by
// the whole library.
#include "read/conversion.h"

#include "dbutil.h"
#include "internal.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace dbutil {
namespace {

constexpr unsigned char kReplacementUtf8[3] = {0xEF, 0xBF, 0xBD};  // U+FFFD
constexpr unsigned char kQuestionBig5[2] = {0xA1, 0x48};           // full-width "?"

constexpr bool is_trail(unsigned c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFE); }
constexpr bool is_lead(unsigned c) { return c >= Big5Tables::kFirstLead && c <= Big5Tables::kLastLead; }
constexpr bool is_continuation(unsigned c) { return (c & 0xC0) == 0x80; }

constexpr unsigned kTrailCount = 0x7E - 0x40 + 1 + 0xFE - 0xA1 + 1;

// An iconv handle, closed with its owner.
class Converter {
public:
    // A null charset opens nothing.
    Converter(const char *to, const char *from) noexcept : cd_(to && from ? iconv_open(to, from) : closed()) {}
    ~Converter() {
        if (is_open()) iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool is_open() const noexcept { return cd_ != closed(); }

    // Converts records, each a few bytes followed by "\n" (the same byte in
    // both encodings), in as few calls as iconv allows: out receives each
    // record's conversion followed by "\n", and a record that iconv refuses
    // becomes a lone "\n". Returns the output length, 0 when out is too
    // small.
    std::size_t convert_records(const unsigned char *in, std::size_t in_size, unsigned char *out,
                                std::size_t out_size) const noexcept {
        char *in_ptr = const_cast<char *>(reinterpret_cast<const char *>(in));  // iconv's interface; never written
        char *out_ptr = reinterpret_cast<char *>(out);
        std::size_t in_left = in_size;
        std::size_t out_left = out_size;
        while (in_left > 0) {
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1)) break;
            if (errno == E2BIG) return 0;
            // Refused: drop what this record wrote and go on after its "\n".
            const void *end = std::memchr(in_ptr, '\n', in_left);
            if (!end) break;
            while (out_ptr > reinterpret_cast<char *>(out) && out_ptr[-1] != '\n') {
                --out_ptr;
                ++out_left;
            }
            if (out_left == 0) return 0;
            *out_ptr++ = '\n';
            --out_left;
            const std::size_t skipped = static_cast<std::size_t>(static_cast<const char *>(end) - in_ptr) + 1;
            in_ptr += skipped;
            in_left -= skipped;
        }
        return out_size - out_left;
    }

private:
    static iconv_t closed() noexcept { return reinterpret_cast<iconv_t>(std::intptr_t{-1}); }

    iconv_t cd_;
};

uint32_t decode_utf8(const uint8_t *bytes, std::size_t length) {
    if (length == 2) return (uint32_t{bytes[0] & 0x1Fu} << 6) | (bytes[1] & 0x3Fu);
    return (uint32_t{bytes[0] & 0x0Fu} << 12) | (uint32_t{bytes[1] & 0x3Fu} << 6) | (bytes[2] & 0x3Fu);
}

// Whether bytes are whole UTF-8 characters, none of them ASCII: what one
// Big5 pair may stand for.
bool non_ascii_characters(const unsigned char *bytes, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const unsigned c = bytes[at];
        const std::size_t width = c >= 0xC2 && c <= 0xDF   ? 2
                                  : c >= 0xE0 && c <= 0xEF ? 3
                                  : c >= 0xF0 && c <= 0xF4 ? 4
                                                           : 0;
        if (width == 0 || width > size - at) return false;
        for (std::size_t k = 1; k < width; ++k)
            if (!is_continuation(bytes[at + k])) return false;
        at += width;
    }
    return size > 0;
}

// One step of a conversion: the input bytes it consumed and what it writes.
// The steps are forced inline into the conversion loops: a Piece returned
// through memory costs more than the table lookup.
struct Piece {
    uint8_t consumed;
    uint8_t length;
    unsigned char bytes[4];
};

[[gnu::always_inline]] inline Piece next_big5(const Big5Tables &tables, const unsigned char *p) noexcept {
    const unsigned char c = p[0];
    if (c < 0x80) return {1, 1, {c, 0, 0, 0}};
    if (is_lead(c)) {
        // p[1] exists: at worst it is the terminating zero, no trail byte.
        const Big5Tables::Utf8Form &form = tables.utf8_of_pair(c, p[1]);
        if (form.bytes[0] != 0)
            return {
                2, static_cast<uint8_t>(form.length()), {form.bytes[0], form.bytes[1], form.bytes[2], form.bytes[3]}};
    }
    return {1, 3, {kReplacementUtf8[0], kReplacementUtf8[1], kReplacementUtf8[2], 0}};
}

// Well-formed UTF-8 only: overlongs, surrogates, code points above
// U+10FFFF and cut sequences make their first byte invalid on its own.
// The look-ahead stops at the first byte that is no continuation, so it
// never passes the terminating zero.
[[gnu::always_inline]] inline Piece next_utf8(const Big5Tables &tables, const unsigned char *p) noexcept {
    const unsigned char c = p[0];
    if (c < 0x80) return {1, 1, {c, 0, 0, 0}};
    uint8_t width = 1;
    uint32_t code_point = 0;
    if (c >= 0xE0 && c <= 0xEF) {  // first: where nearly all of Big5 lies
        const unsigned low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = c == 0xED ? 0x9F : 0xBF;
        if (p[1] >= low && p[1] <= high && is_continuation(p[2])) {
            width = 3;
            code_point = (uint32_t{c & 0x0Fu} << 12) | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
        }
    } else if (c >= 0xC2 && c <= 0xDF) {
        if (is_continuation(p[1])) {
            width = 2;
            code_point = (uint32_t{c & 0x1Fu} << 6) | (p[1] & 0x3Fu);
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        const unsigned low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned high = c == 0xF4 ? 0x8F : 0xBF;
        if (p[1] >= low && p[1] <= high && is_continuation(p[2]) && is_continuation(p[3]))
            width = 4;  // a whole character beyond the BMP: no Big5 form
    }
    // An invalid byte leaves code_point 0, which has no Big5 form either.
    const uint16_t code = tables.big5_of(code_point);
    if (code == 0) return {width, 2, {kQuestionBig5[0], kQuestionBig5[1], 0, 0}};
    return {width, 2, {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xFF), 0, 0}};
}

// Apart, every piece writes three bytes, so the copy has a fixed size:
// bytes past its length are overwritten by the next piece or the zero,
// and all of them lie within the result. Only a four-byte piece writes a
// fourth.
template <typename Next>
std::size_t convert_apart(const unsigned char *src, unsigned char *dst, Next next) noexcept {
    std::size_t write = 0;
    for (unsigned char c; (c = *src) != 0;) {
        if (c < 0x80) {
            dst[write++] = c;
            ++src;
            continue;
        }
        const Piece piece = next(src);
        dst[write] = piece.bytes[0];
        dst[write + 1] = piece.bytes[1];
        dst[write + 2] = piece.bytes[2];
        if (piece.length == 4) dst[write + 3] = piece.bytes[3];
        write += piece.length;
        src += piece.consumed;
    }
    dst[write] = 0;
    return write;
}

// In place, the output is written over input already read. Where the
// output would catch up with unread input, the unread rest (with its zero)
// moves right just far enough that no later piece can overtake it. Big5
// pieces never shrink, so the moved rest ends exactly where the result
// ends; UTF-8 may shrink after growing, so while converting the moved
// rest may use the documented room (2 * length + 1) beyond the result.
template <typename Next>
std::size_t convert_in_place_shifting(unsigned char *text, Next next) noexcept {
    std::size_t read = 0;
    std::size_t write = 0;  // never beyond read
    while (text[read] != 0) {
        const Piece piece = next(text + read);
        if (write + piece.length > read + piece.consumed) {
            // Lowest start for the rest at which no piece's output passes
            // the end of its input: write + the rest's largest growth.
            std::size_t in = 0;
            std::size_t out = 0;
            std::size_t start = read;
            while (text[read + in] != 0) {
                const Piece ahead = next(text + read + in);
                in += ahead.consumed;
                out += ahead.length;
                if (write + out > start + in) start = write + out - in;
            }
            std::memmove(text + start, text + read, in + 1);
            read = start;
            continue;
        }
        for (std::size_t k = 0; k < piece.length; ++k) text[write + k] = piece.bytes[k];
        write += piece.length;
        read += piece.consumed;
    }
    text[write] = 0;
    return write;
}

// Results that surely fit this many bytes convert in place through a stack
// buffer: the library's own calls (text values of up to 127 bytes, names
// of up to 255) all do. Longer text takes the slower shifting path, which
// needs no buffer at all, so no call ever allocates.
constexpr std::size_t kScratchSize = 1024;

template <typename Next>
std::size_t convert(const char *src, char *dst, std::size_t growth, Next next) noexcept {
    auto *out = reinterpret_cast<unsigned char *>(dst);
    if (src != dst) return convert_apart(reinterpret_cast<const unsigned char *>(src), out, next);
    if (std::strlen(src) <= (kScratchSize - 1) / growth) {
        unsigned char scratch[kScratchSize];
        const std::size_t written = convert_apart(out, scratch, next);
        std::memcpy(out, scratch, written + 1);
        return written;
    }
    return convert_in_place_shifting(out, next);
}

int as_result(std::size_t length) { return static_cast<int>(std::min<std::size_t>(length, INT_MAX)); }

// Converts the pairs of one lead byte with the given trail bytes (at most
// kTrailCount of them), a line each, in one text, and calls keep(trail,
// bytes, size) with each answer that iconv gave (refused pairs give none).
template <typename Keep>
void convert_pairs(const Converter &converter, unsigned lead, const unsigned char *trails, std::size_t count,
                   Keep keep) noexcept {
    unsigned char pairs[kTrailCount * 3];
    for (std::size_t i = 0; i < count; ++i) {
        pairs[i * 3] = static_cast<unsigned char>(lead);
        pairs[i * 3 + 1] = trails[i];
        pairs[i * 3 + 2] = '\n';
    }
    unsigned char utf8[kTrailCount * 8];
    const std::size_t length = converter.convert_records(pairs, count * 3, utf8, sizeof utf8);
    std::size_t record = 0;
    for (std::size_t start = 0, at = 0; at < length && record < count; ++at) {
        if (utf8[at] != '\n') continue;
        keep(trails[record], utf8 + start, at - start);
        ++record;
        start = at + 1;
    }
}

}  // namespace

Big5Tables::Big5Tables(const char *charset, const char *extension) noexcept {
    constexpr Utf8Form kReplacementForm{{kReplacementUtf8[0], kReplacementUtf8[1], kReplacementUtf8[2], 0}};
    for (unsigned lead = kFirstLead; lead <= kLastLead; ++lead) {
        for (unsigned trail = 0; trail < 256; ++trail)
            to_utf8_[(lead - kFirstLead) * 256u + trail] = is_trail(trail) ? kReplacementForm : Utf8Form{{0, 0, 0, 0}};
    }
    extension_.fill(0);
    to_big5_.fill(0);

    const Converter to_utf8("UTF-8", charset);
    const Converter to_cp950(charset, "UTF-8");
    if (!to_utf8.is_open() || !to_cp950.is_open()) return;
    has_converter_ = true;

    unsigned char all_trails[kTrailCount];
    std::size_t trail_count = 0;
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail)
        if (is_trail(trail)) all_trails[trail_count++] = static_cast<unsigned char>(trail);

    // Keep one character of two or three bytes: a pair never stands for
    // ASCII, and code page 950 lies in the BMP.
    for (unsigned lead = kFirstLead; lead <= kLastLead; ++lead) {
        Utf8Form *row = &to_utf8_[(lead - kFirstLead) * 256u];
        convert_pairs(to_utf8, lead, all_trails, trail_count,
                      [row](unsigned char trail, const unsigned char *bytes, std::size_t size) {
                          const bool one_character = (size == 2 && bytes[0] >= 0xC2 && bytes[0] <= 0xDF) ||
                                                     (size == 3 && bytes[0] >= 0xE0 && bytes[0] <= 0xEF);
                          if (!one_character) return;
                          row[trail] = Utf8Form{{0, 0, 0, 0}};
                          std::memcpy(row[trail].bytes, bytes, size);
                      });
    }

    // The extension, asked only about the pairs still unmapped, may give a
    // character beyond the BMP or a letter with its combining mark: keep
    // whole non-ASCII characters of up to four bytes.
    const Converter extension_to_utf8("UTF-8", extension);
    if (extension_to_utf8.is_open()) {
        for (unsigned lead = kFirstLead; lead <= kLastLead; ++lead) {
            Utf8Form *row = &to_utf8_[(lead - kFirstLead) * 256u];
            unsigned char unmapped[kTrailCount];
            std::size_t count = 0;
            for (std::size_t i = 0; i < trail_count; ++i)
                if (std::memcmp(&row[all_trails[i]], &kReplacementForm, sizeof kReplacementForm) == 0)
                    unmapped[count++] = all_trails[i];
            convert_pairs(extension_to_utf8, lead, unmapped, count,
                          [this, lead, row](unsigned char trail, const unsigned char *bytes, std::size_t size) {
                              if (size > sizeof row[trail].bytes || !non_ascii_characters(bytes, size)) return;
                              row[trail] = Utf8Form{{0, 0, 0, 0}};
                              std::memcpy(row[trail].bytes, bytes, size);
                              set_extension_bit(index(static_cast<unsigned char>(lead), trail));
                              ++extension_pairs_;
                          });
        }
    }

    // A code point that several pairs produce maps back the way iconv maps
    // it. Code points no code page 950 pair produces have no Big5 form here
    // (of those, iconv maps only U+0080, to a single byte that is no Big5
    // character). All of them go to iconv in one text, a line each.
    // Room for every pair's character; allocated once, without throwing.
    constexpr std::size_t kMostCharacters = (kLastLead - kFirstLead + 1) * kTrailCount;
    std::unique_ptr<uint32_t[]> code_points(new (std::nothrow) uint32_t[kMostCharacters]);
    std::unique_ptr<unsigned char[]> text(new (std::nothrow) unsigned char[kMostCharacters * 4]);
    std::unique_ptr<unsigned char[]> big5(new (std::nothrow) unsigned char[kMostCharacters * 8]);
    if (!code_points || !text || !big5) return;  // no reverse table: every character is replaced
    std::size_t characters = 0;
    std::size_t text_size = 0;
    for (unsigned at = 0; at < kPairs; ++at) {
        const Utf8Form &form = to_utf8_[at];
        if (form.length() < 2 || extension_bit(at) || std::memcmp(&form, &kReplacementForm, sizeof form) == 0) continue;
        const uint32_t code_point = decode_utf8(form.bytes, form.length());
        if (to_big5_[code_point] != 0) continue;
        to_big5_[code_point] = 1;  // seen; the real code follows below
        code_points[characters++] = code_point;
        std::memcpy(text.get() + text_size, form.bytes, form.length());
        text_size += form.length();
        text[text_size++] = '\n';
    }
    const std::size_t length = to_cp950.convert_records(text.get(), text_size, big5.get(), kMostCharacters * 8);
    std::size_t record = 0;
    for (std::size_t start = 0, at = 0; at < length && record < characters; ++at) {
        if (big5[at] != '\n') continue;
        const bool pair = at - start == 2 && is_lead(big5[start]) && is_trail(big5[start + 1]);
        to_big5_[code_points[record]] = pair ? static_cast<uint16_t>(big5[start] << 8 | big5[start + 1]) : uint16_t{0};
        ++record;
        start = at + 1;
    }
    for (; record < characters; ++record) to_big5_[code_points[record]] = 0;
}

const Big5Tables &big5_tables() {
    static const Big5Tables tables("CP950", "BIG5-HKSCS");
    return tables;
}

std::size_t big5_to_utf8(const Big5Tables &tables, const char *src, char *dst) noexcept {
    return convert(src, dst, 3, [&tables](const unsigned char *p) { return next_big5(tables, p); });
}

std::size_t utf8_to_big5(const Big5Tables &tables, const char *src, char *dst) noexcept {
    return convert(src, dst, 2, [&tables](const unsigned char *p) { return next_utf8(tables, p); });
}

std::size_t decoded_big5_prefix(std::string_view utf8, std::size_t limit) noexcept {
    const std::size_t cut = utf8_prefix(utf8, limit);
    if (cut == 0 || cut >= utf8.size()) return cut;
    // U+0300..U+036F, the marks a pair may give after its letter.
    const auto first = static_cast<unsigned char>(utf8[cut]);
    const auto second = cut + 1 < utf8.size() ? static_cast<unsigned char>(utf8[cut + 1]) : 0u;
    const bool mark =
        (first == 0xCC && second >= 0x80 && second <= 0xBF) || (first == 0xCD && second >= 0x80 && second <= 0xAF);
    return mark ? utf8_prefix(utf8, cut - 1) : cut;
}

namespace {

// Calls visit(offset) for each pair of big5 that decodes through the
// extension, read as next_big5 reads (a lead byte takes the next byte when
// that is a trail byte, the end of the text counting as none), until the
// end, a zero byte, or visit returning false.
template <typename Visit>
void for_each_hkscs_pair(const Big5Tables &tables, std::string_view big5, Visit visit) noexcept {
    for (std::size_t at = 0; at < big5.size();) {
        const auto c = static_cast<unsigned char>(big5[at]);
        if (c == 0) return;
        if (is_lead(c) && at + 1 < big5.size() && is_trail(static_cast<unsigned char>(big5[at + 1]))) {
            if (tables.is_extension_pair(c, static_cast<unsigned char>(big5[at + 1])) && !visit(at)) return;
            at += 2;
            continue;
        }
        ++at;
    }
}

}  // namespace

std::size_t hkscs_pair_offsets(const Big5Tables &tables, std::string_view big5, std::size_t *offsets,
                               std::size_t capacity) noexcept {
    std::size_t found = 0;
    for_each_hkscs_pair(tables, big5, [&](std::size_t offset) {
        if (found < capacity) offsets[found] = offset;
        ++found;
        return true;
    });
    return found;
}

std::size_t hkscs_pair_offsets(std::string_view big5, std::size_t *offsets, std::size_t capacity) noexcept {
    return hkscs_pair_offsets(big5_tables(), big5, offsets, capacity);
}

bool has_hkscs_pair(std::string_view big5) noexcept {
    bool found = false;
    for_each_hkscs_pair(big5_tables(), big5, [&found](std::size_t) { return !(found = true); });
    return found;
}

}  // namespace dbutil

extern "C" {

DBUTIL_API int Big5ToUtf8(const char *src, char *dst) {
    if (!src || !dst) {
        if (dst) *dst = '\0';
        return 0;
    }
    return dbutil::as_result(dbutil::big5_to_utf8(dbutil::big5_tables(), src, dst));
}

DBUTIL_API int Utf8ToBig5(const char *src, char *dst) {
    if (!src || !dst) {
        if (dst) *dst = '\0';
        return 0;
    }
    return dbutil::as_result(dbutil::utf8_to_big5(dbutil::big5_tables(), src, dst));
}

}  // extern "C"
