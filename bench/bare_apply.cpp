// The floor of a verified apply: the update's changeset decompressed
// whole and applied with sqlite3changeset_apply in one transaction, then
// one fingerprint of the result. No header check, no base check, no
// streaming.
//
//   bare_apply DB UPDATE     prints the fingerprint reached
#include "ship/update_file.h"

#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
static int abort_on_conflict(void *, int, sqlite3_changeset_iter *) { return SQLITE_CHANGESET_ABORT; }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_apply DB UPDATE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    dbutil::UpdateHeader header;
    const dbutil::UpdateInput input = dbutil::UpdateInput::memory(file.data(), file.size());
    if (!dbutil::read_update(input, header).empty()) return 1;
    std::vector<unsigned char> changeset(header.changeset_size);
    const std::size_t size =
        ZSTD_decompress(changeset.data(), changeset.size(), file.data() + header.payload_offset, header.payload_size);
    if (ZSTD_isError(size) || size != changeset.size()) return 1;
    sqlite3 *db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    int rc = sqlite3changeset_apply(db, static_cast<int>(changeset.size()), changeset.data(), nullptr,
                                    abort_on_conflict, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    if (rc == SQLITE_OK) rc = dbutil_catalogue_fingerprint(db, &fingerprint);
    sqlite3_close(db);
    if (rc != SQLITE_OK) return 1;
    std::printf("%s\n", fingerprint.fingerprint);
    return 0;
}
