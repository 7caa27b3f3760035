// The update file (layout in update_file.h) and the exported reader.
#include "ship/update_file.h"

#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace dbutil {

namespace {

constexpr unsigned char kMagic[8] = {0x89, 'D', 'B', 'U', '\r', '\n', 0x1A, '\n'};
// The sum of the fields write_update puts first: 8 bytes of magic, 4 of version, 4 of table count,
// two 32-byte digests and two 8-byte sizes.
constexpr std::size_t kFixedHeader = 96;
// A 16-byte name field and three 8-byte counts.
constexpr std::size_t kTableEntry = 40;
constexpr std::size_t kNameField = 16;
// The compression of every update: the same changeset always gives the
// same frame, and a box decompresses it in a window of 2 MiB.
constexpr int kCompressionLevel = 19;
constexpr int kWindowLog = 21;
// The largest window a box accepts from a frame (8 MiB).
constexpr int kLargestWindowLog = 23;

// Most significant byte first, whatever the machine's own order: 0x01020304 is written as 01 02 03
// 04.
void put_u32(std::vector<unsigned char> &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

void put_u64(std::vector<unsigned char> &out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// The inverse of put_u32 and put_u64, with 4 or 8 for bytes: 00 00 01 02 gives 258. More than 8
// bytes would push the first ones out of the value.
uint64_t get_be(const unsigned char *in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
    return value;
}

// The position doubles as the sort key of table lists in memory and in the file. An unknown name
// gives -1, which sorts before the known ones and must not be used as an index.
int table_order(std::string_view name) {
    for (std::size_t i = 0; i < kCatalogueTables.size(); ++i) {
        if (name == kCatalogueTables[i]) return static_cast<int>(i);
    }
    return -1;
}

// Compares by name over the catalogue's tables, so the order of the two lists does not matter. A
// table absent from one list is compared as a fresh entry of that name.
bool same_counts(const std::vector<TableChanges> &a, const std::vector<TableChanges> &b) {
    auto changed = [](const std::vector<TableChanges> &tables, const char *name) {
        for (const TableChanges &t : tables) {
            if (std::strcmp(t.name, name) == 0) return t;
        }
        return TableChanges{name};
    };
    for (const char *name : kCatalogueTables) {
        const TableChanges x = changed(a, name), y = changed(b, name);
        if (x.inserted != y.inserted || x.updated != y.updated || x.deleted != y.deleted) return false;
    }
    return true;
}

// Reads a changeset through, as the session extension's format lays it
// out, before SQLite's own iterator sees it: some malformed changesets make
// that iterator loop for ever, and the iterator holds a whole change in
// memory, however large its values say they are. A table header is 'T',
// the number of columns (a varint), one byte a column (its place in the
// primary key, 0 when none) and the zero-terminated name; a change is its
// operation, an indirect flag and one record (two for an update) of a value
// a column: a type byte, then 8 bytes (integer, real), a varint length and
// bytes (text, blob), or nothing (NULL; no value, in an update only).
// Lengths are checked against the limits before any byte of the value is
// read; the frame is never read past the size the header states.
class StructureCheck {
public:
    StructureCheck(const UpdateHeader &header, const ChangeLimits &limits) : source_(header), limits_(limits) {}

    // Returns the empty string for a well-formed changeset, else the reason. The stream may end
    // only where a table header or a change could begin; an end inside either makes the helper
    // return false and is reported as a failure. columns carries over from the latest table header
    // to the changes after it.
    std::string run() {
        int columns = 0;
        for (;;) {
            unsigned code = 0;
            if (!byte(code)) return failed_ ? failure() : std::string();
            if (code == 'T') {
                if (!table_header(columns)) return failure();
            } else if (code == SQLITE_INSERT || code == SQLITE_DELETE || code == SQLITE_UPDATE) {
                // Taken after the operation byte was consumed, so a change's measured size starts
                // with its indirect flag.
                change_start_ = consumed_;
                unsigned indirect = 0;
                // With columns still 0 no table header has come yet, and a change would belong to
                // no table.
                if (columns == 0 || !byte(indirect) || indirect > 1) return failure();
                const bool update = code == SQLITE_UPDATE;
                if (!record(columns, update) || (update && !record(columns, true))) return failure();
            } else {
                return failure();
            }
        }
    }

private:
    static constexpr std::size_t kWindow = 1 << 16;
    static constexpr uint64_t kMostColumns = 32767;
    static constexpr std::size_t kLongestName = 255;
    inline static const std::string kCorrupt = "damaged (the changes are not a changeset)";

    // The most specific reason comes first: a limit set too_large_, or the source stopped for a
    // cause of its own. What remains is content that does not follow the format.
    std::string failure() const {
        if (!too_large_.empty()) return too_large_;
        if (source_.unreadable()) return "cannot be read";
        if (source_.over_limit()) return "damaged (the changes are larger than the size stated)";
        return kCorrupt;
    }

    // At least k bytes in the window; false at the end or on failure.
    bool fill(std::size_t k) {
        // Unread bytes are moved to the front to make room, then the source is asked until k bytes
        // are there or it ends. k must not exceed kWindow, or no room would be left to read into.
        if (end_ - start_ >= k) return true;
        std::memmove(window_.data(), window_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        while (end_ < k && !done_) {
            int n = static_cast<int>(window_.size() - end_);
            if (ChangesetSource::input(&source_, window_.data() + end_, &n) != SQLITE_OK) {
                failed_ = done_ = true;
                return false;
            }
            if (n == 0) done_ = true;
            end_ += static_cast<std::size_t>(n);
        }
        // Reaching the end is not enough: the source must also report itself finished, otherwise
        // the end counts as a failure and run() does not take it for a clean one.
        if (done_ && !source_.finished()) failed_ = true;
        return end_ >= k;
    }
    bool byte(unsigned &out) {
        if (!fill(1)) return false;
        out = window_[start_++];
        ++consumed_;
        return true;
    }
    // Seven bits a byte, high group first, with the top bit saying that more follows: 0x81 0x00
    // gives 128. A ninth byte gives all its 8 bits, which makes 56 + 8 = 64.
    bool varint(uint64_t &out) {
        out = 0;
        for (int i = 0; i < 9; ++i) {
            unsigned b = 0;
            if (!byte(b)) return false;
            if (i == 8) {
                out = out << 8 | b;
                return true;
            }
            out = out << 7 | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        return true;
    }
    // Drops the bytes a window at a time, so a long value is passed over without being held in
    // memory whole.
    bool skip(uint64_t n) {
        while (n > 0) {
            if (!fill(1)) return false;
            const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(n, end_ - start_));
            start_ += step;
            consumed_ += step;
            n -= step;
        }
        return true;
    }
    // False, with the reason kept, when a change would grow past its limit
    // with more bytes.
    bool change_fits(uint64_t more) {
        // The bytes taken since the change began plus those about to be taken: with change_start_
        // 1000, consumed_ 1010 and more 8, the size is 18. A size equal to the limit still fits.
        const uint64_t size = consumed_ - change_start_ + more;
        if (size <= limits_.change) return true;
        too_large_ = "too large (a change of more than " + std::to_string(limits_.change) +
                     " bytes; a catalogue row is far smaller)";
        return false;
    }
    // Sets columns only once the name has been read to its end. A table in which no column has a
    // place in the primary key is refused, as is a place greater than the number of columns.
    bool table_header(int &columns) {
        uint64_t count = 0;
        if (!varint(count) || count == 0 || count > kMostColumns) return false;
        bool has_key = false;
        for (uint64_t i = 0; i < count; ++i) {
            unsigned place = 0;
            if (!byte(place) || place > count) return false;
            has_key = has_key || place > 0;
        }
        std::size_t length = 0;
        // length counts the terminating zero too: "abc" gives 4 and an empty name gives 1, which
        // the return below refuses. At most 256 bytes are read, a name of 255 and its zero.
        for (unsigned c = 1; c != 0; ++length) {
            if (length > kLongestName || !byte(c)) return false;
        }
        columns = static_cast<int>(count);
        return has_key && length > 1;
    }
    // Reads one value a column. Type 0, a column without a value, is accepted in either record of
    // an update and refused in an insert or delete.
    bool record(int columns, bool update) {
        for (int i = 0; i < columns; ++i) {
            unsigned type = 0;
            if (!byte(type)) return false;
            uint64_t length = 0;
            switch (type) {
            case 0:
                if (!update) return false;
                break;
            case SQLITE_INTEGER:
            case SQLITE_FLOAT:
                if (!change_fits(8) || !skip(8)) return false;
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB:
                if (!varint(length)) return false;
                // Tested before change_fits, so that an oversized value is named as such and the
                // sum made there stays small.
                if (length > limits_.value) {
                    too_large_ = "too large (a value of " + std::to_string(length) + " bytes; at most " +
                                 std::to_string(limits_.value) + ")";
                    return false;
                }
                // The limit comes before the skip, so a stated length that is too large is refused
                // without decompressing the value.
                if (!change_fits(length) || !skip(length)) return false;
                break;
            case SQLITE_NULL: break;
            default: return false;
            }
        }
        // Type bytes and varints use up the change's allowance as well, and a record of NULLs
        // alone reaches no other size check.
        return change_fits(0);
    }

    ChangesetSource source_;
    ChangeLimits limits_;
    std::vector<unsigned char> window_ = std::vector<unsigned char>(kWindow);
    // The unread part of window_ is from start_ up to but not including end_.
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    // Decompressed bytes taken so far, counted across refills of the window. Only differences from
    // change_start_ matter.
    uint64_t consumed_ = 0;
    uint64_t change_start_ = 0;
    std::string too_large_;
    bool done_ = false;
    bool failed_ = false;
};

}  // namespace

// Finds the table's entry or inserts one at its place in catalogue order. The table must be a
// catalogue table, since an order of -1 would index outside kCatalogueTables. The reference holds
// only until the next insertion into tables.
TableChanges &changes_of(std::vector<TableChanges> &tables, const char *table) {
    const int order = table_order(table);
    auto at = tables.begin();
    for (; at != tables.end(); ++at) {
        if (std::strcmp(at->name, table) == 0) return *at;
        if (table_order(at->name) > order) break;
    }
    TableChanges entry;
    // The name is taken from kCatalogueTables rather than from the argument, which may belong to a
    // changeset iterator and not outlive it.
    entry.name = kCatalogueTables[static_cast<std::size_t>(order)];
    return *tables.insert(at, entry);
}

// out needs room for as many entries as tables has, up to DBUTIL_CATALOGUE_TABLES; the loop stops
// there. Clearing an entry first leaves its name terminated even when strncpy cuts it.
int write_changes(const std::vector<TableChanges> &tables, dbutil_table_changes *out) {
    int count = 0;
    for (const TableChanges &table : tables) {
        if (count == DBUTIL_CATALOGUE_TABLES) break;
        dbutil_table_changes &entry = out[count++];
        std::memset(&entry, 0, sizeof entry);
        std::strncpy(entry.name, table.name, sizeof entry.name - 1);
        entry.inserted = table.inserted;
        entry.updated = table.updated;
        entry.deleted = table.deleted;
    }
    return count;
}

ChangeLimits ChangeLimits::of(sqlite3 *db) {
    ChangeLimits limits;
    // A new limit of -1 asks SQLite for the current one without changing it. The connection's
    // limit can only lower the default: a value longer than that could not be stored there.
    const int length = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
    if (length >= 0) limits.value = std::min<uint64_t>(limits.value, static_cast<uint64_t>(length));
    return limits;
}

// Keeps the pointer without copying, so the bytes must outlive the input and whatever reads
// through it.
UpdateInput UpdateInput::memory(const void *bytes, std::size_t size) {
    UpdateInput input;
    input.bytes_ = static_cast<const unsigned char *>(bytes);
    input.size_ = size;
    return input;
}

// Takes over the descriptor or the callback with its context; neither is closed or released here.
// When both are given, read() uses the callback.
UpdateInput UpdateInput::source(const dbutil_update_source &source) {
    UpdateInput input;
    input.size_ = source.length;
    input.fd_ = source.fd;
    input.read_at_ = source.read_at;
    input.context_ = source.context;
    return input;
}

bool UpdateInput::read(uint64_t offset, void *out, std::size_t size) const {
    // Written as a subtraction so that offset + size cannot overflow: with size_ 100, offset 90
    // and size 20, 20 is more than the 10 left and the read fails.
    if (offset > size_ || size > size_ - offset) return false;
    if (bytes_) {
        std::memcpy(out, bytes_ + offset, size);
        return true;
    }
    auto *at = static_cast<unsigned char *>(out);
    while (size > 0) {
        const std::size_t piece = std::min(size, kPiece);
        long long got = -1;
        if (read_at_) {
            got = read_at_(context_, offset, at, piece);
        } else if (fd_ >= 0 && offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
            do {
                // pread leaves the descriptor's file position alone. A call interrupted by a
                // signal is made again and is not an error.
                got = pread(fd_, at, piece, static_cast<off_t>(offset));
            } while (got < 0 && errno == EINTR);
        }
        // A short read is fine and the loop asks for the rest, but 0 means that the source ended
        // before its stated length. A count larger than the piece is refused before it can move at
        // past the buffer.
        if (got <= 0 || static_cast<unsigned long long>(got) > piece) return false;
        at += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A constructor has no result to return, so a failed setup is kept in failed_ and the first read()
// reports it. The window limit makes libzstd refuse a frame that would need more memory than that.
ChangesetSource::ChangesetSource(const UpdateInput &input, uint64_t offset, uint64_t size, uint64_t limit)
    : input_(input), offset_(offset), size_(size), limit_(limit), context_(ZSTD_createDCtx()) {
    if (!context_ || ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kLargestWindowLog)))
        failed_ = true;
}

ChangesetSource::~ChangesetSource() { ZSTD_freeDCtx(context_); }

// The plain function the session extension calls, with the source passed as its context pointer.
int ChangesetSource::input(void *self, void *out, int *size) {
    return static_cast<ChangesetSource *>(self)->read(out, size);
}

// On entry size is the room in out, on return the bytes written. Returning 0 bytes with SQLITE_OK
// tells SQLite that the stream has ended, so the loop goes on until there is a byte to give or the
// frame is done.
int ChangesetSource::read(void *out, int *size) {
    if (failed_) return SQLITE_CORRUPT;
    // One byte beyond the limit is asked for, to see that there is one.
    const uint64_t room = limit_ - produced_ < UINT64_MAX ? limit_ - produced_ + 1 : UINT64_MAX;
    const std::size_t wanted = *size > 0 ? static_cast<std::size_t>(*size) : 0;
    ZSTD_outBuffer output = {out, static_cast<std::size_t>(std::min<uint64_t>(wanted, room)), 0};
    while (output.pos == 0 && output.size > 0 && !frame_done_) {
        // Compressed bytes are fetched only when the last piece is used up; a piece may last for
        // several calls.
        if (buffer_start_ == buffer_end_ && position_ < size_) {
            if (buffer_.empty()) buffer_.resize(UpdateInput::kPiece);
            const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(buffer_.size(), size_ - position_));
            if (!input_.read(offset_ + position_, buffer_.data(), piece)) {
                failed_ = unreadable_ = true;
                return SQLITE_IOERR;
            }
            position_ += piece;
            buffer_start_ = 0;
            buffer_end_ = piece;
        }
        // The input may be empty here: libzstd can still hold decompressed bytes from earlier
        // input that did not fit the output.
        ZSTD_inBuffer input = {buffer_.data() + buffer_start_, buffer_end_ - buffer_start_, 0};
        const std::size_t rc = ZSTD_decompressStream(context_, &output, &input);
        buffer_start_ += input.pos;
        if (ZSTD_isError(rc)) {
            failed_ = true;
            return SQLITE_CORRUPT;
        }
        // 0 means that the frame is decoded and flushed completely. Otherwise, when no input is
        // left and the call neither took nor gave a byte, further calls would make no progress.
        if (rc == 0) {
            frame_done_ = true;
        } else if (input.pos == 0 && output.pos == 0 && position_ == size_ && buffer_start_ == buffer_end_) {
            failed_ = true;  // the frame is cut short
            return SQLITE_CORRUPT;
        }
    }
    produced_ += output.pos;
    if (produced_ > limit_) {
        failed_ = over_limit_ = true;
        return SQLITE_CORRUPT;
    }
    *size = static_cast<int>(output.pos);
    return SQLITE_OK;
}

ChangesetSink::ChangesetSink() : context_(ZSTD_createCCtx()) {
    failed_ = !context_ || ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, kCompressionLevel)) ||
              ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, kWindowLog)) ||
              ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1));
}

