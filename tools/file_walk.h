// Finding the info files named by the import's PATH arguments.
#ifndef DBUTIL_CLI_FILE_WALK_H
#define DBUTIL_CLI_FILE_WALK_H

#include <string>
#include <string_view>
#include <vector>

namespace dbcli {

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
void collect_info_files(const std::string &path, std::vector<std::string> &files,
                        std::vector<WalkProblem> &problems);

}  // namespace dbcli

#endif
