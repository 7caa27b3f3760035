/* A power cut for a whole program, preloaded (LD_PRELOAD) into it: the
 * files and folders below DBUTIL_CUT_ROOT are followed through open,
 * mkstemp, write, ftruncate, fsync, rename, link and unlink, and modelled as a
 * disk keeps them. A file's bytes are durable at its last fsync; a change
 * to a folder's entries (a create, a rename, an unlink) is durable only
 * once the folder itself is fsynced.
 *
 * At the DBUTIL_CUT_AT-th fsync (1 for the first) the power goes: the
 * folder as a disk would then hold it is written to DBUTIL_CUT_IMAGE and
 * the program ends at once with status 86. With DBUTIL_CUT_AT one past the
 * program's fsyncs, the cut comes after the program ended. Each file's
 * writes since its last fsync are dropped, kept, or torn at 512-byte
 * sectors, and each folder's changes since its last fsync kept or lost,
 * chosen by DBUTIL_CUT_SEED. DBUTIL_CUT_COUNT names a file that gets the
 * number of fsyncs when the program ends.
 *
 * Only what the tests use is modelled: one program, regular files and
 * folders that exist before it starts, no hard links. */
/* The plain names: open is defined here, not redirected to open64. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define SECTOR 512
#define MAX_FDS 1024
#define MAX_ITEMS 4096

/* A write or truncate since the file's last fsync. */
typedef struct change {
    int truncate;
    off64_t offset;
    size_t size;
    unsigned char *data;
    struct change *next;
} change;

/* A file's content: what its last fsync made durable, and the changes since. */
typedef struct inode_state {
    dev_t dev;
    ino64_t ino;
    unsigned char *synced;
    size_t synced_size;
    change *first, *last;
} inode_state;

/* A folder's durable entries: names and the inodes they lead to. */
typedef struct folder_state {
    char *path;
    int count;
    char **names;
    int *inodes; /* each regular file's index in g_inodes, else -1 */
    unsigned char *is_dir;
} folder_state;

static char g_root[PATH_MAX];
static size_t g_root_length;
static int g_on;
static long g_cut_at;
static long g_syncs;
static uint32_t g_random;
static int g_in_shim; /* the shim's own calls pass straight through */
/* The model's state is shared by the program's threads (an import's
 * readers open files while its writer writes and syncs): every entry runs
 * under this lock, recursive as openat and mkstemp go through open and
 * mkostemp. */
static pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static inode_state g_inodes[MAX_ITEMS];
static int g_inode_count;
static folder_state g_folders[MAX_ITEMS];
static int g_folder_count;
static char *g_fd_paths[MAX_FDS];

static int (*real_open)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_mkstemp)(char *);
static int (*real_mkostemp)(char *, int);
static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off64_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_close)(int);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_unlink)(const char *);
static int (*real_link)(const char *, const char *);
static int (*real_unlinkat)(int, const char *, int);

static uint32_t next_random(void) {
    g_random ^= g_random << 13;
    g_random ^= g_random >> 17;
    g_random ^= g_random << 5;
    return g_random;
}

static void die(const char *what) {
    fprintf(stderr, "cut_files: %s\n", what);
    _exit(87);
}

static void *grab(size_t size) {
    void *memory = calloc(1, size ? size : 1);
    if (!memory) die("out of memory");
    return memory;
}

/* The absolute form of path (no symbolic links resolved); false if too long. */
static int absolute(const char *path, char *out) {
    if (path[0] == '/') return snprintf(out, PATH_MAX, "%s", path) < PATH_MAX;
    char here[PATH_MAX];
    if (!getcwd(here, sizeof here)) return 0;
    return snprintf(out, PATH_MAX, "%s/%s", here, path) < PATH_MAX;
}

static int below_root(const char *absolute_path) {
    return g_on && strncmp(absolute_path, g_root, g_root_length) == 0 && absolute_path[g_root_length] == '/';
}

static void split(const char *path, char *folder, const char **name) {
    const char *slash = strrchr(path, '/');
    memcpy(folder, path, (size_t)(slash - path));
    folder[slash - path] = 0;
    *name = slash + 1;
}

