/*
 * Starts programs as child processes with fork and exec and turns the way each one ends into a
 * single status number. run_tool and run_tool_after both come down to run_program, which drains
 * two pipes before it waits for the child, while the terminal variant reads the master side of a
 * pseudo-terminal. BackgroundTool returns while its child still runs and keeps the pid until the
 * child has been waited for once. The folder and tmpfs helpers set up file system conditions for a
 * test and undo them in their destructors.
 */
#include "cli_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace cli_testing {

namespace {

// The returned pointers point into storage, so storage must outlive the exec and stay unchanged
// after this call. All strings are in place before the first pointer is taken, because a growing
// vector would move them. The closing null is what execvp takes as the end of the list.
std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args,
                            std::vector<std::string> &storage) {
    storage.clear();
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

// An exit with 3 gives 3 and a death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

int wait_for(pid_t pid) {
    int raw = 0;
    // A signal handled by the test process can interrupt the wait, which is then started again;
    // another error, such as no such child, gives -1.
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decode_status(raw);
}

// In a forked child: replaces the process with the program, or exits 127.
[[noreturn]] void exec_program(std::vector<char *> &argv) {
    // execvp returns only when it fails. _exit then leaves without running the exit handlers or
    // flushing the stdio buffers that the child copied from the test process.
    execvp(argv[0], argv.data());
    _exit(127);
}

void redirect_stdin_to_null() {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
}

}  // namespace

std::string tool_path() { return DBUTIL_CLI_PATH; }

RunResult run_tool(const std::vector<std::string> &args) { return run_program(tool_path(), args); }

RunResult run_tool_after(const std::string &setup, const std::vector<std::string> &args) {
    // After -c and its script, sh takes the next argument as $0 and the rest as $@, so the
    // arguments reach the tool without quoting: "a b" stays one argument. exec puts the tool in
    // the shell's place, so the status is the tool's own; when setup fails, the tool is not
    // started and the status is that of setup.
    std::vector<std::string> shell_args = {"-c", setup + " && exec \"$0\" \"$@\"", tool_path()};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return run_program("/bin/sh", shell_args);
}

RunResult run_program(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> storage;
    std::vector<char *> argv = argv_of(program, args, storage);
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        redirect_stdin_to_null();
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        exec_program(argv);
    }
    // The parent must give up its write ends, or the reads below would never see the end of the
    // streams.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both pipes are served in one loop: a child that fills one pipe blocks until it is read, and
    // would hang if the parent were waiting on the other.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data counts as ready too, since the read that returns 0 is what
            // closes the stream. poll skips entries whose descriptor is -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[8192];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    result.status = wait_for(pid);
    return result;
}

RunResult run_tool_on_terminal(const std::vector<std::string> &args) {
    std::vector<std::string> storage;
    std::vector<char *> argv = argv_of(tool_path(), args, storage);
    int master = -1;
    // The child gets the terminal as its standard input, output and error, so both output streams
    // arrive mixed in out, and err stays empty.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) exec_program(argv);
    RunResult result;
    for (;;) {
        char chunk[8192];
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) {
            result.out.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed the terminal
        }
    }
    close(master);
    result.status = wait_for(pid);
    return result;
}

BackgroundTool::BackgroundTool(const std::string &program, const std::vector<std::string> &args,
                               const std::string &out_path, const std::string &err_path,
                               const std::vector<std::string> &environment) {
    std::vector<std::string> storage;
    std::vector<char *> argv = argv_of(program, args, storage);
    std::vector<std::string> settings = environment;  // putenv keeps the strings: copies made before fork
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        for (std::string &setting : settings) putenv(setting.data());
        redirect_stdin_to_null();
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The files are opened in the child, so they may not exist yet when the constructor
        // returns; a failure shows only as status 127.
        if (out < 0 || err < 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out);
        close(err);
        exec_program(argv);
    }
}

BackgroundTool::~BackgroundTool() {
    // Once the child has been waited for, its pid may belong to another process, so the kill is
    // left out. The wait after the kill keeps a zombie from staying behind.
    if (pid_ > 0 && !done_) {
        kill(pid_, SIGKILL);
        wait_for(pid_);
    }
}

void BackgroundTool::signal(int signo) const { kill(pid_, signo); }

bool BackgroundTool::finished() {
    if (done_) return true;
    int raw = 0;
    // With WNOHANG the call gives 0 while the child runs. A child can be waited for only once, so
    // done_ and status_ keep the answer for later calls.
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        done_ = true;
        status_ = decode_status(raw);
    }
    return done_;
}

int BackgroundTool::wait() {
    if (!done_) {
        status_ = wait_for(pid_);
        done_ = true;
    }
    return status_;
}

std::vector<std::string> pause_on_open(const std::string &suffix) {
    const std::string library = DBUTIL_PAUSE_ON_OPEN;
    // Under the emulator the preload is the emulated program's, not the
    // emulator's own; a sanitizer runtime need not come first then.
    return {DBUTIL_CLI_EMULATED ? "QEMU_SET_ENV=LD_PRELOAD=" + library : "LD_PRELOAD=" + library,
            "DBUTIL_PAUSE_AT=" + suffix, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

bool generate_catalogue(const std::vector<std::string> &args) {
    std::vector<std::string> storage = {DBUTIL_PYTHON, examples_dir() + "/generate_catalogue.py"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execv(DBUTIL_PYTHON, argv.data());
        _exit(127);
    }
    return wait_for(pid) == 0;
}

std::string examples_dir() { return DBUTIL_EXAMPLES_DIR; }

const std::string &UnreachableFolder::level_name() {
    // 200 characters fit the usual limit of 255 bytes for one name, and each level adds 201 to the
    // path with its slash.
    static const std::string name(200, 'x');
    return name;
}

UnreachableFolder::UnreachableFolder(const std::string &parent) : parent_(parent) {
    const std::string &name = level_name();
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    std::string reached = parent;
    // Each level is made relative to the descriptor of the one above, so no call needs the full
    // path. With a parent of 20 characters, 20 levels give 4040, still below a PATH_MAX of 4096,
    // and the 21st gives 4241 and ends the loop.
    while (fd >= 0 && reached.size() < PATH_MAX) {
        const int made = mkdirat(fd, name.c_str(), 0755);
        const int inner = made == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = inner;
        reached += "/" + name;
        ++levels_;
    }
    if (fd >= 0) {
        close(fd);
        path_ = reached;
    }
}

UnreachableFolder::~UnreachableFolder() {
    // Moves every tenth level up to the parent, which leaves pieces of ten
    // levels, each with a path short enough to remove.
    const std::string &name = level_name();
    std::string piece = parent_ + "/" + name;
    // With 21 levels, the first rename takes level 10 to cut0, and the second takes level 19, nine
    // names below cut0, to cut1. A failed rename ends the loop, as the next path would start from
    // a cut that was not made.
    for (int level = 10, cut = 0; level < levels_; level += 10, ++cut) {
        std::string from = piece;
        for (int i = 0; i < 9; ++i) from += "/" + name;
        piece = parent_ + "/cut" + std::to_string(cut);
        if (rename(from.c_str(), piece.c_str()) != 0) break;
    }
}

Tmpfs::Tmpfs(const std::string &dir, const std::string &size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    // A mount that is refused, for instance without root rights, does not throw; callers ask
    // mounted().
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

Tmpfs::~Tmpfs() {
    // MNT_DETACH takes the mount out of the tree even while files on it are still open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

bool Tmpfs::resize(const std::string &size) const {
    // A remount changes the limit in place and keeps the files already stored.
    return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
}

}  // namespace cli_testing
