#include "file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dbcli {

void PathList::add(std::string_view path) {
    starts_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), path.begin(), path.end());
    bytes_.push_back('\0');
}

namespace {

// The entries of one folder still to be visited, in walk order: their
// names back to back in one buffer.
struct Folder {
    struct Entry {
        std::size_t start;
        std::size_t length;
        bool is_folder;
    };
    std::size_t path_length;  // of the walk's path buffer for this folder
    std::string names;
    std::vector<Entry> entries;
    std::size_t next = 0;

    std::string_view name(const Entry &entry) const { return {names.data() + entry.start, entry.length}; }
};

// Paths sort by their bytes; a folder's entries all carry "NAME/" first,
// so a folder compares as its name followed by "/".
bool walks_before(const Folder &folder, const Folder::Entry &a, const Folder::Entry &b) {
    std::string_view x = folder.name(a);
    std::string_view y = folder.name(b);
    const std::size_t common = std::min(x.size(), y.size());
    if (const int order = std::memcmp(x.data(), y.data(), common); order != 0) return order < 0;
    const auto next_byte = [](std::string_view name, bool is_folder, std::size_t at) -> int {
        if (at < name.size()) return static_cast<unsigned char>(name[at]);
        if (at == name.size() && is_folder) return '/';
        return -1;  // the end
    };
    for (std::size_t at = common;; ++at) {
        const int p = next_byte(x, a.is_folder, at);
        const int q = next_byte(y, b.is_folder, at);
        if (p != q || p < 0) return p < q;
    }
}

enum class Kind { skip, info_file, folder };

Kind kind_of(const std::string &parent, const dirent &entry) {
    const std::string_view name = entry.d_name;
    if (name.empty() || name.front() == '.') return Kind::skip;
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat info {};
        if (fstatat(AT_FDCWD, (parent + "/" + entry.d_name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return has_info_suffix(name) ? Kind::info_file : Kind::skip;
        }
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) return Kind::folder;
    if (!has_info_suffix(name)) return Kind::skip;
    if (type == DT_LNK) {
        // Where a symbolic link points decides: never into a folder.
        struct stat target {};
        if (stat((parent + "/" + entry.d_name).c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            return Kind::skip;
        }
    }
    return Kind::info_file;
}

// Reads the folder at path whole, then closes it.
bool read_folder(const std::string &path, Folder &folder, std::vector<WalkProblem> &problems) {
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        problems.push_back({path, std::string("cannot read folder (") + std::strerror(errno) + ")"});
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry) break;
        const Kind kind = kind_of(path, *entry);
        if (kind == Kind::skip) continue;
        const std::size_t length = std::strlen(entry->d_name);
        folder.entries.push_back({folder.names.size(), length, kind == Kind::folder});
        folder.names.append(entry->d_name, length);
    }
    const int read_error = errno;
    closedir(dir);
    if (read_error != 0) {
        problems.push_back({path, std::string("cannot read folder (") + std::strerror(read_error) + ")"});
    }
    std::sort(folder.entries.begin(), folder.entries.end(),
              [&folder](const Folder::Entry &a, const Folder::Entry &b) { return walks_before(folder, a, b); });
    return true;
}

void walk(const std::string &root, PathList &files, std::vector<WalkProblem> &problems) {
    std::string path = root;  // the folder being read, then each entry's path
    std::vector<Folder> stack(1);
    stack.back().path_length = path.size();
    if (!read_folder(path, stack.back(), problems)) return;
    while (!stack.empty()) {
        Folder &folder = stack.back();
        if (folder.next == folder.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Folder::Entry entry = folder.entries[folder.next++];
        path.resize(folder.path_length);
        if (path.empty() || path.back() != '/') path += '/';
        path.append(folder.name(entry));
        if (!entry.is_folder) {
            files.add(path);
            continue;
        }
        Folder inner;
        inner.path_length = path.size();
        if (read_folder(path, inner, problems) && !inner.entries.empty()) stack.push_back(std::move(inner));
    }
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

void collect_info_files(const std::string &path, PathList &files, std::vector<WalkProblem> &problems) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        files.add(path);
        return;
    }
    walk(path, files, problems);
}

}  // namespace dbcli
