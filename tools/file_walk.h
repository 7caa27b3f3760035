// The walk of import, check and sync's progress: the library's folder walk
// (dbutil_walk_*), as a class.
#ifndef DBUTIL_CLI_FILE_WALK_H
#define DBUTIL_CLI_FILE_WALK_H

#include "dbutil.h"

#include <cstddef>
#include <string>
#include <vector>

namespace dbcli {

// A folder that could not be read while walking.
struct WalkProblem {
    std::string path;
    std::string reason;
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
    // The current file's path; valid until next().
    const std::string &path() const { return path_; }
    // The folders found unreadable so far, not yet taken.
    std::vector<WalkProblem> &problems() { return problems_; }
    // Walks the rest without handing anything out: the number of files.
    // Gives up as soon as stop, when given, returns true.
    std::size_t count_rest(bool (*stop)() = nullptr);

private:
    // Moves the library's problems into problems_.
    void take_problems();

    dbutil_walk *walk_;
    std::string path_;
    std::vector<WalkProblem> problems_;
};

}  // namespace dbcli

#endif
