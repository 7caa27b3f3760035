// Fuzzes the search's query parser and the rules it is decided by: the
// first byte chooses Jyutping, the rest splits at the first zero byte into
// what was typed and a name. Invariants beside the sanitizers:
// - every text decodes to units that encode back to its own bytes, and
//   folding twice gives what folding once gave;
// - typed initials parse only into letters, digits and zhuyin symbols;
// - each initials prefix of the name the index keeps matches the name
//   (exactly when it covers every element);
// - a whole query made of the typed text decides the name without failing,
//   and a name always holds its own folded parts.
#include "fuzz_common.h"
#include "search/query.h"
#include "search/search_index.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ds = dbutil::search;

namespace {

void check_units(std::string_view text) {
    std::string again;
    for (const uint32_t unit : ds::decode_all(text)) ds::append_utf8(again, unit);
    FUZZ_CHECK(again == text, "units do not give the bytes back");
    const std::string folded = ds::fold_text(text);
    FUZZ_CHECK(ds::fold_text(folded) == folded, "folding is not settled after one pass");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool jyutping = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::size_t zero = rest.find('\0');
    const std::string typed(rest.substr(0, zero));
    const std::string name(zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1));
    check_units(typed);
    check_units(name);

    ds::TypedInitials initials;
    std::string error;
    if (ds::parse_initials(typed, jyutping, initials, error)) {
        for (const uint32_t code : initials.codes)
            FUZZ_CHECK(ds::is_latin_letter(code) || ds::is_digit(code) || ds::is_zhuyin(code), "a parsed initial");
    } else {
        FUZZ_CHECK(!error.empty(), "a refusal without a reason");
    }

    const std::vector<ds::Element> elements = ds::elements_of(name);
    for (int system = 0; system < ds::kSystems; ++system) {
        std::size_t partial_from = 0;
        for (const std::string &kept : ds::initials_prefixes(elements, static_cast<ds::System>(system), partial_from)) {
            ds::TypedInitials prefix;
            prefix.system = static_cast<ds::System>(system);
            prefix.codes = ds::decode_all(kept);
            FUZZ_CHECK(prefix.codes.size() <= ds::kPrefixDepth, "a prefix longer than the index keeps");
            FUZZ_CHECK(partial_from == 0 || prefix.codes.size() < partial_from, "a prefix past where none are kept");
            bool exact = false;
            FUZZ_CHECK(ds::initials_match(elements, prefix, exact), "a prefix of the name does not match it");
            FUZZ_CHECK(exact == (prefix.codes.size() == elements.size()), "exactness of a prefix");
        }
    }

    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    options.initials = typed.c_str();
    options.jyutping = jyutping;
    options.text = name.c_str();
    ds::Query query;
    if (ds::make_query(options, query, error)) {
        ds::SongRow row;
        row.name = name;
        bool exact = false;
        ds::row_matches(query, row, exact);
        // Its own text is a part of it, whatever the initials say.
        query.initials.reset();
        FUZZ_CHECK(ds::row_matches(query, row, exact), "a name does not hold itself");
    }
    for (int system = 0; system < ds::kSystems; ++system) ds::sort_key(name, static_cast<ds::System>(system));
    return 0;
}