static unsigned char *read_whole(int fd, size_t *size) {
    struct stat64 st;
    *size = 0;
    if (fstat64(fd, &st) != 0) return grab(0);
    unsigned char *bytes = grab((size_t)st.st_size);
    size_t done = 0;
    while (done < (size_t)st.st_size) {
        ssize_t n = pread64(fd, bytes + done, (size_t)st.st_size - done, (off64_t)done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    *size = done;
    return bytes;
}

/* The file that (dev, ino) names now: the latest one, as a file system
 * hands the number of a removed file to the next one it creates. */
static inode_state *find_inode(dev_t dev, ino64_t ino) {
    for (int i = g_inode_count - 1; i >= 0; --i)
        if (g_inodes[i].dev == dev && g_inodes[i].ino == ino) return &g_inodes[i];
    return NULL;
}

/* The inode of a regular file, first met with the bytes it holds now;
 * fresh: just created, with nothing, and a file of its own even where a
 * removed one had its number. */
static inode_state *inode_of_path(const char *path, int fresh) {
    struct stat64 st;
    if (lstat64(path, &st) != 0 || !S_ISREG(st.st_mode)) return NULL;
    inode_state *inode = find_inode(st.st_dev, st.st_ino);
    if (inode && !fresh) return inode;
    if (g_inode_count == MAX_ITEMS) die("too many files");
    inode = &g_inodes[g_inode_count++];
    inode->dev = st.st_dev;
    inode->ino = st.st_ino;
    if (fresh) {
        inode->synced = grab(0);
    } else {
        int fd = real_open(path, O_RDONLY | O_CLOEXEC);
        inode->synced = fd >= 0 ? read_whole(fd, &inode->synced_size) : grab(0);
        if (fd >= 0) real_close(fd);
    }
    return inode;
}

static inode_state *inode_of_fd(int fd) {
    struct stat64 st;
    if (fd < 0 || fd >= MAX_FDS || !g_fd_paths[fd] || fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NULL;
    return find_inode(st.st_dev, st.st_ino);
}

static folder_state *find_folder(const char *path) {
    for (int i = 0; i < g_folder_count; ++i)
        if (strcmp(g_folders[i].path, path) == 0) return &g_folders[i];
    return NULL;
}

static void free_folder(folder_state *folder) {
    for (int i = 0; i < folder->count; ++i) free(folder->names[i]);
    free(folder->names);
    free(folder->inodes);
    free(folder->is_dir);
    folder->count = 0;
}

/* Fills folder with the entries path holds now. */
static void list_folder(folder_state *folder, const char *path) {
    free_folder(folder);
    int capacity = 16;
    folder->names = grab(sizeof(char *) * (size_t)capacity);
    folder->inodes = grab(sizeof(int) * (size_t)capacity);
    folder->is_dir = grab((size_t)capacity);
    DIR *dir = opendir(path);
    if (!dir && errno == ENOENT) return; /* a folder that is gone holds nothing */
    if (!dir) die("cannot open a folder to list it");
    /* readdir64: on a 32-bit program the plain readdir fails (EOVERFLOW)
     * on a file system whose directory offsets are 64-bit hashes. */
    struct dirent64 *entry;
    for (errno = 0; (entry = readdir64(dir)) != NULL; errno = 0) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char full[PATH_MAX];
        struct stat64 st;
        if (snprintf(full, sizeof full, "%s/%s", path, entry->d_name) >= (int)sizeof full) continue;
        if (lstat64(full, &st) != 0) continue;
        if (folder->count == capacity) {
            capacity *= 2;
            folder->names = realloc(folder->names, sizeof(char *) * (size_t)capacity);
            folder->inodes = realloc(folder->inodes, sizeof(int) * (size_t)capacity);
            folder->is_dir = realloc(folder->is_dir, (size_t)capacity);
            if (!folder->names || !folder->inodes || !folder->is_dir) die("out of memory");
        }
        folder->names[folder->count] = strdup(entry->d_name);
        folder->is_dir[folder->count] = S_ISDIR(st.st_mode) ? 1 : 0;
        const inode_state *inode = S_ISREG(st.st_mode) ? inode_of_path(full, 0) : NULL;
        folder->inodes[folder->count] = inode ? (int)(inode - g_inodes) : -1;
        ++folder->count;
    }
    if (errno != 0) die("cannot list a folder");
    closedir(dir);
}

/* Before the first change to a folder's entries: what it holds is durable. */
static void touch_folder(const char *absolute_path) {
    char folder[PATH_MAX];
    const char *name;
    split(absolute_path, folder, &name);
    if (!below_root(folder) && strcmp(folder, g_root) != 0) return;
    if (find_folder(folder)) return;
    if (g_folder_count == MAX_ITEMS) die("too many folders");
    folder_state *state = &g_folders[g_folder_count++];
    state->path = strdup(folder);
    list_folder(state, folder);
}

static void write_image_file(const char *path, const inode_state *inode, const char *source) {
    int out = real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) die("cannot write the image");
    if (inode) {
        size_t size = inode->synced_size;
        unsigned char *bytes = grab(size);
        memcpy(bytes, inode->synced, size);
        for (const change *c = inode->first; c; c = c->next) {
            const uint32_t fate = next_random() % 3; /* dropped, kept, torn */
            if (fate == 0) continue;
            if (c->truncate) {
                if ((size_t)c->offset > size) {
                    bytes = realloc(bytes, (size_t)c->offset);
                    memset(bytes + size, 0, (size_t)c->offset - size);
                }
                size = (size_t)c->offset;
                continue;
            }
            for (size_t at = 0; at < c->size;) {
                size_t end = (((size_t)c->offset + at) / SECTOR + 1) * SECTOR - (size_t)c->offset;
                if (end > c->size) end = c->size;
                if (fate == 1 || next_random() % 2 == 0) {
                    const size_t need = (size_t)c->offset + end;
                    if (need > size) {
                        bytes = realloc(bytes, need);
                        if (!bytes) die("out of memory");
                        memset(bytes + size, 0, need - size);
                        size = need;
                    }
                    memcpy(bytes + c->offset + at, c->data + at, end - at);
                }
                at = end;
            }
        }
        if (size && real_write(out, bytes, size) != (ssize_t)size) die("cannot write the image");
        free(bytes);
    } else {
        int in = real_open(source, O_RDONLY | O_CLOEXEC);
        size_t size = 0;
        unsigned char *bytes = in >= 0 ? read_whole(in, &size) : grab(0);
        if (in >= 0) real_close(in);
        if (size && real_write(out, bytes, size) != (ssize_t)size) die("cannot write the image");
        free(bytes);
    }
    real_close(out);
}

/* Writes folder (a path below the root, or the root) as the cut left it
 * into image. */
static void write_image_folder(const char *folder, const char *image) {
    mkdir(image, 0700);
    folder_state *durable = find_folder(folder);
    folder_state now = {0};
    const folder_state *kept = durable;
    /* A folder's changes since its fsync are lost or all kept. */
    if (!durable || next_random() % 2 == 0) {
        list_folder(&now, folder);
        kept = &now;
    }
    for (int i = 0; i < kept->count; ++i) {
        char source[PATH_MAX], target[PATH_MAX];
        snprintf(source, sizeof source, "%s/%s", folder, kept->names[i]);
        snprintf(target, sizeof target, "%s/%s", image, kept->names[i]);
        if (kept->is_dir[i]) {
            write_image_folder(source, target);
            continue;
        }
        write_image_file(target, kept->inodes[i] >= 0 ? &g_inodes[kept->inodes[i]] : NULL, source);
    }
    free_folder(&now);
}

static void cut_now(void) {
    const char *image = getenv("DBUTIL_CUT_IMAGE");
    g_in_shim = 1;
    if (image) write_image_folder(g_root, image);
}

/* One sync point; the power goes at the chosen one. */
static void sync_point(void) {
    ++g_syncs;
    if (g_cut_at == g_syncs) {
        cut_now();
        _exit(86);
    }
}

__attribute__((constructor)) static void start(void) {
    real_open = dlsym(RTLD_NEXT, "open");
    real_openat = dlsym(RTLD_NEXT, "openat");
    real_mkstemp = dlsym(RTLD_NEXT, "mkstemp");
    real_mkostemp = dlsym(RTLD_NEXT, "mkostemp");
    real_write = dlsym(RTLD_NEXT, "write");
    real_pwrite = dlsym(RTLD_NEXT, "pwrite");
    real_pwrite64 = dlsym(RTLD_NEXT, "pwrite64");
    real_ftruncate = dlsym(RTLD_NEXT, "ftruncate");
    real_ftruncate64 = dlsym(RTLD_NEXT, "ftruncate64");
    real_fsync = dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
    real_close = dlsym(RTLD_NEXT, "close");
    real_rename = dlsym(RTLD_NEXT, "rename");
    real_renameat = dlsym(RTLD_NEXT, "renameat");
    real_unlink = dlsym(RTLD_NEXT, "unlink");
    real_link = dlsym(RTLD_NEXT, "link");
    real_unlinkat = dlsym(RTLD_NEXT, "unlinkat");
    const char *root = getenv("DBUTIL_CUT_ROOT");
    if (!root || !*root || strlen(root) >= sizeof g_root) return;
    strcpy(g_root, root);
    g_root_length = strlen(g_root);
    while (g_root_length > 1 && g_root[g_root_length - 1] == '/') g_root[--g_root_length] = 0;
    const char *at = getenv("DBUTIL_CUT_AT");
    g_cut_at = at ? strtol(at, NULL, 10) : 0;
    const char *seed = getenv("DBUTIL_CUT_SEED");
    g_random = (seed ? (uint32_t)strtoul(seed, NULL, 10) : 1u) * 2654435761u + 1u;
    g_on = 1;
}

__attribute__((destructor)) static void end(void) {
    if (!g_on || g_in_shim) return;
    pthread_mutex_lock(&g_lock); /* held to the end: the program is ending */
    const char *count = getenv("DBUTIL_CUT_COUNT");
    if (count) {
        FILE *file = fopen(count, "w");
        if (file) {
            fprintf(file, "%ld\n", g_syncs);
            fclose(file);
        }
    }
    if (g_cut_at == g_syncs + 1) cut_now();
}

/* After a successful open of path on fd. */
static void opened(const char *path, int fd, int flags, int existed) {
    char full[PATH_MAX];
    if (fd < 0 || fd >= MAX_FDS || g_in_shim || !absolute(path, full) || !(below_root(full) || !strcmp(full, g_root)))
        return;
    free(g_fd_paths[fd]);
    g_fd_paths[fd] = strdup(full);
    inode_state *inode = inode_of_path(full, !existed);
    if (inode && existed && (flags & O_TRUNC)) {
        change *c = grab(sizeof *c);
        c->truncate = 1;
        if (inode->last) inode->last->next = c;
        else inode->first = c;
        inode->last = c;
    }
}

/* Before an open of path with flags: the folder, when it may gain an entry. */
static int before_open(const char *path, int flags) {
    char full[PATH_MAX];
    struct stat64 st;
    const int existed = lstat64(path, &st) == 0;
    if (!g_in_shim && (flags & O_CREAT) && !existed && absolute(path, full) && below_root(full)) touch_folder(full);
    if (existed && (flags & O_TRUNC) && absolute(path, full) && below_root(full)) inode_of_path(full, 0);
    return existed;
}

static int open_unlocked(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list list;
        va_start(list, flags);
        mode = (mode_t)va_arg(list, int);
        va_end(list);
    }
    if (!real_open) real_open = dlsym(RTLD_NEXT, "open");
    const int existed = g_on ? before_open(path, flags) : 1;
    const int fd = real_open(path, flags, mode);
    if (g_on) opened(path, fd, flags, existed);
    return fd;
}

