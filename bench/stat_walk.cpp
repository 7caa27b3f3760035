// The floor of a sync that finds nothing changed: a bare single-thread
// walk of the folders that stats every info file and keeps nothing.
//   stat_walk FOLDER...   prints the files found and the bytes they hold
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Totals {
    unsigned long long files = 0;
    unsigned long long bytes = 0;
};

bool is_info_file(const char *name) {
    const std::size_t length = std::strlen(name);
    return length > 4 && strcasecmp(name + length - 4, ".inf") == 0;
}

void walk(const std::string &folder, Totals &totals) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat info {};
        if (fstatat(dirfd(dir), entry->d_name, &info, 0) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            walk(folder + "/" + entry->d_name, totals);
        } else if (is_info_file(entry->d_name)) {
            ++totals.files;
            totals.bytes += static_cast<unsigned long long>(info.st_size);
        }
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char **argv) {
    Totals totals;
    for (int i = 1; i < argc; ++i) walk(argv[i], totals);
    std::printf("%llu files, %llu bytes\n", totals.files, totals.bytes);
    return totals.files > 0 ? 0 : 1;
}
