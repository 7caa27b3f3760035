/* The catalogue's identity (its fingerprint) and its updates: the update
 * between two catalogues, reading one, and applying a chain of them. */
#ifndef DBUTIL_UPDATE_H
#define DBUTIL_UPDATE_H

#include "export.h"
#include "vocabulary.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The catalogue is the content of the tables song_tb, singer_tb, cr_tb and
 * op_tb (those that exist). Its fingerprint is one identity of that
 * content: every row with every value and its SQLite type, independent of
 * rowids, row order, page size, VACUUM, journal mode and architecture, and
 * of every other table of the database (the tool's own bookkeeping
 * included). Each row is hashed with SHA-256 and expanded with ChaCha20
 * (both from libcrypto) into 1024 16-bit lanes; a table's state is the
 * lane-wise sum modulo 2^16 of its rows' lanes, so a row added or removed
 * changes the state in time of its own. A table's fingerprint is the
 * SHA-256 of its name, columns, row count and state; the catalogue's that
 * of its tables' fingerprints in the order above. Fingerprints are written
 * as 64 lowercase hexadecimal digits.
 */

/* Room for a fingerprint's 64 hex digits and the terminating zero. */
#define DBUTIL_FINGERPRINT_TEXT 65
/* Most catalogue tables a database holds, and room for one's name. */
#define DBUTIL_CATALOGUE_TABLES 4
/* The catalogue tables' names in the order above, as the initializer of an
 * array of DBUTIL_CATALOGUE_TABLES names. */
#define DBUTIL_CATALOGUE_TABLE_NAMES                                                                                   \
    { DBUTIL_SONG_TABLE, DBUTIL_SINGER_TABLE, DBUTIL_NORMAL_EXTENSION_TABLE, DBUTIL_OPEN_SONG_EXTENSION_TABLE }
#define DBUTIL_TABLE_NAME_TEXT 16

/* One catalogue table: its name, rows and fingerprint. */
typedef struct dbutil_table_fingerprint {
    char name[DBUTIL_TABLE_NAME_TEXT];
    int64_t rows;
    char fingerprint[DBUTIL_FINGERPRINT_TEXT];
} dbutil_table_fingerprint;

/* A catalogue's fingerprint and, in the order song_tb, singer_tb, cr_tb,
 * op_tb, those of the table_count tables it has. Set size to
 * sizeof(dbutil_fingerprint) (DBUTIL_FINGERPRINT_INIT). */
typedef struct dbutil_fingerprint {
    size_t size;
    char fingerprint[DBUTIL_FINGERPRINT_TEXT];
    int table_count;
    dbutil_table_fingerprint tables[DBUTIL_CATALOGUE_TABLES];
    char message[256]; /* why the call failed; "" when it did not */
} dbutil_fingerprint;
#define DBUTIL_FINGERPRINT_INIT                                                                                        \
    {                                                                                                                  \
        sizeof(dbutil_fingerprint), {0}, 0, {{{0}, 0, {0}}}, { 0 }                                                     \
    }

/*
 * Computes the fingerprint of db's main database into *out, reading every
 * catalogue row once inside one read transaction (or the host's open
 * one), so it is that of one consistent state. Returns SQLITE_OK, or
 * SQLite's result code with out->message saying why (SQLITE_MISUSE: db or
 * out null, or out->size too small; SQLITE_NOTFOUND: no song_tb). The
 * rest of *out is filled only on SQLITE_OK; message is "" then. A host
 * built before message was added passes a smaller size, which is
 * accepted: it gets no text. Touches no global.
 */
DBUTIL_API int dbutil_catalogue_fingerprint(sqlite3 *db, dbutil_fingerprint *out);

/*
 * Makes the update that takes the catalogue of old_db to that of new_db:
 * a header (the format version, both fingerprints, the rows inserted,
 * updated and deleted per table), then SQLite's changeset between the two
 * (session extension) compressed with zstd, then a SHA-256 of all that.
 * Both databases must hold the same catalogue tables with the same
 * columns. The same two databases give the same bytes; when they hold the
 * same catalogue, the update has no change and is valid. Databases that
 * are files are read through connections of the library's own; others
 * (in memory) are copied into memory first. On SQLITE_OK *update points to
 * *size bytes allocated by the library (release with dbutil_free);
 * otherwise SQLite's result code, *update null; the reason is given by
 * dbutil_diff_catalogues_text (dbutil/error_text.h). Touches no global.
 */
