// A power cut for SQLite's files: a VFS over the default one that keeps,
// for every database, journal and WAL file it opens, the bytes that were
// on disk at the file's last xSync and every write and truncate since.
// At a chosen sync point it cuts the power: that sync and everything after
// it fail (the process is as good as dead), and restore() then leaves each
// file as a disk would after the cut: what was synced, plus each later
// write dropped, kept, or torn at 512-byte sectors, chosen by a seed. An
// xDelete without a sync of its folder may come undone (the file back as
// it was last synced): SQLite asks for that sync at synchronous EXTRA.
#ifndef DBUTIL_TEST_CUT_VFS_H
#define DBUTIL_TEST_CUT_VFS_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace power_cut {

// The VFS's name, for sqlite3_open_v2. Registered (not as the default) by
// the first call.
const char *vfs_name();

// What the VFS counts between two arm() calls.
struct Counts {
    int syncs = 0;                // xSync calls that reached the disk
    std::uint64_t written = 0;    // bytes of xWrite
    std::uint64_t truncates = 0;  // xTruncate calls
};

// Forgets every file, and cuts the power at the cut_at-th xSync from now
// (1 for the first; 0: never). seed chooses what the cut keeps.
void arm(int cut_at, std::uint32_t seed);

// True once the power is cut.
bool cut();

Counts counts();

// Writes each tracked file as the cut left it (the writes since its last
// sync dropped, kept or torn) and removes the WAL index, which a disk
// does not keep in any useful state. Call it with every connection of the
// VFS closed. Without a cut it is the cut that comes after the work ended:
// the unsynced writes of the end are chosen from too.
void restore();

}  // namespace power_cut

#endif
