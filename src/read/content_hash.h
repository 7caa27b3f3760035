// What a file's read tells of it: the facts of its stat, and the XXH3-128
// hash of the bytes read, computed as they are read.
#ifndef DBUTIL_CONTENT_HASH_H
#define DBUTIL_CONTENT_HASH_H

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dbutil {

// The facts of a file that tell whether it changed without reading it.
struct FileStat {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t inode = 0;
    int64_t device = 0;
    bool operator==(const FileStat &other) const {
        return size == other.size && mtime_ns == other.mtime_ns && inode == other.inode && device == other.device;
    }
    bool operator!=(const FileStat &other) const { return !(*this == other); }
};

FileStat stat_of(const struct stat &info) noexcept;

// XXH3-128 of a file's bytes, in its canonical (big-endian) form.
struct ContentHash {
    unsigned char bytes[16] = {};
    bool operator==(const ContentHash &other) const { return std::memcmp(bytes, other.bytes, sizeof bytes) == 0; }
    bool operator!=(const ContentHash &other) const { return !(*this == other); }
};

// Hashes the bytes of one read of a file as they come. begin() takes the
// stat of the descriptor before its first byte is read, so that a file
// changed during or after the read shows a stat other than the one kept
// with the hash; finish() marks the read whole.
class ContentHasher {
public:
    void begin(const struct stat &info) noexcept {
        XXH3_128bits_reset(&state_);
        stat_ = stat_of(info);
        complete_ = false;
    }
    void update(const void *bytes, std::size_t size) noexcept { XXH3_128bits_update(&state_, bytes, size); }
    void finish() noexcept { complete_ = true; }
    // True when a whole read was hashed since the last begin().
    bool complete() const { return complete_; }
    const FileStat &stat() const { return stat_; }
    ContentHash digest() const noexcept;

private:
    XXH3_state_t state_;
    FileStat stat_;
    bool complete_ = false;
};

}  // namespace dbutil

#endif
