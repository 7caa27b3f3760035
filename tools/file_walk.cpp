#include "file_walk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace dbcli {

namespace {

void walk_folder(const fs::path &folder, std::vector<std::string> &files,
                 std::vector<WalkProblem> &problems) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        problems.push_back({folder.string(), "cannot read folder (" + error.message() + ")"});
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        const fs::path &entry = it->path();
        const std::string name = entry.filename().string();
        if (name.empty() || name[0] == '.') continue;
        // The entry's type comes with the folder listing: no stat per file,
        // except to see where a symbolic link points.
        std::error_code type_error;
        if (it->is_symlink(type_error)) {
            if (has_info_suffix(name) && !it->is_directory(type_error)) files.push_back(entry.string());
        } else if (it->is_directory(type_error)) {
            walk_folder(entry, files, problems);
        } else if (has_info_suffix(name)) {
            files.push_back(entry.string());
        }
    }
    if (error) problems.push_back({folder.string(), "cannot read folder (" + error.message() + ")"});
}

}  // namespace

bool has_info_suffix(std::string_view name) {
    constexpr std::string_view suffix = ".inf";
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        const auto lower = static_cast<unsigned char>(a) | 0x20u;  // ASCII letters only
        return a == b || (b >= 'a' && b <= 'z' && lower == static_cast<unsigned char>(b));
    });
}

void collect_info_files(const std::string &path, std::vector<std::string> &files,
                        std::vector<WalkProblem> &problems) {
    std::error_code error;
    if (!fs::is_directory(fs::status(path, error))) {
        files.push_back(path);
        return;
    }
    const std::size_t first = files.size();
    walk_folder(path, files, problems);
    std::sort(files.begin() + static_cast<std::ptrdiff_t>(first), files.end());
}

}  // namespace dbcli
