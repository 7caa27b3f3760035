/*
 * Turns a list of root paths into a stream of file paths, walking depth first with a stack of
 * listings in place of recursion. Reading a folder filters its entries, packs their names into
 * blocks and sorts references to them. The walk then takes names from the listing on top of the
 * stack, hands out the files, and pushes a new listing for a folder that has entries to visit. All
 * levels share one path buffer, so each level keeps the length of its own folder's path and cuts
 * the buffer back to it. An unreadable folder becomes a problem for the caller and the walk goes
 * on.
 */
#include "keep/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dbutil {

// The start is noted before the bytes go in: adding "ab" and then "c" gives the starts 0 and 3
// over the bytes "ab", zero, "c", zero. operator[] counts on exactly one zero after each path.
void PathList::add(std::string_view path) {
    starts_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), path.begin(), path.end());
    bytes_.push_back('\0');
}

namespace {

// Blocks of a listing grow from small (a deep tree holds one listing per
// level) to 64 KiB; the largest entry is a 255-byte name, "/" and a zero.
constexpr std::uint32_t kFirstBlock = 1024;
constexpr std::uint32_t kLargestBlock = 1u << 16;
constexpr std::size_t kMostBlocks = std::size_t{1} << 16;  // what a 4-byte reference can tell apart

enum class Kind { skip, info_file, folder };

Kind kind_of(const std::string &parent, const dirent &entry) {
    const std::string_view name = entry.d_name;
    if (name.empty() || name.front() == '.') return Kind::skip;
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat info {};
        // When the entry cannot be examined its name alone decides, so a file with the suffix is
        // still handed out.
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
        // A link whose target is missing fails this call and so stays an info file.
        if (stat((parent + "/" + entry.d_name).c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            return Kind::skip;
        }
    }
    return Kind::info_file;
}

WalkProblem folder_problem(const std::string &path, int error) {
    return {path, std::string("cannot read folder (") + std::strerror(error) + ")"};
}

}  // namespace

bool FolderListing::append(const char *name, std::size_t length, bool folder) {
    // A folder needs two bytes more than its name, for the "/" and the zero; a file needs one. A
    // name never spans two blocks: when it does not fit, the rest of the block stays unused.
    const std::size_t needed = length + (folder ? 2 : 1);
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < needed) {
        if (blocks_.size() == kMostBlocks) return false;
        // Sizes double from 1024 and stop at 65536, because a reference has 16 bits for the
        // offset.
        const std::uint32_t size = blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().size, kLargestBlock);
        blocks_.push_back({std::make_unique<char[]>(size), size, 0});
    }
    Block &block = blocks_.back();
    char *at = block.bytes.get() + block.used;
    std::memcpy(at, name, length);
    if (folder) at[length++] = '/';
    at[length] = '\0';
    block.used += static_cast<std::uint32_t>(needed);
    return true;
}

bool FolderListing::read(const std::string &path, std::vector<WalkProblem> &problems, std::size_t *files_counted) {
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        problems.push_back(folder_problem(path, errno));
        return false;
    }
    std::size_t count = 0;
    int read_error = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry) {
            read_error = errno;
            break;
        }
        const Kind kind = kind_of(path, *entry);
        if (kind == Kind::skip) continue;
        if (kind == Kind::info_file && files_counted) {
            ++*files_counted;
            continue;
        }
        if (!append(entry->d_name, std::strlen(entry->d_name), kind == Kind::folder)) {
            // A full listing is reported like a failed read, and the names already held are still
            // sorted and walked.
            read_error = EOVERFLOW;
            break;
        }
        ++count;
    }
    closedir(dir);
    if (read_error != 0) problems.push_back(folder_problem(path, read_error));
    // The references are made once the count is known, so that their
    // array is allocated once, at its size.
    order_.reserve(count);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const Block &block = blocks_[b];
        for (std::uint32_t offset = 0; offset < block.used;
             offset += static_cast<std::uint32_t>(std::strlen(block.bytes.get() + offset)) + 1) {
            // The entry at offset 5 of block 2 gets the reference 2 * 65536 + 5 = 131077.
            order_.push_back(static_cast<std::uint32_t>(b << kBlockBits) + offset);
        }
    }
    // strcmp compares as unsigned bytes.
    std::sort(order_.begin(), order_.end(),
              [this](std::uint32_t a, std::uint32_t b) { return std::strcmp(at(a), at(b)) < 0; });
    return true;
}

void FileWalk::enter_folder() {
    Level level;
    level.path_length = path_.size();
    if (level.listing.read(path_, problems_, files_counted_) && level.listing.size() > 0) {
        levels_.push_back(std::move(level));
    }
}

bool FileWalk::next() {
    for (;;) {
        if (levels_.empty()) {
            if (next_root_ == roots_.size()) return false;
            path_ = roots_[next_root_++];
            struct stat info {};
            if (stat(path_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
            enter_folder();
            continue;
        }
        Level &level = levels_.back();
        if (level.next == level.listing.size()) {
            levels_.pop_back();  // its listing is freed here
            continue;
        }
        const char *name = level.listing.entry(level.next++);
        const std::size_t length = std::strlen(name);
        const bool folder = name[length - 1] == '/';
        // The buffer may still hold a path from deeper down: with a path_length of 4,
        // "/a/b/c/x.inf" goes back to "/a/b".
        path_.resize(level.path_length);
        if (path_.empty() || path_.back() != '/') path_ += '/';
        path_.append(name, folder ? length - 1 : length);
        if (!folder) return true;
        // The push can move the elements of levels_, so level must not be used after this call.
        enter_folder();
    }
}

// Files in listings already read are counted by next(); those in folders read from here on are
// added through files_counted_, which must be reset because it points at a local.
std::size_t FileWalk::count_rest(bool (*stop)()) {
    std::size_t files = 0;
    files_counted_ = &files;
    while (!(stop && stop()) && next()) ++files;
    files_counted_ = nullptr;
    return files;
}

bool has_info_suffix(std::string_view name) {
    constexpr std::string_view suffix = ".inf";
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        // Setting bit 0x20 turns "I" (0x49) into "i" (0x69). The dot has to match exactly, since
        // 0x0E would otherwise become 0x2E, a dot.
        const auto lower = static_cast<unsigned char>(a) | 0x20u;  // ASCII letters only
        return a == b || (b >= 'a' && b <= 'z' && lower == static_cast<unsigned char>(b));
    });
}

}  // namespace dbutil
