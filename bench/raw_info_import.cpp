// The plainest import of info files that gives the same song_tb rows as
// the library for the columns a reader looks at first (SID, N, A, TYPE):
// each file read whole, lines split at the first blank, Big5 converted
// with iconv, the TYPE flag word derived, one prepared insert per table,
// one transaction for everything, and only the song ids of the folder's
// files held in memory (the generator names each file after its id).
// Lookups of stored rows, stroke counts,
// tag lists and YNINT are left out: this is the floor the library is
// measured against, not a second implementation of it.
//
//   raw_info_import [--savepoint|--writer-floor] [--manifest] DB (--big5|--utf8) DIR [(--big5|--utf8) DIR]...
// The tables must exist (dbutil init). --savepoint puts the two inserts of
// each file inside a savepoint of their own (prepared once, released after
// the file), which prices the library's per-file all-or-nothing.
// --writer-floor first reads and parses every file into memory, then times
// only what the one thread that writes an import must do a file: the
// stored-singer lookup, then the two inserts inside a savepoint of their
// own, in one transaction. It prints "writer phase: SECONDS s", the least
// time any import that writes through one connection can take with those
// statements, however many threads read for it.
// --manifest (not with --writer-floor) also records what a manifest must
// of each file, after the file's rows: the descriptor's fstat, an XXH3-128
// hash of the bytes read, and one row (the path, the stat, the hash, the
// song id and the singer) in a table of one row per file keyed by path,
// created when missing; the floor of an import that keeps a manifest.
#include "bench_files.h"

#include <fcntl.h>
#include <iconv.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Column {
    const char *name;
    bool text;
    bool singer;  // also a singer_tb column (after A)
};

constexpr Column kColumns[] = {
    {"SID", false, false},   {"N", true, false},      {"A", true, false},      {"B", true, false},
    {"C", true, false},      {"K", false, false},     {"M", false, false},     {"F", false, false},
    {"X", false, false},     {"O", false, false},     {"OM", false, false},    {"OF", false, false},
    {"OX", false, false},    {"VC", false, false},    {"H", false, false},     {"HR", false, false},
    {"S", false, true},      {"J", true, false},      {"L", true, false},      {"ST", true, false},
    {"HD", false, false},    {"NOS", false, false},   {"SCN", false, false},   {"V", false, false},
    {"NL", false, false},    {"W", false, false},     {"W2", false, false},    {"W3", false, false},
    {"WA", false, true},     {"WA2", false, true},    {"WA3", false, true},    {"TYPE", false, false},
    {"YN", true, false},     {"TOP", true, false},    {"LY", true, false},     {"LIT", true, false},
    {"CD", false, false},    {"FM1", false, false},   {"FM2", false, false},   {"FV1", false, false},
    {"FV2", false, false},   {"FX", false, false},    {"GN", false, true},     {"TRK", false, false},
    {"CB", false, true},     {"AL", true, true},      {"YNINT", false, false}, {"JW", false, false},
    {"JWA", false, true},    {"ISTL", false, false},  {"RREEVV0", true, true}, {"RREEVV1", true, true},
    {"RREEVV2", true, true}, {"RREEVV3", true, true},
};
constexpr int kCount = static_cast<int>(sizeof kColumns / sizeof kColumns[0]);
static_assert(kCount == 54, "song_tb has 54 columns");

enum : int {
    kA = 2,
    kS = 16,
    kL = 18,
    kTYPE = 31,
    kCD = 36,
    kFM1 = 37,
    kFM2 = 38,
    kFV1 = 39,
    kFV2 = 40,
    kFX = 41,
    kCB = 44,
    kAL = 45,
    kISTL = 49,
    kRREEVV0 = 50
};
static_assert(kColumns[kS].name[0] == 'S' && !kColumns[kS].name[1], "kS names S");
static_assert(kColumns[kCB].name[0] == 'C' && kColumns[kCB].name[1] == 'B' && !kColumns[kCB].name[2], "kCB names CB");
constexpr int kZeroDefaults[] = {15, 16, 20, 21, 22, 24, 25, 28, 46, 47, 48};

struct Record {
    int32_t value[kCount];
    char text[kCount][128];
};

int find_column(const char *key) {
    for (int i = 0; i < kCount; ++i) {
        if (strcasecmp(key, kColumns[i].name) == 0) return i;
    }
    return -1;
}

