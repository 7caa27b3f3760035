// The encoding options shared by import and check: --encoding
// auto|big5|utf8, with --big5 and --utf8 as its short forms.
#ifndef DBUTIL_CLI_ENCODING_OPTION_H
#define DBUTIL_CLI_ENCODING_OPTION_H

#include "cli.h"

#include <string_view>
#include <vector>

namespace dbcli {

// The three options, for a command's list of known options.
const std::vector<KnownOption> &encoding_options();

// When option is one of them, sets encoding to a DBUTIL_ENCODING_* value
// (the last one given wins) and returns true. Throws UsageError for an
// unknown encoding name.
bool apply_encoding_option(const ParsedOption &option, int &encoding);

// "Big5" or "UTF-8", as the library reports an encoding.
std::string_view encoding_name(int encoding);

}  // namespace dbcli

#endif
