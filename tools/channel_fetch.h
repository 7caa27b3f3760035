// Fetching the files of an update channel: over HTTP(S) or from file://
// with libcurl, or from a folder, each with a size cap.
#ifndef DBUTIL_CLI_CHANNEL_FETCH_H
#define DBUTIL_CLI_CHANNEL_FETCH_H

#include <cstdint>
#include <string>

namespace dbcli {

struct FetchLimits {
    int connect_seconds = 15;  // to reach the server
    int stall_seconds = 30;    // a transfer that moves no byte this long is given up
    int total_seconds = 3600;  // the longest a transfer may take at all
};

struct Fetched {
    bool ok = false;
    std::string bytes;       // at most the cap plus one byte (more was there); none when written to a file
    std::uint64_t size = 0;  // the bytes fetched, held or written
    std::string problem;     // why it failed, for people
    // Set when fetching again cannot mend the failure: the server answered
    // that the file is not there or not to be had (an HTTP 4xx status but
    // 408 and 429), or the folder has no such file or denies it. Unset for
    // what a retry may mend: no connection, a timeout, a 5xx status or 429,
    // a transfer cut before its end, a read error.
    bool lasting = false;
};

// True when source is a URL (it has "://"), false for a folder.
bool is_url(const std::string &source);

// Fetches the file name of the channel at source (a URL of the channel's
// folder, or the folder itself). Reads at most cap + 1 bytes: a file with
// more is cut there, so that its excess shows without reading it all.
// Fails (ok false) on anything that stops the transfer: no connection, an
// HTTP error status, a timeout, a transfer cut before its announced end,
// a folder entry that is not a regular file.
Fetched fetch_channel_file(const std::string &source, const std::string &name, std::uint64_t cap,
                           const FetchLimits &limits);

// The same, with the bytes written to the descriptor fd as they arrive
// (at its position; 64 KiB held at a time) instead of held: a write that
// fails fails the fetch, as one that can be mended by fetching again.
Fetched fetch_channel_file_to(const std::string &source, const std::string &name, std::uint64_t cap,
                              const FetchLimits &limits, int fd);

}  // namespace dbcli

#endif
