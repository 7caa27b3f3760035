/* A host on a catalogue handle: creates the schema, imports info files
 * (each read as its bytes say) in one transaction and reads a value back.
 * No exported variable is read or written. Usage: handle_host DB FILE... */
#include <dbutil.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DB FILE...\n", argv[0]);
        return 2;
    }
    sqlite3 *db;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.encoding = DBUTIL_ENCODING_AUTO;
    settings.log = stderr; /* files that cannot be read or named */
    dbutil_catalogue *catalogue = dbutil_catalogue_open(db, &settings);
    int failed = catalogue == NULL || dbutil_catalogue_create_schema(catalogue, 0) != 1;

    sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
    for (int i = 2; i < argc && !failed; ++i) {
        if (dbutil_catalogue_import_file(catalogue, argv[i]) == 1) continue;
        const char *error = dbutil_catalogue_error(catalogue);
        fprintf(stderr, "%s: not stored (status %d) %s\n", argv[i], dbutil_catalogue_last_report(catalogue, NULL),
                error ? error : "");
    }
    sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);

    char name[512];
    if (!failed && dbutil_get_db_member_value_n(db, "song_tb", 10001, "N", name, sizeof name) > 0) printf("%s\n", name);
    dbutil_catalogue_close(catalogue);
    sqlite3_close(db);
    return failed;
}
