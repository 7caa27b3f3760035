// Files of the update channel commands: key files, and files written
// whole under a temporary name in their folder before they get their own.
#ifndef DBUTIL_CLI_CHANNEL_FILES_H
#define DBUTIL_CLI_CHANNEL_FILES_H

#include <string>
#include <string_view>

namespace dbcli {

// The secret key text of the key file at path (at most 4 KiB, a regular
// file, not readable or writable by group or others). Throws UsageError
// naming path and why: "NAME.pub is the public key; --key takes the
// secret key, NAME" for a public key, the chmod that helps for a loose
// mode, "not a secret key" for other text.
std::string read_secret_key_file(const std::string &path);

// The public key text of the key file at path: one line, the public key
// (an empty line after it allowed). Throws UsageError naming path and the
// line that is not the key; a secret key is named as such, with the file
// the box needs (NAME.pub). No message shows the file's text.
std::string read_public_key_file(const std::string &path);

// Creates path with mode and bytes, through a SafeFile beside it that is
// flushed and gets the name only when nothing is there (a symbolic link
// included), so that after a power cut path is missing or whole; false
// with errno set on failure, when nothing is left behind.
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