ChangesetSink::~ChangesetSink() { ZSTD_freeCCtx(context_); }

// Without end, runs until the input has been taken, though libzstd may keep part of the result
// back. With end, runs until rc is 0, when the frame is closed and flushed. Each round appends
// what came out to bytes_.
bool ChangesetSink::compress(const void *data, std::size_t size, bool end) {
    if (failed_) return false;
    ZSTD_inBuffer input = {data, size, 0};
    std::vector<unsigned char> chunk(ZSTD_CStreamOutSize());
    for (;;) {
        ZSTD_outBuffer output = {chunk.data(), chunk.size(), 0};
        const std::size_t rc = ZSTD_compressStream2(context_, &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(rc)) {
            failed_ = true;
            return false;
        }
        bytes_.insert(bytes_.end(), chunk.data(), chunk.data() + output.pos);
        if (end ? rc == 0 : input.pos == input.size) return true;
    }
}

int ChangesetSink::output(void *self, const void *data, int size) {
    auto *sink = static_cast<ChangesetSink *>(self);
    if (size <= 0) return SQLITE_OK;
    // Counts the bytes before compression; the frame's own size is that of bytes_.
    sink->consumed_ += static_cast<uint64_t>(size);
    // compress() grows vectors and can throw, and an exception must not pass through the C code of
    // SQLite that called this.
    return without_exceptions(SQLITE_NOMEM, [&] {
        return sink->compress(data, static_cast<std::size_t>(size), false) ? SQLITE_OK : SQLITE_ERROR;
    });
}

