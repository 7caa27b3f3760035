// Differential fuzzing of the info-line tokenizer against the C library:
// for any zero-terminated piece of at most 1023 bytes, split_info_line
// must give exactly the tokens of
//   sscanf(piece, "%7s %127s %127[^\r\n]", key, value, rest)
// in the "C" locale (its result count says which tokens are set), and
// join_line_value must give VALUE, or VALUE, a blank and REST when that
// fits 127 bytes.
#include "fuzz_common.h"
#include "read/lines.h"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string as_string(std::string_view view) { return std::string(view); }

std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && u != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char piece[dbutil::kPieceSize];
    const size_t length = size < sizeof piece - 1 ? size : sizeof piece - 1;
    std::memcpy(piece, data, length);
    piece[length] = '\0';

    char key[8] = {};
    char value[128] = {};
    char rest[128] = {};
    const int count = std::sscanf(piece, "%7s %127s %127[^\r\n]", key, value, rest);
    const std::string want_key = count >= 1 ? key : "";
    const std::string want_value = count >= 2 ? value : "";
    const std::string want_rest = count >= 3 ? rest : "";

    const dbutil::InfoLine line = dbutil::split_info_line(piece);
    auto context = [&piece] { return " in \"" + printable(std::string_view(piece, std::strlen(piece))) + "\""; };
    FUZZ_CHECK(as_string(line.key) == want_key, "key \"" + printable(line.key) + "\"" + context());
    FUZZ_CHECK(as_string(line.value) == want_value, "value \"" + printable(line.value) + "\"" + context());
    FUZZ_CHECK(as_string(line.rest) == want_rest, "rest \"" + printable(line.rest) + "\"" + context());

    char joined[dbutil::kTokenWidth + 1];
    std::memset(joined, 0xCC, sizeof joined);
    const size_t joined_length = dbutil::join_line_value(line, joined);
    std::string want_joined = want_value;
    if (!want_rest.empty() && want_value.size() + 1 + want_rest.size() <= 127) want_joined += " " + want_rest;
    FUZZ_CHECK(joined_length == want_joined.size(), context());
    FUZZ_CHECK(std::memcmp(joined, want_joined.c_str(), want_joined.size() + 1) == 0,
               "joined \"" + printable(std::string_view(joined, joined_length)) + "\"" + context());
    return 0;
}