int32_t derive_type(const Record &r) {
    auto one = [&](int id) { return r.value[id] == 1; };
    const int32_t given = r.value[kTYPE];
    if (given == -1) {
        if (one(kCD)) return 256 + 3;
        if (one(kFM1) && one(kFM2) && one(kFV1)) return 256 + 2;
        if (one(kFM1) && one(kFV1) && one(kFV2) && one(kFX)) return 256 + 5;
        if (one(kFM1) && one(kFV1) && one(kFV2)) return 256 + 4;
        return 256 + 1;
    }
    if ((static_cast<uint32_t>(given) & 0xFFu) >= 16) return given;
    switch (given) {
    case 1:
        if (one(kCD)) return 256 + 3;
        if (one(kFM1) && one(kFM2) && one(kFV1)) return 256 + 2;
        return 256 + 1;
    case 2: return 256 + 4;
    case 3: return 256 + 5;
    case 4: return 256 + 6;
    default: return 256;
    }
}

class Importer {
public:
    Importer(sqlite3 *db, sqlite3_stmt *song, sqlite3_stmt *singer, sqlite3_stmt *savepoint, sqlite3_stmt *release)
        : db_(db), song_(song), singer_(singer), savepoint_(savepoint), release_(release),
          big5_(iconv_open("UTF-8", "CP950")) {}
    ~Importer() {
        if (big5_ != reinterpret_cast<iconv_t>(-1)) iconv_close(big5_);
    }
    Importer(const Importer &) = delete;
    Importer &operator=(const Importer &) = delete;

    bool ready() const { return big5_ != reinterpret_cast<iconv_t>(-1); }
    bool import(const std::string &path, bool utf8) {
        return parse(path, utf8) && write(path.c_str()) && (!manifest_ || record(path));
    }
    // Reads and parses one file into the record; false when it cannot be read.
    bool parse(const std::string &path, bool utf8);
    // Stores the record (after the stored-singer lookup when given one);
    // what names it in a failure's message.
    bool write(const char *what);
    // The record packed into bytes and back, for --writer-floor.
    void pack(std::string &out) const;
    void unpack(const std::string &in);
    void set_lookup(sqlite3_stmt *lookup) { lookup_ = lookup; }
    void set_manifest(sqlite3_stmt *manifest) { manifest_ = manifest; }
    // Writes the manifest row of the file parsed last at path.
    bool record(const std::string &path);

private:
    void store(int column, const char *value, std::size_t length, bool convert);
    void bind(sqlite3_stmt *stmt, int parameter, int column) {
        if (kColumns[column].text) {
            sqlite3_bind_text(stmt, parameter, record_.text[column], -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_int(stmt, parameter, record_.value[column]);
        }
    }

    sqlite3 *db_;
    sqlite3_stmt *song_;
    sqlite3_stmt *singer_;
    sqlite3_stmt *savepoint_;  // null without --savepoint
    sqlite3_stmt *release_;
    sqlite3_stmt *lookup_ = nullptr;    // the stored-singer lookup, --writer-floor only
    sqlite3_stmt *manifest_ = nullptr;  // --manifest only
    struct stat info_ {};               // of the file parsed last
    std::size_t size_ = 0;              // its bytes in content_
    iconv_t big5_;
    Record record_{};
    char content_[1 << 16];
};

void Importer::store(int column, const char *value, std::size_t length, bool convert) {
    char *text = record_.text[column];
    if (!kColumns[column].text) {
        if (length > 0) record_.value[column] = std::atoi(value);
        return;
    }
    if (length > 127) length = 127;
    if (!convert) {
        std::memcpy(text, value, length);
        text[length] = '\0';
        return;
    }
    char *in = const_cast<char *>(value);
    char *out = text;
    std::size_t in_left = length;
    std::size_t out_left = 127;
    iconv(big5_, nullptr, nullptr, nullptr, nullptr);
    iconv(big5_, &in, &in_left, &out, &out_left);
    *out = '\0';
}

bool Importer::parse(const std::string &path, bool utf8) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t size = ::read(fd, content_, sizeof content_ - 1);
    const bool stat_taken = !manifest_ || ::fstat(fd, &info_) == 0;
    ::close(fd);
    if (size < 0 || !stat_taken) return false;
    size_ = static_cast<std::size_t>(size);
    content_[size] = '\0';

