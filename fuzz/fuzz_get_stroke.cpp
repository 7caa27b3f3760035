// Fuzzes the stroke lookup of a name position: arbitrary bytes (UTF-8 or
// not) as the name in stroke_name, looked up with IsUTF8 clear and set at
// positions 0 to 4 and a few beyond.
//
// With IsUTF8 clear the expected count comes straight from the name's byte
// pairs. With IsUTF8 set, stroke_name must afterwards hold exactly what a
// conversion into a separate buffer gives (the in-place conversion is
// compared with the plain one), and the count comes from that Big5 form.
#include "fuzz_common.h"
#include "internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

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
    FUZZ_CHECK(strokes == expected_strokes(big5, position),
               where() + ": " + std::to_string(strokes) + " expected " + std::to_string(expected_strokes(big5, position)));
    if (IsUTF8) {
        const std::string now(stroke_name, strnlen(stroke_name, sizeof stroke_name));
        FUZZ_CHECK(now == big5, where() + ": the in-place conversion differs from the plain one");
    } else {
        FUZZ_CHECK(std::memcmp(stroke_name, name.c_str(), name.size() + 1) == 0, where() + ": name changed");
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
    return 0;
}
