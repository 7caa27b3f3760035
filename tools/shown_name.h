// File names and other outside text as dbutil prints them.
#ifndef DBUTIL_CLI_SHOWN_NAME_H
#define DBUTIL_CLI_SHOWN_NAME_H

#include <cstdio>
#include <string>
#include <string_view>

namespace dbcli {

// text with every byte that could move the cursor, clear the screen or
// start a new line written as a C escape, as ls -b does: "\n", "\r", "\t",
// "\a", "\b", "\f", "\v", "\\" for a backslash, and three octal digits
// ("\033") for any other control character (C0, DEL, C1) and for each
// byte that is not part of valid UTF-8. Printable UTF-8 (Chinese names
// included) is kept as it is.
std::string shown_name(std::string_view text);

// A stream for the library's log lines that writes each line to target
// with shown_name applied to everything but its final newline. The
// library writes each line with one call, so a newline inside a file name
// is escaped and the lines stay one per report. Closed with fclose (target
// stays open); null when the stream cannot be made.
std::FILE *open_escaping_stream(std::FILE *target);

// Standard output through such a stream for the scope: the library's own
// lines on standard output (SQL failures with SQLite's messages, a
// trigger's RAISE text among them) reach the terminal escaped, one line
// per message. Everything written to stdout in the scope is escaped, so
// dbutil writes its own lines there only as single lines of outside text.
class EscapedStdout {
public:
    EscapedStdout();
    ~EscapedStdout();
    EscapedStdout(const EscapedStdout &) = delete;
    EscapedStdout &operator=(const EscapedStdout &) = delete;

private:
    std::FILE *real_;
    std::FILE *stream_;
};

}  // namespace dbcli

#endif
