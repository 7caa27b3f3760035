/*
 * Stands between SQLite and its default VFS, passing calls on while one State, shared by every
 * connection, logs what is not yet synced. A write or truncate of a tracked file is queued as a
 * Change; a successful sync copies the file anew and empties its queue. Once the chosen sync is
 * reached, the down flag makes writes, truncates, syncs and deletes fail, while reads and locks
 * still work. restore() rebuilds the files from those copies and queues. The order is arm(), open,
 * work, close, restore(): arm() forgets every file, and cut_open() takes the starting bytes.
 */
#include "cut_vfs.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace power_cut {

namespace {

// The piece a torn write keeps or loses whole. It is independent of cut_sector_size(), which
// passes on the default VFS's answer.
constexpr std::size_t kSector = 512;

// A change since the file's last sync: a write (data at offset) or a
// truncate (to offset).
struct Change {
    bool truncate = false;
    std::uint64_t offset = 0;
    std::string data;
};

// The changes stay in the order they were made, because settle() replays them one over another on
// top of synced.
struct Tracked {
    std::string synced;  // the bytes on disk at the last sync
    std::vector<Change> changes;
};

// The lock guards every other member. Entries are keyed by path and outlive the connection: a file
// closed and opened again keeps its unsynced changes.
struct State {
    std::mutex lock;
    std::map<std::string, Tracked> files;
    std::map<std::string, std::string> unlinked;  // unlinked since its folder's sync: its synced bytes
    int cut_at = 0;
    bool down = false;
    std::uint32_t seed = 0;
    Counts counts;
};

State &state() {
    static State instance;
    return instance;
}

// A file that cannot be opened reads as empty.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file a connection has open, and the default VFS's file after it.
struct CutFile {
    // Must stay the first member: SQLite holds a sqlite3_file pointer, and of() casts it back to
    // the whole CutFile.
    sqlite3_file base;
    // A raw pointer because SQLite allocates this memory and runs no constructor or destructor on
    // it; cut_open() sets it and cut_close() deletes it.
    std::string *path;  // null: not tracked (temporary files)
    sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

sqlite3_vfs *g_real = nullptr;

CutFile *of(sqlite3_file *file) { return reinterpret_cast<CutFile *>(file); }

int cut_close(sqlite3_file *file) {
    CutFile *cut = of(file);
    const int rc = cut->real()->pMethods ? cut->real()->pMethods->xClose(cut->real()) : SQLITE_OK;
    delete cut->path;
    cut->path = nullptr;
    return rc;
}

// Does not look at the down flag, so a connection can still read after the cut.
int cut_read(sqlite3_file *file, void *out, int amount, sqlite3_int64 offset) {
    return of(file)->real()->pMethods->xRead(of(file)->real(), out, amount, offset);
}

int cut_write(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset) {
    CutFile *cut = of(file);
    State &s = state();
    {
        // Held for the log entry only and released before the real write. A refused write is
        // neither counted nor queued, and never reaches the file.
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.down) return SQLITE_IOERR_WRITE;
        s.counts.written += static_cast<std::uint64_t>(amount);
        if (cut->path)
            s.files[*cut->path].changes.push_back(
                {false, static_cast<std::uint64_t>(offset),
                 std::string(static_cast<const char *>(data), static_cast<std::size_t>(amount))});
    }
    return cut->real()->pMethods->xWrite(cut->real(), data, amount, offset);
}

int cut_truncate(sqlite3_file *file, sqlite3_int64 size) {
    CutFile *cut = of(file);
    State &s = state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.down) return SQLITE_IOERR_TRUNCATE;
        ++s.counts.truncates;
        if (cut->path) s.files[*cut->path].changes.push_back({true, static_cast<std::uint64_t>(size), {}});
    }
    return cut->real()->pMethods->xTruncate(cut->real(), size);
}

int cut_sync(sqlite3_file *file, int flags) {
    CutFile *cut = of(file);
    State &s = state();
    // Held through the real sync and the copy below, so that no change can be queued in between
    // and then be lost by the clear.
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.down) return SQLITE_IOERR_FSYNC;
    // The count is of syncs that succeeded, over all files together: with cut_at 3, two have
    // passed and this third one fails without reaching the disk.
    if (s.cut_at > 0 && s.counts.syncs + 1 == s.cut_at) {
        s.down = true;
        return SQLITE_IOERR_FSYNC;
    }
    const int rc = cut->real()->pMethods->xSync(cut->real(), flags);
    // A sync that fails by itself is not counted and leaves the queue as it was, so its changes
    // may still be dropped or torn.
    if (rc != SQLITE_OK) return rc;
    ++s.counts.syncs;
    if (cut->path) {
        Tracked &tracked = s.files[*cut->path];
        tracked.synced = read_all(*cut->path);
        tracked.changes.clear();
    }
    return rc;
}

