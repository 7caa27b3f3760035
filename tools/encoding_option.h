// The encoding options shared by import and check: --encoding
// auto|big5|utf8, with --big5 and --utf8 as its short forms.
#ifndef DBUTIL_CLI_ENCODING_OPTION_H
#define DBUTIL_CLI_ENCODING_OPTION_H

#include "cli.h"

#include <string_view>
#include <vector>

namespace dbcli {

// The names of the three options, for the tables of the commands that
// take them (each with its own help).
constexpr std::string_view kEncodingOption = "--encoding";
constexpr std::string_view kEncodingValues = "auto|big5|utf8";
constexpr std::string_view kBig5Option = "--big5";
constexpr std::string_view kUtf8Option = "--utf8";

// When option is one of them, sets encoding to a DBUTIL_ENCODING_* value
// (the last one given wins) and returns true. Throws UsageError for an
// unknown encoding name.
bool apply_encoding_option(const ParsedOption &option, int &encoding);

}  // namespace dbcli

#endif
