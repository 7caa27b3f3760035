// The readings table, generated at build time by make_readings.py from
// Unihan and UnicodeData (see docs/search.md); its definitions are in the
// build tree's readings_data.cpp.
#ifndef DBUTIL_SEARCH_READINGS_DATA_H
#define DBUTIL_SEARCH_READINGS_DATA_H

#include <cstddef>
#include <cstdint>

namespace dbutil::search {

// A Mandarin syllable without its tone: pinyin (ü written v) and zhuyin.
struct Syllable {
    const char *pinyin;
    const char *zhuyin;
};

// A character with readings. readings: bits 8-31 the offset of its first
// reading in kReadingPool, bits 4-7 how many Mandarin readings follow there,
// bits 0-3 how many Cantonese readings follow those.
struct HanEntry {
    uint32_t code;
    uint32_t readings;
};

// A character and its folded form.
struct FoldEntry {
    uint32_t code;
    uint32_t folded;
};

extern const char kUnicodeVersion[];
extern const Syllable kMandarinSyllables[];
extern const std::size_t kMandarinSyllableCount;
extern const char *const kJyutpingSyllables[];
extern const std::size_t kJyutpingSyllableCount;
// Sorted by code.
extern const HanEntry kHanEntries[];
extern const std::size_t kHanEntryCount;
// A reading: syllable index * 8 + tone (1-5 Mandarin, 1-6 Cantonese); the
// index is into kMandarinSyllables or kJyutpingSyllables by its place.
extern const uint16_t kReadingPool[];
// Sorted by code.
extern const FoldEntry kFoldEntries[];
extern const std::size_t kFoldEntryCount;
// The size of the arrays above, as the generator counted them.
extern const std::size_t kTableBytes;

}  // namespace dbutil::search

#endif
