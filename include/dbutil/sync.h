/* Keeping a catalogue: the file manifest and the folder sync. */
#ifndef DBUTIL_SYNC_H
#define DBUTIL_SYNC_H

#include "catalogue.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The file manifest: tables of the library's own in the host's database,
 * created on first use (create_table never makes them).
 * "dbutil:file_manifest" holds one row per info file that an import
 * recorded: its folder (a number into "dbutil:manifest_folder", which
 * holds each folder's path once) and name, size, modification and change
 * time in nanoseconds, inode, device, its XXH3-128 content hash, its song
 * id, its singer, and whether it was stored or refused; its rowid says
 * when it was written. Which file wrote a song_tb or singer_tb row is the
 * stored file of that song id or singer written last, worked out by the
 * sync, so an import writes nothing per file but its row;
 * "dbutil:manifest_writer" notes the few song ids and singers whose last
 * writer's row no longer names them. A manifest of the layout before (a
 * row per song id and singer naming its writer) is migrated on first use.
 * No other table refers to them.
 */

/* A recorder of the manifest on one connection: its statements stay
 * prepared until dbutil_manifest_close, which must come before the host closes
 * the connection. */
typedef struct dbutil_manifest dbutil_manifest;

/* Creates the manifest table when it is missing (a write: inside the
 * host's transaction, when it has one) and returns a recorder; null when
 * the table cannot be created or memory runs out (rc, when not null,
 * receives SQLite's result code). */
DBUTIL_API dbutil_manifest *dbutil_manifest_open(sqlite3 *db, int *rc);

/*
 * Records what the import of path has just done: call it from the on_done
 * callback of dbutil_import_info_files (or right after a single-file insert
 * entry), on the recorder's connection and inside the same transaction as
 * the import, so that a kill leaves rows and manifest alike. Reads the
 * library's state of that import (its report, table_item and ForOpenSong)
 * and reads path once more for its hash (so a file rewritten between the
 * import and this call is recorded with the new content's hash: a host on
 * a catalogue handle uses dbutil_catalogue_record_file, which does not). A stored file now holds the
 * song row of its id and the singer row of its singer; a refused one is
 * recorded as refused; any other outcome records nothing, and neither
 * does a file that can no longer be read. Returns SQLITE_OK or SQLite's
 * result code of the statement that failed (SQLITE_NOMEM when memory ran
 * out).
 */
DBUTIL_API int dbutil_manifest_record(dbutil_manifest *manifest, const char *path);

/*
 * Records what the handle's last import of path has just done, as
 * dbutil_manifest_record does, from the handle's report and record, with the
 * stat and hash of the bytes that import itself read (the stat taken when
 * it opened the file): a file changed after that read is never recorded
 * as its new content, and path is not read again. Nothing is recorded
 * (SQLITE_OK) unless the handle was opened with hash_files and its last
 * import read path whole. Call it from the on_done callback of
 * dbutil_catalogue_import_files or right after
 * dbutil_catalogue_import_file, inside the import's transaction. Returns
 * SQLITE_OK, SQLite's result code of the statement that failed, or
 * SQLITE_MISUSE for a null argument.
 */
DBUTIL_API int dbutil_catalogue_record_file(dbutil_catalogue *catalogue, dbutil_manifest *manifest, const char *path);

/* Finalises the recorder's statements and frees it; null is ignored. */
DBUTIL_API void dbutil_manifest_close(dbutil_manifest *manifest);

/* What became of one file (or folder) in a sync. */
typedef enum dbutil_sync_change {
    DBUTIL_SYNC_ADDED = 0, /* imported: new, or not stored before */
    DBUTIL_SYNC_CHANGED,   /* imported again: its content changed */
    DBUTIL_SYNC_UNCHANGED, /* as recorded (it may be imported again, so that
                              its rows are those of a fresh build) */
    DBUTIL_SYNC_REMOVED,   /* recorded, but no longer found by the walk */
    DBUTIL_SYNC_REFUSED,   /* refused as a fresh build refuses it */
    DBUTIL_SYNC_FAILED     /* cannot be read or named, or its import failed;
                              also a folder that cannot be read */
} dbutil_sync_change;

/* One file of a sync, valid during the callback. */
typedef struct dbutil_sync_file {
    const char *path;                   /* as walked (as recorded for REMOVED) */
    int change;                         /* a dbutil_sync_change */
    int song_id;                        /* 0 when the file gives none */
    int imported;                       /* 1 when this sync imported it */
    int pruned;                         /* REMOVED or FAILED: 1 when its song was deleted */
    const dbutil_import_report *report; /* imported or refused or failed: the import's report; else null */
    const char *reason;                 /* FAILED: why, in words; else null */
} dbutil_sync_file;

/* Called for every file of a sync, on the caller's thread: first the
 * files of the walk in walk order (and the unreadable folders where the
 * walk met them), then the removed ones in path order. Return 0 to go on,
 * non-zero to stop: the sync then stores nothing. */
typedef int (*dbutil_sync_file_done)(void *context, const dbutil_sync_file *file);

