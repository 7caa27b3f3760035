#include "channel_files.h"

#include "cli.h"
#include "shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dbcli {

namespace {

constexpr std::size_t kLongestKeyFile = 4096;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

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
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool written = write_all(fd, bytes) && fsync(fd) == 0;
    const int saved = errno;
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        errno = saved;
        return false;
    }
    return true;
}

std::string write_replacing(const std::string &folder, const std::string &name, std::string_view bytes) {
    std::string temporary = folder + "/" + std::string(kTemporaryPrefix) + "XXXXXX";
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return "cannot create a file in " + shown_name(folder) + ": " + errno_text();
    temporary = pattern.data();
    bool written = fchmod(fd, 0644) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
    std::string problem = written ? "" : "cannot write " + shown_name(temporary) + ": " + errno_text();
    if (close(fd) != 0 && written) problem = "cannot write " + shown_name(temporary) + ": " + errno_text();
    const std::string target = folder + "/" + name;
    if (problem.empty() && rename(temporary.c_str(), target.c_str()) != 0)
        problem = "cannot rename " + shown_name(temporary) + " to " + shown_name(target) + ": " + errno_text();
    if (!problem.empty()) {
        unlink(temporary.c_str());
        return problem;
    }
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        fsync(folder_fd);
        close(folder_fd);
    }
    return {};
}

}  // namespace dbcli
