// The search's view of a text: code points, their folded forms, their
// readings, and the elements that initials are typed against.
#ifndef DBUTIL_SEARCH_TEXT_H
#define DBUTIL_SEARCH_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dbutil::search {

// Bytes that are no UTF-8 decode one by one to kRawByte + the byte, so a
// text's units always encode back to its own bytes.
constexpr uint32_t kRawByte = 0x110000;

// The code point (or raw byte) at text[at], and its length in bytes there.
uint32_t decode_utf8(std::string_view text, std::size_t at, std::size_t &length);
// Appends the UTF-8 of code (or the raw byte) to out.
void append_utf8(std::string &out, uint32_t code);
// The units of text, in order.
std::vector<uint32_t> decode_all(std::string_view text);

// The folded form of one code point: full and half width to the usual
// form, letter case to lower case, traditional to simplified.
uint32_t fold_code(uint32_t code);
// The folded text, unit by unit.
std::string fold_text(std::string_view text);

// The three reading systems.
enum class System { pinyin = 0, zhuyin = 1, jyutping = 2 };
constexpr int kSystems = 3;

// The readings of a character: none when Unihan gives it none (nor its
// folded form). Each reading is syllable index * 8 + tone.
struct Readings {
    const uint16_t *mandarin = nullptr;
    int mandarin_count = 0;
    const uint16_t *cantonese = nullptr;
    int cantonese_count = 0;
};
Readings readings_of(uint32_t code);

// Syllable texts of a reading (without the tone).
const char *pinyin_text(uint16_t reading);
const char *zhuyin_text(uint16_t reading);
const char *jyutping_text(uint16_t reading);
inline int tone_of(uint16_t reading) { return reading & 7; }

// True for a CJK ideograph, which is an element of a name even without
// readings.
bool is_han(uint32_t code);
// True for a zhuyin symbol.
bool is_zhuyin(uint32_t code);

// One element of a name as initials see it: a Han character (the initials
// of its readings in each system), a Latin word (its first letter) or a
// digit (itself). Other characters are no element.
// The distinct initials of one element in one system, held in place (a
// character's readings give at most kMaxInitials distinct initials).
class InitialSet {
public:
    static constexpr std::size_t kMaxInitials = 16;
    const uint32_t *begin() const { return codes_; }
    const uint32_t *end() const { return codes_ + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint32_t operator[](std::size_t i) const { return codes_[i]; }
    bool contains(uint32_t code) const;
    // Adds code unless it is there already (or the set is full).
    void add(uint32_t code);

private:
    uint32_t codes_[kMaxInitials] = {};
    std::size_t count_ = 0;
};

struct Element {
    // The initials by system, each a code point: a-z, 0-9 or a zhuyin
    // symbol; a Han character without readings has none.
    InitialSet initials[kSystems];
};
std::vector<Element> elements_of(std::string_view text);

// True when the units of text[at..] form a Latin letter (after folding).
inline bool is_latin_letter(uint32_t folded) { return folded >= 'a' && folded <= 'z'; }
inline bool is_digit(uint32_t folded) { return folded >= '0' && folded <= '9'; }

}  // namespace dbutil::search

#endif
