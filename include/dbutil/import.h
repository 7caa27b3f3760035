/* Many info files in one call, and the report of each import. */
#ifndef DBUTIL_IMPORT_H
#define DBUTIL_IMPORT_H

#include "text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why an info-file import ended as it did. */
typedef enum dbutil_import_status {
    DBUTIL_IMPORT_STORED = 0,          /* stored, or the lists handed back */
    DBUTIL_IMPORT_STORED_WITHOUT_NAME, /* the same; the file gave no N */
    DBUTIL_IMPORT_DUPLICATE,           /* refused: a normal-mode song with this id is stored */
    DBUTIL_IMPORT_CANNOT_OPEN,         /* cannot be opened, or not a regular file */
    DBUTIL_IMPORT_READ_ERROR,          /* reading failed after it had started */
    DBUTIL_IMPORT_NO_SONG_ID,          /* the file name has no "." */
    DBUTIL_IMPORT_ID_OUT_OF_RANGE,     /* the song id is outside the signed 32-bit range */
    DBUTIL_IMPORT_LIST_TOO_LONG,       /* hand-back: a list does not fit 2048 bytes */
    DBUTIL_IMPORT_INSERT_FAILED,       /* an insert failed: see sqlite_code and errMsg */
    DBUTIL_IMPORT_TRANSACTION_LOST     /* many files: not tried, the host's transaction was lost
                                          (sqlite_code: the cause) */
} dbutil_import_status;

/* Bits of dbutil_import_report.flags. */
#define DBUTIL_READ_HKSCS 0x1u /* Big5 text held Hong Kong (HKSCS) characters */
/* dbutil_db_update_recoder_files with a named encoding: the bytes say otherwise
 * (valid non-ASCII UTF-8 read as Big5, or bytes that are not UTF-8 read as
 * UTF-8). */
#define DBUTIL_READ_OTHER_ENCODING 0x2u
/* A Big5 file's CA value holds bytes that are not UTF-8: CA is stored
 * unconverted, as read. */
#define DBUTIL_READ_UNCONVERTED_CA 0x4u
/* The file name gives no digits before its first ".": stored as song id 0. */
#define DBUTIL_READ_SONG_ID_ZERO 0x8u
/* The first character of N or A is not ASCII and has no stroke count: the
 * song sorts under DBUTIL_FIRST_CHARACTER_OTHER. */
#define DBUTIL_READ_NO_STROKE_COUNT 0x10u

/*
 * What the last info-file import found, beside its result.
 *
 * A report the library fills, with no size: the library owns its layout
 * and a host only reads it, where a callback is handed it
 * (dbutil_import_report_done) or where an entry copies it out
 * (dbutil_get_import_status, dbutil_catalogue_last_report: sizeof as the
 * host's header has it). So its layout is fixed for good, the rule of
 * every library-filled struct without a size (dbutil_check_file too): no
 * field is ever added, removed or moved, and what a later release reports
 * beside it comes in a struct of its own that begins with a size.
 */
typedef struct dbutil_import_report {
    int status;      /* a dbutil_import_status */
    int sqlite_code; /* DBUTIL_IMPORT_INSERT_FAILED: SQLite's result code; else 0 */
    int os_error;    /* CANNOT_OPEN, READ_ERROR: errno; 0 when not a regular file */
    int encoding;    /* DBUTIL_ENCODING_BIG5 or DBUTIL_ENCODING_UTF8: how the text was read */
    unsigned flags;  /* DBUTIL_READ_* bits */
} dbutil_import_report;