static int openat_unlocked(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list list;
        va_start(list, flags);
        mode = (mode_t)va_arg(list, int);
        va_end(list);
    }
    if (dirfd == AT_FDCWD || path[0] == '/') return open(path, flags, mode);
    return real_openat(dirfd, path, flags, mode);
}

static void made_temporary(char *pattern, int fd) {
    if (!g_on) return;
    opened(pattern, fd, 0, 0);
}

static int mkostemp_unlocked(char *pattern, int flags) {
    char full[PATH_MAX];
    if (g_on && absolute(pattern, full) && below_root(full)) touch_folder(full);
    const int fd = real_mkostemp(pattern, flags);
    made_temporary(pattern, fd);
    return fd;
}

int mkstemp(char *pattern) { return mkostemp(pattern, 0); }
int mkstemp64(char *pattern) __attribute__((alias("mkstemp")));

static void record_write(int fd, const void *data, ssize_t size, off64_t offset) {
    if (size <= 0 || g_in_shim) return;
    inode_state *inode = inode_of_fd(fd);
    if (!inode) return;
    change *c = grab(sizeof *c);
    c->offset = offset;
    c->size = (size_t)size;
    c->data = grab((size_t)size);
    memcpy(c->data, data, (size_t)size);
    if (inode->last) inode->last->next = c;
    else inode->first = c;
    inode->last = c;
}

