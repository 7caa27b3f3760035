// Running the built dbutil tool as a user would: with pipes, in the
// background, or on a pseudo-terminal.
#ifndef DBUTIL_CLI_HARNESS_H
#define DBUTIL_CLI_HARNESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace cli_testing {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal when killed by one
    std::string out;
    std::string err;
};

// Runs dbutil with args, standard input from /dev/null, and collects both
// output streams through pipes.
RunResult run_tool(const std::vector<std::string> &args);

// The same for any program (a path, or a name looked up in PATH).
RunResult run_program(const std::string &program, const std::vector<std::string> &args);

// Runs dbutil with args under /bin/sh after the shell command setup (for
// instance "ulimit -n 32"), as run_tool does.
RunResult run_tool_after(const std::string &setup, const std::vector<std::string> &args);

// The path of the dbutil program under test.
std::string tool_path();

// Runs dbutil on a pseudo-terminal (standard output and standard error
// both on it) and returns everything the terminal received.
RunResult run_tool_on_terminal(const std::vector<std::string> &args);

// dbutil (or another program) started in the background with its output
// in two files.
class BackgroundTool {
public:
    // environment: "NAME=VALUE" settings added to the program's own.
    BackgroundTool(const std::vector<std::string> &args, const std::string &out_path, const std::string &err_path,
                   const std::vector<std::string> &environment = {})
        : BackgroundTool(tool_path(), args, out_path, err_path, environment) {}
    BackgroundTool(const std::string &program, const std::vector<std::string> &args, const std::string &out_path,
                   const std::string &err_path, const std::vector<std::string> &environment = {});
    ~BackgroundTool();  // kills the process if it still runs
    BackgroundTool(const BackgroundTool &) = delete;
    BackgroundTool &operator=(const BackgroundTool &) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo) const;
    // True once the process has ended; status() then holds its status.
    bool finished();
    // Waits for the end and returns the status as RunResult::status does.
    int wait();
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

// The settings that make dbutil stop inside the open of the file whose
// path ends in suffix (see pause_on_open.c), for BackgroundTool: it then
// creates PATH.paused and goes on once PATH.go exists.
std::vector<std::string> pause_on_open(const std::string &suffix);

// Runs the sample generator (examples/generate_catalogue.py) with args;
// true when it succeeded.
bool generate_catalogue(const std::vector<std::string> &args);

std::string examples_dir();

// A folder that no program can open by its path: nested folders of long
// names, made one below the other by relative paths under parent, until
// the path is longer than the system takes. Cut into pieces of short paths
// when it goes, so that the temporary folder can be removed.
class UnreachableFolder {
public:
    explicit UnreachableFolder(const std::string &parent);
    ~UnreachableFolder();
    UnreachableFolder(const UnreachableFolder &) = delete;
    UnreachableFolder &operator=(const UnreachableFolder &) = delete;

    // Empty when it could not be made.
    const std::string &path() const { return path_; }
    // The name of each level, under parent and below.
    static const std::string &level_name();

private:
    std::string parent_;
    std::string path_;
    int levels_ = 0;
};

// A tmpfs of a given size mounted on a fresh folder (root only).
class Tmpfs {
public:
    Tmpfs(const std::string &dir, const std::string &size);
    ~Tmpfs();
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    bool mounted() const { return mounted_; }
    bool resize(const std::string &size) const;

private:
    std::string dir_;
    bool mounted_ = false;
};

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace cli_testing

#endif
