// The list orders against ICU's Chinese collations as an oracle:
// zh-u-co-pinyin for --sort pinyin, zh-u-co-zhuyin for --sort zhuyin and
// zh-u-co-stroke for the stroke counts the import stores (W).
//
// Over the characters of a sample, every pair that both sides tell apart
// by their first key (the syllable without its tone, or the stroke count)
// must come in the same order. Where the two differ, the test prints how
// often and the pairs, sorted by why:
// - a character of several readings: ICU sorts it by another reading than
//   Unihan's kMandarin, which the list takes;
// - the syllable: both sides read one reading but place it differently;
// - the stroke count: the library's Big5 stroke table and ICU's counts
//   (from Unihan's kTotalStrokes) disagree on the character.
#include "dbutil.h"
#include "search/query.h"
#include "search/readings_data.h"
#include "search/text.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace ds = dbutil::search;

std::string utf8(uint32_t code) {
    std::string out;
    ds::append_utf8(out, code);
    return out;
}

// Characters with readings in the main CJK block, every nth one, and the
// common characters of song names.
std::vector<uint32_t> sample(std::size_t step) {
    std::vector<uint32_t> codes;
    for (std::size_t i = 0; i < ds::kHanEntryCount; i += step) {
        const uint32_t code = ds::kHanEntries[i].code;
        if (code >= 0x4E00 && code <= 0x9FFF && ds::readings_of(code).mandarin_count > 0) codes.push_back(code);
    }
    for (const char *text :
         {"長", "樂", "愛", "你", "我", "的", "了", "張", "周", "杰", "倫", "月", "亮", "心", "行", "重"}) {
        codes.push_back(ds::decode_all(text)[0]);
    }
    return codes;
}

std::unique_ptr<icu::Collator> collator(const char *locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale(locale), status));
    EXPECT_TRUE(U_SUCCESS(status)) << locale << ": " << u_errorName(status);
    return c;
}

bool icu_before(icu::Collator &c, uint32_t a, uint32_t b) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString x = icu::UnicodeString::fromUTF8(utf8(a));
    const icu::UnicodeString y = icu::UnicodeString::fromUTF8(utf8(b));
    return c.compare(x, y, status) == UCOL_LESS;
}

// The first key of a character: its first reading's syllable without the
// tone (pinyin or zhuyin), or its stroke count.
std::string first_key(uint32_t code, ds::System system) {
    const ds::Readings r = ds::readings_of(code);
    return system == ds::System::pinyin ? ds::pinyin_text(r.mandarin[0]) : ds::zhuyin_text(r.mandarin[0]);
}

// ICU's collations by reading list the characters they read (those of
// the common sets) and put every other one after them all: after 做 (zuò,
// the last syllable of pinyin) or after 用 (yòng, the last of zhuyin).
bool unlisted_by_icu(icu::Collator &c, uint32_t code, ds::System system) {
    const uint32_t last = system == ds::System::pinyin ? 0x505A : 0x7528;
    const std::string key = first_key(code, system);
    if (key == first_key(last, system)) return false;
    return icu_before(c, last, code);
}

struct Report {
    int compared = 0;
    std::map<std::string, std::vector<std::string>> differences;  // why -> pairs
    int count(const std::string &why) const {
        auto it = differences.find(why);
        return it == differences.end() ? 0 : static_cast<int>(it->second.size());
    }
    void print(const char *what) const {
        std::printf("%s: %d pairs told apart by both sides\n", what, compared);
        for (const auto &[why, pairs] : differences) {
            std::printf("  %zu differ: %s; e.g.", pairs.size(), why.c_str());
            for (std::size_t i = 0; i < pairs.size() && i < 6; ++i) std::printf(" %s", pairs[i].c_str());
            std::printf("\n");
        }
    }
};

Report compare_readings(const char *locale, ds::System system, const std::vector<uint32_t> &codes) {
    Report report;
    std::unique_ptr<icu::Collator> c = collator(locale);
    if (!c) return report;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        for (std::size_t j = i + 1; j < codes.size(); j += 7) {
            const uint32_t a = codes[i], b = codes[j];
            const std::string ka = first_key(a, system), kb = first_key(b, system);
            if (ka == kb) continue;
            ++report.compared;
            const bool ours = ds::sort_key(utf8(a), system) < ds::sort_key(utf8(b), system);
            if (ours == icu_before(*c, a, b)) continue;
            const bool several = ds::readings_of(a).mandarin_count > 1 || ds::readings_of(b).mandarin_count > 1;
            const bool unlisted = unlisted_by_icu(*c, a, system) || unlisted_by_icu(*c, b, system);
            report
                .differences[unlisted  ? "ICU gives one of them no reading and puts it after all it reads"
                             : several ? "a character of several readings"
                                       : "the syllable"]
                .push_back(utf8(a) + ka + "/" + utf8(b) + kb);
        }
    }
    return report;
}

TEST(SearchCollation, PinyinOrderAgreesWithIcu) {
    const Report report = compare_readings("zh-u-co-pinyin", ds::System::pinyin, sample(37));
    report.print("pinyin against zh-u-co-pinyin");
    ASSERT_GT(report.compared, 10000);
    // A character of one reading is placed by that reading on both sides.
    EXPECT_LE(report.count("the syllable"), report.compared / 200);
}

TEST(SearchCollation, ZhuyinOrderAgreesWithIcu) {
    const Report report = compare_readings("zh-u-co-zhuyin", ds::System::zhuyin, sample(37));
    report.print("zhuyin against zh-u-co-zhuyin");
    ASSERT_GT(report.compared, 10000);
    EXPECT_LE(report.count("the syllable"), report.compared / 200);
}

TEST(SearchCollation, StrokeCountsAgreeWithIcu) {
    // The stroke counts of the library's Big5 table, as the import stores
    // them in W.
    std::vector<std::pair<uint32_t, int>> counted;
    for (const uint32_t code : sample(11)) {
        const std::string big5 = testing_support::big5_of(utf8(code));
        if (big5.size() != 2) continue;
        const int stroke =
            get_stroke_from_table(static_cast<unsigned char>(big5[0]) * 256 + static_cast<unsigned char>(big5[1]));
        if (stroke > 0 && stroke < 60) counted.emplace_back(code, stroke);
    }
    ASSERT_GT(counted.size(), 500u);
    std::unique_ptr<icu::Collator> c = collator("zh-u-co-stroke");
    ASSERT_TRUE(c);
    Report report;
    for (std::size_t i = 0; i < counted.size(); ++i) {
        for (std::size_t j = i + 1; j < counted.size(); j += 3) {
            const auto [a, sa] = counted[i];
            const auto [b, sb] = counted[j];
            if (sa == sb) continue;
            ++report.compared;
            if ((sa < sb) == icu_before(*c, a, b)) continue;
            report.differences["the stroke count"].push_back(utf8(a) + std::to_string(sa) + "/" + utf8(b) +
                                                             std::to_string(sb));
        }
    }
    report.print("W's stroke counts against zh-u-co-stroke");
    EXPECT_LE(report.count("the stroke count"), report.compared / 50);
}

}  // namespace
