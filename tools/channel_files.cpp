#include "channel_files.h"

#include "cli.h"
#include "safe_file.h"
#include "shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dbcli {

namespace {

constexpr std::size_t kLongestKeyFile = 4096;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string read_key_file(const std::string &path, bool secret) {
    const std::string shown = shown_name(path);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot open the key " + shown + ": " + errno_text());
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(kLongestKeyFile)) {
        close(fd);
        throw UsageError("the key " + shown + " is not a key file");
    }
    if (secret && (status.st_mode & 077) != 0) {
        close(fd);
        throw UsageError("the secret key " + shown + " may be read or written by others (chmod 600 it)");
    }
    std::string text(kLongestKeyFile, '\0');
    std::size_t length = 0;
    for (;;) {
        const ssize_t n = read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(length);
    return text;
}

bool write_new_file(const std::string &path, std::string_view bytes, unsigned mode) {
    SafeFile file = SafeFile::random_name(path, ".dbutil-key-", mode);
    if (file.write(bytes) && file.commit_new()) return true;
    errno = file.error();
    return false;
}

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