static ssize_t write_unlocked(int fd, const void *data, size_t size) {
    if (!real_write) real_write = dlsym(RTLD_NEXT, "write");
    const off64_t offset = g_on && fd >= 0 && fd < MAX_FDS && g_fd_paths[fd] ? lseek64(fd, 0, SEEK_CUR) : -1;
    const ssize_t n = real_write(fd, data, size);
    if (offset >= 0) record_write(fd, data, n, offset);
    return n;
}

static ssize_t pwrite_unlocked(int fd, const void *data, size_t size, off_t offset) {
    const ssize_t n = real_pwrite(fd, data, size, offset);
    if (g_on) record_write(fd, data, n, offset);
    return n;
}

static ssize_t pwrite64_unlocked(int fd, const void *data, size_t size, off64_t offset) {
    const ssize_t n = real_pwrite64(fd, data, size, offset);
    if (g_on) record_write(fd, data, n, offset);
    return n;
}

static void record_truncate(int fd, off64_t size) {
    inode_state *inode = g_on && !g_in_shim ? inode_of_fd(fd) : NULL;
    if (!inode) return;
    change *c = grab(sizeof *c);
    c->truncate = 1;
    c->offset = size;
    if (inode->last) inode->last->next = c;
    else inode->first = c;
    inode->last = c;
}

