/*
 * Writes files under a temporary name and gives them their real one only when complete, and
 * refuses outputs that would overwrite an input or a database. A SafeFile comes from random_name()
 * or numbered_name(), is filled by write() and finished by commit(), which replaces the target, or
 * commit_new(), which does not. The first failure is kept with its errno. An object destroyed
 * before a successful commit removes its temporary file.
 */
#include "safe_file.h"

#include "cli.h"
#include "shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dbcli {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // An interrupted call wrote nothing, so the same bytes are offered again; a short write
        // only drops what was taken.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;  // a regular file that takes nothing is full
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string folder_of(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_folder(const std::string &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures are not reported: the file already has its final name when commit() gets here.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

namespace {

// True when path is a regular file that starts with SQLite's header.
bool is_sqlite_database(const std::string &path) {
    static constexpr char kSqliteHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the fstat below then
    // rules such a file out.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat status {};
    char header[sizeof kSqliteHeader] = {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const ssize_t got = regular ? ::read(fd, header, sizeof header) : -1;
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof header) && std::memcmp(header, kSqliteHeader, sizeof header) == 0;
}

}  // namespace

void refuse_output(const std::string &output, const std::vector<std::string> &inputs, std::string_view hint) {
    struct stat target {};
    const bool exists = ::stat(output.c_str(), &target) == 0;
    for (const std::string &input : inputs) {
        struct stat source {};
        // Device and inode catch the same file under another spelling or through a link. An output
        // that does not exist yet can only match by its text.
        const bool same = input == output || (exists && ::stat(input.c_str(), &source) == 0 &&
                                              source.st_dev == target.st_dev && source.st_ino == target.st_ino);
        if (same)
            throw UsageError("the output " + shown_name(output) + " is the input " + shown_name(input) +
                             " itself; nothing is written (" + std::string(hint) + ")");
    }
    if (exists && is_sqlite_database(output))
        throw UsageError("the output " + shown_name(output) + " is an SQLite database; nothing is written over it (" +
                         std::string(hint) + ")");
}

SafeFile SafeFile::random_name(const std::string &target, std::string_view prefix, unsigned mode) {
    SafeFile file(target);
    const std::string::size_type slash = target.find_last_of('/');
    // The temporary file goes into the target's own folder because a rename cannot cross file
    // systems.
    std::string pattern = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1));
    pattern.append(prefix).append("XXXXXX");
    file.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file.fd_ < 0) {
        file.fail(Step::create);
        return file;
    }
    // Set only once the file exists, so the destructor never unlinks a name this object did not
    // create. mkostemp has replaced the X's in pattern with the real name.
    file.temporary_ = pattern;
    // mkostemp creates the file with mode 0600, so only another mode needs a change.
    if ((mode & 07777) != 0600 && ::fchmod(file.fd_, mode) != 0) file.fail(Step::write);
    return file;
}

SafeFile SafeFile::numbered_name(const std::string &target, unsigned mode) {
    SafeFile file(target);
    constexpr int kNames = 100;
    const std::string stem = target + ".part" + std::to_string(::getpid());
    for (int i = 0; i < kNames; ++i) {
        std::string name = i == 0 ? stem : stem + "." + std::to_string(i);
        file.fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file.fd_ >= 0) {
            file.temporary_ = std::move(name);
            return file;
        }
        // Only a taken name is worth another try, from ".part" and the process id up to the suffix
        // ".99"; other errors would repeat.
        if (errno != EEXIST) break;
    }
    file.fail(Step::create);
    return file;
}

// The source is left without a descriptor or a temporary name, so its destructor neither closes
// nor deletes what now belongs here.
SafeFile::SafeFile(SafeFile &&other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::exchange(other.fd_, -1)), failed_(other.failed_), error_(other.error_) {}

SafeFile::~SafeFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// Has to be called right after the failing call, while errno still holds its error. Returning
// false lets callers write it after "||".
bool SafeFile::fail(Step step) {
    if (failed_ == Step::none) {
        failed_ = step;
        error_ = errno;
    }
    return false;
}

bool SafeFile::write(std::string_view bytes) {
    if (!ok()) return false;
    return write_all(fd_, bytes) || fail(Step::write);
}

bool SafeFile::close_file(bool sync) {
    if (!ok()) return false;
    if (sync && ::fsync(fd_) != 0) return fail(Step::write);
    // Gives up the descriptor before closing, so the destructor does not close it a second time
    // even when close() reports an error.
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || fail(Step::write);
}

bool SafeFile::commit(bool sync) {
    // The content is synced before the rename; otherwise a crash could leave the final name on
    // incomplete data.
    if (!close_file(sync)) return false;
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(Step::rename);
    // The temporary name is gone after the rename, and the destructor must not remove whatever
    // might take it later.
    temporary_.clear();
    // The rename is on disk only once the folder is.
    if (sync) sync_folder(folder_of(target_));
    return true;
}

bool SafeFile::commit_new(bool sync) {
    if (!close_file(sync)) return false;
    // link() makes the name only where there is none; the temporary name
    // then goes, and the destructor has nothing left to remove.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) return fail(Step::rename);
    ::unlink(temporary_.c_str());
    temporary_.clear();
    if (sync) sync_folder(folder_of(target_));
    return true;
}

}  // namespace dbcli