// Must follow the last output(): until then bytes_ is not a complete frame, and nothing can be
// added to it afterwards.
bool ChangesetSink::finish() { return compress(nullptr, 0, true); }

// Wraps a bare payload in a header so that both forms share one check. The header and input live
// only for this call, and the payload is not copied.
std::string count_changes(const unsigned char *payload, std::size_t size, uint64_t changeset_size,
                          std::vector<TableChanges> &tables, const ChangeLimits &limits) {
    const UpdateInput input = UpdateInput::memory(payload, size);
    UpdateHeader header;
    header.input = &input;
    header.payload_size = size;
    header.changeset_size = changeset_size;
    return count_changes(header, tables, limits);
}

// Decompresses the payload twice, each time through a source of its own: first for StructureCheck,
// then for SQLite's iterator, which does the counting. On failure tables may hold a partial count.
std::string count_changes(const UpdateHeader &header, std::vector<TableChanges> &tables, const ChangeLimits &limits) {
    tables.clear();
    const std::string structure = StructureCheck(header, limits).run();
    if (!structure.empty()) return structure;
    ChangesetSource source(header);
    sqlite3_changeset_iter *raw = nullptr;
    int rc = sqlite3changeset_start_strm(&raw, ChangesetSource::input, &source);
    std::unique_ptr<sqlite3_changeset_iter, int (*)(sqlite3_changeset_iter *)> iter(raw, sqlite3changeset_finalize);
    if (rc != SQLITE_OK) return rc == SQLITE_NOMEM ? "out of memory" : "damaged (the changes cannot be read)";
    while ((rc = sqlite3changeset_next(iter.get())) == SQLITE_ROW) {
        const char *table = nullptr;
        int columns = 0, operation = 0, indirect = 0;
        if (sqlite3changeset_op(iter.get(), &table, &columns, &operation, &indirect) != SQLITE_OK || !table)
            return "damaged (a change cannot be read)";
        // Checked before changes_of, which needs a catalogue table.
        if (table_order(table) < 0) return std::string("changes a table that is no catalogue table: ") + table;
        TableChanges &entry = changes_of(tables, table);
        if (operation == SQLITE_INSERT) ++entry.inserted;
        if (operation == SQLITE_UPDATE) ++entry.updated;
        if (operation == SQLITE_DELETE) ++entry.deleted;
    }
    // Finalizing can report an error that stepping did not. release() hands the iterator over, so
    // the smart pointer does not finalize it a second time.
    rc = rc == SQLITE_DONE ? sqlite3changeset_finalize(iter.release()) : rc;
    if (rc == SQLITE_NOMEM) return "out of memory";
    if (source.unreadable()) return "cannot be read";
    if (rc != SQLITE_OK || !source.finished()) return "damaged (the changes are cut short or corrupt)";
    // More bytes than stated already stop at the source's limit, so this finds a changeset that is
    // shorter.
    if (source.produced() != header.changeset_size) return "damaged (the changes are not of the size stated)";
    return {};
}