static int ftruncate_unlocked(int fd, off_t size) {
    const int rc = real_ftruncate(fd, size);
    if (rc == 0) record_truncate(fd, size);
    return rc;
}

static int ftruncate64_unlocked(int fd, off64_t size) {
    const int rc = real_ftruncate64(fd, size);
    if (rc == 0) record_truncate(fd, size);
    return rc;
}

/* An fsync of fd: the file's bytes, or the folder's entries, become durable. */
static void synced(int fd) {
    if (!g_on || g_in_shim || fd < 0 || fd >= MAX_FDS || !g_fd_paths[fd]) return;
    struct stat64 st;
    if (fstat64(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        folder_state *folder = find_folder(g_fd_paths[fd]);
        if (folder) list_folder(folder, g_fd_paths[fd]);
        return;
    }
    inode_state *inode = find_inode(st.st_dev, st.st_ino);
    if (!inode) return;
    free(inode->synced);
    inode->synced = read_whole(fd, &inode->synced_size);
    for (change *c = inode->first, *next; c; c = next) {
        next = c->next;
        free(c->data);
        free(c);
    }
    inode->first = inode->last = NULL;
}

static int fsync_unlocked(int fd) {
    if (g_on && fd >= 0 && fd < MAX_FDS && g_fd_paths[fd]) sync_point();
    const int rc = real_fsync(fd);
    if (rc == 0) synced(fd);
    return rc;
}

static int fdatasync_unlocked(int fd) {
    if (g_on && fd >= 0 && fd < MAX_FDS && g_fd_paths[fd]) sync_point();
    const int rc = real_fdatasync(fd);
    if (rc == 0) synced(fd);
    return rc;
}

static int close_unlocked(int fd) {
    if (!real_close) real_close = dlsym(RTLD_NEXT, "close");
    if (fd >= 0 && fd < MAX_FDS && g_fd_paths[fd]) {
        free(g_fd_paths[fd]);
        g_fd_paths[fd] = NULL;
    }
    return real_close(fd);
}

static void before_entry_change(const char *path) {
    char full[PATH_MAX];
    if (g_on && !g_in_shim && absolute(path, full) && below_root(full)) touch_folder(full);
}

static int rename_unlocked(const char *from, const char *to) {
    before_entry_change(from);
    before_entry_change(to);
    return real_rename(from, to);
}

static int renameat_unlocked(int from_dir, const char *from, int to_dir, const char *to) {
    if ((from_dir == AT_FDCWD || from[0] == '/') && (to_dir == AT_FDCWD || to[0] == '/')) return rename(from, to);
    return real_renameat(from_dir, from, to_dir, to);
}

static int unlink_unlocked(const char *path) {
    before_entry_change(path);
    return real_unlink(path);
}

static int unlinkat_unlocked(int dirfd, const char *path, int flags) {
    if (dirfd == AT_FDCWD || path[0] == '/') before_entry_change(path);
    return real_unlinkat(dirfd, path, flags);
}

static int link_unlocked(const char *from, const char *to) {
    before_entry_change(to);
    return real_link(from, to);
}

/* The entries: one at a time (under g_lock). */

#define LOCKED(type, call)                                                                                             \
    do {                                                                                                               \
        const int saved_errno = errno;                                                                                 \
        pthread_mutex_lock(&g_lock);                                                                                   \
        errno = saved_errno;                                                                                           \
        const type result = call;                                                                                      \
        const int call_errno = errno;                                                                                  \
        pthread_mutex_unlock(&g_lock);                                                                                 \
        errno = call_errno;                                                                                            \
        return result;                                                                                                 \
    } while (0)

static mode_t mode_argument(int flags, va_list list) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(list, int) : 0;
}

