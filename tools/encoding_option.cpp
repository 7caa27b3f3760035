/*
 * Turns the three encoding options into one DBUTIL_ENCODING_* value, bringing the short forms to
 * the same names that the long option takes and looking them up in one table.
 */
#include "encoding_option.h"

#include "dbutil.h"
#include "shown_name.h"

#include <string>

namespace dbcli {

namespace {

struct EncodingName {
    std::string_view name;
    int encoding;
};

constexpr EncodingName kEncodings[] = {
    {"auto", DBUTIL_ENCODING_AUTO},
    {"big5", DBUTIL_ENCODING_BIG5},
    {"utf8", DBUTIL_ENCODING_UTF8},
};

}  // namespace

bool apply_encoding_option(const ParsedOption &option, int &encoding) {
    std::string_view name;
    if (option.name == kEncodingOption) {
        name = option.value;
    } else if (option.name == kBig5Option || option.name == kUtf8Option) {
        // Drops the two dashes: "--big5" becomes "big5", which is in the table.
        name = std::string_view(option.name).substr(2);
    } else {
        // Not an encoding option: encoding keeps its value.
        return false;
    }
    for (const EncodingName &known : kEncodings) {
        if (known.name == name) {
            encoding = known.encoding;
            return true;
        }
    }
    throw UsageError(std::string(kEncodingOption) + " takes auto, big5 or utf8, not \"" + shown_name(name) + "\"");
}

}  // namespace dbcli
