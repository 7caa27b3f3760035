#include "update_io.h"

#include "safe_file.h"
#include "shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dbcli {

namespace {

[[noreturn]] void fail(const char *what, const std::string &path, int error) {
    throw std::runtime_error(std::string(what) + " " + shown_name(path) + ": " + std::strerror(error));
}

// Closes a descriptor at the end of the scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

UpdateFile::UpdateFile(const std::string &path) {
    // O_NONBLOCK: a FIFO does not hold the open; it is refused below.
    Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) fail("cannot read", path, errno);
    struct stat info {};
    if (fstat(file.fd, &info) != 0) fail("cannot read", path, errno);
    if (!S_ISREG(info.st_mode)) fail("cannot read", path, EINVAL);
    if (static_cast<unsigned long long>(info.st_size) > kLargestUpdateFile) fail("cannot read", path, EFBIG);
    length_ = static_cast<std::uint64_t>(info.st_size);
    fd_ = file.fd;
    file.fd = -1;
}

UpdateFile::~UpdateFile() {
    if (fd_ >= 0) close(fd_);
}

UpdateFile::UpdateFile(UpdateFile &&other) noexcept : fd_(other.fd_), length_(other.length_) { other.fd_ = -1; }

dbutil_update_source UpdateFile::source() const {
    dbutil_update_source source = DBUTIL_UPDATE_SOURCE_INIT;
    source.fd = fd_;
    source.length = length_;
    return source;
}

void write_file_atomically(const std::string &path, const void *bytes, std::size_t size) {
    SafeFile file = SafeFile::random_name(path, ".dbutil-", 0600);
    if (!file.write(std::string_view(static_cast<const char *>(bytes), size)) || !file.commit(true))
        fail("cannot write", path, file.error());
}

DownloadFile::DownloadFile(const std::string &beside) {
    const std::size_t slash = beside.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : beside.substr(0, slash);
    std::string name = folder + "/.dbutil-download-XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot write", name, errno);
    path_ = name;
}

DownloadFile::~DownloadFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

std::uint64_t DownloadFile::sync() const {
    struct stat info {};
    if (fsync(fd_) != 0 || fstat(fd_, &info) != 0) fail("cannot write", path_, errno);
    return static_cast<std::uint64_t>(info.st_size);
}

std::string changes_line(const dbutil_table_changes &table) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-10s %lld inserted, %lld updated, %lld deleted\n", table.name,
                  static_cast<long long>(table.inserted), static_cast<long long>(table.updated),
                  static_cast<long long>(table.deleted));
    return line;
}

}  // namespace dbcli
