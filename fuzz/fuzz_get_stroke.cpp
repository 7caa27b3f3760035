// Fuzzes the stroke lookup of a name position and the conversions behind
// it: arbitrary bytes (UTF-8 or not) as the name in stroke_name, looked up
// with IsUTF8 clear and set at positions 0 to 4 and a few beyond.
//
// With IsUTF8 clear the expected count comes straight from the name's byte
// pairs. With IsUTF8 set, stroke_name must afterwards hold exactly what a
// conversion into a separate buffer gives (the in-place conversion is
// compared with the plain one), and the count comes from that Big5 form.
//
// The same bytes read as Big5 go through Big5ToUtf8, apart and in place,
// each into exactly 3 * length + 1 bytes, and are compared piece by piece
// with a model asked of iconv one pair at a time at start-up: code page
// 950 first, then HKSCS, else U+FFFD. The model also gives the HKSCS
// offsets, the way back (code page 950 only) and the 127-byte cut at
// whole pieces.
#include "fuzz_common.h"
#include "internal.h"
#include "read/conversion.h"

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kPositions[] = {0, 1, 2, 3, 4, -1, 128, 255, 256};

void load_name(const std::string &name) {
    std::memset(stroke_name, 0xCC, sizeof stroke_name);  // garbage behind the terminator
    std::memcpy(stroke_name, name.data(), name.size());
    stroke_name[name.size()] = '\0';
}

// The Big5 form get_stroke works on: the name cut to whole UTF-8
// characters within 255 bytes, converted apart from its source.
std::string big5_form(const std::string &name) {
    const std::string cut = name.substr(0, dbutil::utf8_prefix(name, (sizeof stroke_name - 1) / 2));
    std::string converted(2 * cut.size() + 1, '\0');
    const int length = Utf8ToBig5(cut.c_str(), converted.data());
    FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) < converted.size(), std::to_string(length));
    FUZZ_CHECK(converted[static_cast<size_t>(length)] == '\0');
    converted.resize(static_cast<size_t>(length));
    return converted;
}

int expected_strokes(const std::string &big5, int position) {
    if (position < 1 || big5.size() < static_cast<size_t>(position) * 2) return 0;
    const size_t offset = static_cast<size_t>(position - 1) * 2;
    return get_stroke_from_table(static_cast<unsigned char>(big5[offset]) * 256 +
                                 static_cast<unsigned char>(big5[offset + 1]));
}

void check_position(const std::string &name, const std::string &big5, int position) {
    load_name(name);
    // Exactly three bytes on the heap: AddressSanitizer sees any overrun.
    const std::unique_ptr<char[]> buf(new char[3]);
    const int written = get_stroke(position, buf.get());
    auto where = [position] { return "position " + std::to_string(position) + (IsUTF8 ? " utf8" : " big5"); };

    FUZZ_CHECK(fuzz::terminated_within(stroke_name, sizeof stroke_name), where());
    FUZZ_CHECK(written == 1 || written == 2, where());
    const std::string text(buf.get(), strnlen(buf.get(), 3));
    FUZZ_CHECK(text.size() == static_cast<size_t>(written), where());
    for (const char c : text) FUZZ_CHECK(c >= '0' && c <= '9', where());
    if (written == 2) FUZZ_CHECK(text[0] != '0', where());
    const int strokes = std::stoi(text);
    FUZZ_CHECK(strokes == expected_strokes(big5, position), where() + ": " + std::to_string(strokes) + " expected " +
                                                                std::to_string(expected_strokes(big5, position)));
    if (IsUTF8) {
        const std::string now(stroke_name, strnlen(stroke_name, sizeof stroke_name));
        FUZZ_CHECK(now == big5, where() + ": the in-place conversion differs from the plain one");
    } else {
        FUZZ_CHECK(std::memcmp(stroke_name, name.c_str(), name.size() + 1) == 0, where() + ": name changed");
    }
}

// --- Big5 to UTF-8 ---------------------------------------------------------

const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kQuestion = "\xA1\x48";

bool is_trail(unsigned c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFE); }

// One pair as iconv sees it: its UTF-8, whether only HKSCS gives it, and
// its way back to Big5. An empty utf8 means no character.
struct PairModel {
    std::string utf8;
    bool hkscs = false;
    std::string back;
};

bool iconv_one(iconv_t cd, const std::string &in, std::string &out) {
    char buffer[32];
    std::string input = in;
    char *in_ptr = input.data();
    char *out_ptr = buffer;
    size_t in_left = input.size();
    size_t out_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1) || in_left != 0) return false;
    if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<size_t>(-1)) return false;
    out.assign(buffer, sizeof buffer - out_left);
    return true;
}

bool non_ascii(const std::string &utf8) { return !utf8.empty() && static_cast<unsigned char>(utf8[0]) >= 0xC2; }

