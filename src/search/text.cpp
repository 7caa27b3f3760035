/*
 * Turns UTF-8 text into code points, folds them through sorted tables, and reduces a name to the
 * elements whose initials a search can match. Decoding is the base: decode_all, fold_text and
 * elements_of walk the text by the length decode_utf8 sets. A byte that is not valid UTF-8 becomes
 * a unit of kRawByte plus its value, which append_utf8 turns back into that byte. The lookups are
 * binary searches, so the fold and Han tables must stay in ascending order of code.
 */
#include "search/text.h"

#include "search/readings_data.h"

#include <algorithm>

namespace dbutil::search {

// at must be below text.size(). E4 B8 AD starts as 4, becomes 0x138 with the second byte and
// 0x4E2D with the third, and length is 3.
uint32_t decode_utf8(std::string_view text, std::size_t at, std::size_t &length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Every failing return leaves this 1, so callers pass over a single bad byte and try again at
    // the next; their loops depend on it never being 0.
    length = 1;
    if (lead < 0x80) return lead;
    std::size_t need;
    uint32_t code;
    uint32_t minimum;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, code = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, code = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, code = lead & 0x07u, minimum = 0x10000;
    } else {
        return kRawByte + lead;
    }
    if (text.size() - at <= need) return kRawByte + lead;
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char c = byte(at + i);
        if ((c & 0xC0) != 0x80) return kRawByte + lead;
        code = (code << 6) | (c & 0x3Fu);
    }
    // Rejects overlong forms (E0 80 80 is below 0x800), surrogates, and values past the end of
    // Unicode, which F4 can still lead to.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kRawByte + lead;
    length = need + 1;
    return code;
}

void append_utf8(std::string &out, uint32_t code) {
    // Tested first, so that a raw unit is written as its one byte and not encoded as a code point.
    if (code >= kRawByte) {
        out += static_cast<char>(static_cast<unsigned char>(code - kRawByte));
    } else if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::vector<uint32_t> decode_all(std::string_view text) {
    std::vector<uint32_t> units;
    for (std::size_t at = 0, length = 0; at < text.size(); at += length) units.push_back(decode_utf8(text, at, length));
    return units;
}

// One code gives one code, so folding keeps the number of units, though the UTF-8 length may
// change.
uint32_t fold_code(uint32_t code) {
    if (code < 0x80) return code >= 'A' && code <= 'Z' ? code + 32 : code;
    const FoldEntry *end = kFoldEntries + kFoldEntryCount;
    const FoldEntry *found =
        std::lower_bound(kFoldEntries, end, code, [](const FoldEntry &e, uint32_t c) { return e.code < c; });
    return found != end && found->code == code ? found->folded : code;
}

std::string fold_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0, length = 0; at < text.size(); at += length)
        append_utf8(out, fold_code(decode_utf8(text, at, length)));
    return out;
}

namespace {

const HanEntry *find_han(uint32_t code) {
    const HanEntry *end = kHanEntries + kHanEntryCount;
    const HanEntry *found =
        std::lower_bound(kHanEntries, end, code, [](const HanEntry &e, uint32_t c) { return e.code < c; });
    return found != end && found->code == code ? found : nullptr;
}

}  // namespace

// The character's own entry wins; its folded form is tried only when it has none. The result
// points into kReadingPool and copies nothing.
Readings readings_of(uint32_t code) {
    const HanEntry *entry = find_han(code);
    if (!entry) {
        const uint32_t folded = fold_code(code);
        if (folded != code) entry = find_han(folded);
    }
    Readings out;
    if (!entry) return out;
    // The pool offset is above bit 8, the Mandarin count in bits 4 to 7, the Cantonese count in
    // bits 0 to 3. 0x1232 means offset 18: three Mandarin readings at 18 to 20, then two Cantonese
    // at 21 and 22.
    const uint16_t *first = kReadingPool + (entry->readings >> 8);
    out.mandarin = first;
    out.mandarin_count = static_cast<int>((entry->readings >> 4) & 0xF);
    out.cantonese = first + out.mandarin_count;
    out.cantonese_count = static_cast<int>(entry->readings & 0xF);
    return out;
}

// The syllable index is the reading without its low three bits, so 40 and 41 both name syllable 5.
const char *pinyin_text(uint16_t reading) { return kMandarinSyllables[reading >> 3].pinyin; }
const char *zhuyin_text(uint16_t reading) { return kMandarinSyllables[reading >> 3].zhuyin; }
const char *jyutping_text(uint16_t reading) { return kJyutpingSyllables[reading >> 3]; }

bool is_han(uint32_t code) {
    return (code >= 0x3400 && code <= 0x4DBF) || (code >= 0x4E00 && code <= 0x9FFF) ||
           (code >= 0xF900 && code <= 0xFAFF) || (code >= 0x20000 && code <= 0x3FFFF) || code == 0x3007;
}

bool is_zhuyin(uint32_t code) { return (code >= 0x3105 && code <= 0x312F) || (code >= 0x31A0 && code <= 0x31BF); }

bool InitialSet::contains(uint32_t code) const { return std::find(begin(), end(), code) != end(); }

// Duplicates are dropped, and so is anything new once kMaxInitials are held; the order is that of
// first appearance.
void InitialSet::add(uint32_t code) {
    if (count_ < kMaxInitials && !contains(code)) codes_[count_++] = code;
}

// A run of Latin letters is one element with its first letter as initial, while each digit and
// each Han character is its own: "Hey 19" gives h, 1, 9.
std::vector<Element> elements_of(std::string_view text) {
    std::vector<Element> elements;
    bool in_word = false;
    for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
        const uint32_t code = decode_utf8(text, at, length);
        const uint32_t folded = fold_code(code);
        if (is_latin_letter(folded)) {
            if (!in_word) {
                Element word;
                for (auto &set : word.initials) set.add(folded);
                elements.push_back(std::move(word));
            }
            in_word = true;
            continue;
        }
        // Anything but a letter ends the word, even if it yields no element, so "a1b" gives three
        // elements.
        in_word = false;
        if (is_digit(folded)) {
            Element digit;
            for (auto &set : digit.initials) set.add(folded);
            elements.push_back(std::move(digit));
            continue;
        }
        const Readings readings = readings_of(code);
        // A Han character without readings still becomes an element, with empty initial sets, so
        // later elements keep their positions. Other symbols are skipped.
        if (readings.mandarin_count == 0 && readings.cantonese_count == 0 && !is_han(folded)) continue;
        Element han;
        std::size_t used = 0;
        for (int i = 0; i < readings.mandarin_count; ++i) {
            han.initials[0].add(static_cast<unsigned char>(pinyin_text(readings.mandarin[i])[0]));
            // Zhuyin symbols take several bytes in UTF-8, so the first one is decoded, whereas
            // pinyin and jyutping need only their first byte.
            han.initials[1].add(decode_utf8(zhuyin_text(readings.mandarin[i]), 0, used));
        }
        for (int i = 0; i < readings.cantonese_count; ++i)
            han.initials[2].add(static_cast<unsigned char>(jyutping_text(readings.cantonese[i])[0]));
        elements.push_back(std::move(han));
    }
    return elements;
}

}  // namespace dbutil::search
