/* The names of this release's predecessor for entries that are now
 * called dbutil_*: each is the entry of the new name, kept for one more
 * release and then removed. A host built with GCC or Clang is warned at
 * each use. */
#ifndef DBUTIL_DEPRECATED_H
#define DBUTIL_DEPRECATED_H

#include "check.h"
#include "csv.h"
#include "import.h"
#include "sync.h"
#include "text.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef dbutil_import_file_done ek_import_file_done DBUTIL_DEPRECATED("use dbutil_import_file_done");
typedef dbutil_import_report_done ek_import_report_done DBUTIL_DEPRECATED("use dbutil_import_report_done");
typedef dbutil_check_found ek_check_found DBUTIL_DEPRECATED("use dbutil_check_found");
typedef dbutil_sync_file_done ek_sync_file_done DBUTIL_DEPRECATED("use dbutil_sync_file_done");

/* dbutil_import_csv_counts. */
DBUTIL_DEPRECATED("use dbutil_import_csv_counts")
DBUTIL_API int ek_import_csv_counts(sqlite3 *db, const char *table, const char *path, dbutil_csv_load *load);

/* dbutil_get_db_member_value_n. */
DBUTIL_DEPRECATED("use dbutil_get_db_member_value_n")
DBUTIL_API int ek_get_db_member_value_n(sqlite3 *db, const char *table, int sid, const char *column, char *out,
                                        size_t out_size);

/* dbutil_get_import_status. */
DBUTIL_DEPRECATED("use dbutil_get_import_status")
DBUTIL_API int ek_get_import_status(dbutil_import_report *report);

/* dbutil_db_update_recoder_files. */
DBUTIL_DEPRECATED("use dbutil_db_update_recoder_files")
DBUTIL_API int ek_db_update_recoder_files(sqlite3 *db, const char *const *paths, int count, int utf8, int force_dbtype,
                                          dbutil_import_file_done on_done, void *context);

/* dbutil_import_info_files. */
DBUTIL_DEPRECATED("use dbutil_import_info_files")
DBUTIL_API int ek_import_info_files(sqlite3 *db, const char *const *paths, int count,
                                    const dbutil_import_options *options);

/* dbutil_check_info_file. */
DBUTIL_DEPRECATED("use dbutil_check_info_file")
DBUTIL_API int ek_check_info_file(const char *path, int encoding, dbutil_check_found on_found, void *context,
                                  dbutil_check_file *file);

/* dbutil_manifest_open. */
DBUTIL_DEPRECATED("use dbutil_manifest_open")
DBUTIL_API dbutil_manifest *ek_manifest_open(sqlite3 *db, int *rc);

/* dbutil_manifest_record. */
DBUTIL_DEPRECATED("use dbutil_manifest_record")
DBUTIL_API int ek_manifest_record(dbutil_manifest *manifest, const char *path);

/* dbutil_manifest_close. */
DBUTIL_DEPRECATED("use dbutil_manifest_close")
DBUTIL_API void ek_manifest_close(dbutil_manifest *manifest);

/* dbutil_sync_info_folders. */
DBUTIL_DEPRECATED("use dbutil_sync_info_folders")
DBUTIL_API int ek_sync_info_folders(sqlite3 *db, const char *const *roots, int root_count,
                                    const dbutil_sync_options *options, dbutil_sync_summary *summary);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_DEPRECATED_H */
