// Files the tool writes beside a target and renames into place, so that
// the target is always either what it was or the whole new file.
#ifndef DBUTIL_CLI_SAFE_FILE_H
#define DBUTIL_CLI_SAFE_FILE_H

#include <string>
#include <string_view>
#include <vector>

namespace dbcli {

// Writes all of bytes to fd (again after EINTR); false with errno set.
bool write_all(int fd, std::string_view bytes);

// The folder of path: "." for a bare name.
std::string folder_of(const std::string &path);

// Flushes a folder's entries (a rename in it) to disk, as far as it can.
void sync_folder(const std::string &folder);

// Throws UsageError when a command must not write output: output names
// one of its inputs (the same text, or the same file by device and inode,
// as a symbolic or a hard link to it is) or any SQLite database. hint ends
// the message and says how to give the output a name of its own
// ("-o FILE.html"). Every command that writes a file asks this first.
void refuse_output(const std::string &output, const std::vector<std::string> &inputs, std::string_view hint);

// A new file beside its target under a name of its own, renamed over the
// target by commit(). It is created with O_CREAT|O_EXCL (mkstemp does the
// same) and O_NOFOLLOW, so that nothing already at its name, such as a
// link planted in a folder others can write to, is opened or written
// through. Until commit() succeeds, and whatever fails, the target is as
// it was, and the destructor removes the new file.
class SafeFile {
public:
    // Which step failed, for the caller's message; error() is its errno.
    enum class Step { none, create, write, rename };

    // A name made by mkstemp: the target's folder, prefix, six random
    // characters. The file gets mode.
    static SafeFile random_name(const std::string &target, std::string_view prefix, unsigned mode);
    // The first free name of TARGET.part<pid>, TARGET.part<pid>.1, ... up
    // to .99 (so a test can foresee it), created with mode less the umask;
    // EEXIST when all are taken.
    static SafeFile numbered_name(const std::string &target, unsigned mode);

    SafeFile(SafeFile &&other) noexcept;
    SafeFile &operator=(SafeFile &&) = delete;
    SafeFile(const SafeFile &) = delete;
    SafeFile &operator=(const SafeFile &) = delete;
    ~SafeFile();

    // True while nothing has failed.
    bool ok() const { return failed_ == Step::none; }
    Step failed() const { return failed_; }
    int error() const { return error_; }
    int fd() const { return fd_; }
    const std::string &temporary() const { return temporary_; }
    const std::string &target() const { return target_; }

    // Appends bytes; false (and failed() is Step::write) when it cannot.
    bool write(std::string_view bytes);
    // Flushes the file to disk when sync is set, closes it and renames it
    // over the target, then (sync set) flushes the folder, which holds the
    // rename. False with failed() and error() set; the new file is
    // then removed by the destructor.
    bool commit(bool sync);
    // The same, but the new file gets the target's name only when nothing
    // is there (a symbolic link included; a link, so that a target that did
    // not exist is, after a power cut, missing or whole): failed() is
    // Step::rename with EEXIST otherwise, and what is there is left as it
    // was.
    bool commit_new(bool sync);

private:
    explicit SafeFile(std::string target) : target_(std::move(target)) {}
    bool fail(Step step);
    bool close_file(bool sync);

    std::string target_;
    std::string temporary_;  // while the new file exists under it
    int fd_ = -1;
    Step failed_ = Step::none;
    int error_ = 0;
};

}  // namespace dbcli

#endif
