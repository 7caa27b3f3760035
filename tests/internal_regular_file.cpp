// Opening a path that must be a regular file: what is refused, and the
// descriptor it reads through.
#include "read/regular_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

using testing_support::TempDir;

namespace {

TEST(RegularFile, OnlyRegularFilesOpen) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.inf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
    const std::string device_link = dir.file("zero.inf");
    ASSERT_EQ(::symlink("/dev/zero", device_link.c_str()), 0);
    const std::string folder = dir.file("folder.inf");
    std::filesystem::create_directories(folder);
    struct Case {
        const char *label;
        std::string path;
        int error;
    };
    // Only the missing file has a system error to report. The others exist but are of the wrong
    // kind, which shows as a closed file with error 0. A link is judged by what it leads to, so
    // the one to /dev/zero is refused, while a link to a regular file opens in the next test.
    const Case refused[] = {
        {"missing", dir.file("missing.inf"), ENOENT},
        {"FIFO", fifo, 0},
        {"link to a device", device_link, 0},
        {"device", "/dev/null", 0},
        {"folder", folder, 0},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.label);
        dbutil::RegularFile file(c.path.c_str());
        EXPECT_FALSE(file.is_open());
        EXPECT_EQ(file.fd(), -1);
        EXPECT_EQ(file.error(), c.error);
    }
    // A null path is an error of its own and must not look like a file of the wrong kind, which
    // has error 0.
    dbutil::RegularFile none(nullptr);
    EXPECT_FALSE(none.is_open());
    EXPECT_NE(none.error(), 0);
}

TEST(RegularFile, ReadsThroughACloseOnExecDescriptorClosedWithItsScope) {
    TempDir dir;
    const std::string path = dir.write("1.inf", "N song\n");
    const std::string link = dir.file("link.inf");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    for (const std::string &p : {path, link}) {
        SCOPED_TRACE(p);
        // Kept outside the inner scope, so that the number can still be asked about once the file
        // object is gone.
        int fd = -1;
        {
            const dbutil::RegularFile file(p.c_str());
            ASSERT_TRUE(file.is_open());
            EXPECT_EQ(file.error(), 0);
            EXPECT_EQ(file.size(), 7);
            fd = file.fd();
            // The access mode is a field of several bits and not a flag, so it is masked out and
            // compared.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            char buffer[16];
            // The 7 bytes come as 4 and then 3, so a read continues where the last one stopped and
            // may return less than asked. 0 marks the end.
            EXPECT_EQ(file.read(buffer, 4), 4);
            EXPECT_EQ(file.read(buffer + 4, sizeof buffer - 4), 3);
            EXPECT_EQ(std::string(buffer, 7), "N song\n");
            EXPECT_EQ(file.read(buffer, sizeof buffer), 0);
        }
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the scope
        EXPECT_EQ(errno, EBADF);
    }
}

}  // namespace