/*
 * Status of the last info-file import: of the last call of import_inf,
 * ek_import_inf, ek_db_update_recoder or ek_import_inf_force_dbtype, or,
 * while an dbutil_db_update_recoder_files callback runs, of the file it is
 * called for (after that call, of its last file). Copies the whole report
 * into *report when report is not null. Returns the status. Before any
 * import: DBUTIL_IMPORT_STORED with every field 0.
 *
 * The status is set by every import, whatever its result:
 *   result 1 or 0                      STORED or STORED_WITHOUT_NAME
 *   result -1                          DUPLICATE, CANNOT_OPEN, READ_ERROR,
 *                                      NO_SONG_ID, ID_OUT_OF_RANGE,
 *                                      LIST_TOO_LONG
 *   an SQLite result code              INSERT_FAILED, sqlite_code the same
 * Memory exhausted outside SQLite gives result -1 with INSERT_FAILED and
 * SQLITE_NOMEM. A many-files entry called with db and qordb both null
 * gives INSERT_FAILED with SQLITE_MISUSE; a file it never tried because
 * the host's transaction was lost gives TRANSACTION_LOST (see
 * dbutil_db_update_recoder_files).
 */
DBUTIL_API int dbutil_get_import_status(dbutil_import_report *report);

/*
 * Called after each file of dbutil_db_update_recoder_files with the file's
 * index and its result (as ek_db_update_recoder would return it).
 * ImportInfFail and errMsg describe that file while the callback runs.
 * Return 0 to go on, non-zero to stop after this file.
 *
 * What a callback (of this type and of dbutil_import_report_done) may do:
 *  - it must return: leaving it by longjmp (or an exception) skips the
 *    call's cleanup, so its prepared statements stay alive (sqlite3_close
 *    then fails with SQLITE_BUSY) and, with workers, its threads run on;
 *  - it must not call an import entry of the library (none may be
 *    re-entered);
 *  - it may run statements of its own on the connection, and end or begin
 *    the host's transaction; the call goes on in whatever state the
 *    connection is left in;
 *  - with workers, files after this one may already have been read: a
 *    file the callback writes or replaces is stored as it was when read.
 */
typedef int (*dbutil_import_file_done)(void *context, int index, int result);

/*
 * Imports count info files in insert mode in one call, with the per-file
 * results and messages of ek_db_update_recoder (ek_import_inf_force_dbtype
 * when force_dbtype is non-zero). The insert statements are prepared once
 * for the whole call and finalised before it returns, so the host may
 * close its connection afterwards. No transaction is opened: wrap the call
 * in one for speed. on_done may be null. Returns the number of files
 * imported, attempted or failed as below (less than count when on_done
 * asked to stop); -1 at once, with nothing done and errMsg saying why,
 * when db and qordb are both null, or when an entry of paths is null
 * ("bad call (paths[N] is null)", the report's sqlite_code SQLITE_MISUSE).
 *
 * A call that begins inside the host's transaction stops when that
 * transaction ends under it (SQLite rolls it back on its own after a full
 * disk, an I/O error or running out of memory): the file that met the
 * failure gets its result, and every later file, never tried, gets the
 * failure's SQLite code as its result with the status
 * DBUTIL_IMPORT_TRANSACTION_LOST (one callback each, unless one asks to
 * stop). The library never commits on the host's behalf. The results
 * already given for the earlier files of that transaction no longer hold:
 * their rows are gone with it. A host sees this in the callback (that
 * status), after the call in dbutil_get_import_status (the status of the last
 * file) and in sqlite3_get_autocommit(db) being non-zero again.
 *
 * utf8 is DBUTIL_ENCODING_UTF8, DBUTIL_ENCODING_AUTO or (any other value)
 * Big5. With DBUTIL_ENCODING_AUTO each file is read as UTF-8 when it
 * starts with a UTF-8 byte-order mark, or when its bytes are all
 * well-formed UTF-8 and hold at least one multi-byte sequence; otherwise
 * as Big5 (ASCII alone reads the same either way). The decision is made on
 * the bytes read for the import, which reads each file once and holds it
 * whole in memory while importing it (a file too large for memory fails
 * as an insert with SQLITE_NOMEM). IsUTF8 says
 * how the current file is read (and, after the call, the last file). The
 * report of each file (dbutil_get_import_status, from on_done) gives the
 * encoding used, DBUTIL_READ_HKSCS, and with a named encoding
 * DBUTIL_READ_OTHER_ENCODING when the bytes contradict it.
 */
