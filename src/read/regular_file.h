// Opening a path that must be a regular file: opened without blocking (a
// FIFO cannot hang the open), checked with fstat, and refused when it is a
// device, FIFO, socket or folder. The descriptor is closed on scope exit.
// A regular file reads the same with or without O_NONBLOCK, so the flag
// stays set (one system call less per file); read() copes with the one
// exception, a mandatory lock.
#ifndef DBUTIL_REGULAR_FILE_H
#define DBUTIL_REGULAR_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace dbutil {

// Names a flag of the calling thread that is set while the thread is
// inside an open, fstat or read of a RegularFile: calls that may never
// return (a stalled network mount, a drained kernel log). Whoever stops
// the thread's work can then leave it behind instead of waiting for it.
// Null: none (the default).
void watch_file_calls(std::atomic<bool> *in_call) noexcept;

class RegularFile {
public:
    // Opens path read-only (close-on-exec, O_NONBLOCK). On success fd() is
    // a descriptor of a regular file. On failure fd() is -1 and error() is
    // the errno of the failed call, or 0 when the path opened but is not a
    // regular file.
    explicit RegularFile(const char *path) noexcept;
    ~RegularFile();
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int error() const { return error_; }
    // Size of the file when it was opened; 0 when it is not open.
    off_t size() const { return fd_ >= 0 ? info_.st_size : 0; }
    // fstat of the open file, taken before its first read.
    const struct stat &info() const { return info_; }
    // Reads up to size bytes like read(2), retrying after a signal and
    // waiting out a mandatory lock: the count, 0 at the end, or -1 with
    // errno set.
    ssize_t read(void *buffer, std::size_t size) const noexcept;

private:
    int fd_ = -1;
    int error_ = 0;
    struct stat info_ {};
};

}  // namespace dbutil

#endif
