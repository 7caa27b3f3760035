// The catalogue's incremental set hash (see fingerprint.h) and the
// exported fingerprint entry.
#include "ship/fingerprint.h"

#include "ship/row_batches.h"
#include "write/schema.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace dbutil {

namespace {

// Domain texts: a row, a table and a catalogue hash can never be taken
// for one another.
constexpr char kRowDomain[] = "dbutil catalogue row 1";
constexpr char kTableDomain[] = "dbutil catalogue table 1";
constexpr char kCatalogueDomain[] = "dbutil catalogue 1";

// Writes the highest byte first on any machine, so hashes agree between platforms: 258 gives six
// zero bytes, then 01 02.
void put_u64(unsigned char *out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

// Adds a zero-terminated name to a hash, terminator included, so names
// of different lengths never run together.
bool add_name(Sha256 &sha, std::string_view name) {
    const unsigned char zero = 0;
    return sha.add(name.data(), name.size()) && sha.add(&zero, 1);
}

}  // namespace

// Two lower-case digits per byte, high half first: the byte 0xAF gives "af".
std::string to_hex(const unsigned char *bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// out must have room for the whole text and its ending zero, which is 65 bytes for the 32 bytes of
// a SHA-256.
void write_hex(const Digest &digest, char *out) {
    const std::string text = hex_text(digest);
    std::memcpy(out, text.c_str(), text.size() + 1);
}

// Fetching the algorithm once spares OpenSSL a lookup at every begin. Either pointer may come back
// null, which begin finds through ok before the context is used.
Sha256::Sha256() : context_(EVP_MD_CTX_new()), md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
    EVP_MD_free(md_);
}

// Starts the context afresh, so one object can hash many inputs in turn, as RowHasher does for
// each row. It has to succeed before add or finish is called.
bool Sha256::begin() { return ok() && EVP_DigestInit_ex(context_, md_, nullptr) == 1; }

bool Sha256::add(const void *bytes, std::size_t size) { return EVP_DigestUpdate(context_, bytes, size) == 1; }

bool Sha256::finish(Digest &out) {
    unsigned int size = 0;
    return EVP_DigestFinal_ex(context_, out.data(), &size) == 1 && size == out.size();
}

// bytes_ is storage and used_ the part in use. With 16 bytes of which 10 are used, a request for 9
// grows the storage to max(32, 19) = 32; from empty it grows to exactly 9. The pointer holds only
// until the next call, since growing may move the bytes.
unsigned char *RowEncoder::extend(std::size_t more) {
    if (bytes_.size() - used_ < more) bytes_.resize(std::max(2 * bytes_.size(), used_ + more));
    unsigned char *at = bytes_.data() + used_;
    used_ += more;
    return at;
}

// The type byte and then eight bytes, highest first. The integer 1 and the real 1.0 differ both in
// type and in bits, so they hash differently.
void RowEncoder::add_integer(int type, uint64_t bits) {
    unsigned char *out = extend(9);
    out[0] = static_cast<unsigned char>(type);
    put_u64(out + 1, bits);
}

// The length stands before the data, so neighbouring values cannot run together: "ab","c" and
// "a","bc" encode differently. The text "ab" gives 03 00 00 00 02 61 62. An empty text, an empty
// blob and a NULL all have length 0 and differ in the type byte alone.
void RowEncoder::add_bytes(int type, const void *data, int size) {
    const uint32_t length = size > 0 ? static_cast<uint32_t>(size) : 0;
    unsigned char *out = extend(5 + std::size_t{length});
    out[0] = static_cast<unsigned char>(type);
    out[1] = static_cast<unsigned char>(length >> 24);
    out[2] = static_cast<unsigned char>(length >> 16);
    out[3] = static_cast<unsigned char>(length >> 8);
    out[4] = static_cast<unsigned char>(length);
    if (length) std::memcpy(out + 5, data, length);
}

// The type first, then the value in that type.
void RowEncoder::add_value(sqlite3_value *value) {
    // The type is taken before the value is read, because SQLite's reading functions may convert a
    // value, after which its type is no longer defined.
    const int type = sqlite3_value_type(value);
    switch (type) {
    case SQLITE_INTEGER: add_integer(type, static_cast<uint64_t>(sqlite3_value_int64(value))); break;
    case SQLITE_FLOAT: {
        const double real = sqlite3_value_double(value);
        uint64_t bits = 0;
        // The exact bits are hashed, not a printed form, so no rounding comes in.
        std::memcpy(&bits, &real, sizeof bits);
        add_integer(type, bits);
        break;
    }
    case SQLITE_TEXT: {
        // NULL only when SQLite had no memory to end the text with a zero.
        const unsigned char *text = sqlite3_value_text(value);
        // The text is fetched before its size, so that the size counts the UTF-8 bytes just
        // returned. A failure is only remembered here; whoever adds rows has to ask failed().
        if (!text) failed_ = true;
        else add_bytes(type, text, sqlite3_value_bytes(value));
        break;
    }
    case SQLITE_BLOB: {
        const void *blob = sqlite3_value_blob(value);
        const int size = sqlite3_value_bytes(value);
        // SQLite returns a null pointer for an empty blob as well, so null means a lack of memory
        // only when the size is above 0.
        if (!blob && size > 0) failed_ = true;
        else add_bytes(type, blob, size);
        break;
    }
    default: add_bytes(SQLITE_NULL, nullptr, 0); break;
    }
}

// The values of a row are read under the connection's mutex, as SQLite
// asks of a value taken from a column (a host may share the connection
// between threads); each then costs one call that takes the mutex.
void RowEncoder::add_row(sqlite3_stmt *statement) {
    sqlite3_mutex *const mutex = sqlite3_db_mutex(sqlite3_db_handle(statement));
    sqlite3_mutex_enter(mutex);
    // This is 0 when the statement stands on no row, and then nothing is added.
    const int count = sqlite3_data_count(statement);
    for (int column = 0; column < count; ++column) add_value(sqlite3_column_value(statement, column));
    sqlite3_mutex_leave(mutex);
}

// The cipher is set in the context once, so apply only has to supply a key and a nonce per row. If
// that fails, cipher_ is made null, the same state as a failed fetch.
RowHasher::RowHasher() : context_(EVP_CIPHER_CTX_new()), cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr)) {
    if (context_ && cipher_ && EVP_EncryptInit_ex(context_, cipher_, nullptr, nullptr, nullptr) != 1) {
        EVP_CIPHER_free(cipher_);
        cipher_ = nullptr;
    }
}