size_t code_points(const std::string &utf8) {
    size_t count = 0;
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

const std::vector<PairModel> &pair_models() {
    static const std::vector<PairModel> models = [] {
        std::vector<PairModel> table(0x10000);
        iconv_t cp950 = iconv_open("UTF-8", "CP950");
        iconv_t hkscs = iconv_open("UTF-8", "BIG5-HKSCS");
        iconv_t back = iconv_open("CP950", "UTF-8");
        const iconv_t closed = reinterpret_cast<iconv_t>(std::intptr_t{-1});
        FUZZ_CHECK(cp950 != closed && hkscs != closed && back != closed, "a converter is missing");
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                if (!is_trail(trail)) continue;
                const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
                PairModel &model = table[lead * 256 + trail];
                std::string utf8;
                if (iconv_one(cp950, pair, utf8) && non_ascii(utf8) && code_points(utf8) == 1 && utf8.size() <= 3) {
                    model.utf8 = utf8;
                    std::string big5;
                    model.back = iconv_one(back, utf8, big5) && big5.size() == 2 ? big5 : kQuestion;
                } else if (iconv_one(hkscs, pair, utf8) && non_ascii(utf8) && utf8.size() <= 4) {
                    model.utf8 = utf8;
                    model.hkscs = true;
                    for (size_t n = code_points(utf8); n > 0; --n) model.back += kQuestion;
                }
            }
        }
        iconv_close(cp950);
        iconv_close(hkscs);
        iconv_close(back);
        return table;
    }();
    return models;
}

// Big5ToUtf8 into exactly 3 * length + 1 bytes on the heap, apart or in
// place.
std::string big5_to_utf8(const std::string &big5, bool in_place) {
    const size_t room = 3 * big5.size() + 1;
    const std::unique_ptr<char[]> out(new char[room]);
    std::unique_ptr<char[]> source;
    const char *src = out.get();
    if (in_place) {
        std::memcpy(out.get(), big5.c_str(), big5.size() + 1);
    } else {
        source.reset(new char[big5.size() + 1]);
        std::memcpy(source.get(), big5.c_str(), big5.size() + 1);
        src = source.get();
    }
    const int length = Big5ToUtf8(src, out.get());
    FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) < room, std::to_string(length));
    FUZZ_CHECK(out[static_cast<size_t>(length)] == '\0');
    if (!in_place) FUZZ_CHECK(std::memcmp(source.get(), big5.c_str(), big5.size() + 1) == 0, "the source was written");
    return std::string(out.get(), static_cast<size_t>(length));
}

void check_big5_to_utf8(const std::string &big5) {
    const std::vector<PairModel> &models = pair_models();
    std::string expected;
    std::string way_back;
    std::vector<size_t> hkscs_offsets;
    std::vector<size_t> piece_ends;  // in expected
    for (size_t at = 0; at < big5.size();) {
        const auto c = static_cast<unsigned char>(big5[at]);
        const unsigned next = at + 1 < big5.size() ? static_cast<unsigned char>(big5[at + 1]) : 0u;
        if (c < 0x80) {
            expected += static_cast<char>(c);
            way_back += static_cast<char>(c);
            ++at;
        } else if (c >= 0x81 && c <= 0xFE && is_trail(next)) {
            const PairModel &model = models[c * 256u + next];
            expected += model.utf8.empty() ? kReplacement : model.utf8;
            way_back += model.utf8.empty() ? kQuestion : model.back;
            if (model.hkscs) hkscs_offsets.push_back(at);
            at += 2;
        } else {
            expected += kReplacement;
            way_back += kQuestion;
            ++at;
        }
        piece_ends.push_back(expected.size());
    }
    const std::string apart = big5_to_utf8(big5, false);
    FUZZ_CHECK(apart == expected, "Big5ToUtf8 differs from the pairs iconv gives");
    FUZZ_CHECK(big5_to_utf8(big5, true) == expected, "in place differs");

    std::vector<size_t> offsets(hkscs_offsets.size() + 1, ~size_t{0});
    FUZZ_CHECK(dbutil::hkscs_pair_offsets(big5, offsets.data(), offsets.size()) == hkscs_offsets.size());
    offsets.pop_back();
    FUZZ_CHECK(offsets == hkscs_offsets, "HKSCS offsets");
    FUZZ_CHECK(dbutil::has_hkscs_pair(big5) == !hkscs_offsets.empty());

    std::string back(2 * expected.size() + 1, '\0');
    back.resize(static_cast<size_t>(Utf8ToBig5(expected.c_str(), back.data())));
    FUZZ_CHECK(back == way_back, "the way back differs from code page 950");

    // The cut of the import and a limit from the input fall after whole
    // pieces: after the last piece that fits.
    for (const size_t limit : {size_t{127}, big5.size() / 2}) {
        size_t whole = 0;
        for (const size_t end : piece_ends) {
            if (end > limit) break;
            whole = end;
        }
        const size_t cut = dbutil::decoded_big5_prefix(expected, limit);
        FUZZ_CHECK(cut == whole, "cut at " + std::to_string(limit) + ": " + std::to_string(cut) + " expected " +
                                     std::to_string(whole));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size < 511 ? size : 511);
    const std::string name(bytes.substr(0, bytes.find('\0')));

    IsUTF8 = 0;
    for (const int position : kPositions) check_position(name, name, position);

    IsUTF8 = 1;
    const std::string big5 = big5_form(name);
    for (const int position : kPositions) check_position(name, big5, position);
    IsUTF8 = 0;

    check_big5_to_utf8(name);
    return 0;
}
