// What the update commands share: an update file opened to be read in
// pieces, a file written
// beside its target and renamed over it, a table's changes as a line.
#ifndef DBUTIL_CLI_UPDATE_IO_H
#define DBUTIL_CLI_UPDATE_IO_H

#include "dbutil.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dbcli {

// The largest update file the tool reads (a whole catalogue's snapshot
// is far smaller).
constexpr std::size_t kLargestUpdateFile = std::size_t{1} << 30;

// An update file held open for the library to read in pieces: closed at
// the end of its scope.
class UpdateFile {
public:
    // Opens the regular file at path. Throws std::runtime_error "cannot
    // read PATH: REASON" (missing, not a regular file, larger than the cap).
    explicit UpdateFile(const std::string &path);
    ~UpdateFile();
    UpdateFile(const UpdateFile &) = delete;
    UpdateFile &operator=(const UpdateFile &) = delete;
    UpdateFile(UpdateFile &&other) noexcept;
    UpdateFile &operator=(UpdateFile &&) = delete;
    // The file as the library's source (read with pread at its size when
    // opened).
    dbutil_update_source source() const;

private:
    int fd_ = -1;
    std::uint64_t length_ = 0;
};

// Writes bytes to a new file (mode 0600, mkstemp) in path's folder, syncs
// it and renames it to path, so path is either the whole new file or what
// it was. Throws std::runtime_error "cannot write PATH: REASON".
void write_file_atomically(const std::string &path, const void *bytes, std::size_t size);

// A temporary file beside a target (mode 0600, mkstemp), for a download
// that is then read where it lies: removed and closed at the end of its
// scope.
class DownloadFile {
public:
    // Throws std::runtime_error "cannot write PATH: REASON".
    explicit DownloadFile(const std::string &beside);
    ~DownloadFile();
    DownloadFile(const DownloadFile &) = delete;
    DownloadFile &operator=(const DownloadFile &) = delete;
    int fd() const { return fd_; }
    // Flushes what was written to disk and gives its size; throws
    // std::runtime_error "cannot write PATH: REASON".
    std::uint64_t sync() const;

private:
    std::string path_;
    int fd_ = -1;
};

// "  song_tb    500 inserted, 2000 updated, 200 deleted\n"
std::string changes_line(const dbutil_table_changes &table);

}  // namespace dbcli

#endif
