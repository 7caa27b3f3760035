#include "encoding_option.h"

#include "dbutil.h"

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

const std::vector<KnownOption> &encoding_options() {
    static const std::vector<KnownOption> options = {{"--encoding", true}, {"--big5", false}, {"--utf8", false}};
    return options;
}

bool apply_encoding_option(const ParsedOption &option, int &encoding) {
    std::string_view name;
    if (option.name == "--encoding") {
        name = option.value;
    } else if (option.name == "--big5" || option.name == "--utf8") {
        name = std::string_view(option.name).substr(2);
    } else {
        return false;
    }
    for (const EncodingName &known : kEncodings) {
        if (known.name == name) {
            encoding = known.encoding;
            return true;
        }
    }
    throw UsageError("--encoding takes auto, big5 or utf8, not \"" + std::string(name) + "\"");
}

std::string_view encoding_name(int encoding) { return encoding == DBUTIL_ENCODING_UTF8 ? "UTF-8" : "Big5"; }

}  // namespace dbcli
