/*
 * Reads key files for the channel commands and writes files by way of SafeFile. Both key readers
 * take their text from one size-capped reader, then let the library decide what kind of key it is.
 * Each first looks for the opposite kind, so that a mixed-up pair gets a message naming the file
 * that is wanted. The readers report failure by throwing UsageError; the two writers report it by
 * their return value.
 */
#include "channel_files.h"

#include "cli.h"
#include "dbutil.h"
#include "safe_file.h"
#include "shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dbcli {

namespace {

// Also the size of the read buffer, so a file that passes the size check fits whole: 4096 bytes
// are accepted, 4097 are refused.
constexpr std::size_t kLongestKeyFile = 4096;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

namespace {

// The text of the key file at path (at most kLongestKeyFile bytes, a
// regular file) and its mode. Throws UsageError naming path and why.
std::string read_key_text(const std::string &path, mode_t &mode) {
    // Made before open, so that building the name cannot disturb the errno that the message
    // reports.
    const std::string shown = shown_name(path);
    // O_NONBLOCK keeps open from waiting when path is a FIFO without a writer; the regular-file
    // test below then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot open the key " + shown + ": " + errno_text());
    struct stat status {};
    // Asked of the open descriptor, not of the path, so the file that is tested is the one that is
    // read.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(kLongestKeyFile)) {
        close(fd);
        throw UsageError("the key " + shown + " is not a key file");
    }
    mode = status.st_mode;
    std::string text(kLongestKeyFile, '\0');
    std::size_t length = 0;
    // A full buffer ends the loop as well: the length asked for is then 0, and read returns 0. A
    // read interrupted by a signal is tried again.
    for (;;) {
        const ssize_t n = read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    // Drops the zero bytes that filled the rest of the buffer.
    text.resize(length);
    return text;
}

// True when text is a public key text, as the library reads one: it
// checks the key before the index it is given, here none.
bool is_public_key(const std::string &text) {
    dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
    dbutil_channel_read_index("", 0, text.c_str(), &result);
    return result.reason != DBUTIL_CHANNEL_BAD_KEY;
}

// A text is a secret key when the library can derive a public key from it. The derived text is not
// wanted and is wiped.
bool is_secret_key(const std::string &text) {
    char public_text[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
    const bool secret = dbutil_channel_public_key(text.c_str(), public_text) == 0;
    explicit_bzero(public_text, sizeof public_text);
    return secret;
}

// The first line of text, without its line end.
std::string first_line(const std::string &text) {
    // Without a line end, find returns npos and substr takes the whole text.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

constexpr std::string_view kPublicSuffix = ".pub";

// The size test comes first, since the subtraction would wrap round for a text shorter than end.
bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string read_secret_key_file(const std::string &path) {
    mode_t mode = 0;
    std::string text = read_key_text(path, mode);
    const std::string shown = shown_name(path);
    // Tested before the mode, as a public key file is commonly readable by all and would otherwise
    // be answered with the chmod advice.
    if (is_public_key(first_line(text))) {
        // For a path "box.pub" the message goes on to name "box"; a path without the suffix gives
        // no name to suggest.
        const std::string secret =
            ends_with(path, kPublicSuffix) ? shown_name(path.substr(0, path.size() - kPublicSuffix.size())) : "";
        throw UsageError(shown + " is the public key; --key takes the secret key" +
                         (secret.empty() ? std::string() : ", " + secret));
    }
    // 077 covers the group and other bits: 0600 passes, while 0640 leaves 040 and is refused. The
    // text is already in memory by now, so it is wiped before the throw.
    if ((mode & 077) != 0) {
        explicit_bzero(text.data(), text.size());
        throw UsageError("the secret key " + shown + " may be read or written by others (chmod 600 it)");
    }
    // Takes the whole text, not its first line, and the caller gets that text unchanged, its line
    // end included.
    if (!is_secret_key(text)) {
        explicit_bzero(text.data(), text.size());
        throw UsageError("the key " + shown + " is not a secret key");
    }
    return text;
}

std::string read_public_key_file(const std::string &path) {
    mode_t mode = 0;
    std::string text = read_key_text(path, mode);
    const std::string shown = shown_name(path);
    // Looks at the first line alone, so a secret key followed by other lines is still recognised
    // and wiped.
    if (is_secret_key(first_line(text))) {
        explicit_bzero(text.data(), text.size());
        throw UsageError(shown + " is a secret key, which stays with the publisher; the box needs the public key, " +
                         shown_name(path + std::string(kPublicSuffix)));
    }
    std::size_t line_number = 1;
    std::string key;
    // "KEY\n" is one line: its end is at 3, start becomes 4 and the loop stops. "KEY\n\n" has an
    // empty second line, which passes. The count goes up in the loop header, so continue does not
    // skip it.
    for (std::size_t start = 0; start < text.size(); ++line_number) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (line_number == 1 && is_public_key(line)) {
            key = line;
            continue;
        }
        if (line_number == 1)
            throw UsageError(shown + ", line 1: not a public key (dbutil keygen writes one to NAME.pub)");
        if (!line.empty())
            throw UsageError(shown + ", line " + std::to_string(line_number) +
                             ": more than the public key (a key file holds its one line)");
    }
    // An empty file never enters the loop and is refused here.
    if (key.empty()) throw UsageError(shown + ", line 1: not a public key (dbutil keygen writes one to NAME.pub)");
    return key;
}

// Uses commit_new where write_replacing uses commit, so a path that is already taken makes it
// fail. The commit is tried only once the write has succeeded.
bool write_new_file(const std::string &path, std::string_view bytes, unsigned mode) {
    SafeFile file = SafeFile::random_name(path, kTemporaryPrefix, mode);
    if (file.write(bytes) && file.commit_new(true)) return true;
    errno = file.error();
    return false;
}

// The step that failed picks the message: without a temporary file there is only the folder to
// name, a failed rename names both ends, and other steps name the temporary file.
std::string write_replacing(const std::string &folder, const std::string &name, std::string_view bytes) {
    SafeFile file = SafeFile::random_name(folder + "/" + name, kTemporaryPrefix, 0644);
    if (file.write(bytes) && file.commit(true)) return {};
    const std::string reason = std::strerror(file.error());
    switch (file.failed()) {
    case SafeFile::Step::create: return "cannot create a file in " + shown_name(folder) + ": " + reason;
    case SafeFile::Step::rename:
        return "cannot rename " + shown_name(file.temporary()) + " to " + shown_name(file.target()) + ": " + reason;
    default: return "cannot write " + shown_name(file.temporary()) + ": " + reason;
    }
}

}  // namespace dbcli