RowHasher::~RowHasher() {
    EVP_CIPHER_CTX_free(context_);
    EVP_CIPHER_free(cipher_);
}

// Hashes domain, table name and row into a seed, stretches the seed into a vector of lanes and
// adds that to state or takes it away. Addition makes the order of rows irrelevant, and
// subtracting a row undoes adding it. The table name gives equal rows of two tables different
// vectors. state changes only after every step that can fail, so false leaves it as it was.
bool RowHasher::apply(std::string_view table, const unsigned char *row, std::size_t size, Lanes &state, bool subtract) {
    Digest seed;
    if (!sha_.begin() || !add_name(sha_, kRowDomain) || !add_name(sha_, table) || !sha_.add(row, size) ||
        !sha_.finish(seed))
        return false;
    // The key stream of ChaCha20 under the row's digest (counter and nonce
    // zero) is the row's lane vector, each lane two bytes, little-endian.
    static const unsigned char kZeros[2 * kLanes] = {};
    static const unsigned char kNonce[16] = {};
    unsigned char stream[2 * kLanes];
    int produced = 0;
    // The null cipher keeps the one set in the constructor. Encrypting zeros yields the key stream
    // itself, and the same seed gives the same stream each time.
    if (EVP_EncryptInit_ex(context_, nullptr, nullptr, seed.data(), kNonce) != 1 ||
        EVP_EncryptUpdate(context_, stream, &produced, kZeros, static_cast<int>(sizeof kZeros)) != 1 ||
        produced != static_cast<int>(sizeof stream))
        return false;
    Lanes lanes;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The short form of the loop below: on a little-endian machine the bytes 34 12 already are the
    // lane 0x1234.
    std::memcpy(lanes.data(), stream, sizeof stream);
#else
    for (std::size_t i = 0; i < kLanes; ++i) lanes[i] = static_cast<uint16_t>(stream[2 * i] | (stream[2 * i + 1] << 8));
#endif
    if (subtract) {
        // Lanes wrap modulo 65536: 65535 + 3 gives 2, and 2 - 3 gives 65535 again. The arithmetic
        // is done in int, and the cast brings it back to 16 bits. Equal rows add up and do not
        // cancel out, as they would with exclusive or.
        for (std::size_t i = 0; i < kLanes; ++i) state[i] = static_cast<uint16_t>(state[i] - lanes[i]);
    } else {
        for (std::size_t i = 0; i < kLanes; ++i) state[i] = static_cast<uint16_t>(state[i] + lanes[i]);
    }
    return true;
}

