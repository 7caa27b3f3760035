#include "read/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dbutil {

namespace {

thread_local std::atomic<bool> *watched_calls = nullptr;

// Sets the thread's watched flag, if any, for the life of one call.
class FileCall {
public:
    FileCall() noexcept : flag_(watched_calls) {
        if (flag_) flag_->store(true);
    }
    ~FileCall() {
        if (flag_) flag_->store(false);
    }
    FileCall(const FileCall &) = delete;
    FileCall &operator=(const FileCall &) = delete;

private:
    std::atomic<bool> *flag_;
};

}  // namespace

void watch_file_calls(std::atomic<bool> *in_call) noexcept { watched_calls = in_call; }

RegularFile::RegularFile(const char *path) noexcept {
    if (!path) {
        error_ = ENOENT;
        return;
    }
    const FileCall call;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    if (::fstat(fd, &info_) != 0) {
        error_ = errno;
    } else if (!S_ISREG(info_.st_mode)) {
        error_ = 0;
    } else {
        fd_ = fd;
        return;
    }
    ::close(fd);
}

ssize_t RegularFile::read(void *buffer, std::size_t size) const noexcept {
    bool blocking = false;
    const FileCall call;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // Only a mandatory lock makes a regular file answer "try again":
        // from then on the descriptor blocks, as any reader's would.
        if (errno != EAGAIN || blocking || ::fcntl(fd_, F_SETFL, 0) != 0) return -1;
        blocking = true;
    }
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace dbutil
