// The library on its own, without the command-line tool around it: all
// files of the given folders in one dbutil_db_update_recoder_files call per
// folder, inside one transaction; or one ek_import_csv call.
//
//   batch_host DB (--big5|--utf8) DIR [(--big5|--utf8) DIR]...
//   batch_host DB --csv TABLE FILE
// The tables must exist. The connection is used from one thread only.
#include "bench_files.h"
#include "dbutil.h"

namespace {

struct Outcome {
    long imported = 0;
    long failed = 0;
};

int count_result(void *context, int, int result) {
    auto *outcome = static_cast<Outcome *>(context);
    if (result == 1 && errMsg == nullptr) ++outcome->imported;
    else ++outcome->failed;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::string_view(argv[2]) == "--csv") {
        sqlite3 *db = bench::open_existing(argv[1], "batch_host", SQLITE_OPEN_NOMUTEX);
        if (!db) return 1;
        const int result = ek_import_csv(db, argv[3], argv[4]);
        sqlite3_close(db);
        return result == 1 ? 0 : 1;
    }
    std::vector<bench::Folder> folders;
    if (argc < 4 || !bench::parse_folders(argc, argv, 2, folders)) {
        std::fprintf(stderr, "usage: batch_host DB (--big5|--utf8) DIR... | batch_host DB --csv TABLE FILE\n");
        return 2;
    }
    sqlite3 *db = bench::open_existing(argv[1], "batch_host");
    if (!db) return 1;
    Outcome outcome;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const bench::Folder &folder : folders) {
        const std::vector<std::string> files = bench::info_files(folder.path);
        std::vector<const char *> paths;
        for (const std::string &path : files) paths.push_back(path.c_str());
        dbutil_db_update_recoder_files(db, paths.data(), static_cast<int>(paths.size()), folder.utf8 ? 1 : 0, 0,
                                       count_result, &outcome);
    }
    const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    qordb = nullptr;
    sqlite3_close(db);
    std::printf("%ld files, %ld failed\n", outcome.imported, outcome.failed);
    return committed && outcome.failed == 0 ? 0 : 1;
}
