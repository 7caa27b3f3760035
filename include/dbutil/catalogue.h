/* The catalogue handle: the import and the check with settings, report,
 * error text and record of its own, and no exported global. */
#ifndef DBUTIL_CATALOGUE_H
#define DBUTIL_CATALOGUE_H

#include "check.h"
#include "import.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A catalogue handle imports and checks info files on a host's connection
 * with settings of its own, and keeps its own report, error text and
 * record: it reads and writes no exported global, so two handles on two
 * connections may run on two threads at once (one handle serves one
 * thread at a time). The import is the one of the classic entries, file for
 * file: the same rows, results, reports and messages.
 */
typedef struct dbutil_catalogue dbutil_catalogue;

/* Receives one line the classic entries print on standard output (the
 * schema statements and their results, "The same CR song is exist, reject
 * %d", "ERROR %s", prepare failures), whole, with its line end. */
typedef void (*dbutil_message_sink)(void *context, const char *line);

/* The settings of a handle. Set size to sizeof(dbutil_catalogue_settings)
 * (DBUTIL_CATALOGUE_SETTINGS_INIT does): fields past the size a host was
 * built with take their zero defaults. */
typedef struct dbutil_catalogue_settings {
    size_t size;
    int open_song;                  /* non-zero: open-song mode (as ForOpenSong) */
    int installation_type;          /* ISTL when a file gives none (as installation_type) */
    int encoding;                   /* DBUTIL_ENCODING_BIG5, _UTF8 or _AUTO (each file decided) */
    int force_dbtype;               /* non-zero: a TYPE code of a file is kept unchanged */
    FILE *log;                      /* the file messages (as logdump); null: none */
    dbutil_message_sink on_message; /* the standard-output lines; null: dropped */
    void *message_context;
    int hash_files; /* non-zero: each imported file's bytes are hashed as the import reads them, for
                       dbutil_catalogue_record_file */
} dbutil_catalogue_settings;

#define DBUTIL_CATALOGUE_SETTINGS_INIT                                                                                 \
    { sizeof(dbutil_catalogue_settings), 0, 0, DBUTIL_ENCODING_BIG5, 0, NULL, NULL, NULL, 0 }

/* Opens a handle on db (which stays the host's: closing the handle leaves
 * it open). settings null: all defaults. db may be null for a handle that
 * only checks: its imports then return -1 (INSERT_FAILED, SQLITE_MISUSE).
 * Null when memory runs out, or when settings->size is below
 * sizeof(size_t) (see dbutil/export.h). */
DBUTIL_API dbutil_catalogue *dbutil_catalogue_open(sqlite3 *db, const dbutil_catalogue_settings *settings);

/* Releases the handle (null is allowed). */
DBUTIL_API void dbutil_catalogue_close(dbutil_catalogue *catalogue);

/* create_table on the handle's connection in its mode: the tables that
 * are missing (song_tb and singer_tb unless append is non-zero, and the
 * extension table), all or none, with the lines create_table prints going
 * to the message sink. 1 or -1, as create_table. */
DBUTIL_API int dbutil_catalogue_create_schema(dbutil_catalogue *catalogue, int append);

/* Imports one info file in insert mode, its encoding as the settings say
 * (DBUTIL_ENCODING_AUTO: decided from its bytes): 1, an SQLite result code
 * or -1, as dbutil_db_update_recoder_files gives them for a file. */
DBUTIL_API int dbutil_catalogue_import_file(dbutil_catalogue *catalogue, const char *path);

/* Imports count files in order, as dbutil_import_info_files does with the
 * handle's settings: workers above 1 read ahead (see there), on_done (may
 * be null) is called after each file with the handle's report. Returns the
 * files done, -1 for a null handle or a null entry of paths (the error
 * text "bad call (paths[N] is null)"). */
DBUTIL_API int dbutil_catalogue_import_files(dbutil_catalogue *catalogue, const char *const *paths, int count,
                                             int workers, dbutil_import_report_done on_done, void *context);

/* Reads one info file as dbutil_catalogue_import_file does and hands its
 * two value lists back instead of writing them (the duplicate test and the
 * stored singer's values read the handle's connection; nothing is
 * written): 0, or -1 when the file is refused, with the handle's report
 * saying why. Each non-null buffer must hold DBUTIL_LIST_CAPACITY bytes
 * and be zero-filled: the characters are copied without a terminating
 * zero. Unlike ek_import_inf, the handle's force_dbtype applies. */
DBUTIL_API int dbutil_catalogue_list_file(dbutil_catalogue *catalogue, const char *path, char *song_list,
                                          char *singer_list);

/* dbutil_check_info_file with the handle's encoding and open-song mode. */
DBUTIL_API int dbutil_catalogue_check_file(dbutil_catalogue *catalogue, const char *path, dbutil_check_found on_found,
                                           void *context, dbutil_check_file *file);

/* The report of the handle's last imported file (as dbutil_get_import_status);
 * returns its status. */
DBUTIL_API int dbutil_catalogue_last_report(const dbutil_catalogue *catalogue, dbutil_import_report *report);

/* The SQLite error text of the handle's last failed insert (as errMsg);
 * null after one that succeeded. Valid until the handle's next call. */
DBUTIL_API const char *dbutil_catalogue_error(const dbutil_catalogue *catalogue);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_CATALOGUE_H */