    for (int i = 0; i < kCount; ++i) {
        record_.value[i] = -1;
        record_.text[i][0] = '\0';
    }
    const std::size_t slash = path.rfind('/');
    const int32_t id = std::atoi(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));

    char *line = content_;
    char *const end = content_ + size;
    while (line < end) {
        char *line_end = static_cast<char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (!line_end) line_end = end;
        char *next = line_end + 1;
        if (line_end > line && line_end[-1] == '\r') --line_end;
        *line_end = '\0';
        char *space = static_cast<char *>(std::memchr(line, ' ', static_cast<std::size_t>(line_end - line)));
        if (space) {
            *space = '\0';
            const char *value = space + 1;
            const int column = find_column(line);
            if (column >= 0) {
                store(column, value, static_cast<std::size_t>(line_end - value), !utf8);
            } else if (strcasecmp(line, "CA") == 0) {
                store(kRREEVV0, value, static_cast<std::size_t>(line_end - value), false);
            }
        }
        line = next;
    }

    record_.value[0] = id;
    record_.value[kTYPE] = derive_type(record_);
    for (char *c = record_.text[kL]; *c; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
    if (!record_.text[kAL][0]) std::memcpy(record_.text[kAL], record_.text[kL], sizeof record_.text[kAL]);
    for (const int column : kZeroDefaults) {
        if (record_.value[column] == -1) record_.value[column] = 0;
    }
    if (record_.value[kISTL] == -1) record_.value[kISTL] = 0;
    return true;
}

void Importer::pack(std::string &out) const {
    out.clear();
    for (int i = 0; i < kCount; ++i) {
        if (kColumns[i].text) {
            const std::size_t length = std::strlen(record_.text[i]);
            out += static_cast<char>(length);
            out.append(record_.text[i], length);
        } else {
            out.append(reinterpret_cast<const char *>(&record_.value[i]), sizeof record_.value[i]);
        }
    }
}

void Importer::unpack(const std::string &in) {
    const char *at = in.data();
    for (int i = 0; i < kCount; ++i) {
        if (kColumns[i].text) {
            const std::size_t length = static_cast<unsigned char>(*at++);
            std::memcpy(record_.text[i], at, length);
            record_.text[i][length] = '\0';
            at += length;
        } else {
            std::memcpy(&record_.value[i], at, sizeof record_.value[i]);
            at += sizeof record_.value[i];
        }
    }
}

bool Importer::write(const char *what) {
    // As the library does, a stored singer keeps its S and CB.
    bool stored = false;
    int stored_s = 0;
    int stored_cb = 0;
    if (lookup_) {
        bind(lookup_, 1, kA);
        if (sqlite3_step(lookup_) == SQLITE_ROW) {
            stored = true;
            stored_s = sqlite3_column_int(lookup_, 0);
            stored_cb = sqlite3_column_int(lookup_, 1);
        }
        sqlite3_reset(lookup_);
    }
    for (int i = 0; i < kCount; ++i) bind(song_, i + 1, i);
    bind(singer_, 1, kA);
    int parameter = 2;
    for (int i = 0; i < kCount; ++i) {
        if (!kColumns[i].singer) continue;
        if (stored && (i == kS || i == kCB)) sqlite3_bind_int(singer_, parameter++, i == kS ? stored_s : stored_cb);
        else bind(singer_, parameter++, i);
    }
    if (savepoint_) {
        sqlite3_step(savepoint_);
        sqlite3_reset(savepoint_);
    }
    sqlite3_step(song_);
    const int song_rc = sqlite3_reset(song_);
    sqlite3_step(singer_);
    const int singer_rc = sqlite3_reset(singer_);
    if (release_) {
        sqlite3_step(release_);
        sqlite3_reset(release_);
    }
    if (song_rc != SQLITE_OK || singer_rc != SQLITE_OK) {
        std::fprintf(stderr, "raw_info_import: %s: %s\n", what, sqlite3_errmsg(db_));
        return false;
    }
    return true;
}

