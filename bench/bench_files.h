// Small helpers shared by the benchmark programs: the info files of a
// folder, and command-line parsing of "(--big5|--utf8) DIR" groups.
#ifndef DBUTIL_BENCH_FILES_H
#define DBUTIL_BENCH_FILES_H

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Files directly inside folder whose names end in ".inf", in byte order.
inline std::vector<std::string> info_files(const std::string &folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".inf") == 0) files.push_back(entry.path().string());
    }
    if (error) std::fprintf(stderr, "cannot read folder %s: %s\n", folder.c_str(), error.message().c_str());
    std::sort(files.begin(), files.end());
    return files;
}

// The song ids of the files directly inside folder named "<id>.inf" (as
// the generator writes them), in increasing order: four bytes a file, so
// a program that walks a large folder this way holds next to nothing.
inline std::vector<std::uint32_t> info_file_ids(const std::string &folder) {
    std::vector<std::uint32_t> ids;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        std::uint32_t id = 0;
        const char *end = name.data() + name.size();
        const auto read = std::from_chars(name.data(), end, id);
        if (read.ec == std::errc() && std::string_view(read.ptr, static_cast<std::size_t>(end - read.ptr)) == ".inf")
            ids.push_back(id);
    }
    if (error) std::fprintf(stderr, "cannot read folder %s: %s\n", folder.c_str(), error.message().c_str());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// One folder of info files and the encoding its files are written in.
struct Folder {
    std::string path;
    bool utf8;
};

// Reads "--big5 DIR" and "--utf8 DIR" groups from argv[first] on; false on
// anything else.
inline bool parse_folders(int argc, char **argv, int first, std::vector<Folder> &folders) {
    for (int i = first; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc || (flag != "--big5" && flag != "--utf8")) return false;
        folders.push_back({argv[i + 1], flag == "--utf8"});
    }
    return !folders.empty();
}

// Opens an existing database for writing; null (after a message naming
// program) when it cannot be opened. extra_flags: SQLITE_OPEN_NOMUTEX for
// a program that uses the connection from one thread only.
inline sqlite3 *open_existing(const char *path, const char *program, int extra_flags = 0) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | extra_flags, nullptr) == SQLITE_OK) return db;
    std::fprintf(stderr, "%s: cannot open %s\n", program, path);
    sqlite3_close(db);
    return nullptr;
}

}  // namespace bench

#endif
