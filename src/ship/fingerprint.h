// The catalogue's content as an incremental set hash: each row hashed to
// 1024 16-bit lanes, a table's state the lane-wise sum of its rows, so a
// row comes in or goes out in time of its own. Nothing here is exported.
#ifndef DBUTIL_CATALOGUE_STATE_H
#define DBUTIL_CATALOGUE_STATE_H

#include "dbutil.h"
#include "internal.h"
#include "write/sql_texts.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace dbutil {

// The catalogue tables, in fingerprint order.
constexpr std::array<const char *, DBUTIL_CATALOGUE_TABLES> kCatalogueTables = DBUTIL_CATALOGUE_TABLE_NAMES;

constexpr std::size_t kLanes = 1024;
constexpr std::size_t kDigestSize = 32;
using Digest = std::array<unsigned char, kDigestSize>;
using Lanes = std::array<uint16_t, kLanes>;

// Lowercase hexadecimal of bytes.
std::string to_hex(const unsigned char *bytes, std::size_t size);
// 64 lowercase hex digits of a digest.
inline std::string hex_text(const Digest &digest) { return to_hex(digest.data(), digest.size()); }
// Copies hex_text(digest) into a DBUTIL_FINGERPRINT_TEXT buffer.
void write_hex(const Digest &digest, char *out);

// SHA-256 of any number of byte runs, through libcrypto.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    bool ok() const { return context_ && md_; }
    bool begin();
    bool add(const void *bytes, std::size_t size);
    bool finish(Digest &out);
    // begin, add, finish of one run.
    bool of(const void *bytes, std::size_t size, Digest &out) { return begin() && add(bytes, size) && finish(out); }

private:
    EVP_MD_CTX *context_ = nullptr;
    EVP_MD *md_ = nullptr;
};

// One row's canonical bytes: each value's SQLite type, then an integer as
// 8 bytes, a real as its 8 IEEE bytes (both big-endian), or a text or blob
// as its 4-byte length and bytes. The same values give the same bytes on
// every machine.
class RowEncoder {
public:
    void clear() {
        used_ = 0;
        failed_ = false;
    }
    // True when a value could not be read (SQLite out of memory) since
    // clear(): the bytes are then not the row's.
    bool failed() const { return failed_; }
    // Appends the statement's current row, every column.
    void add_row(sqlite3_stmt *statement);
    // Appends one value (a column's, or one a pre-update hook hands over).
    void add_value(sqlite3_value *value);
    const unsigned char *data() const { return bytes_.data(); }
    std::size_t size() const { return used_; }

private:
    // Room for more bytes at the end; the bytes so far are kept.
    unsigned char *extend(std::size_t more);
    void add_integer(int type, uint64_t bits);
    void add_bytes(int type, const void *data, int size);
    std::vector<unsigned char> bytes_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

// Hashes a row (SHA-256 of the table's name and the row's bytes) and
// expands the digest with ChaCha20 into 1024 little-endian lanes, which it
// adds to or subtracts from a state.
class RowHasher {
public:
    RowHasher();
    ~RowHasher();
    RowHasher(const RowHasher &) = delete;
    RowHasher &operator=(const RowHasher &) = delete;
    bool ok() const { return sha_.ok() && context_ && cipher_; }
    // False when libcrypto failed (no memory).
    bool apply(std::string_view table, const unsigned char *row, std::size_t size, Lanes &state, bool subtract);
    bool apply(std::string_view table, const RowEncoder &row, Lanes &state, bool subtract) {
        return apply(table, row.data(), row.size(), state, subtract);
    }

private:
    Sha256 sha_;
    EVP_CIPHER_CTX *context_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
};

// One catalogue table as found in a database: its columns, key columns,
// rows and state.
struct TableState {
    const char *name = nullptr;        // one of kCatalogueTables
    std::vector<std::string> columns;  // in declaration order
    std::vector<int> key_columns;      // indexes into columns, in key order
    int64_t rows = 0;
    Lanes lanes{};

    Digest fingerprint() const;
    // "select "C1","C2",... from "SCHEMA"."NAME"", then where_key adds
    // " where "K1"=?1 and ..." for a lookup by key; "" when SQLite has no
    // memory.
    std::string select_text(const char *schema, bool where_key) const;
};

struct CatalogueTables {
    std::vector<TableState> tables;  // those that exist, in kCatalogueTables order

    Digest fingerprint() const;
    TableState *find(std::string_view name);
    // Fills a host's structure (its size already checked).
    void write(dbutil_fingerprint &out) const;
};

// The catalogue tables of schema on db, with their columns, zero rows and
// an empty state. SQLite's result code.
int read_catalogue_tables(sqlite3 *db, const char *schema, CatalogueTables &out);

// read_catalogue_tables and every row of each table hashed in, on a
// thread of the library's own beside the caller's, which alone reads (see
// row_batches.h). SQLite's result code; SQLITE_NOMEM when libcrypto fails.
int read_catalogue_state(sqlite3 *db, const char *schema, CatalogueTables &out);

// Adds (or subtracts) the rows the statement yields into table's state
// and count. SQLite's result code.
int hash_rows(sqlite3_stmt *statement, TableState &table, RowHasher &hasher, RowEncoder &row, bool subtract);

}  // namespace dbutil

#endif
