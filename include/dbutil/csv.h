/* The CSV load with its counts (ek_import_csv, the classic entry, is in
 * classic.h). */
#ifndef DBUTIL_CSV_H
#define DBUTIL_CSV_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * How dbutil_import_csv_counts loads a file, and what it counts. Set it up
 * with DBUTIL_CSV_LOAD_INIT; the library writes the counts.
 */
typedef struct dbutil_csv_load {
    size_t size; /* sizeof(dbutil_csv_load), as DBUTIL_CSV_LOAD_INIT sets it */
    /* In: non-zero skips a first line whose fields are the table's column
     * names, in order and in any letter case (a header line); zero loads
     * it as a row, as ek_import_csv does. */
    int skip_header;
    /* Out, once the call returns: */
    long long stored;  /* lines stored as rows (0 unless the call returns 1) */
    long long skipped; /* lines reported on standard error and skipped */
    long long ignored; /* lines that the table's conflict clause or a
                          trigger's RAISE(IGNORE) dropped without an error */
    int header;        /* 1 when the first line was skipped as a header */
} dbutil_csv_load;

/* clang-format off */
#define DBUTIL_CSV_LOAD_INIT {sizeof(dbutil_csv_load), 0, 0, 0, 0, 0}
/* clang-format on */

/*
 * ek_import_csv with its counts: the same load, lines, messages, results
 * and transaction, the lines counted as the load takes them (rows that a
 * trigger writes are not lines of the file and count for nothing), and a
 * header line skipped when load->skip_header asks for it. A line stored
 * into an ordinary or virtual table counts as stored when it changed a
 * row of it (a row that replaces another included), into a view when its
 * INSTEAD OF trigger ran without an error. load may be NULL (no counts,
 * no header skipped); a load->size smaller than this library's
 * dbutil_csv_load is refused with -1 and "Error: dbutil_csv_load of N
 * bytes, not M (use DBUTIL_CSV_LOAD_INIT)".
 */
DBUTIL_API int dbutil_import_csv_counts(sqlite3 *db, const char *table, const char *path, dbutil_csv_load *load);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_CSV_H */