DBUTIL_API int dbutil_db_update_recoder_files(sqlite3 *db, const char *const *paths, int count, int utf8,
                                              int force_dbtype, dbutil_import_file_done on_done, void *context);

/*
 * Called after each file of dbutil_import_info_files, on the caller's thread
 * and in file order, with the file's index, its result (as
 * dbutil_db_update_recoder_files gives it) and its report (the one
 * dbutil_get_import_status gives, valid during the call). The globals,
 * ImportInfFail and errMsg describe that file while it runs; they are the
 * library's to write until the call returns (through a catalogue handle:
 * the handle's report and error text, and no global). Return 0 to go on,
 * non-zero to stop after this file. What a callback may do: see
 * dbutil_import_file_done.
 */
typedef int (*dbutil_import_report_done)(void *context, int index, int result, const dbutil_import_report *report);

/* The most reading threads an import or a sync starts; more asked for
 * count as this many. */
#define DBUTIL_MAX_WORKERS 64

/* What dbutil_import_info_files is asked for. Set size to
 * sizeof(dbutil_import_options): fields past the size a host was built
 * with take their zero defaults, so later fields keep older hosts
 * working. */
typedef struct dbutil_import_options {
    size_t size;
    int workers;                       /* threads that read, detect, decode and derive; 0 or 1: none */
    int encoding;                      /* DBUTIL_ENCODING_BIG5, _UTF8 or _AUTO (each file decided) */
    int force_dbtype;                  /* non-zero: a TYPE code of a file is kept unchanged */
    dbutil_import_report_done on_done; /* may be null */
    void *context;
    size_t read_ahead_bytes; /* with workers: bytes of files they may hold together; 0: 64 MiB */
} dbutil_import_options;

#define DBUTIL_IMPORT_OPTIONS_INIT                                                                                     \
    { sizeof(dbutil_import_options), 0, DBUTIL_ENCODING_BIG5, 0, NULL, NULL, 0 }

/*
 * dbutil_db_update_recoder_files with options; options null means all
 * defaults (Big5, no workers, no callback). With workers above 1 the
 * library starts that many threads (at most DBUTIL_MAX_WORKERS) for this call only: they
 * open, read, detect, decode and derive the files ahead, and the caller's
 * thread does, in file order, the duplicate test, the singer lookup, the
 * inserts, the messages and the callbacks. The database, every result,
 * report, message and callback, and the globals at the end are those of
 * the same call without workers, and each message is written to logdump
 * whole, in one write of its own, as without workers. While workers run,
 * the settings (ForOpenSong, installation_type, logdump's use excepted)
 * are those at the start of the call, and a host's own Big5ToUtf8 and
 * Utf8ToBig5 must be safe to call from several threads at once. When no
 * thread can be started the call runs without workers. Returns the number
 * of files imported or attempted (and see dbutil_db_update_recoder_files);
 * -1 at once for an options->size below sizeof(size_t).
 *
 * Memory: the workers together hold at most read_ahead_bytes of the files
 * they read ahead (beside a small block each); a file too large for what
 * is left is read on the caller's thread when its turn comes, as without
 * workers. So the call's peak stays within the budget, and a few slots of
 * small records, of the peak without workers.
 *
 * The threads are joined before the call returns, with one exception: a
 * call that stops early (its callback asked to, or its host's transaction
 * was lost) does not wait for a worker blocked inside the open or read of
 * a later file (a stalled network mount). Such a worker is left behind; it
 * ends on its own once that system call returns, touches only memory of
 * its own (it copied the path), and calls no host function except
 * Big5ToUtf8 and Utf8ToBig5. The library must stay loaded until then.
 */
DBUTIL_API int dbutil_import_info_files(sqlite3 *db, const char *const *paths, int count,
                                        const dbutil_import_options *options);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_IMPORT_H */