// Covers the table's name, its column names in order, its row count and its lanes. Column types
// and the choice of key columns are not part of it. Changing the order or width of anything added
// here changes every fingerprint.
Digest TableState::fingerprint() const {
    Digest digest{};
    Sha256 sha;
    unsigned char count[8];
    bool ok = sha.begin() && add_name(sha, kTableDomain) && add_name(sha, name);
    // The count in front tells where the column names end and the row count begins.
    put_u64(count, columns.size());
    ok = ok && sha.add(count, sizeof count);
    for (const std::string &column : columns) ok = ok && add_name(sha, column);
    put_u64(count, static_cast<uint64_t>(rows));
    ok = ok && sha.add(count, sizeof count);
    unsigned char lane_bytes[2 * kLanes];
    // Low byte first, written out by hand so that the result does not depend on the machine's byte
    // order.
    for (std::size_t i = 0; i < kLanes; ++i) {
        lane_bytes[2 * i] = static_cast<unsigned char>(lanes[i] & 0xFF);
        lane_bytes[2 * i + 1] = static_cast<unsigned char>(lanes[i] >> 8);
    }
    ok = ok && sha.add(lane_bytes, sizeof lane_bytes) && sha.finish(digest);
    if (!ok) digest.fill(0);  // only without memory; callers check Sha256 first
    return digest;
}

// Lists the columns in the order of columns, which is the order their values are hashed in. With
// where_key, columns a, b, c and key_columns {2, 0} end the text with: where "c"=?1 and "a"=?2.
// Parameters are thus bound by position in the key, not in the table. An empty result means no
// memory.
std::string TableState::select_text(const char *schema, bool where_key) const {
    std::string text = sql::kSelect;
    // Each piece, or "" for all when SQLite has no memory for one.
    const auto add = [&text](char *piece) {
        // Owned at once, so the piece is freed on each path. %w in the formats doubles any double
        // quote inside a name, which keeps the name within its quotes.
        const SqliteText owned(piece);
        if (!owned) return false;
        text += owned.get();
        return true;
    };
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!add(sqlite3_mprintf("%s\"%w\"", i ? "," : "", columns[i].c_str()))) return {};
    }
    if (!add(sqlite3_mprintf(" from \"%w\".\"%w\"", schema, name))) return {};
    for (std::size_t k = 0; where_key && k < key_columns.size(); ++k) {
        if (!add(sqlite3_mprintf("%s\"%w\"=?%d", k ? " and " : " where ",
                                 columns[static_cast<std::size_t>(key_columns[k])].c_str(), static_cast<int>(k + 1))))
            return {};
    }
    return text;
}

// Hashes the number of tables, then each table's name and fingerprint in list order. The order
// therefore counts, and read_catalogue_tables keeps it fixed.
Digest CatalogueTables::fingerprint() const {
    Digest digest{};
    Sha256 sha;
    unsigned char count[8];
    put_u64(count, tables.size());
    bool ok = sha.begin() && add_name(sha, kCatalogueDomain) && sha.add(count, sizeof count);
    for (const TableState &table : tables) {
        const Digest part = table.fingerprint();
        ok = ok && add_name(sha, table.name) && sha.add(part.data(), part.size());
    }
    if (!(ok && sha.finish(digest))) digest.fill(0);
    return digest;
}