int cut_file_size(sqlite3_file *file, sqlite3_int64 *size) {
    return of(file)->real()->pMethods->xFileSize(of(file)->real(), size);
}
int cut_lock(sqlite3_file *file, int level) { return of(file)->real()->pMethods->xLock(of(file)->real(), level); }
int cut_unlock(sqlite3_file *file, int level) { return of(file)->real()->pMethods->xUnlock(of(file)->real(), level); }
int cut_check_lock(sqlite3_file *file, int *out) {
    return of(file)->real()->pMethods->xCheckReservedLock(of(file)->real(), out);
}
int cut_file_control(sqlite3_file *file, int op, void *arg) {
    return of(file)->real()->pMethods->xFileControl(of(file)->real(), op, arg);
}
int cut_sector_size(sqlite3_file *file) { return of(file)->real()->pMethods->xSectorSize(of(file)->real()); }
int cut_device(sqlite3_file *file) { return of(file)->real()->pMethods->xDeviceCharacteristics(of(file)->real()); }
int cut_shm_map(sqlite3_file *file, int page, int size, int extend, void volatile **out) {
    return of(file)->real()->pMethods->xShmMap(of(file)->real(), page, size, extend, out);
}
int cut_shm_lock(sqlite3_file *file, int offset, int n, int flags) {
    return of(file)->real()->pMethods->xShmLock(of(file)->real(), offset, n, flags);
}
void cut_shm_barrier(sqlite3_file *file) { of(file)->real()->pMethods->xShmBarrier(of(file)->real()); }
int cut_shm_unmap(sqlite3_file *file, int remove) {
    return of(file)->real()->pMethods->xShmUnmap(of(file)->real(), remove);
}
// No memory-mapped reads: every byte a connection sees comes through xRead.
int cut_fetch(sqlite3_file *, sqlite3_int64, int, void **out) {
    *out = nullptr;
    return SQLITE_OK;
}
int cut_unfetch(sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; }

// Filled by position, so the order must be that of sqlite3_io_methods. Version 3 tells SQLite that
// the shared-memory and fetch methods are present.
const sqlite3_io_methods kMethods = {
    3,
    cut_close,
    cut_read,
    cut_write,
    cut_truncate,
    cut_sync,
    cut_file_size,
    cut_lock,
    cut_unlock,
    cut_check_lock,
    cut_file_control,
    cut_sector_size,
    cut_device,
    cut_shm_map,
    cut_shm_lock,
    cut_shm_barrier,
    cut_shm_unmap,
    cut_fetch,
    cut_unfetch,
};

int cut_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
    CutFile *cut = of(file);
    // Stays null until the real open succeeds: SQLite calls xClose after a failed open only when
    // methods are set.
    cut->base.pMethods = nullptr;
    cut->path = nullptr;
    const int rc = g_real->xOpen(g_real, name, cut->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
        // The default VFS may leave methods to close even when it fails.
        if (cut->real()->pMethods) cut->real()->pMethods->xClose(cut->real());
        return rc;
    }
    // Other kinds of file, such as temporary ones, pass through with a null path: their writes and
    // syncs are counted, but restore() does not touch them.
    constexpr int kKept = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
    if (name && (flags & kKept)) {
        cut->path = new std::string(name);
        State &s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        // A file met for the first time is on disk as it is.
        if (s.files.find(*cut->path) == s.files.end()) s.files[*cut->path].synced = read_all(*cut->path);
        // The name is in use again, so the content unlinked earlier must not come back over it.
        s.unlinked.erase(*cut->path);
    }
    cut->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int cut_delete(sqlite3_vfs *, const char *name, int sync_dir) {
    State &s = state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.down) return SQLITE_IOERR_DELETE;
        // Without a sync of its folder the unlink may not reach the disk:
        // the file may come back as it was last synced.
        const auto found = s.files.find(name);
        // Only the synced bytes can return; the queued changes go with the entry. A rollback
        // journal that comes back this way can undo, at the next open, the commit that unlinked
        // it.
        if (found != s.files.end() && !sync_dir) s.unlinked[name] = found->second.synced;
        if (found != s.files.end()) s.files.erase(found);
        if (sync_dir) s.unlinked.erase(name);
    }
    return g_real->xDelete(g_real, name, sync_dir);
}

