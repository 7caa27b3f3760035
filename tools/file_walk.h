// The walk of import, check and sync's progress: the library's folder walk
// (dbutil_walk_*), as a class.
#ifndef DBUTIL_CLI_FILE_WALK_H
#define DBUTIL_CLI_FILE_WALK_H

#include "dbutil.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dbcli {

// A folder that could not be read while walking.
struct WalkProblem {
    std::string path;
    std::string reason;
};

// Paths taken from a walk, back to back in one buffer that is kept from
// one batch to the next.
class PathBatch {
public:
    void add(std::string_view path) {
        starts_.push_back(bytes_.size());
        bytes_.append(path).push_back('\0');
    }
    // Empties the batch and keeps its room.
    void clear() {
        bytes_.clear();
        starts_.clear();
    }
    std::size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    // Valid until the next add.
    const char *c_str(std::size_t i) const { return bytes_.data() + starts_[i]; }

private:
    std::string bytes_;
    std::vector<std::size_t> starts_;
};

// The files named by a list of PATH arguments, one at a time, in the
// order the import takes them (see dbutil_walk_open). Throws
// std::bad_alloc when memory runs out.
class FileWalk {
public:
    explicit FileWalk(const std::vector<std::string> &paths);
    ~FileWalk() { dbutil_walk_close(walk_); }
    FileWalk(const FileWalk &) = delete;
    FileWalk &operator=(const FileWalk &) = delete;

    // Moves to the next file; false once the walk is over. Folders that
    // cannot be read on the way are added to problems(), in walk order.
    bool next();
    // The current file's path, zero-terminated; valid until next().
    const char *path() const { return path_; }
    // The folders found unreadable so far, not yet taken.
    std::vector<WalkProblem> &problems() { return problems_; }
    // Walks the rest without handing anything out: the number of files.
    // Gives up as soon as stop, when given, returns true.
    std::size_t count_rest(bool (*stop)() = nullptr);

private:
    // Moves the library's problems into problems_.
    void take_problems();

    dbutil_walk *walk_;
    const char *path_ = nullptr;  // in the library's walk
    std::vector<WalkProblem> problems_;
};

}  // namespace dbcli

#endif