// Compares the text of the names. The pointer leads into tables and is good only until that vector
// changes; it is null when the catalogue lacks the table.
TableState *CatalogueTables::find(std::string_view name) {
    for (TableState &table : tables) {
        if (name == table.name) return &table;
    }
    return nullptr;
}

void CatalogueTables::write(dbutil_fingerprint &out) const {
    write_hex(fingerprint(), out.fingerprint);
    out.table_count = static_cast<int>(tables.size());
    for (std::size_t i = 0; i < DBUTIL_CATALOGUE_TABLES; ++i) {
        dbutil_table_fingerprint &entry = out.tables[i];
        // Entries past the last table stay all zero. Clearing also ends the name, since strncpy
        // copies at most one byte less than the field holds.
        std::memset(&entry, 0, sizeof entry);
        if (i >= tables.size()) continue;
        std::strncpy(entry.name, tables[i].name, sizeof entry.name - 1);
        entry.rows = tables[i].rows;
        write_hex(tables[i].fingerprint(), entry.fingerprint);
    }
}

// Fills out with names, columns and keys, but no rows. The tables follow the order of
// kCatalogueTables, and one that the schema lacks is left out without an error, so callers must
// check for those they need.
int read_catalogue_tables(sqlite3 *db, const char *schema, CatalogueTables &out) {
    out.tables.clear();
    int rc = SQLITE_OK;
    Statement columns = prepare(db, sql::kCatalogueTableColumns, rc);
    if (rc != SQLITE_OK) return rc;
    for (const char *name : kCatalogueTables) {
        rc = find_table(db, schema, name, true);
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) return rc;
        TableState table;
        table.name = name;
        sqlite3_reset(columns.get());
        // Binding without a copy works because name and schema outlive each use of the statement.
        sqlite3_bind_text(columns.get(), 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(columns.get(), 2, schema, -1, SQLITE_STATIC);
        std::vector<std::pair<int, int>> keys;  // (position in the key, column)
        while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
            const unsigned char *column = sqlite3_column_text(columns.get(), 0);
            if (!column) return SQLITE_NOMEM;  // a name is never NULL
            const int key = sqlite3_column_int(columns.get(), 1);
            // The table's column count before this column is added is the column's index, so this
            // has to come before the next line. A key of 0 means that the column is not in the
            // primary key.
            if (key > 0) keys.emplace_back(key, static_cast<int>(table.columns.size()));
            table.columns.emplace_back(reinterpret_cast<const char *>(column));
        }
        if (rc != SQLITE_DONE) return rc;
        // Puts the key in its declared order, not table order. With columns a, b and primary key
        // (b, a), the pairs (2,0),(1,1) sort to (1,1),(2,0), and key_columns becomes {1, 0}.
        std::sort(keys.begin(), keys.end());
        for (const auto &key : keys) table.key_columns.push_back(key.second);
        out.tables.push_back(std::move(table));
    }
    return SQLITE_OK;
}

// Runs statement to its end and adds its rows to table, or takes them away. The statement must
// return the columns in table.columns order, or the hashes will not match those of a full read.
// After an error the rows before it are already counted, so table can no longer be used.
int hash_rows(sqlite3_stmt *statement, TableState &table, RowHasher &hasher, RowEncoder &row, bool subtract) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        row.clear();
        row.add_row(statement);
        if (row.failed() || !hasher.apply(table.name, row, table.lanes, subtract)) return SQLITE_NOMEM;
        table.rows += subtract ? -1 : 1;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Reads each table in full, encodes its rows into batches and counts them. The lanes are not
