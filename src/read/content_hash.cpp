// The stat facts and content hash of a file's read.
#include "read/content_hash.h"

#include <time.h>

namespace dbutil {

namespace {

int64_t nanoseconds(const struct timespec &time) {
    // Widened to 64 bits before the multiplication, so a 32-bit time_t cannot overflow: 2 s and 5
    // ns give 2000000005.
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_nsec);
}

}  // namespace

int64_t realtime_ns() noexcept {
    // Zeroed first, so a failing clock_gettime yields 0, which taken_ns defines as unknown.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

FileStat stat_of(const struct stat &info, int64_t taken_ns) noexcept {
    FileStat stat;
    stat.size = static_cast<int64_t>(info.st_size);
    stat.mtime_ns = nanoseconds(info.st_mtim);
    stat.ctime_ns = nanoseconds(info.st_ctim);
    stat.taken_ns = taken_ns;
    stat.inode = static_cast<int64_t>(info.st_ino);
    stat.device = static_cast<int64_t>(info.st_dev);
    return stat;
}

// Needs an earlier begin(), which resets the state; complete() is not consulted here, so callers
// check it themselves. The state is only read.
ContentHash ContentHasher::digest() const noexcept {
    XXH128_canonical_t canonical;
    // The canonical form makes the stored bytes equal on hosts of either byte order.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state_));
    ContentHash hash;
    std::memcpy(hash.bytes, canonical.digest, sizeof hash.bytes);
    return hash;
}

}  // namespace dbutil