// Lays the fields out at the offsets read_update_header uses: base at 16, target at 48, the two
// sizes at 80 and 88, the table entries from 96. The entries are written in the order of
// header.tables, which the reader requires to be catalogue order.
std::vector<unsigned char> write_update(const UpdateHeader &header, const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> out(kMagic, kMagic + sizeof kMagic);
    put_u32(out, kUpdateFormatVersion);
    put_u32(out, static_cast<uint32_t>(header.tables.size()));
    out.insert(out.end(), header.base.begin(), header.base.end());
    out.insert(out.end(), header.target.begin(), header.target.end());
    put_u64(out, header.changeset_size);
    put_u64(out, payload.size());
    for (const TableChanges &table : header.tables) {
        unsigned char name[kNameField] = {};
        // At most 15 characters are copied into the zeroed field, so a zero ends the name and
        // fills the rest, as the reader demands.
        std::strncpy(reinterpret_cast<char *>(name), table.name, kNameField - 1);
        out.insert(out.end(), name, name + kNameField);
        put_u64(out, static_cast<uint64_t>(table.inserted));
        put_u64(out, static_cast<uint64_t>(table.updated));
        put_u64(out, static_cast<uint64_t>(table.deleted));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    Digest sum{};
    Sha256 sha;
    // The digest covers everything before it, payload included, and so has to be computed last.
    if (!sha.of(out.data(), out.size(), sum)) throw std::bad_alloc();
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
}

// Checks the file from the outside in: magic, version, sizes, checksum, then the table list. The
// payload is hashed but not decompressed. On success header points at input, which must therefore
// outlive it.
std::string read_update_header(const UpdateInput &input, UpdateHeader &header) {
    header = UpdateHeader();
    const uint64_t size = input.size();
    if (size == 0) return "empty";
    unsigned char in[kFixedHeader + kTableEntry * DBUTIL_CATALOGUE_TABLES];
    // Room for the longest possible head. In a file with fewer tables the end of this buffer holds
    // payload bytes.
    const std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(size, sizeof in));
    if (!input.read(0, in, first)) return "cannot be read";
    // A file shorter than the magic counts as truncated if what there is matches so far, and as
    // another kind of file if not.
    if (size < sizeof kMagic || std::memcmp(in, kMagic, sizeof kMagic) != 0)
        return size < sizeof kMagic && std::memcmp(in, kMagic, first) == 0 ? "truncated" : "not an update";
    // At least 96 + 32 = 128 bytes, so the fixed fields read below are known to be in the buffer.
    if (size < kFixedHeader + kDigestSize) return "truncated";
    header.version = static_cast<unsigned>(get_be(in + 8, 4));
    if (header.version != kUpdateFormatVersion) {
        return "format version " + std::to_string(header.version) + " (this library reads version " +
               std::to_string(kUpdateFormatVersion) + ")";
    }
    const uint64_t table_count = get_be(in + 12, 4);
    // This also bounds the entries read further down to those that fit in the buffer.
    if (table_count > DBUTIL_CATALOGUE_TABLES) return "damaged (too many tables)";
    std::memcpy(header.base.data(), in + 16, kDigestSize);
    std::memcpy(header.target.data(), in + 48, kDigestSize);
    header.changeset_size = get_be(in + 80, 8);
    const uint64_t payload_size = get_be(in + 88, 8);
    const uint64_t head = kFixedHeader + kTableEntry * table_count;
    // payload_size is compared alone first, so that the sum cannot overflow. With 2 tables and a
    // payload of 1000, the head is 96 + 80 = 176 and the file must have exactly 176 + 1000 + 32 =
    // 1208 bytes.
    if (payload_size > size || head + payload_size + kDigestSize > size) return "truncated";
    if (head + payload_size + kDigestSize < size) return "damaged (bytes after its end)";
    // The checksum, over the file read in pieces.
    Digest sum{}, stated{};
    Sha256 sha;
    std::vector<unsigned char> piece(static_cast<std::size_t>(std::min<uint64_t>(size, UpdateInput::kPiece)));
    if (!sha.begin()) return "out of memory";
    // Runs over the file except its last 32 bytes, which hold the stated digest.
    for (uint64_t at = 0; at < size - kDigestSize;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), size - kDigestSize - at));
        if (!input.read(at, piece.data(), n)) return "cannot be read";
        if (!sha.add(piece.data(), n)) return "out of memory";
        at += n;
    }
    if (!sha.finish(sum)) return "out of memory";
    if (!input.read(size - kDigestSize, stated.data(), kDigestSize)) return "cannot be read";
    if (sum != stated) return "damaged (checksum mismatch)";
    int last = -1;
    for (uint64_t i = 0; i < table_count; ++i) {
        const unsigned char *entry = in + kFixedHeader + kTableEntry * i;
        const char *name = reinterpret_cast<const char *>(entry);
        const std::size_t length = bounded_length(name, kNameField);
        const int order = length < kNameField ? table_order(std::string_view(name, length)) : -1;
        // Orders must rise strictly. That refuses a repeated table, a list out of order and an
        // unknown or unterminated name, whose order is -1, since last is never below -1.
        if (order <= last) return "damaged (its table list)";
        // The rest of the field must be zero, so a name has only one accepted spelling in the
        // file.
        for (std::size_t k = length; k < kNameField; ++k) {
            if (entry[k]) return "damaged (its table list)";
        }
        last = order;
        TableChanges table;
        table.name = kCatalogueTables[static_cast<std::size_t>(order)];
        table.inserted = static_cast<int64_t>(get_be(entry + 16, 8));
        table.updated = static_cast<int64_t>(get_be(entry + 24, 8));
        table.deleted = static_cast<int64_t>(get_be(entry + 32, 8));
        // A stored count of 2^63 or more turns negative in the cast and is refused here.
        if (table.inserted < 0 || table.updated < 0 || table.deleted < 0) return "damaged (its counts)";
        header.tables.push_back(table);
    }
    header.input = &input;
    header.payload_offset = head;
    header.payload_size = payload_size;
    return {};
}

