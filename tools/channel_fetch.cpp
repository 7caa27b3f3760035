/*
 * Fetches one named file from a folder or a URL, into memory or into an open descriptor, and
 * reports the outcome in a Fetched. Both public functions go through fetch(), which sets up a Sink
 * and either reads the file directly or lets libcurl deliver the data through dbcli_collect(). An
 * oversized file is not an error here: one byte beyond the cap is taken, and the result is ok with
 * a size above the cap, which the caller has to check. For failures, lasting marks those that
 * trying again is not expected to cure.
 */
#include "channel_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace dbcli {

namespace {

// What the transfer collects, with its cap: into bytes, or written to
// fd when it is not negative.
struct Sink {
    // Not owned: points into the Fetched of fetch() and is used only when fd is negative.
    std::string *bytes;
    std::uint64_t cap;  // the cap plus one
    int fd = -1;
    std::uint64_t taken = 0;
    // Set when a transfer was cut off on purpose at the cap, which tells that stop apart from a
    // failed write.
    bool full = false;
    int write_error = 0;

    // Keeps size bytes of data; false when they cannot be written.
    bool keep(const char *data, std::size_t size) {
        taken += size;
        if (fd < 0) {
            bytes->append(data, size);
            return true;
        }
        // write() may accept only part of the data, so the loop goes on with the rest and retries
        // after a signal. A return of 0 sets no errno, hence EIO.
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_error = n < 0 ? errno : EIO;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

struct EasyFree {
    void operator()(CURL *handle) const noexcept { curl_easy_cleanup(handle); }
};

Fetched fetch_from_folder(const std::string &path, std::uint64_t cap, Sink &sink) {
    Fetched fetched;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the type check
    // below then turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing path, a denied one or a symlink loop will fail the same way again; other
        // errors, such as too many open files, may pass.
        fetched.lasting = errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP;
        fetched.problem = "cannot open " + path + ": " + std::strerror(errno);
        return fetched;
    }
    struct stat status {};
    // Checking the descriptor rather than the path makes sure the file tested is the file read,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        fetched.lasting = true;
        fetched.problem = path + " is not a regular file";
        return fetched;
    }
    char piece[1 << 16];
    while (sink.taken <= cap) {
        // With a cap of 100, a file of exactly 100 bytes leaves room for 1, and the next read
        // returns 0 and ends the loop. A longer file ends it at 101 bytes.
        const std::uint64_t room = cap + 1 - sink.taken;
        const ssize_t n = read(fd, piece, room < sizeof piece ? static_cast<std::size_t>(room) : sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is built before close(), which may change errno.
            fetched.problem = "cannot read " + path + ": " + std::strerror(errno);
            close(fd);
            return fetched;
        }
        if (n == 0) break;
        if (!sink.keep(piece, static_cast<std::size_t>(n))) {
            fetched.problem = std::string("cannot write the download: ") + std::strerror(sink.write_error);
            close(fd);
            return fetched;
        }
    }
    close(fd);
    fetched.ok = true;
    fetched.size = sink.taken;
    return fetched;
}

}  // namespace

}  // namespace dbcli

extern "C" {
static size_t dbcli_collect(char *data, size_t size, size_t count, void *context) {
    auto *sink = static_cast<dbcli::Sink *>(context);
    // Cannot go below zero, as no call keeps more than the room left. With a cap of 100, sink->cap
    // is 101: after 90 bytes a block of 20 has room for 11, so those are kept, full is set, and
    // returning 0 makes libcurl stop with CURLE_WRITE_ERROR.
    const std::uint64_t room = sink->cap - sink->taken;
    const std::size_t given = size * count;
    if (given > room) {
        sink->full = sink->keep(data, static_cast<std::size_t>(room));
        return 0;  // stops the transfer
    }
    return sink->keep(data, given) ? given : 0;
}
}

namespace dbcli {

bool is_url(const std::string &source) { return source.find("://") != std::string::npos; }

namespace {

Fetched fetch(const std::string &source, const std::string &name, std::uint64_t cap, const FetchLimits &limits,
              int fd) {
    Fetched fetched;
    Sink sink{&fetched.bytes, cap + 1, fd};
    if (!is_url(source)) {
        Fetched from_folder = fetch_from_folder(source + "/" + name, cap, sink);
        // The sink filled the string of this function's own result, so the bytes are moved into
        // the one being returned.
        from_folder.bytes = std::move(fetched.bytes);
        return from_folder;
    }
    // Runs once per process, even with several threads; a failure is remembered and makes every
    // later URL fetch fail too.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    const std::unique_ptr<CURL, EasyFree> handle(initialised ? curl_easy_init() : nullptr);
    if (!handle) {
        fetched.problem = "libcurl cannot be started";
        return fetched;
    }
    const std::string url = source + (source.back() == '/' ? "" : "/") + name;
    char error[CURL_ERROR_SIZE] = "";
    CURL *curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Turns HTTP statuses from 400 up into CURLE_HTTP_RETURNED_ERROR, so that an error page is not
    // stored as the file.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_seconds));
    // Together with the next option this gives up when less than one byte a second arrives for
    // stall_seconds; a slow but moving transfer is bounded by total_seconds instead.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_seconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.total_seconds));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dbcli_collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "dbutil-update");
    const CURLcode rc = curl_easy_perform(curl);
    fetched.size = sink.taken;
    // A write error with full set is the deliberate stop at the cap, so it counts as success.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.full)) {
        fetched.ok = true;
        return fetched;
    }
    // Tested before the libcurl message, which would not give the system's reason for the failed
    // write.
    if (sink.write_error) {
        fetched.problem = std::string("cannot write the download: ") + std::strerror(sink.write_error);
        return fetched;
    }
    fetched.problem = url + ": " + (error[0] ? error : curl_easy_strerror(rc));
    long http_status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
    switch (rc) {
    case CURLE_HTTP_RETURNED_ERROR:
        // A 404 is lasting and a 503 is not. 408 and 429 are the exceptions among the 4xx codes,
        // since they concern timing and load rather than the file.
        fetched.lasting = http_status >= 400 && http_status < 500 && http_status != 408 && http_status != 429;
        break;
    case CURLE_FILE_COULDNT_READ_FILE:  // file://: no such file, or not readable
    case CURLE_UNSUPPORTED_PROTOCOL:    // a redirect to a protocol refused above
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_URL_MALFORMAT: fetched.lasting = true; break;
    default: break;
    }
    return fetched;
}

}  // namespace

Fetched fetch_channel_file(const std::string &source, const std::string &name, std::uint64_t cap,
                           const FetchLimits &limits) {
    return fetch(source, name, cap, limits, -1);
}

Fetched fetch_channel_file_to(const std::string &source, const std::string &name, std::uint64_t cap,
                              const FetchLimits &limits, int fd) {
    // The descriptor stays open and belongs to the caller. After a failure it may already hold
    // part of the file.
    return fetch(source, name, cap, limits, fd);
}

}  // namespace dbcli
