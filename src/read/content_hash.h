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
// The change time is among them because nothing in user space can set it
// back, as cp -p, touch -r, rsync -t and tar x set the modification time.
// taken_ns is when the stat was taken (the realtime clock, nanoseconds;
// 0: unknown): it tells whether the stat may be trusted, and is no fact of
// the file, so comparisons leave it out.
struct FileStat {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    int64_t inode = 0;
    int64_t device = 0;
    int64_t taken_ns = 0;
    bool operator==(const FileStat &other) const {
        return size == other.size && mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns && inode == other.inode &&
               device == other.device;
    }
    bool operator!=(const FileStat &other) const { return !(*this == other); }
};

// The realtime clock in nanoseconds since the epoch.
int64_t realtime_ns() noexcept;

// The facts of info, a stat taken at taken_ns.
FileStat stat_of(const struct stat &info, int64_t taken_ns) noexcept;

// XXH3-128 of a file's bytes, in its canonical (big-endian) form.
struct ContentHash {
    unsigned char bytes[16] = {};
    bool operator==(const ContentHash &other) const { return std::memcmp(bytes, other.bytes, sizeof bytes) == 0; }
    bool operator!=(const ContentHash &other) const { return !(*this == other); }
};

// Hashes the bytes of one read of a file as they come. begin() takes the
// stat of the descriptor before its first byte is read, so that a file
// changed during or after the read shows a stat other than the one kept
// with the hash, and the clock as it takes it (read just after the fstat:
// microseconds late, which the trust window's margin of a second over the
// coarsest timestamps covers); finish() marks the read whole.
class ContentHasher {
public:
    void begin(const struct stat &info) noexcept {
        XXH3_128bits_reset(&state_);
        stat_ = stat_of(info, realtime_ns());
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