DBUTIL_API int dbutil_diff_catalogues(sqlite3 *old_db, sqlite3 *new_db, void **update, size_t *size);

/* Releases what the library allocated for the host (null is ignored). */
DBUTIL_API void dbutil_free(void *memory);

/* What an update changes in one table. */
typedef struct dbutil_table_changes {
    char name[DBUTIL_TABLE_NAME_TEXT];
    int64_t inserted;
    int64_t updated;
    int64_t deleted;
} dbutil_table_changes;

/* Results of reading and applying updates. */
typedef enum dbutil_update_status {
    DBUTIL_UPDATE_DONE = 0,          /* read, or applied and committed (dry run: would be) */
    DBUTIL_UPDATE_ALREADY_AT_TARGET, /* the catalogue is at the last target: nothing written */
    DBUTIL_UPDATE_WRONG_BASE,        /* the catalogue is not at the first base: nothing written */
    DBUTIL_UPDATE_MALFORMED,         /* truncated, damaged, foreign or of another format version */
    DBUTIL_UPDATE_CONFLICT,          /* a change does not fit the rows found: rolled back */
    DBUTIL_UPDATE_TARGET_MISMATCH,   /* the result is not at the target: rolled back */
    DBUTIL_UPDATE_SQLITE_ERROR,      /* SQLite failed (a full disk, no memory): rolled back */
    DBUTIL_UPDATE_BUSY,              /* the write lock was not had in time: nothing written */
    DBUTIL_UPDATE_REFUSED_BY_HOST,   /* before_commit returned non-zero: rolled back */
    DBUTIL_UPDATE_BAD_CALL           /* a null pointer, a size too small, a count below 1 */
} dbutil_update_status;

/* The name of an update status, as the tool's JSON gives it ("done",
 * "already at target", ... "bad call"): a static text, never null; "" for
 * a value that is no dbutil_update_status. */
DBUTIL_API const char *dbutil_update_status_name(int status);

/* The header of an update. Set size to sizeof(dbutil_update_info). */
typedef struct dbutil_update_info {
    size_t size;
    unsigned format_version;
    char base[DBUTIL_FINGERPRINT_TEXT];   /* the catalogue it applies to */
    char target[DBUTIL_FINGERPRINT_TEXT]; /* the catalogue it makes */
    int table_count;
    dbutil_table_changes tables[DBUTIL_CATALOGUE_TABLES];
    uint64_t changeset_size; /* bytes of the changeset, uncompressed */
    char message[256];       /* why it was refused; "" when read */
} dbutil_update_info;
#define DBUTIL_UPDATE_INFO_INIT                                                                                        \
    {                                                                                                                  \
        sizeof(dbutil_update_info), 0, {0}, {0}, 0, {{{0}, 0, 0, 0}}, 0, { 0 }                                         \
    }

/*
 * Reads and checks an update held in memory: its header, its SHA-256 and
 * that its changeset decompresses whole to the size it states, with no
 * value above 262144 bytes and no change above 1 MiB (no write, no
 * database). Returns DBUTIL_UPDATE_DONE with *info filled, or
 * DBUTIL_UPDATE_MALFORMED with info->message saying why (truncated, not
 * an update, another format version, damaged), or DBUTIL_UPDATE_BAD_CALL.
 */
DBUTIL_API int dbutil_read_update(const void *bytes, size_t size, dbutil_update_info *info);

/* Called inside the apply's transaction, after the result was found at the
 * target and before the commit (never in a dry run). Writes it makes on db
 * are committed with the catalogue; non-zero rolls everything back. */
typedef int (*dbutil_before_commit)(void *context, sqlite3 *db);

/* How dbutil_apply_updates runs. Set size to sizeof(dbutil_apply_options):
 * fields past the size a host was built with take their zero defaults. */
