// The entries of the names that the release before this one exported (see
// dbutil/deprecated.h): each calls the entry of its new name.
#include "dbutil.h"

extern "C" {

// With C linkage the symbol carries no parameter types, so a changed signature here would still
// link with hosts built against the old one and misread their arguments.
int ek_import_csv_counts(sqlite3 *db, const char *table, const char *path, dbutil_csv_load *load) {
    return dbutil_import_csv_counts(db, table, path, load);
}

int ek_get_db_member_value_n(sqlite3 *db, const char *table, int sid, const char *column, char *out, size_t out_size) {
    return dbutil_get_db_member_value_n(db, table, sid, column, out, out_size);
}

int ek_get_import_status(dbutil_import_report *report) { return dbutil_get_import_status(report); }

int ek_db_update_recoder_files(sqlite3 *db, const char *const *paths, int count, int utf8, int force_dbtype,
                               dbutil_import_file_done on_done, void *context) {
    // utf8 and force_dbtype are both plain ints, so the compiler would not notice them swapped;
    // keep their order.
    return dbutil_db_update_recoder_files(db, paths, count, utf8, force_dbtype, on_done, context);
}

int ek_import_info_files(sqlite3 *db, const char *const *paths, int count, const dbutil_import_options *options) {
    return dbutil_import_info_files(db, paths, count, options);
}

int ek_check_info_file(const char *path, int encoding, dbutil_check_found on_found, void *context,
                       dbutil_check_file *file) {
    // on_found and context go on together without an adapter, so the host's callback type must
    // stay the same under both names.
    return dbutil_check_info_file(path, encoding, on_found, context, file);
}

// The pointer comes back unwrapped, so a manifest opened under either name can be recorded to and
// closed under the other.
dbutil_manifest *ek_manifest_open(sqlite3 *db, int *rc) { return dbutil_manifest_open(db, rc); }

int ek_manifest_record(dbutil_manifest *manifest, const char *path) { return dbutil_manifest_record(manifest, path); }

void ek_manifest_close(dbutil_manifest *manifest) { dbutil_manifest_close(manifest); }

int ek_sync_info_folders(sqlite3 *db, const char *const *roots, int root_count, const dbutil_sync_options *options,
                         dbutil_sync_summary *summary) {
    // Nothing is checked here; null pointers and root_count reach the new entry as given.
    return dbutil_sync_info_folders(db, roots, root_count, options, summary);
}

}  // extern "C"
