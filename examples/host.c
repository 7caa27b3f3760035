/* A minimal host: creates the schema, imports one info file, reads a value
 * back and loads a CSV file. Usage: host DB INFO_FILE [CSV_FILE] */
#include <dbutil.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DB INFO_FILE [CSV_FILE]\n", argv[0]);
        return 2;
    }
    sqlite3 *db;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
    qordb = db;
    logdump = stderr;
    AppendRecorder = ek_check_table_exit(db, "song_tb") && ek_check_table_exit(db, "singer_tb");
    if (create_table() != 1) {
        sqlite3_close(db);
        return 1;
    }

    sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
    int rc = ek_db_update_recoder(db, argv[2], 0 /* Big5 */);
    sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    if (rc != 1) fprintf(stderr, "import failed: %d %s\n", rc, errMsg ? errMsg : "");
    if (ImportInfFail) {
        fprintf(stderr, "a song without a name\n");
        ImportInfFail = 0;
    }

    char name[512];
    if (rc == 1 && dbutil_get_db_member_value_n(db, "song_tb", table_item[0].value, "N", name, sizeof name) > 0)
        printf("%d %s\n", table_item[0].value, name);
    if (argc > 3 && ek_import_csv(db, "cr_tb", argv[3]) != 1) rc = -1;
    sqlite3_close(db);
    return rc == 1 ? 0 : 1;
}