bool Importer::record(const std::string &path) {
    const XXH128_hash_t hash = XXH3_128bits(content_, size_);
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(hash.high64 >> (56 - 8 * i));
        bytes[8 + i] = static_cast<unsigned char>(hash.low64 >> (56 - 8 * i));
    }
    const auto ns = [](const struct timespec &t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    sqlite3_bind_blob(manifest_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(manifest_, 2, static_cast<int64_t>(info_.st_size));
    sqlite3_bind_int64(manifest_, 3, ns(info_.st_mtim));
    sqlite3_bind_int64(manifest_, 4, ns(info_.st_ctim));
    sqlite3_bind_int64(manifest_, 5, static_cast<int64_t>(info_.st_ino));
    sqlite3_bind_int64(manifest_, 6, static_cast<int64_t>(info_.st_dev));
    sqlite3_bind_blob(manifest_, 7, bytes, sizeof bytes, SQLITE_STATIC);
    sqlite3_bind_int(manifest_, 8, record_.value[0]);
    sqlite3_bind_text(manifest_, 9, record_.text[kA], -1, SQLITE_STATIC);
    sqlite3_step(manifest_);
    if (sqlite3_reset(manifest_) != SQLITE_OK) {
        std::fprintf(stderr, "raw_info_import: %s: %s\n", path.c_str(), sqlite3_errmsg(db_));
        return false;
    }
    return true;
}

sqlite3_stmt *prepare(sqlite3 *db, const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw_info_import: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

sqlite3_stmt *prepare_insert(sqlite3 *db, const char *table, int parameters) {
    std::string sql = std::string("INSERT INTO ") + table + " VALUES(?";
    for (int i = 1; i < parameters; ++i) sql += ",?";
    return prepare(db, sql + ')');
}

}  // namespace

int main(int argc, char **argv) {
    const bool writer_floor = argc > 1 && std::strcmp(argv[1], "--writer-floor") == 0;
    const bool with_savepoint = writer_floor || (argc > 1 && std::strcmp(argv[1], "--savepoint") == 0);
    if (with_savepoint) {
        --argc;
        ++argv;
    }
    const bool with_manifest = argc > 1 && std::strcmp(argv[1], "--manifest") == 0;
    if (with_manifest) {
        --argc;
        ++argv;
    }
    std::vector<bench::Folder> folders;
    if (argc < 4 || !bench::parse_folders(argc, argv, 2, folders) || (writer_floor && with_manifest)) {
        std::fprintf(stderr,
                     "usage: raw_info_import [--savepoint|--writer-floor] [--manifest] DB (--big5|--utf8) DIR...\n");
        return 2;
    }
    sqlite3 *db = bench::open_existing(argv[1], "raw_info_import");
    if (!db) return 1;
    int singer_columns = 1;
    for (const Column &column : kColumns) singer_columns += column.singer;
    sqlite3_stmt *song = prepare_insert(db, "song_tb", kCount);
    sqlite3_stmt *singer = prepare_insert(db, "singer_tb", singer_columns);
    sqlite3_stmt *savepoint = with_savepoint ? prepare(db, "SAVEPOINT file") : nullptr;
    sqlite3_stmt *release = with_savepoint ? prepare(db, "RELEASE file") : nullptr;
    sqlite3_stmt *lookup = writer_floor ? prepare(db, "select S,CB from singer_tb where A=?") : nullptr;
    sqlite3_stmt *manifest = nullptr;
    if (with_manifest &&
        sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS raw_manifest(path BLOB PRIMARY KEY NOT NULL, size INTEGER, mtime_ns "
                     "INTEGER, ctime_ns INTEGER, inode INTEGER, device INTEGER, hash BLOB, song_id INTEGER, singer "
                     "TEXT) WITHOUT ROWID",
                     nullptr, nullptr, nullptr) == SQLITE_OK) {
        manifest = prepare(db, "INSERT OR REPLACE INTO raw_manifest VALUES(?,?,?,?,?,?,?,?,?)");
    }
    int status = song && singer && (!with_savepoint || (savepoint && release)) && (!writer_floor || lookup) &&
                         (!with_manifest || manifest)
                     ? 0
                     : 1;
    long imported = 0;
    if (status == 0) {
        auto importer = std::make_unique<Importer>(db, song, singer, savepoint, release);
        if (!importer->ready()) {
            std::fprintf(stderr, "raw_info_import: no CP950 converter\n");
            status = 1;
        }
        importer->set_lookup(lookup);
        importer->set_manifest(manifest);
        // --writer-floor: every file's row, parsed before the clock starts.
        std::vector<std::string> rows;
        std::chrono::steady_clock::time_point writing;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const bench::Folder &folder : folders) {
            // Song ids rather than paths: the floor holds four bytes a file.
            for (const std::uint32_t id : bench::info_file_ids(folder.path)) {
                if (status != 0) break;
                const std::string path = folder.path + "/" + std::to_string(id) + ".inf";
                if (!writer_floor) {
                    if (importer->import(path, folder.utf8)) ++imported;
                    else status = 1;
                } else if (importer->parse(path, folder.utf8)) {
                    rows.emplace_back();
                    importer->pack(rows.back());
                } else {
                    status = 1;
                }
            }
        }
        if (writer_floor) {
            writing = std::chrono::steady_clock::now();
            for (const std::string &row : rows) {
                if (status != 0) break;
                importer->unpack(row);
                if (importer->write("a parsed row")) ++imported;
                else status = 1;
            }
        }
        if (sqlite3_exec(db, status == 0 ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) status = 1;
        if (writer_floor) {
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - writing;
            std::printf("writer phase: %.6f s\n", took.count());
        }
    }
    sqlite3_finalize(song);
    sqlite3_finalize(singer);
    sqlite3_finalize(savepoint);
    sqlite3_finalize(release);
    sqlite3_finalize(lookup);
    sqlite3_finalize(manifest);
    sqlite3_close(db);
    std::printf("%ld files\n", imported);
    return status;
}
