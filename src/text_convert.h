// Big5 (code page 950) and UTF-8 conversion by table lookup. Internal to
// the library: the exported Big5ToUtf8 and Utf8ToBig5 are thin wrappers.
#ifndef DBUTIL_TEXT_CONVERT_H
#define DBUTIL_TEXT_CONVERT_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace dbutil {

// Both directions of code page 950, filled once from the system's
// converter so that every mapped character converts exactly as iconv
// converts it.
class Cp950Tables {
public:
    // UTF-8 form of one Big5 pair; length 0 marks a second byte that is no
    // trail byte, so the lead byte stands alone.
    struct Utf8Form {
        uint8_t length;
        uint8_t bytes[3];
    };

    static constexpr unsigned kFirstLead = 0x81;
    static constexpr unsigned kLastLead = 0xFE;

    // Asks iconv's converter `charset` about every pair and code point.
    // Without such a converter only ASCII is mapped and every other
    // character is replaced.
    explicit Cp950Tables(const char *charset) noexcept;

    bool has_converter() const noexcept { return has_converter_; }

    // lead must lie in kFirstLead..kLastLead.
    const Utf8Form &utf8_of_pair(unsigned char lead, unsigned char trail) const noexcept {
        return to_utf8_[(lead - kFirstLead) * 256u + trail];
    }

    // Big5 code (lead * 256 + trail) of a code point, 0 when it has none.
    uint16_t big5_of(uint32_t code_point) const noexcept {
        return code_point < to_big5_.size() ? to_big5_[code_point] : uint16_t{0};
    }

private:
    std::array<Utf8Form, (kLastLead - kFirstLead + 1) * 256> to_utf8_;
    std::array<uint16_t, 0x10000> to_big5_;  // the Basic Multilingual Plane
    bool has_converter_ = false;
};

// The library's tables, built from "CP950" on first use.
const Cp950Tables &cp950_tables();

// The conversions behind Big5ToUtf8 and Utf8ToBig5, with the same rules
// and room; src == dst converts in place. Return the result's length.
std::size_t big5_to_utf8(const Cp950Tables &tables, const char *src, char *dst) noexcept;
std::size_t utf8_to_big5(const Cp950Tables &tables, const char *src, char *dst) noexcept;

}  // namespace dbutil

#endif