/* Counts of a sync (of what a dry run would do). */
typedef struct dbutil_sync_summary {
    size_t size;     /* set by the host: sizeof(dbutil_sync_summary) */
    long long files; /* files found by the walk */
    long long added, changed, unchanged, removed, refused, failed;
    long long imported;       /* files imported (added, changed, and unchanged ones imported again) */
    long long songs_pruned;   /* songs deleted by prune */
    long long songs_prunable; /* without prune: the songs prune would delete */
    long long roots_held;     /* roots that held no info file while recorded files lie under them
                                 (or, when no root holds one, while any file is recorded):
                                 reported as FAILED, their files not taken as gone (see force) */
} dbutil_sync_summary;

#define DBUTIL_SYNC_SUMMARY_INIT                                                                                       \
    { sizeof(dbutil_sync_summary), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }

/* What dbutil_sync_info_folders is asked for; start from
 * DBUTIL_SYNC_OPTIONS_INIT. Fields past the size a host was built with take
 * their defaults. */
typedef struct dbutil_sync_options {
    size_t size;
    int workers;                   /* reading threads of the import, as dbutil_import_options;
                                      they also share the stats of the walk */
    int encoding;                  /* DBUTIL_ENCODING_AUTO (default), _BIG5 or _UTF8 */
    int prune;                     /* non-zero: delete the songs whose recorded files are all gone */
    int verify;                    /* non-zero: read and hash every file, whatever its stat says, and
                                      write again every row a file gives that differs from it */
    int dry_run;                   /* non-zero: decide and report everything, write nothing */
    dbutil_sync_file_done on_file; /* may be null */
    void *context;
    int force; /* non-zero: a root that holds no info file has its recorded
                  files taken as gone (else they are kept, as under an
                  unreadable folder) */
} dbutil_sync_options;

#define DBUTIL_SYNC_OPTIONS_INIT                                                                                       \
    { sizeof(dbutil_sync_options), 0, DBUTIL_ENCODING_AUTO, 0, 0, 0, NULL, NULL, 0 }

/*
 * Brings song_tb and singer_tb of db up to date with the info files under
 * the root_count paths of roots, walked as dbutil import walks them
 * (folders recursively in byte order of the paths, *.inf files, hidden
 * names skipped; a path naming a file is taken as it is), in insert mode
 * with ForOpenSong and installation_type as they stand. The rule: after a
 * sync, song_tb, and singer_tb apart from the S and CB values an import
 * keeps from a stored singer row, hold as sets of rows what an import of
 * the same paths into an empty database stores, except that
 *  - without prune nothing is deleted: the songs whose recorded files are
 *    all gone (or no longer read) stay, with their singers;
 *  - rows that no recorded file wrote (a CSV load, a host's own) stay,
 *    unless a file gives their song id or singer, whose rows are then
 *    those of the fresh build;
 *  - prune deletes a singer row that a recorded file wrote only when no
 *    file of the walk and no song_tb row names that singer;
 *  - files under a folder that cannot be read are not taken as gone, nor
 *    (without force) those under a root that holds no info file at all,
 *    nor any recorded file when no root holds one (a mistyped or unmounted
 *    folder that exists);
 *  - the extension tables are never touched.
 * A file whose size, modification time, change time, inode and device are
 * as recorded is not opened; one whose stat changed but whose hash did not
 * is not imported again. A plain sync so trusts the manifest and the rows
 * that recorded files wrote: a row a host or a CSV load changed or deleted
 * since stays as it is. With verify every file is read and hashed, and
 * every song and singer row that a file gives is compared with the row
 * that file would store, and written again where they differ, so the rule
 * holds whatever wrote to the tables in between. The manifest is brought
 * up to date with the rows.
 *
 * The whole sync is one transaction of its own, or a savepoint inside the
 * host's transaction: it is stored whole or not at all. A dry run decides
 * exactly as the sync would (the same files in the same changes; what
 * SQLite itself would refuse, such as a full disk, aside) and only reads.
 * summary (size set by the host) receives the counts; may be null.
 *
 * Returns SQLITE_OK; SQLITE_ABORT when on_file stopped it; SQLITE_MISUSE,
 * with errMsg saying why ("dbutil_sync_info_folders: bad call (roots[1] is
 * null)"), for a null db or roots, a null entry of roots, a negative
 * root_count, a root that does not exist, an options->size or
 * summary->size below sizeof(size_t), or a missing song_tb or singer_tb,
 * before anything is read or written; or SQLite's result code of what
 * failed (nothing is then stored).
 */
DBUTIL_API int dbutil_sync_info_folders(sqlite3 *db, const char *const *roots, int root_count,
                                        const dbutil_sync_options *options, dbutil_sync_summary *summary);

/*
 * dbutil_sync_info_folders on a catalogue handle, touching no global: the
 * mode and installation type are the handle's settings (ForOpenSong and
 * installation_type are not read), the file messages go to its log and
 * its message sink, and the text of a failure to dbutil_catalogue_error.
 * The options (encoding, workers, prune, verify, dry run, force, the
 * callback) and the rule are those of dbutil_sync_info_folders, and so are
 * the results; SQLITE_MISUSE also for a null handle or a handle without a
 * connection.
 */
DBUTIL_API int dbutil_catalogue_sync(dbutil_catalogue *catalogue, const char *const *roots, int root_count,
                                     const dbutil_sync_options *options, dbutil_sync_summary *summary);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_SYNC_H */
