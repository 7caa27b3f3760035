// The reader of the import: one info file into a song record. It opens
// the file (regular files only), takes the song id from its name, decides
// its encoding, reads its lines as the scan format "%7s %127s %127[^\r\n]"
// would into the record, and runs the derivation rules. It writes no
// database and no global: what it finds goes into the file's report and
// log. Nothing here is exported.
#ifndef DBUTIL_INFO_READER_H
#define DBUTIL_INFO_READER_H

#include "dbutil.h"
#include "read/content_hash.h"
#include "read/encodings.h"
#include "read/keys.h"
#include "read/lines.h"
#include "read/read_budget.h"
#include "read/record.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace dbutil {

// Where the messages of one file go: to a stream as they come (null:
// nowhere), or kept whole, one text per message (a file read by a worker),
// and written one by one in file order later, each as the serial import
// writes it.
class Log {
public:
    explicit Log(std::FILE *stream) : stream_(stream) {}
    explicit Log(std::vector<std::string> *kept) : kept_(kept) {}
    void line(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::FILE *stream_ = nullptr;
    std::vector<std::string> *kept_ = nullptr;
};

// What the reader meets in a file, told to a listener (the check turns it
// into findings). The reader calls no hook when a file has no listener,
// so the import pays one test of a null pointer per line. Views point into
// the reader's buffers and last for the call.
class ReadListener {
public:
    virtual ~ReadListener() = default;
    // The file name read for a song id (base: the name without its
    // folder). True to read the file all the same when the name gives
    // none; false refuses the file, as the import does.
    virtual bool named(SongIdResult result, std::string_view base, bool has_digits) = 0;
    // Every byte of the file, once its encoding is chosen and before any
    // line is read (only when the reader decides the encoding).
    virtual void input_read(std::string_view bytes, const EncodingChoice &choice) = 0;
    // A piece of length bytes (zero bytes included) has been read; false
    // stops the reading of lines.
    virtual bool line_read(const char *piece, std::size_t length) = 0;
    // The piece told by line_read is done with.
    virtual void line_end() = 0;
    // The line's key names no column: the line is ignored.
    virtual void key_unknown(const InfoLine &line) = 0;
    // The line gives column (kCaColumn for the key CA too) a value:
    // joined as VALUE and REST joined, value the part of it stored (less
    // the bytes of a character the reading cut).
    virtual void value_given(const InfoLine &line, int column, bool ca_key, std::string_view joined,
                             std::string_view value) = 0;
};

// One info file on its way through the import: the record it fills, the
// settings it is read with (the encoding may be decided for the file), what
// it found, and how far it got.
struct FileImport {
    enum class Stage {
        untouched,  // refused before the name gave a song id
        named,      // the song id is known
        read,       // the record was reset and filled from the file
        derived     // every column's rule has run (the singer not looked up)
    };

    FileImport(const char *file_path, const Record &into, const ImportSettings &with, Log messages)
        : path(file_path ? file_path : ""), record(into), settings(with), log(messages) {}

    void refuse(dbutil_import_status status, int os_error = 0) {
        report.status = status;
        report.os_error = os_error;
        refused = true;
    }

    const char *path;
    Record record;
    ImportSettings settings;
    Log log;
    dbutil_import_report report{};
    int32_t id = 0;
    Stage stage = Stage::untouched;
    bool refused = false;
    bool decided = false;         // the encoding was decided from the file's bytes
    bool unconverted_ca = false;  // the CA value stored holds bytes that are not UTF-8
    bool nameless = false;        // stored or handed back without an N
    // Read ahead by a worker: the bytes it may hold. A file too large for
    // what is left is not read (deferred) but on the caller's turn.
    ReadAheadBudget *budget = nullptr;
    bool deferred = false;
    ReadListener *listener = nullptr;  // told what the reading meets; null: nobody
    bool fills_record = true;          // false (with a listener): the values go to the listener only
    // When set: the bytes read are hashed there, complete once read whole.
    ContentHasher *hasher = nullptr;
};

// encoding: a DBUTIL_ENCODING_* value to decide the file's encoding from
// its bytes (the many-files entries), or kEncodingAsSet: the settings'.
inline constexpr int kEncodingAsSet = -1;

// Opens, names and reads one file into its record, telling the file's
// listener what it meets. False when the file is refused (the stage tells
// how far it got) or deferred; with a listener, a read that fails while
// the whole file is loaded refuses it before any line is read.
bool read_info_file(FileImport &file, int encoding);

// True when the file meets the duplicate test before it is stored.
bool needs_duplicate_test(const FileImport &file);

// Every column's rule, in table order: each rule sees the earlier columns
// final and the later ones as read. The stored singer is not looked up
// here, so any thread may run it.
void derive_record(FileImport &file);

}  // namespace dbutil

#endif
