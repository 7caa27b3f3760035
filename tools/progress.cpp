/*
 * Keeps one status line on standard error, overwritten in place. update() skips a redraw that
 * comes too soon; otherwise it erases the old line, flushes the buffered streams onto the cleared
 * row and draws anew. clear() erases and flushes without drawing, and the destructor calls it so
 * that no line is left behind.
 */
#include "progress.h"

#include <cmath>

namespace dbcli {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Returns to the first column and erases to the end of the row, so a shorter line leaves no tail
// of a longer one.
constexpr const char kClearLine[] = "\r\033[K";

std::string clock_text(double seconds) {
    // Rounding comes before the split, so 59.6 seconds reads "1:00" and not "0:60"; 3725 gives
    // "1:02:05".
    const auto whole = static_cast<long long>(std::llround(seconds));
    const long long hours = whole / 3600;
    const long long minutes = whole / 60 % 60;
    const long long secs = whole % 60;
    char text[48];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, secs);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, secs);
    }
    return text;
}
}  // namespace

Progress::Progress(bool enabled, std::size_t total, std::FILE *log)
    : enabled_(enabled), total_(total), log_(log), start_(Clock::now()), last_draw_(start_) {}

Progress::~Progress() { clear(); }

std::string Progress::line(std::size_t done, std::size_t total, double seconds) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    std::string text = std::to_string(done) + "/" + std::to_string(total) + " files, ";
    char number[32];
    std::snprintf(number, sizeof number, "%.0f", rate);
    text += number;
    text += " files/s, ";
    if (done > 0 && rate > 0) {
        // The subtraction is unsigned and needs done <= total, which update() ensures. With 500 of
        // 2000 done in 10 seconds, 1500 / 50 gives "0:30".
        text += clock_text(static_cast<double>(total - done) / rate);
    } else {
        text += "-:--";
    }
    text += " left";
    return text;
}

void Progress::update(std::size_t done, bool force) {
    if (!enabled_) return;
    if (done > total_) total_ = done;  // the folders changed since they were counted
    const Clock::time_point now = Clock::now();
    // The first update, and the first after clear(), draws at once because drawn_ is false.
    if (drawn_ && !force && now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    std::fputs(kClearLine, stderr);
    flush_streams();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fputs(("dbutil: " + line(done, total_, seconds)).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::clear() {
    if (!enabled_) return;
    if (drawn_) std::fputs(kClearLine, stderr);
    flush_streams();
    drawn_ = false;
}

void Progress::flush_streams() {
    std::fflush(stderr);
    if (log_ && log_ != stderr) std::fflush(log_);
    // Standard output, and the stream it is written to while the library's
    // lines are escaped (EscapedStdout).
    std::fflush(nullptr);
}

}  // namespace dbcli
