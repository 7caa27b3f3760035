// Fuzzes reading and applying updates whose changes are any bytes, against
// SQLite's own apply of the same changes.
//
// Input: the bytes of a changeset, as the session extension writes them.
// The target compresses them into an update file whose base is the
// fingerprint of a small catalogue in memory, with the counts the reader
// finds in them. Then:
//  - dbutil_read_update accepts the file exactly when the changes read
//    through (names of catalogue tables only, whole records);
//  - the same changes applied bare (sqlite3changeset_apply, any conflict
//    aborting) to a copy of the catalogue give the target the file states
//    (for changes the reader refuses, the target is the base);
//  - dbutil_apply_updates either reports done, and then the catalogue holds
//    exactly what the bare apply made, or leaves the catalogue as it was.
#include "fuzz_common.h"
#include "ship/update_file.h"

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr char kRows[] =
    "insert into song_tb(SID,N,A,K) values(1,'one','a',1),(2,'two','b',NULL),(3,'','a',3);"
    "insert into singer_tb(A,S) values('a',1),('b',NULL);"
    "insert into cr_tb values(1,5),(3,6)";

extern "C" int abort_on_conflict(void *, int, sqlite3_changeset_iter *) { return SQLITE_CHANGESET_ABORT; }

sqlite3 *catalogue() {
    sqlite3 *db = fuzz::open_catalogue();
    qordb = nullptr;
    fuzz::exec(db, kRows);
    return db;
}

dbutil::CatalogueTables state_of(sqlite3 *db) {
    dbutil::CatalogueTables state;
    FUZZ_CHECK(dbutil::read_catalogue_state(db, "main", state) == SQLITE_OK);
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A fast level: any valid frame will do for the reader.
    std::vector<unsigned char> payload(ZSTD_compressBound(size));
    const std::size_t compressed = ZSTD_compress(payload.data(), payload.size(), data, size, 1);
    FUZZ_CHECK(!ZSTD_isError(compressed));
    payload.resize(compressed);
    sqlite3 *box = catalogue(), *bare = catalogue();
    const dbutil::CatalogueTables before = state_of(box);

    dbutil::UpdateHeader header;
    header.base = before.fingerprint();
    header.changeset_size = size;
    std::vector<dbutil::TableChanges> found;
    const bool readable = dbutil::count_changes(payload.data(), payload.size(), size, found).empty();
    header.tables = found;
    // The target: what SQLite's own apply makes of the changes, once the
    // reader has found them sound (some malformed changesets make SQLite's
    // iterator loop for ever, which is why the reader checks them first).
    const int bare_rc = readable ? sqlite3changeset_apply(bare, static_cast<int>(size), const_cast<uint8_t *>(data),
                                                          nullptr, abort_on_conflict, nullptr)
                                 : SQLITE_CORRUPT;
    header.target = state_of(bare).fingerprint();
    const std::vector<unsigned char> file = dbutil::write_update(header, payload);

    dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
    const int read = dbutil_read_update(file.data(), file.size(), &info);
    FUZZ_CHECK((read == DBUTIL_UPDATE_DONE) == readable, info.message);

    const void *updates[] = {file.data()};
    const std::size_t sizes[] = {file.size()};
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    const int status = dbutil_apply_updates(box, updates, sizes, 1, nullptr, &result);
    FUZZ_CHECK(status == result.status);
    FUZZ_CHECK(sqlite3_get_autocommit(box) != 0);
    const dbutil::Digest after = state_of(box).fingerprint();
    if (status == DBUTIL_UPDATE_DONE) {
        FUZZ_CHECK(readable && bare_rc == SQLITE_OK, result.message);
        FUZZ_CHECK(after == header.target, result.message);
    } else if (status == DBUTIL_UPDATE_ALREADY_AT_TARGET) {
        FUZZ_CHECK(after == header.target && after == header.base);
    } else {
        FUZZ_CHECK(after == header.base, result.message);
    }
    sqlite3_close(box);
    sqlite3_close(bare);
    return 0;
}
