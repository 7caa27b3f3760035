#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dbutil {

RegularFile::RegularFile(const char *path) noexcept {
    if (!path) {
        error_ = ENOENT;
        return;
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        error_ = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error_ = 0;
    } else {
        // O_NONBLOCK is the only status flag of the open (O_CLOEXEC is a
        // descriptor flag): clearing all of them needs no F_GETFL first.
        if (::fcntl(fd, F_SETFL, 0) < 0) {
            error_ = errno;
        } else {
            fd_ = fd;
            size_ = info.st_size;
            return;
        }
    }
    ::close(fd);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace dbutil