int cut_access(sqlite3_vfs *, const char *name, int flags, int *out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int cut_full_pathname(sqlite3_vfs *, const char *name, int size, char *out) {
    return g_real->xFullPathname(g_real, name, size, out);
}
void *cut_dl_open(sqlite3_vfs *, const char *name) { return g_real->xDlOpen(g_real, name); }
void cut_dl_error(sqlite3_vfs *, int size, char *out) { g_real->xDlError(g_real, size, out); }
void (*cut_dl_sym(sqlite3_vfs *, void *handle, const char *name))(void) { return g_real->xDlSym(g_real, handle, name); }
void cut_dl_close(sqlite3_vfs *, void *handle) { g_real->xDlClose(g_real, handle); }
int cut_randomness(sqlite3_vfs *, int size, char *out) { return g_real->xRandomness(g_real, size, out); }
int cut_sleep(sqlite3_vfs *, int microseconds) { return g_real->xSleep(g_real, microseconds); }
int cut_current_time(sqlite3_vfs *, double *out) { return g_real->xCurrentTime(g_real, out); }
int cut_last_error(sqlite3_vfs *, int size, char *out) { return g_real->xGetLastError(g_real, size, out); }
int cut_current_time_int64(sqlite3_vfs *, sqlite3_int64 *out) { return g_real->xCurrentTimeInt64(g_real, out); }

// Static, because SQLite keeps the pointer after registration; the members vfs_name() does not set
// are zero.
sqlite3_vfs g_vfs;

// Applies one unsynced change to bytes as the cut left it: dropped, kept,
// or (a write) kept sector by sector at random.
void settle(std::string &bytes, const Change &change, std::mt19937 &random) {
    // Drawn for each change on its own, so a later write may survive an earlier one that is lost.
    const unsigned fate = random() % 3;  // 0 dropped, 1 kept, 2 torn
    if (fate == 0) return;
    if (change.truncate) {
        // A truncate is never torn. If earlier writes were dropped, bytes may be shorter than the
        // new size, and resize() then pads it with zeros.
        bytes.resize(static_cast<std::size_t>(change.offset));
        return;
    }
    const std::size_t offset = static_cast<std::size_t>(change.offset);
    // Each turn ends at the next sector boundary of the file or at the end of the data. A write of
    // 600 bytes at offset 500 falls into pieces of 12, 512 and 76 bytes.
    for (std::size_t at = 0; at < change.data.size();) {
        // Sectors are aligned to the file, not to the write.
        const std::size_t end = std::min(change.data.size(), ((offset + at) / kSector + 1) * kSector - offset);
        if (fate == 1 || random() % 2 == 0) {
            // A kept piece can lie past the end when the one before was lost. For 1024 bytes at
            // offset 1024 of an empty file, losing the first sector and keeping the second gives
            // 2048 bytes, the first 1536 of them zero.
            if (bytes.size() < offset + end) bytes.resize(offset + end, '\0');
            std::memcpy(&bytes[offset + at], change.data.data() + at, end - at);
        }
        at = end;
    }
}

}  // namespace

const char *vfs_name() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_real = sqlite3_vfs_find(nullptr);
        g_vfs.iVersion = 2;
        // SQLite allocates this many bytes for each open file: room for CutFile and, right after
        // it, the default VFS's own file, where real() looks for it.
        g_vfs.szOsFile = static_cast<int>(sizeof(CutFile)) + g_real->szOsFile;
        g_vfs.mxPathname = g_real->mxPathname;
        g_vfs.zName = "power_cut";
        g_vfs.xOpen = cut_open;
        g_vfs.xDelete = cut_delete;
        g_vfs.xAccess = cut_access;
        g_vfs.xFullPathname = cut_full_pathname;
        g_vfs.xDlOpen = cut_dl_open;
        g_vfs.xDlError = cut_dl_error;
        g_vfs.xDlSym = cut_dl_sym;
        g_vfs.xDlClose = cut_dl_close;
        g_vfs.xRandomness = cut_randomness;
        g_vfs.xSleep = cut_sleep;
        g_vfs.xCurrentTime = cut_current_time;
        g_vfs.xGetLastError = cut_last_error;
        g_vfs.xCurrentTimeInt64 = cut_current_time_int64;
        // The 0 leaves the default VFS in place, so a connection opened without this name is
        // neither logged nor cut.
        sqlite3_vfs_register(&g_vfs, 0);
    });
    return g_vfs.zName;
}

void arm(int cut_at, std::uint32_t seed) {
    vfs_name();
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.files.clear();
    s.unlinked.clear();
    s.cut_at = cut_at;
    s.down = false;
    s.seed = seed;
    // Starting again from zero is what makes cut_at count from this call.
    s.counts = Counts{};
}

bool cut() {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.down;
}

Counts counts() {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Closing a connection can sync too, as a WAL checkpoint does, so a full count is read after
    // the close.
    return s.counts;
}

void restore() {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Started afresh from the seed, and the maps are walked in path order, so the same seed, paths
    // and changes give the same files.
    std::mt19937 random(s.seed);
    for (const auto &[path, tracked] : s.files) {
        std::string bytes = tracked.synced;
        for (const Change &change : tracked.changes) settle(bytes, change, random);
        write_all(path, bytes);
        // For "box.db-wal" this removes "box.db-shm", the index of a WAL whose content may just
        // have changed.
        if (path.size() > 4 && path.compare(path.size() - 4, 4, "-wal") == 0)
            std::remove((path.substr(0, path.size() - 4) + "-shm").c_str());
    }
    // An unlink that was not synced is undone about half the time, unless the path is tracked
    // again.
    for (const auto &[path, synced] : s.unlinked)
        if (s.files.find(path) == s.files.end() && random() % 2 == 0) write_all(path, synced);
    s.files.clear();
    s.unlinked.clear();
    // Writes through this VFS keep failing until the next arm(), and cut() is true from here on
    // even when no sync was cut.
    s.down = true;
}

}  // namespace power_cut
