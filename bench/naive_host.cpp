// What an unwary host does: one ek_db_update_recoder call per file and no
// transaction of its own, so SQLite commits (and syncs) every insert.
//
//   naive_host DB LIMIT (--big5|--utf8) DIR [(--big5|--utf8) DIR]...
// Imports the first LIMIT files of each folder; the tables must exist.
#include "bench_files.h"
#include "dbutil.h"

#include <cstdlib>

int main(int argc, char **argv) {
    std::vector<bench::Folder> folders;
    if (argc < 5 || !bench::parse_folders(argc, argv, 3, folders)) {
        std::fprintf(stderr, "usage: naive_host DB LIMIT (--big5|--utf8) DIR...\n");
        return 2;
    }
    const long limit = std::atol(argv[2]);
    sqlite3 *db = bench::open_existing(argv[1], "naive_host");
    if (!db) return 1;
    long imported = 0;
    long failed = 0;
    for (const bench::Folder &folder : folders) {
        std::vector<std::string> files = bench::info_files(folder.path);
        if (static_cast<long>(files.size()) > limit) files.resize(static_cast<std::size_t>(limit));
        for (const std::string &path : files) {
            const int result = ek_db_update_recoder(db, path.c_str(), folder.utf8 ? 1 : 0);
            if (result == 1 && errMsg == nullptr) ++imported;
            else ++failed;
        }
    }
    qordb = nullptr;
    sqlite3_close(db);
    std::printf("%ld files, %ld failed\n", imported, failed);
    return failed == 0 ? 0 : 1;
}