typedef struct dbutil_apply_options {
    size_t size;
    int dry_run;                        /* non-zero: everything is checked and applied, then rolled back */
    int snapshot;                       /* non-zero: the catalogue tables' rows are first deleted (in the
                                           same transaction), so the first update must start at the
                                           empty catalogue, whatever the catalogue was; the
                     catalogue tables the first update names that db lacks
                     are created as create_table creates them */
    int wait_ms;                        /* how long to retry for the write lock (beside db's own busy
                                           handler); 0: one try */
    dbutil_before_commit before_commit; /* may be null */
    void *context;
} dbutil_apply_options;
#define DBUTIL_APPLY_OPTIONS_INIT                                                                                      \
    { sizeof(dbutil_apply_options), 0, 0, 0, NULL, NULL }

/* What dbutil_apply_updates did. Set size to sizeof(dbutil_apply_result):
 * a host built before target was added gets every field up to it. */
typedef struct dbutil_apply_result {
    size_t size;
    int status;      /* a dbutil_update_status */
    int sqlite_code; /* SQLite's result code behind SQLITE_ERROR, BUSY, CONFLICT; else 0 */
    int update;      /* index of the update concerned, -1 when none */
    char message[512];
    char from[DBUTIL_FINGERPRINT_TEXT]; /* the catalogue before ("" when not read) */
    char to[DBUTIL_FINGERPRINT_TEXT];   /* after (before, when nothing was committed) */
    int table_count;
    dbutil_table_changes tables[DBUTIL_CATALOGUE_TABLES]; /* rows changed, all updates */
    /* The chain's target: the last update's, as its header names it once
     * read and checked (also when an earlier update was refused); "" when
     * the last update is the one refused, or was not read. */
    char target[DBUTIL_FINGERPRINT_TEXT];
} dbutil_apply_result;
#define DBUTIL_APPLY_RESULT_INIT                                                                                       \
    {                                                                                                                  \
        sizeof(dbutil_apply_result), 0, 0, -1, {0}, {0}, {0}, 0, {{{0}, 0, 0, 0}}, { 0 }                               \
    }

/*
 * Applies count updates (a chain: each update's base is the previous one's
 * target) to db's main database as one write transaction, all or nothing.
 *  - Before: every update's header and SHA-256 are checked and the chain
 *    is checked to join up; then the write lock is taken (BEGIN
 *    IMMEDIATE, retried for options->wait_ms) and the catalogue's
 *    fingerprint must equal the first base ("this update goes from X to Y;
 *    the catalogue is at Z"), or the last target (ALREADY_AT_TARGET,
 *    "already at Y"); else nothing is written. Only then are the
 *    changesets read, as dbutil_read_update reads them, with a value at
 *    most the smaller of 262144 bytes and db's SQLITE_LIMIT_LENGTH, a
 *    change at most 1 MiB, and never more bytes than the header states
 *    (MALFORMED, "too large (...)"): an update takes memory of the size of
 *    a catalogue row, whatever it claims.
 *  - During: each changeset is decompressed and applied streaming; any
 *    conflict (a row not as the update expects) rolls everything back.
 *    The database's own triggers and foreign-key actions run as for any
 *    write: what they write to other tables is the host's and is committed
 *    with the update; what they write to the catalogue tables counts in
 *    the result, which must still be at the target (else TARGET_MISMATCH,
 *    the rows written beyond the update's named).
 *  - After: the fingerprint of the result, found from the one before and
 *    every catalogue row the transaction wrote (read again in full when
 *    the rows written are not exactly the update's), must equal the last
 *    target, else everything is rolled back; then before_commit (whose
 *    writes to the catalogue tables roll everything back too), then
 *    COMMIT. The call holds db's pre-update hook while it runs and leaves
 *    none set: a host's hook or session on db is made after it.
 * Must be called outside a transaction. A reader of db's file (WAL mode)
 * sees the catalogue before or after, never a mixture. Returns
 * result->status (result may be null when the caller wants only that;
 * options null: all defaults).
 */
DBUTIL_API int dbutil_apply_updates(sqlite3 *db, const void *const *updates, const size_t *sizes, int count,
                                    const dbutil_apply_options *options, dbutil_apply_result *result);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_UPDATE_H */
