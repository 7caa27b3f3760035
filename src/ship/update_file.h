// The update file: its header, its zstd-compressed changeset and its
// checksum, written, read and checked. Nothing here is exported.
//
//   offset  size
//        0     8  magic "\x89DBU\r\n\x1a\n"
//        8     4  format version (1)
//       12     4  number of tables, at most DBUTIL_CATALOGUE_TABLES
//       16    32  base fingerprint
//       48    32  target fingerprint
//       80     8  size of the changeset, uncompressed
//       88     8  size of the compressed changeset
//       96  40*n  per table: its name (16 bytes, zero-padded), rows
//                 inserted, updated and deleted (8 bytes each)
//        .     .  the changeset, one zstd frame
//      end    32  SHA-256 of every byte before it
// Integers are big-endian. Tables come in catalogue order, each once.
#ifndef DBUTIL_UPDATE_FILE_H
#define DBUTIL_UPDATE_FILE_H

#include "ship/fingerprint.h"

#include <string>
#include <vector>

typedef struct ZSTD_DCtx_s ZSTD_DCtx;
typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace dbutil {

constexpr unsigned kUpdateFormatVersion = 1;

struct TableChanges {
    const char *name = nullptr;  // one of kCatalogueTables
    int64_t inserted = 0;
    int64_t updated = 0;
    int64_t deleted = 0;
};

// Finds or adds the entry of table (a catalogue table) in catalogue order.
TableChanges &changes_of(std::vector<TableChanges> &tables, const char *table);
// Copies changes into a host's array; returns how many.
int write_changes(const std::vector<TableChanges> &tables, dbutil_table_changes *out);

// The bytes of an update file, read at offsets: in memory, or from a
// host's source (a descriptor or a reader), never held whole.
class UpdateInput {
public:
    static UpdateInput memory(const void *bytes, std::size_t size);
    static UpdateInput source(const dbutil_update_source &source);
    uint64_t size() const { return size_; }
    // Reads size bytes at offset; false when they cannot all be read.
    bool read(uint64_t offset, void *out, std::size_t size) const;
    // The largest piece read at a time.
    static constexpr std::size_t kPiece = 128 * 1024;

private:
    const unsigned char *bytes_ = nullptr;
    uint64_t size_ = 0;
    int fd_ = -1;
    dbutil_read_at read_at_ = nullptr;
    void *context_ = nullptr;
};

struct UpdateHeader {
    unsigned version = 0;
    Digest base{};
    Digest target{};
    std::vector<TableChanges> tables;
    uint64_t changeset_size = 0;
    const UpdateInput *input = nullptr;  // the file read, which outlives the header
    uint64_t payload_offset = 0;
    uint64_t payload_size = 0;
};

// The changeset of a payload, decompressed as SQLite's streaming
// interfaces ask for it (at most a window of memory at a time).
class ChangesetSource {
public:
    // The payload is size bytes of input from offset. limit: the most
    // bytes the frame may give; more fails as damage.
    ChangesetSource(const UpdateInput &input, uint64_t offset, uint64_t size, uint64_t limit = UINT64_MAX);
    explicit ChangesetSource(const UpdateHeader &header)
        : ChangesetSource(*header.input, header.payload_offset, header.payload_size, header.changeset_size) {}
    ~ChangesetSource();
    ChangesetSource(const ChangesetSource &) = delete;
    ChangesetSource &operator=(const ChangesetSource &) = delete;
    // The xInput of sqlite3changeset_start_strm and _apply_v2_strm.
    static int input(void *self, void *out, int *size);
    // True when the frame ended where the payload ends, nothing left over.
    bool finished() const { return frame_done_ && position_ == size_ && buffer_start_ == buffer_end_ && !failed_; }
    // True when the payload could not be read (not damage in it).
    bool unreadable() const { return unreadable_; }
    bool failed() const { return failed_; }
    // True when the frame gave more than the limit.
    bool over_limit() const { return over_limit_; }
    uint64_t produced() const { return produced_; }

private:
    int read(void *out, int *size);
    const UpdateInput &input_;
    uint64_t offset_;
    uint64_t size_;
    uint64_t position_ = 0;              // of the payload, read into buffer_
    std::vector<unsigned char> buffer_;  // compressed bytes read, not yet decompressed
    std::size_t buffer_start_ = 0;
    std::size_t buffer_end_ = 0;
    uint64_t limit_;
    ZSTD_DCtx *context_;
    bool frame_done_ = false;
    bool failed_ = false;
    bool over_limit_ = false;
    bool unreadable_ = false;
    uint64_t produced_ = 0;
};

// Compresses a changeset as SQLite's streaming interfaces hand it over.
class ChangesetSink {
public:
    ChangesetSink();
    ~ChangesetSink();
    ChangesetSink(const ChangesetSink &) = delete;
    ChangesetSink &operator=(const ChangesetSink &) = delete;
    // The xOutput of sqlite3session_changeset_strm.
    static int output(void *self, const void *data, int size);
    // Ends the frame; false when zstd failed.
    bool finish();
    const std::vector<unsigned char> &bytes() const { return bytes_; }
    uint64_t consumed() const { return consumed_; }

private:
    bool compress(const void *data, std::size_t size, bool end);
    ZSTD_CCtx *context_;
    std::vector<unsigned char> bytes_;
    uint64_t consumed_ = 0;
    bool failed_ = false;
};

// What one update may hold, so that reading it takes memory of the size
// of a catalogue row, not of what a file claims: a value (a text or blob)
// of at most value bytes and a change (its operation and records) of at
// most change bytes. A catalogue text is a few hundred bytes.
struct ChangeLimits {
    static constexpr uint64_t kLargestValue = 256 * 1024;
    static constexpr uint64_t kLargestChange = 1024 * 1024;
    uint64_t value = kLargestValue;
    uint64_t change = kLargestChange;
    // The limits of a box's connection: value also at most its
    // SQLITE_LIMIT_LENGTH.
    static ChangeLimits of(sqlite3 *db);
};

// Counts the changes of a header's payload per table by reading the
// changeset through; also checks that it decompresses whole to
// changeset_size bytes (never reading past them), keeps within limits and
// names catalogue tables only. "" when it does, else why not.
std::string count_changes(const UpdateHeader &header, std::vector<TableChanges> &tables,
                          const ChangeLimits &limits = ChangeLimits());
// The same of size bytes of payload in memory.
std::string count_changes(const unsigned char *payload, std::size_t size, uint64_t changeset_size,
                          std::vector<TableChanges> &tables, const ChangeLimits &limits = ChangeLimits());

// The whole file. Throws std::bad_alloc only.
std::vector<unsigned char> write_update(const UpdateHeader &header, const std::vector<unsigned char> &payload);

// Reads and checks a file's header, its table list and its checksum; the
// changeset is not read. "" when sound, else why not ("truncated", "not an
// update", ...).
std::string read_update_header(const UpdateInput &input, UpdateHeader &header);

// Reads the changeset of a header read_update_header accepted
// (count_changes) and checks it against the header's counts. "" when
// sound, else why not.
std::string check_changes(const UpdateHeader &header, const ChangeLimits &limits = ChangeLimits());

// read_update_header, then check_changes, of a file in memory (which
// input is made over and must outlive header).
std::string read_update(const UpdateInput &input, UpdateHeader &header);

}  // namespace dbutil

#endif
