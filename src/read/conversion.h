// Big5 and UTF-8 conversion by table lookup. Internal to the library: the
// exported Big5ToUtf8 and Utf8ToBig5 are thin wrappers.
//
// Big5 text decodes as code page 950 wherever code page 950 maps a pair;
// a pair it leaves unmapped decodes as Hong Kong's extension (HKSCS) where
// that maps it. The way back knows code page 950 only, so stroke lookups
// see exactly the Big5 of code page 950.
#ifndef DBUTIL_TEXT_CONVERT_H
#define DBUTIL_TEXT_CONVERT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dbutil {

// Both directions, filled once from the system's converters so that every
// mapped character converts exactly as iconv converts it.
class Big5Tables {
public:
    // UTF-8 form of one Big5 pair: a character of two to four bytes, or a
    // letter with its combining mark (two characters, four bytes), as the
    // extension gives a few pairs, followed by zeros. No byte of a
    // non-ASCII character is zero, so the zeros tell the length, and a form
    // of length 0 marks a second byte that is no trail byte: the lead byte
    // stands alone.
    struct alignas(4) Utf8Form {
        uint8_t bytes[4];

        unsigned length() const noexcept {
            return bytes[3] != 0 ? 4 : bytes[2] != 0 ? 3 : bytes[1] != 0 ? 2 : bytes[0] != 0 ? 1 : 0;
        }
    };

    static_assert(sizeof(Utf8Form) == 4, "one aligned load per pair");

    static constexpr unsigned kFirstLead = 0x81;
    static constexpr unsigned kLastLead = 0xFE;

    // Asks iconv's converter `charset` about every pair and code point,
    // then `extension` (null for none) about the pairs charset leaves
    // unmapped. Without a converter for charset only ASCII is mapped and
    // every other character is replaced; without one for extension the
    // unmapped pairs stay replaced.
    Big5Tables(const char *charset, const char *extension) noexcept;

    bool has_converter() const noexcept { return has_converter_; }
    // Pairs that only the extension maps.
    std::size_t extension_pairs() const noexcept { return extension_pairs_; }

    // lead must lie in kFirstLead..kLastLead.
    const Utf8Form &utf8_of_pair(unsigned char lead, unsigned char trail) const noexcept {
        return to_utf8_[index(lead, trail)];
    }
    // Whether only the extension maps the pair; lead as above.
    bool is_extension_pair(unsigned char lead, unsigned char trail) const noexcept {
        return extension_bit(index(lead, trail));
    }

    // Big5 code (lead * 256 + trail) of a code point in charset, 0 when it
    // has none.
    uint16_t big5_of(uint32_t code_point) const noexcept {
        return code_point < to_big5_.size() ? to_big5_[code_point] : uint16_t{0};
    }

private:
    static constexpr unsigned kPairs = (kLastLead - kFirstLead + 1) * 256;
    static unsigned index(unsigned char lead, unsigned char trail) noexcept {
        return (lead - kFirstLead) * 256u + trail;
    }
    bool extension_bit(unsigned at) const noexcept { return (unsigned{extension_[at / 8]} >> (at % 8) & 1u) != 0; }
    void set_extension_bit(unsigned at) noexcept {
        extension_[at / 8] = static_cast<uint8_t>(extension_[at / 8] | 1u << (at % 8));
    }

    std::array<Utf8Form, kPairs> to_utf8_;
    std::array<uint8_t, kPairs / 8> extension_;  // a bit for each pair
    std::array<uint16_t, 0x10000> to_big5_;      // the Basic Multilingual Plane
    std::size_t extension_pairs_ = 0;
    bool has_converter_ = false;
};

// The library's tables, built from "CP950" and "BIG5-HKSCS" on first use.
const Big5Tables &big5_tables();

// The conversions behind Big5ToUtf8 and Utf8ToBig5, with the same rules
// and room; src == dst converts in place. Return the result's length.
std::size_t big5_to_utf8(const Big5Tables &tables, const char *src, char *dst) noexcept;
std::size_t utf8_to_big5(const Big5Tables &tables, const char *src, char *dst) noexcept;

// Length of the longest prefix of a Big5ToUtf8 result, at most limit
// bytes, that ends between the characters of its pairs: neither inside a
// UTF-8 sequence nor between a letter and the combining mark that one
// pair gave with it.
std::size_t decoded_big5_prefix(std::string_view utf8, std::size_t limit) noexcept;

// The HKSCS characters of a Big5 text: the pairs that decode through the
// extension, found as Big5ToUtf8 reads the text (up to its end or a zero
// byte), one table lookup per pair. Writes the byte offsets of the first
// `capacity` such pairs, in order, to offsets (which may be null when
// capacity is 0) and returns how many the text holds in all, so 0 means
// that code page 950 alone decodes it.
std::size_t hkscs_pair_offsets(const Big5Tables &tables, std::string_view big5, std::size_t *offsets,
                               std::size_t capacity) noexcept;
// The same with the library's tables.
std::size_t hkscs_pair_offsets(std::string_view big5, std::size_t *offsets, std::size_t capacity) noexcept;
// Whether a Big5 text holds any HKSCS character; stops at the first.
bool has_hkscs_pair(std::string_view big5) noexcept;

}  // namespace dbutil

#endif
