// Files of the update channel commands: key files, and files written
// whole under a temporary name in their folder before they get their own.
#ifndef DBUTIL_CLI_CHANNEL_FILES_H
#define DBUTIL_CLI_CHANNEL_FILES_H

#include <string>
#include <string_view>

namespace dbcli {

// The text of a key file (at most 4 KiB, a regular file). A secret key
// file must not be readable or writable by group or others. Throws
// UsageError naming path and why.
std::string read_key_file(const std::string &path, bool secret);

// Creates path (refused when anything exists there, a symbolic link
// included) with mode and bytes: written to a temporary file beside it,
// flushed, and linked to path, so that after a power cut path is missing
// or whole. False with errno set on failure, when nothing is left behind.
bool write_new_file(const std::string &path, std::string_view bytes, unsigned mode);

// Writes bytes to a fresh temporary file in the folder of path (mode
// 0644, a name starting with kTemporaryPrefix), flushes it to disk and
// renames it to path, replacing what was there; then flushes the folder.
// Returns "" or what failed.
std::string write_replacing(const std::string &folder, const std::string &name, std::string_view bytes);

// The start of the temporary names write_replacing uses.
constexpr std::string_view kTemporaryPrefix = ".publish-";

}  // namespace dbcli

#endif
