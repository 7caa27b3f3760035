// The import's progress line on a terminal.
#ifndef DBUTIL_CLI_PROGRESS_H
#define DBUTIL_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace dbcli {

// Draws "done/total files, rate, time left" on standard error, redrawn in
// place at most ten times a second. Everything else that reaches the
// terminal while the line is up (the library's messages on standard output
// and on the log stream) is held in those streams' buffers and written at
// a redraw, after the line has been cleared, so the two never mix.
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // Does nothing at all unless enabled. total: the files counted before
    // the run (raised to the files done should more turn up). log is the
    // stream the library reports file problems to (flushed with standard
    // output).
    Progress(bool enabled, std::size_t total, std::FILE *log);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Files done so far; redraws when the last redraw is old enough, or
    // always with force.
    void update(std::size_t done, bool force = false);
    // Removes the line and writes out what the streams hold; the next
    // update draws it again.
    void clear();

    // The text of the line, e.g. "120/2000 files, 350 files/s, 0:05 left".
    static std::string line(std::size_t done, std::size_t total, double seconds);

private:
    void flush_streams();

    bool enabled_;
    std::size_t total_;
    std::FILE *log_;
    Clock::time_point start_;
    Clock::time_point last_draw_;
    bool drawn_ = false;
};

}  // namespace dbcli

#endif
