// A box with little memory installs a snapshot from a descriptor under a
// memory limit that holds under qemu-arm as natively.
//
// qemu's user-mode emulator takes a program's setrlimit(RLIMIT_AS) and
// applies nothing (its own mappings, gigabytes of reserved address space
// and of translated code, would not fit in a box's limit), so the
// address-space limit of ASnapshotFromADescriptorInstallsIn64MiB proves
// nothing there. A memory cgroup limits what a process makes resident, the
// emulator's own memory with the program's. The headroom is measured: the
// peak of a child that installs a snapshot of one song in the same cgroup
// (the same code runs, so the emulator translates the same code). The limit
// is that peak plus SQLite's page cache plus 16 MiB, the bound a box's
// install keeps; a child that touches 32 MiB under it is killed, so the
// limit is real. Pages a child shares with the parent from the fork are
// counted where they were first touched, not in the child's cgroup.
// Under a sanitizer or valgrind, whose shadow memory and freed blocks held
// back grow with the work, the install runs without the limit (its result
// is still checked), as in ASnapshotFromADescriptorInstallsIn64MiB.
#include "test_support.h"

#include "dbutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using testing_support::Database;
using testing_support::TempDir;

namespace {

// A memory cgroup of its own below the one this process is in (cgroup v1's
// memory controller, or v2 where memory is delegated), removed at the end.
// path() is empty when none could be made.
class MemoryCgroup {
public:
    MemoryCgroup() {
        std::ifstream self("/proc/self/cgroup");
        std::string line;
        while (std::getline(self, line)) {
            const std::size_t first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string where = line.substr(second + 1);
            if (controllers == "memory") try_make("/sys/fs/cgroup/memory" + where, false);
            else if (controllers.empty() && line.compare(0, first, "0") == 0 && path_.empty())
                try_make("/sys/fs/cgroup" + where, true);
            if (!path_.empty() && !v2_) return;
        }
    }
    ~MemoryCgroup() {
        if (!path_.empty()) rmdir(path_.c_str());
    }
    MemoryCgroup(const MemoryCgroup &) = delete;
    MemoryCgroup &operator=(const MemoryCgroup &) = delete;

    const std::string &path() const { return path_; }
    // Sets the limit in bytes (0: none) and forgets the peak so far.
    bool limit(std::uint64_t bytes) const {
        const std::string value = bytes ? std::to_string(bytes) : (v2_ ? "max" : "-1");
        if (!put(v2_ ? "memory.max" : "memory.limit_in_bytes", value)) return false;
        // v2 forgets its peak on a write only from Linux 6.12 on; before,
        // the peak read next is at least the headroom measured first.
        if (v2_) put("memory.peak", "reset");
        return v2_ || put("memory.max_usage_in_bytes", "0");
    }
    // Moves the calling process into the cgroup (in a child after fork).
    bool join() const { return put("cgroup.procs", std::to_string(getpid())); }
    // The most bytes charged to the cgroup since the last limit().
    std::uint64_t peak() const {
        return std::strtoull(get(v2_ ? "memory.peak" : "memory.max_usage_in_bytes").c_str(), nullptr, 10);
    }

private:
    void try_make(const std::string &parent, bool v2) {
        const std::string path = parent + "/dbutil-box-memory-" + std::to_string(getpid());
        if (mkdir(path.c_str(), 0755) != 0) return;
        struct stat info {};
        const std::string limit_file = path + (v2 ? "/memory.max" : "/memory.limit_in_bytes");
        const std::string peak_file = path + (v2 ? "/memory.peak" : "/memory.max_usage_in_bytes");
        if (stat(limit_file.c_str(), &info) != 0 || stat(peak_file.c_str(), &info) != 0) {
            rmdir(path.c_str());
            return;
        }
        path_ = path;
        v2_ = v2;
    }
    bool put(const char *name, const std::string &value) const {
        const int fd = open((path_ + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(fd);
        return ok;
    }
    std::string get(const char *name) const {
        std::ifstream in(path_ + "/" + name);
        std::string value;
        in >> value;
        return value;
    }

    std::string path_;
    bool v2_ = false;
};

// Runs work in a child that first joins cgroup; the child's wait status.
int in_child(const MemoryCgroup &cgroup, const std::function<int()> &work) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(cgroup.join() ? work() : 100);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

// A snapshot (from an empty catalogue) of songs songs with texts of about
// 150 bytes, written to path; the catalogue's fingerprint.
std::string write_snapshot(const std::string &path, int songs) {
    Database empty(":memory:"), full(":memory:");
    EXPECT_TRUE(testing_support::make_catalogue(empty.get()));
    EXPECT_TRUE(testing_support::make_catalogue(full.get()));
    full.exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(songs) +
              ") insert into song_tb(SID, N, A, K) select i, 'song ' || i || ' ' || hex(randomblob(60)),"
              " 'singer ' || (i % 997), i from n");
    void *bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(dbutil_diff_catalogues(empty.get(), full.get(), &bytes, &size), SQLITE_OK);
    testing_support::write_file(path, std::string(static_cast<const char *>(bytes), size));
    dbutil_free(bytes);
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    EXPECT_EQ(dbutil_catalogue_fingerprint(full.get(), &fingerprint), SQLITE_OK);
    return fingerprint.fingerprint;
}

// Installs the snapshot file into a new catalogue at box, as a box's host
// does, from the file's descriptor; the apply's status.
int install(const std::string &box, const std::string &file) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(box.c_str(), &db) != SQLITE_OK) return 101;
    dbutil_update_source source = DBUTIL_UPDATE_SOURCE_INIT;
    source.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (source.fd < 0 || fstat(source.fd, &info) != 0) return 102;
    source.length = static_cast<uint64_t>(info.st_size);
    dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
    options.snapshot = 1;
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    const int status = dbutil_apply_update_sources(db, &source, 1, &options, &result);
    if (status != DBUTIL_UPDATE_DONE) std::fprintf(stderr, "%s\n", result.message);
    close(source.fd);
    sqlite3_close(db);
    return status;
}

