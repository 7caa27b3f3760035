/*
 * Updates read from a file or a host's reader instead of memory: the
 * apply and the channel's install take memory of the size of a catalogue
 * row and a decompression window (about 2 MiB), never of the file, so a
 * box with little memory installs a snapshot of any size. Included by
 * dbutil.h.
 */
#ifndef DBUTIL_UPDATE_SOURCE_H
#define DBUTIL_UPDATE_SOURCE_H

#include "channel.h"
#include "export.h"
#include "update.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads up to size bytes of the file at offset into buffer: returns how
 * many it read (fewer only at the end of the file), or -1 on a read error.
 * Called on the caller's thread, several times over each byte (the file is
 * read through more than once). */
typedef long long (*dbutil_read_at)(void *context, uint64_t offset, void *buffer, size_t size);

/* An update file outside memory: read with read_at, or, when read_at is
 * null, from the open file descriptor fd (with pread; the descriptor's
 * position is not moved). length is the file's size in bytes. Set size to
 * sizeof(dbutil_update_source) (DBUTIL_UPDATE_SOURCE_INIT). The bytes must
 * not change during a call: bytes that do are refused or fail the call,
 * never applied unchecked (the result is still proven against the target
 * of the header that was checked). */
typedef struct dbutil_update_source {
    size_t size;
    int fd;
    uint64_t length;
    dbutil_read_at read_at;
    void *context;
} dbutil_update_source;

#define DBUTIL_UPDATE_SOURCE_INIT                                                                                      \
    { sizeof(dbutil_update_source), -1, 0, NULL, NULL }

/*
 * dbutil_apply_updates over count sources: the same checks, transaction,
 * statuses and messages; a source that cannot be read is MALFORMED
 * ("update N refused: cannot be read"). Each file is read in pieces of at
 * most 128 KiB at a time: first its header, then all of it for its
 * SHA-256, then (once the catalogue is found at the base) its changes
 * twice, to check them and to apply them.
 */
DBUTIL_API int dbutil_apply_update_sources(sqlite3 *db, const dbutil_update_source *sources, int count,
                                           const dbutil_apply_options *options, dbutil_apply_result *result);

/*
 * dbutil_channel_install with the file read from a source: its size and
 * SHA-256 are measured in pieces, then it is applied as
 * dbutil_apply_update_sources applies it. The same checks, statuses,
 * reasons and messages; a source that cannot be read fails the call
 * (FAILED: fetch it again).
 */
DBUTIL_API int dbutil_channel_install_source(sqlite3 *db, const void *index, size_t index_size,
                                             const dbutil_update_source *file, const dbutil_channel_options *options,
                                             dbutil_channel_result *result);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_UPDATE_SOURCE_H */