// touched in this loop: the state is complete only when batches.finish has succeeded, and after
// any error out is partly filled.
int read_catalogue_state(sqlite3 *db, const char *schema, CatalogueTables &out) {
    int rc = read_catalogue_tables(db, schema, out);
    if (rc != SQLITE_OK) return rc;
    RowBatches batches(out.tables);
    if (!batches.ok()) return SQLITE_NOMEM;
    for (std::size_t t = 0; t < out.tables.size(); ++t) {
        TableState &table = out.tables[t];
        const std::string select = table.select_text(schema, false);
        if (select.empty()) return SQLITE_NOMEM;
        Statement rows = prepare(db, select, rc);
        if (rc != SQLITE_OK) return rc;
        while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
            // Asked for anew at each row, because hand_over may have given the previous batch
            // away.
            RowBatch *batch = batches.filling(t);
            if (!batch) return SQLITE_NOMEM;
            batch->rows.add_row(rows.get());
            if (batch->rows.failed()) return SQLITE_NOMEM;
            // Rows lie end to end in a batch, and ends records where each one stops: rows of 14
            // and 20 bytes give 14 and 34.
            batch->ends.push_back(batch->rows.size());
            ++table.rows;
            // The size is checked after a whole row, so a row is never split and a batch may go
            // over kBatchBytes. One that stays below it is left to finish.
            if (batch->rows.size() >= kBatchBytes && !batches.hand_over()) return SQLITE_NOMEM;
        }
        if (rc != SQLITE_DONE) return rc;
    }
    return batches.finish(out.tables) ? SQLITE_OK : SQLITE_NOMEM;
}

}  // namespace dbutil

namespace {

// A read transaction for the scope when the host has none open, so every
// table is read from one state of the database. Its end is prepared before
// it begins, so that it ends even when no memory is left by then.
class ReadScope {
public:
    explicit ReadScope(sqlite3 *db) : db_(db) {
        // Outside autocommit the host has a transaction of its own, which already holds one state.
        // It is used as it is, and the destructor leaves it open.
        if (!sqlite3_get_autocommit(db)) return;
        end_ = dbutil::prepare(db, dbutil::sql::kRollback, rc_);
        if (rc_ == SQLITE_OK) rc_ = sqlite3_exec(db, dbutil::sql::kBegin, nullptr, nullptr, nullptr);
        own_ = rc_ == SQLITE_OK;
    }
    ~ReadScope() {
        // Some errors make SQLite roll back by itself, so autocommit is asked again before ending
        // a transaction that may be gone. A rollback loses nothing, as the scope is only for
        // reading.
        if (own_ && !sqlite3_get_autocommit(db_)) sqlite3_step(end_.get());
    }
    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;
    int rc() const { return rc_; }

private:
    sqlite3 *db_;
    dbutil::Statement end_;
    int rc_ = SQLITE_OK;
    bool own_ = false;
};

}  // namespace

extern "C" {

int dbutil_catalogue_fingerprint(sqlite3 *db, dbutil_fingerprint *out) {
    // The caller sets size before the call. Only the fields before message are required.
    if (!out || out->size < offsetof(dbutil_fingerprint, message)) return SQLITE_MISUSE;
    // A host built before the message field gets no text.
    const bool has_message = out->size >= sizeof(dbutil_fingerprint);
    if (has_message) out->message[0] = '\0';
    const auto fail = [&](int rc, const char *why) {
        if (has_message) dbutil::copy_utf8(out->message, sizeof out->message, why);
        return rc;
    };
    if (!db) return fail(SQLITE_MISUSE, "dbutil_catalogue_fingerprint: bad call (db is null)");
    // The text of a call that an exception (no memory) ends, written first.
    return dbutil::without_exceptions(fail(SQLITE_NOMEM, "out of memory"), [&] {
        ReadScope scope(db);
        if (scope.rc() != SQLITE_OK) return fail(scope.rc(), sqlite3_errmsg(db));
        dbutil::CatalogueTables state;
        const int rc = dbutil::read_catalogue_state(db, "main", state);
        // A lack of memory may come from the hashing, of which SQLite knows nothing, so its error
        // text would not fit.
        if (rc != SQLITE_OK) return fail(rc, rc == SQLITE_NOMEM ? "out of memory" : sqlite3_errmsg(db));
        if (!state.find(dbutil::sql::kSongTable)) return fail(SQLITE_NOTFOUND, "no table song_tb");
        // Written last, so the fingerprint fields keep their old content when the call fails.
        state.write(*out);
        // Removes the text for a lack of memory that was put there in advance.
        if (has_message) out->message[0] = '\0';
        return SQLITE_OK;
    });
}

}  // extern "C"