int open(const char *path, int flags, ...) {
    va_list list;
    va_start(list, flags);
    const mode_t mode = mode_argument(flags, list);
    va_end(list);
    LOCKED(int, open_unlocked(path, flags, mode));
}
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char *path, int flags, ...) {
    va_list list;
    va_start(list, flags);
    const mode_t mode = mode_argument(flags, list);
    va_end(list);
    LOCKED(int, openat_unlocked(dirfd, path, flags, mode));
}
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

int mkostemp(char *pattern, int flags) { LOCKED(int, mkostemp_unlocked(pattern, flags)); }
int mkostemp64(char *pattern, int flags) __attribute__((alias("mkostemp")));
ssize_t write(int fd, const void *data, size_t size) { LOCKED(ssize_t, write_unlocked(fd, data, size)); }
ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
    LOCKED(ssize_t, pwrite_unlocked(fd, data, size, offset));
}
ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
    LOCKED(ssize_t, pwrite64_unlocked(fd, data, size, offset));
}
int ftruncate(int fd, off_t size) { LOCKED(int, ftruncate_unlocked(fd, size)); }
int ftruncate64(int fd, off64_t size) { LOCKED(int, ftruncate64_unlocked(fd, size)); }
int fsync(int fd) { LOCKED(int, fsync_unlocked(fd)); }
int fdatasync(int fd) { LOCKED(int, fdatasync_unlocked(fd)); }
int close(int fd) { LOCKED(int, close_unlocked(fd)); }
int rename(const char *from, const char *to) { LOCKED(int, rename_unlocked(from, to)); }
int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    LOCKED(int, renameat_unlocked(from_dir, from, to_dir, to));
}
int unlink(const char *path) { LOCKED(int, unlink_unlocked(path)); }
int unlinkat(int dirfd, const char *path, int flags) { LOCKED(int, unlinkat_unlocked(dirfd, path, flags)); }
int link(const char *from, const char *to) { LOCKED(int, link_unlocked(from, to)); }
