// Finding the info files under the paths a host names: the walk of the
// folder sync, also compiled into the dbutil tool for import and check.
#ifndef DBUTIL_FILE_WALK_H
#define DBUTIL_FILE_WALK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbutil {

// A list of paths kept compactly: the zero-terminated paths back to back
// in one byte buffer, and where each starts.
class PathList {
public:
    void add(std::string_view path);
    // Room for count paths (their bytes grow as they come).
    void reserve(std::size_t count) { starts_.reserve(count); }
    // Empties the list and keeps its buffers for the next paths.
    void clear() {
        bytes_.clear();
        starts_.clear();
    }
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

// The entries of one folder to walk, sorted: each name followed by "/"
// when it is a folder, then a zero byte, so that comparing two of them
// byte by byte (as unsigned bytes) orders them as the full paths under
// them sort. The names lie back to back in blocks that never move, found
// through one 4-byte reference each, so a folder of 500,000 files takes
// about 15 bytes a file and is never copied while it is read.
class FolderListing {
public:
    // Reads the folder at path whole and closes it; the hidden entries,
    // the files without the info suffix and the symbolic links to
    // folders are left out. With files_counted, the files are only
    // counted there and the listing holds the folders alone. False, with
    // a problem added, when the folder cannot be opened; a read that
    // fails part way keeps what was read and adds a problem too.
    bool read(const std::string &path, std::vector<WalkProblem> &problems, std::size_t *files_counted = nullptr);
    std::size_t size() const { return order_.size(); }
    // The i-th entry in walk order: "NAME" or "NAME/", zero-terminated.
    const char *entry(std::size_t i) const { return at(order_[i]); }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::uint32_t size;
        std::uint32_t used;
    };
    // A reference is (block << kBlockBits) + offset in the block.
    static constexpr unsigned kBlockBits = 16;
    const char *at(std::uint32_t reference) const {
        return blocks_[reference >> kBlockBits].bytes.get() + (reference & ((1u << kBlockBits) - 1));
    }
    // Room for length bytes; false when the listing is full.
    bool append(const char *name, std::size_t length, bool folder);

    std::vector<Block> blocks_;
    std::vector<std::uint32_t> order_;
};

// The files named by a list of PATH arguments, one at a time, in the
// order the import takes them. A folder is walked recursively, taking the
// files whose names end in ".inf" and skipping hidden entries (names
// starting with "."), its files in the byte order of their full paths;
// symbolic links to folders are not followed. Anything else, whatever its
// name and even when it does not exist, is taken as it is. PATHs are
// taken in the order given. Each folder is read whole and closed before
// the walk goes into its subfolders, so one folder at a time is open
// however deep the tree is; what is held is the listings of the folders
// on the way down to the current one.
class FileWalk {
public:
    explicit FileWalk(std::vector<std::string> paths) : roots_(std::move(paths)) {}

    // Moves to the next file; false once the walk is over. Folders that
    // cannot be read on the way are added to problems(), in walk order.
    bool next();
    // The current file's path, zero-terminated; valid until next().
    const std::string &path() const { return path_; }
    // The folders found unreadable so far, not yet taken.
    std::vector<WalkProblem> &problems() { return problems_; }
    // Walks the rest without handing anything out (the folders not read
    // yet are read for their count alone): the number of files. Gives up
    // as soon as stop, when given, returns true.
    std::size_t count_rest(bool (*stop)() = nullptr);

private:
    struct Level {
        FolderListing listing;
        std::size_t next = 0;
        std::size_t path_length;  // of the folder's path in path_
    };
    // Reads the folder whose path path_ holds; pushes it unless it is empty.
    void enter_folder();

    std::vector<std::string> roots_;
    std::size_t next_root_ = 0;
    std::vector<Level> levels_;
    std::string path_;
    std::vector<WalkProblem> problems_;
    std::size_t *files_counted_ = nullptr;  // while counting: where folders read add their files
};

}  // namespace dbutil

#endif
