// The stat facts and content hash of a file's read.
#include "read/content_hash.h"

namespace dbutil {

FileStat stat_of(const struct stat &info) noexcept {
    FileStat stat;
    stat.size = static_cast<int64_t>(info.st_size);
    stat.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(info.st_mtim.tv_nsec);
    stat.inode = static_cast<int64_t>(info.st_ino);
    stat.device = static_cast<int64_t>(info.st_dev);
    return stat;
}

ContentHash ContentHasher::digest() const noexcept {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state_));
    ContentHash hash;
    std::memcpy(hash.bytes, canonical.digest, sizeof hash.bytes);
    return hash;
}

}  // namespace dbutil
