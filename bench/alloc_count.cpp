// Counts heap allocations while the library imports info files in one
// dbutil_db_update_recoder_files call inside one transaction, apart from those
// of SQLite's own allocator.
//
//   alloc_count DB (--big5|--utf8) DIR [(--big5|--utf8) DIR]...
// The tables must exist. For each folder: 10 files to warm up (first-use
// tables and statement texts), then a call of SMALL files and one of LARGE
// files; the difference between the two gives the cost of one more file.
//
// This program defines malloc, calloc, realloc and free itself (forwarding
// to glibc's __libc_* functions), which replaces them for every library of
// the process, SQLite and the C++ runtime included, without LD_PRELOAD.
// SQLite is given a counting wrapper around its default allocator; while
// that wrapper runs, the C functions below do not count.
#include "bench_files.h"
#include "dbutil.h"

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
}

namespace {

bool counting = false;
int inside_sqlite = 0;
unsigned long outside_calls = 0;  // malloc, calloc and realloc outside SQLite
unsigned long sqlite_calls = 0;   // xMalloc and xRealloc of SQLite's allocator

void note_heap_call() {
    if (counting && inside_sqlite == 0) ++outside_calls;
}

sqlite3_mem_methods sqlite_default{};

void *counted_sqlite_malloc(int size) {
    if (counting) ++sqlite_calls;
    ++inside_sqlite;
    void *p = sqlite_default.xMalloc(size);
    --inside_sqlite;
    return p;
}

void *counted_sqlite_realloc(void *p, int size) {
    if (counting) ++sqlite_calls;
    ++inside_sqlite;
    void *moved = sqlite_default.xRealloc(p, size);
    --inside_sqlite;
    return moved;
}

void counted_sqlite_free(void *p) {
    ++inside_sqlite;
    sqlite_default.xFree(p);
    --inside_sqlite;
}

bool install_sqlite_counter() {
    sqlite3_shutdown();
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_default) != SQLITE_OK) return false;
    sqlite3_mem_methods counted = sqlite_default;
    counted.xMalloc = counted_sqlite_malloc;
    counted.xRealloc = counted_sqlite_realloc;
    counted.xFree = counted_sqlite_free;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) == SQLITE_OK && sqlite3_initialize() == SQLITE_OK;
}

struct Counts {
    unsigned long outside;
    unsigned long sqlite;
};

// Imports files[first, first + count) in one call inside one transaction;
// the allocations of the call alone.
Counts import_counted(sqlite3 *db, const std::vector<std::string> &files, std::size_t first, std::size_t count,
                      bool utf8, bool &ok) {
    std::vector<const char *> paths;
    for (std::size_t i = first; i < first + count; ++i) paths.push_back(files[i].c_str());
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    outside_calls = 0;
    sqlite_calls = 0;
    counting = true;
    const int done =
        dbutil_db_update_recoder_files(db, paths.data(), static_cast<int>(count), utf8 ? 1 : 0, 0, nullptr, nullptr);
    counting = false;
    const Counts counts{outside_calls, sqlite_calls};
    ok = ok && done == static_cast<int>(count) && errMsg == nullptr &&
         sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return counts;
}

// The counters must see a plain malloc, an operator new and SQLite's
// allocator apart; otherwise every figure would read 0 for nothing.
bool counters_work() {
    void *(*volatile allocate)(std::size_t) = std::malloc;
    outside_calls = 0;
    sqlite_calls = 0;
    counting = true;
    std::free(allocate(16));
    ::operator delete(::operator new(16));
    sqlite3_free(sqlite3_malloc(16));
    counting = false;
    return outside_calls == 2 && sqlite_calls == 1;
}

}  // namespace

extern "C" {

void *malloc(std::size_t size) {
    note_heap_call();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    note_heap_call();
    return __libc_calloc(count, size);
}

void *realloc(void *p, std::size_t size) {
    note_heap_call();
    return __libc_realloc(p, size);
}

void free(void *p) { __libc_free(p); }

}  // extern "C"

int main(int argc, char **argv) {
    std::vector<bench::Folder> folders;
    if (argc < 4 || !bench::parse_folders(argc, argv, 2, folders)) {
        std::fprintf(stderr, "usage: alloc_count DB (--big5|--utf8) DIR...\n");
        return 2;
    }
    if (!install_sqlite_counter()) {
        std::fprintf(stderr, "alloc_count: cannot install the SQLite allocator\n");
        return 1;
    }
    if (!counters_work()) {
        std::fprintf(stderr, "alloc_count: the allocation counters do not see every call\n");
        return 1;
    }
    sqlite3 *db = bench::open_existing(argv[1], "alloc_count");
    if (!db) return 1;
    constexpr std::size_t kWarmUp = 10;
    constexpr std::size_t kSmall = 100;
    constexpr std::size_t kLarge = 1000;
    bool ok = true;
    for (const bench::Folder &folder : folders) {
        const std::vector<std::string> files = bench::info_files(folder.path);
        if (files.size() < kWarmUp + kSmall + 2) {
            std::fprintf(stderr, "alloc_count: %s holds too few files\n", folder.path.c_str());
            ok = false;
            continue;
        }
        const std::size_t large = std::min(kLarge, files.size() - kWarmUp - kSmall);
        import_counted(db, files, 0, kWarmUp, folder.utf8, ok);
        const Counts small_counts = import_counted(db, files, kWarmUp, kSmall, folder.utf8, ok);
        const Counts large_counts = import_counted(db, files, kWarmUp + kSmall, large, folder.utf8, ok);
        const double span = static_cast<double>(large - kSmall);
        // One line per folder, read by bench/run.py.
        std::printf(
            "alloc %s files=%zu outside=%lu sqlite=%lu small_files=%zu small_outside=%lu "
            "small_sqlite=%lu marginal_outside=%.3f marginal_sqlite=%.3f\n",
            folder.utf8 ? "utf8" : "big5", large, large_counts.outside, large_counts.sqlite, kSmall,
            small_counts.outside, small_counts.sqlite,
            (static_cast<double>(large_counts.outside) - static_cast<double>(small_counts.outside)) / span,
            (static_cast<double>(large_counts.sqlite) - static_cast<double>(small_counts.sqlite)) / span);
    }
    qordb = nullptr;
    sqlite3_close(db);
    if (!ok) std::fprintf(stderr, "alloc_count: an import failed\n");
    return ok ? 0 : 1;
}
