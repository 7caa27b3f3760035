// Finding the info files named by the import's PATH arguments.
#ifndef DBUTIL_CLI_FILE_WALK_H
#define DBUTIL_CLI_FILE_WALK_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dbcli {

// A list of paths kept compactly: the zero-terminated paths back to back
// in one byte buffer, and where each starts.
class PathList {
public:
    void add(std::string_view path);
    std::size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    // Valid until the next add.
    const char *c_str(std::size_t i) const { return bytes_.data() + starts_[i]; }
    std::string_view operator[](std::size_t i) const {
        const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : bytes_.size() - 1;
        return {bytes_.data() + starts_[i], end - starts_[i]};
    }

private:
    std::vector<char> bytes_;
    std::vector<std::size_t> starts_;
};

// A folder that could not be read while walking.
struct WalkProblem {
    std::string path;
    std::string reason;
};

// True when a file name ends in ".inf", in any letter case.
bool has_info_suffix(std::string_view name);

// Adds the files that path names: a folder is walked recursively, taking
// the files whose names end in ".inf" and skipping hidden entries (names
// starting with "."), and its files are added sorted by the bytes of their
// paths; symbolic links to folders are not followed. Anything else,
// whatever its name and even when it does not exist, is added as it is.
// Each folder is read whole and closed before the walk goes into its
// subfolders, so one folder at a time is open however deep the tree is.
void collect_info_files(const std::string &path, PathList &files, std::vector<WalkProblem> &problems);

}  // namespace dbcli

#endif
