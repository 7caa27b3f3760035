// Fuzzes the many-files import with workers against the same call without:
// every write to logdump, one by one (not only the bytes), every result
// and report, and the rows must be the same.
//
// Input: one control byte, then the files' bytes, one file after another,
// separated by the byte 0x1E (at most 6 files).
//   bits 0-1  encoding: 0 Big5, 1 UTF-8, else decided for each file
//   bit 2     the second file lies under a path of 1,000 bytes (its
//             messages are longer than 1,023 bytes)
//   bit 3     ForOpenSong
//   bits 4-6  workers: 2 to 9
#include "fuzz_common.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMostFiles = 6;
constexpr char kSeparator = '\x1E';

// An unbuffered stream that keeps each write as one text.
class RecordedWrites {
public:
    RecordedWrites() {
        cookie_io_functions_t io{};
        io.write = [](void *cookie, const char *buffer, std::size_t size) -> ssize_t {
            static_cast<std::vector<std::string> *>(cookie)->emplace_back(buffer, size);
            return static_cast<ssize_t>(size);
        };
        stream_ = fopencookie(&writes, "w", io);
        if (!stream_) fuzz::fail("fopencookie");
        std::setvbuf(stream_, nullptr, _IONBF, 0);
    }
    ~RecordedWrites() { std::fclose(stream_); }
    RecordedWrites(const RecordedWrites &) = delete;
    RecordedWrites &operator=(const RecordedWrites &) = delete;
    std::FILE *stream() const { return stream_; }
    std::vector<std::string> writes;

private:
    std::FILE *stream_ = nullptr;
};

struct Run {
    int done = 0;
    std::vector<std::string> calls;  // index, result and report of each file
    std::vector<std::string> log;    // each write to logdump
    std::string rows;
};

int note_call(void *context, int index, int result, const dbutil_import_report *report) {
    auto *calls = static_cast<std::vector<std::string> *>(context);
    calls->push_back(std::to_string(index) + " " + std::to_string(result) + " " + std::to_string(report->status) + "/" +
                     std::to_string(report->sqlite_code) + "/" + std::to_string(report->os_error) + "/" +
                     std::to_string(report->encoding) + "/" + std::to_string(report->flags));
    return 0;
}

std::string all_rows(sqlite3 *db) {
    return fuzz::query_text(db,
                            "select group_concat(r, char(10)) from (select quote(SID) || quote(N) || quote(A) || "
                            "quote(W) || quote(TYPE) || quote(RREEVV0) as r from song_tb order by SID, rowid)") +
           "|" + fuzz::query_text(db, "select group_concat(quote(A) || quote(S), char(10)) from singer_tb");
}

Run import_all(const std::vector<const char *> &paths, int workers, int encoding) {
    Run run;
    sqlite3 *db = fuzz::open_catalogue();
    RecordedWrites log;
    logdump = log.stream();
    dbutil_import_options options{};
    options.size = sizeof options;
    options.workers = workers;
    options.encoding = encoding;
    options.on_done = note_call;
    options.context = &run.calls;
    fuzz::exec(db, "BEGIN");
    run.done = dbutil_import_info_files(db, paths.data(), static_cast<int>(paths.size()), &options);
    fuzz::exec(db, "COMMIT");
    logdump = nullptr;
    run.log = log.writes;
    run.rows = all_rows(db);
    fuzz::check_record();
    qordb = nullptr;
    sqlite3_close(db);
    return run;
}

const std::string &long_folder() {
    static const std::string folder = [] {
        std::string path = fuzz::scratch_dir();
        while (path.size() < 1000) {
            path += "/" + std::string(std::min<std::size_t>(200, 1000 - path.size()), 'd');
            ::mkdir(path.c_str(), 0700);
        }
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    fuzz::remember_fixed_fields();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const unsigned control = data[0];
    const int encoding = (control & 3) == 0   ? DBUTIL_ENCODING_BIG5
                         : (control & 3) == 1 ? DBUTIL_ENCODING_UTF8
                                              : DBUTIL_ENCODING_AUTO;
    const int workers = 2 + static_cast<int>((control >> 4) & 7);
    std::vector<std::string> files;
    std::string current;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == static_cast<uint8_t>(kSeparator) && files.size() + 1 < kMostFiles) {
            files.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    files.push_back(current);
    // Ids repeat after four files; each file keeps a path of its own.
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string folder = i == 1 && (control & 4) ? long_folder() : fuzz::scratch_dir();
        const std::string copy = i >= 4 ? "." + std::to_string(i) : "";
        paths.push_back(folder + "/" + std::to_string(100 + i % 4) + copy + ".inf");
        fuzz::write_file(paths.back(), reinterpret_cast<const uint8_t *>(files[i].data()), files[i].size());
    }
    std::vector<const char *> raw;
    for (const std::string &path : paths) raw.push_back(path.c_str());

    ForOpenSong = control & 8 ? 1 : 0;
    installation_type = 0;
    const Run serial = import_all(raw, 0, encoding);
    const Run parallel = import_all(raw, workers, encoding);
    ForOpenSong = 0;
    ImportInfFail = 0;
    FUZZ_CHECK(serial.done == static_cast<int>(raw.size()), std::to_string(serial.done));
    FUZZ_CHECK(parallel.done == serial.done, std::to_string(parallel.done));
    FUZZ_CHECK(parallel.calls == serial.calls);
    FUZZ_CHECK(parallel.log.size() == serial.log.size(),
               std::to_string(parallel.log.size()) + " writes against " + std::to_string(serial.log.size()));
    for (std::size_t i = 0; i < serial.log.size(); ++i)
        FUZZ_CHECK(parallel.log[i] == serial.log[i], "write " + std::to_string(i) + ": " + parallel.log[i]);
    FUZZ_CHECK(parallel.rows == serial.rows);
    return 0;
}