// Expects a header filled by read_update_header. The stated counts are compared with those found
// by walking the changes.
std::string check_changes(const UpdateHeader &header, const ChangeLimits &limits) {
    std::vector<TableChanges> found;
    std::string why = count_changes(header, found, limits);
    if (!why.empty()) return why;
    if (!same_counts(found, header.tables)) return "damaged (its counts do not match its changes)";
    return {};
}

// The payload is decompressed only after the header and checksum have passed.
std::string read_update(const UpdateInput &input, UpdateHeader &header) {
    std::string why = read_update_header(input, header);
    return why.empty() ? check_changes(header) : why;
}

}  // namespace dbutil

extern "C" {

// Goes to std::free, so the memory must come from malloc or its kin; null does nothing.
void dbutil_free(void *memory) { std::free(memory); }

int dbutil_read_update(const void *bytes, size_t size, dbutil_update_info *info) {
    // The caller sets info->size before the call. A larger structure is accepted, but only the
    // part known here is written.
    if (!info || info->size < sizeof(dbutil_update_info)) return DBUTIL_UPDATE_BAD_CALL;
    return dbutil::without_exceptions(static_cast<int>(DBUTIL_UPDATE_MALFORMED), [&] {
        // Saved across the memset, which clears whatever the caller left in the structure. After a
        // reported reason, message and size are thus the only fields set.
        const std::size_t size_field = info->size;
        std::memset(info, 0, sizeof *info);
        info->size = size_field;
        dbutil::UpdateHeader header;
        const dbutil::UpdateInput input = dbutil::UpdateInput::memory(bytes, size);
        // A null pointer is refused only with a size above 0; with size 0 the reader itself
        // answers "empty" without touching the bytes.
        const std::string why = !bytes && size > 0 ? "not an update" : dbutil::read_update(input, header);
        if (!why.empty()) {
            dbutil::copy_utf8(info->message, sizeof info->message, why);
            return static_cast<int>(DBUTIL_UPDATE_MALFORMED);
        }
        info->format_version = header.version;
        dbutil::write_hex(header.base, info->base);
        dbutil::write_hex(header.target, info->target);
        info->table_count = dbutil::write_changes(header.tables, info->tables);
        info->changeset_size = header.changeset_size;
        return static_cast<int>(DBUTIL_UPDATE_DONE);
    });
}

}  // extern "C"