TEST(BoxMemory, ASnapshotInstallsWithinThePageCacheAnd16MiBUnderACgroup) {
    MemoryCgroup cgroup;
    if (cgroup.path().empty()) DBUTIL_SKIP_LACKING("a memory cgroup it may create (root, cgroup v1 or v2)");
    testing_support::reset_library_state();
    TempDir dir;
    const std::string tiny = dir.file("tiny.snapshot"), big = dir.file("big.snapshot");
    write_snapshot(tiny, 1);
    const std::string target = write_snapshot(big, 20000);
    struct stat info {};
    ASSERT_EQ(stat(big.c_str(), &info), 0);
    ASSERT_GT(info.st_size, 1 << 20);  // larger than the room an apply's pieces take
    // Each install makes its catalogue first, outside the cgroup's count
    // only in what the fork shares.
    const auto fresh_box = [&](const std::string &name) {
        const std::string path = dir.file(name);
        Database db(path);
        EXPECT_TRUE(testing_support::make_catalogue(db.get()));
        return path;
    };

    const std::string tiny_box = fresh_box("tiny.db");
    ASSERT_TRUE(cgroup.limit(0));
    int status = in_child(cgroup, [&] { return install(tiny_box, tiny); });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == DBUTIL_UPDATE_DONE) << status;
    const std::uint64_t headroom = cgroup.peak();
    ASSERT_GT(headroom, 0u);

    // SQLite's page cache, asked of a connection closed before the next
    // fork: a child ends with _exit, and under valgrind a connection it
    // took over from the parent would count as its leak.
    const std::uint64_t cache_bytes = [] {
        Database probe(":memory:");
        const long long cache = std::stoll(probe.value("pragma cache_size"));
        return cache < 0 ? static_cast<std::uint64_t>(-cache) * 1024 : static_cast<std::uint64_t>(cache) * 4096;
    }();
    const std::uint64_t limit = headroom + cache_bytes + (16u << 20);
    std::printf("headroom (a one-song install) %llu KiB; limit %llu KiB\n",
                static_cast<unsigned long long>(headroom >> 10), static_cast<unsigned long long>(limit >> 10));

    const std::string big_box = fresh_box("big.db");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool instrumented = true;
#else
    const char *preload = std::getenv("LD_PRELOAD");
    const bool instrumented = preload && std::strstr(preload, "vgpreload");
#endif
    ASSERT_TRUE(cgroup.limit(instrumented ? 0 : limit));
    status = in_child(cgroup, [&] { return install(big_box, big); });
    const std::uint64_t peak = cgroup.peak();
    std::printf("a 20,000-song snapshot (%lld bytes): peak %llu KiB, %llu KiB above the headroom\n",
                static_cast<long long>(info.st_size), static_cast<unsigned long long>(peak >> 10),
                static_cast<unsigned long long>((peak - headroom) >> 10));
    ASSERT_TRUE(WIFEXITED(status)) << "the install was killed under the limit: " << status;
    EXPECT_EQ(WEXITSTATUS(status), DBUTIL_UPDATE_DONE);
    Database installed(big_box);
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    ASSERT_EQ(dbutil_catalogue_fingerprint(installed.get(), &fingerprint), SQLITE_OK);
    EXPECT_EQ(fingerprint.fingerprint, target);

    // The limit bites: 32 MiB touched beyond the headroom end the child.
    ASSERT_TRUE(cgroup.limit(limit));
    status = in_child(cgroup, [&] {
        const std::size_t size = 32u << 20;
        // volatile: the stores to memory freed unread are kept.
        volatile unsigned char *memory = static_cast<unsigned char *>(std::malloc(size));
        if (!memory) return 0;  // refused outright: a limit too
        for (std::size_t at = 0; at < size; at += 4096) memory[at] = static_cast<unsigned char>(1 + (at >> 12));
        std::free(const_cast<unsigned char *>(memory));
        return 1;
    });
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "a child touched 32 MiB under a limit of headroom + " << ((limit - headroom) >> 20) << " MiB: " << status;
}

}  // namespace
