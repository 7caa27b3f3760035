/* A box's host that brings its catalogue up to date from update files it
 * fetched itself, and records the version it accepted in the same
 * transaction as the catalogue.
 *
 *   update_host DB UPDATE...     apply the chain, print the outcome
 *   update_host --selftest DIR   build two catalogues in DIR, diff, apply
 *                                and check every step (prints FAIL on any)
 */
#include <dbutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Records the version accepted, inside the apply's transaction. */
static int record_version(void *context, sqlite3 *db) {
    char sql[128];
    /* The SQL without its number is 113 characters and an int adds at most 11, so with the
       terminator at most 125 of the 128 bytes are used. Deleting before inserting keeps the table
       at one row. */
    snprintf(sql, sizeof sql,
             "CREATE TABLE IF NOT EXISTS box_version(version INTEGER);"
             "DELETE FROM box_version; INSERT INTO box_version VALUES(%d)",
             *(const int *)context);
    return sqlite3_exec(db, sql, NULL, NULL, NULL) == SQLITE_OK ? 0 : 1;
}

/* Returns a buffer the caller must free, or null when the file cannot be opened or memory runs
   out. An empty file gives a buffer with *size 0, so null always means failure. */
static unsigned char *read_all(const char *path, size_t *size) {
    FILE *file = fopen(path, "rb");
    if (!file) return NULL;
    size_t capacity = 1 << 16, used = 0;
    unsigned char *bytes = malloc(capacity);
    while (bytes) {
        used += fread(bytes + used, 1, capacity - used, file);
        /* A short read ends the loop; a full buffer may mean more bytes. A file of 100000 bytes
           fills the first 65536, the buffer doubles to 131072, and the second read brings 34464
           and stops. */
        if (used < capacity) break;
        unsigned char *larger = realloc(bytes, capacity *= 2);
        /* A failed realloc leaves the old block allocated, so it is freed here; the null then
           stored in bytes ends the loop. */
        if (!larger) free(bytes);
        bytes = larger;
    }
    fclose(file);
    *size = used;
    return bytes;
}

static int apply_files(const char *database, int count, char **paths) {
    /* Zeroed, so that the cleanup can pass every entry to free even when reading stopped at an
       earlier file. */
    const void **updates = calloc((size_t)count, sizeof *updates);
    size_t *sizes = calloc((size_t)count, sizeof *sizes);
    int ok = updates && sizes;
    for (int i = 0; ok && i < count; ++i) {
        updates[i] = read_all(paths[i], &sizes[i]);
        if (!updates[i]) fprintf(stderr, "cannot read %s\n", paths[i]);
        ok = updates[i] != NULL;
    }
    sqlite3 *db = NULL;
    /* Stays in place when a file cannot be read or the database cannot be opened, and so leads to
       exit status 1. */
    int status = DBUTIL_UPDATE_BAD_CALL;
    /* Without SQLITE_OPEN_CREATE, a mistyped path fails instead of making an empty database. */
    if (ok && sqlite3_open_v2(database, &db, SQLITE_OPEN_READWRITE, NULL) == SQLITE_OK) {
        /* The version recorded is the number of files in the chain: three updates record 3. The
           callback reads it through options.context, so it must outlive the apply. */
        int version = count;
        dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
        dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
        options.wait_ms = 5000;
        options.before_commit = record_version;
        options.context = &version;
        status = dbutil_apply_updates(db, updates, sizes, count, &options, &result);
        printf("%s\n", result.message);
        for (int i = 0; status == DBUTIL_UPDATE_DONE && i < result.table_count; ++i)
            printf("  %s: %lld inserted, %lld updated, %lld deleted\n", result.tables[i].name,
                   (long long)result.tables[i].inserted, (long long)result.tables[i].updated,
                   (long long)result.tables[i].deleted);
    }
    sqlite3_close(db);
    for (int i = 0; updates && i < count; ++i) free((void *)updates[i]);
    free(updates);
    free(sizes);
    /* A catalogue already at the target counts as success, so a host can repeat the same chain. */
    return status == DBUTIL_UPDATE_DONE || status == DBUTIL_UPDATE_ALREADY_AT_TARGET ? 0 : 1;
}

/* A fixed catalogue: texts in several scripts, NULL and '', small and
 * large integers. Its fingerprint is the same on every machine. */
static const char kFixedRows[] =
    "INSERT INTO song_tb(SID,N,A,K,TYPE,YN,ISTL) VALUES"
    " (1,'月亮代表我的心','鄧麗君',3,257,'1977',0),"
    " (2,'Yesterday','The Beatles',-1,257,NULL,1),"
    " (3,'','',9223372036854775807,513,'',2);"
    "INSERT INTO singer_tb(A,S,CB) VALUES ('鄧麗君',12,1), ('The Beatles',9,0);"
    "INSERT INTO cr_tb VALUES (1,5), (3,-2147483648);";

/* Against the fixed rows this makes one insert, one update and one delete in song_tb, one delete
   in singer_tb and one update in cr_tb. The selftest checks these counts, so change both together. */
static const char kChanges[] =
    "UPDATE song_tb SET N = N || ' (live)', K = 4 WHERE SID = 1;"
    "DELETE FROM song_tb WHERE SID = 2; DELETE FROM singer_tb WHERE A = 'The Beatles';"
    "INSERT INTO song_tb(SID,N,A) VALUES (4,'甜蜜蜜','鄧麗君');"
    "UPDATE cr_tb SET K = 6 WHERE SID = 1;";

static sqlite3 *fixed_catalogue(const char *path, int changed) {
    sqlite3 *db = NULL;
    remove(path);
    if (sqlite3_open(path, &db) != SQLITE_OK) return NULL;
    /* create_table takes no handle, so the global has to name the database first. */
    qordb = db;
    if (create_table() != 1 || sqlite3_exec(db, kFixedRows, NULL, NULL, NULL) != SQLITE_OK ||
        (changed && sqlite3_exec(db, kChanges, NULL, NULL, NULL) != SQLITE_OK)) {
        sqlite3_close(db);
        return NULL;
    }
    /* The caller owns and closes the handle, so the global must not keep pointing to it. */
    qordb = NULL;
    return db;
}

/* Once a step fails, the !failures guards skip the later ones, so none works on a missing handle
   or update and failures never passes 1. */
static int selftest(const char *dir) {
    char old_path[4096], new_path[4096];
    snprintf(old_path, sizeof old_path, "%s/host_old.db", dir);
    snprintf(new_path, sizeof new_path, "%s/host_new.db", dir);
    sqlite3 *old_db = fixed_catalogue(old_path, 0), *new_db = fixed_catalogue(new_path, 1);
    int failures = !old_db || !new_db;
    dbutil_fingerprint before = DBUTIL_FINGERPRINT_INIT, wanted = DBUTIL_FINGERPRINT_INIT,
                       after = DBUTIL_FINGERPRINT_INIT;
    failures += !failures && (dbutil_catalogue_fingerprint(old_db, &before) != SQLITE_OK ||
                              dbutil_catalogue_fingerprint(new_db, &wanted) != SQLITE_OK);
    if (!failures) printf("fixed catalogue: %s\n", before.fingerprint);

    void *update = NULL;
    size_t size = 0;
    failures += !failures && dbutil_diff_catalogues(old_db, new_db, &update, &size) != SQLITE_OK;
    dbutil_update_info info = DBUTIL_UPDATE_INFO_INIT;
    failures += !failures && dbutil_read_update(update, size, &info) != DBUTIL_UPDATE_DONE;
    failures +=
        !failures && (strcmp(info.base, before.fingerprint) != 0 || strcmp(info.target, wanted.fingerprint) != 0 ||
                      info.table_count != 3 || info.tables[0].inserted != 1 || info.tables[0].updated != 1 ||
                      info.tables[0].deleted != 1 || info.tables[1].deleted != 1);
    int version = 2;
    dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
    dbutil_apply_result result = DBUTIL_APPLY_RESULT_INIT;
    options.before_commit = record_version;
    options.context = &version;
    const void *updates[1] = {update};
    failures += !failures && dbutil_apply_updates(old_db, updates, &size, 1, &options, &result) != DBUTIL_UPDATE_DONE;
    /* By now record_version has added box_version to the old database, so equality also requires
       that the fingerprint ignores that table. */
    failures += !failures && (dbutil_catalogue_fingerprint(old_db, &after) != SQLITE_OK ||
                              strcmp(after.fingerprint, wanted.fingerprint) != 0);
    /* Applied again: already there, nothing written. */
    failures += !failures &&
                dbutil_apply_updates(old_db, updates, &size, 1, &options, &result) != DBUTIL_UPDATE_ALREADY_AT_TARGET;
    if (!failures) printf("applied: %s\n", result.message);
    else printf("FAIL: %s %s\n", result.message, errMsg ? errMsg : "");
    dbutil_free(update);
    sqlite3_close(old_db);
    sqlite3_close(new_db);
    return failures ? 1 : 0;
}

int main(int argc, char **argv) {
    /* Tested first, because these three arguments would also pass as a database and one update. */
    if (argc == 3 && strcmp(argv[1], "--selftest") == 0) return selftest(argv[2]);
    if (argc < 3) {
        fprintf(stderr, "usage: %s DB UPDATE... | --selftest DIR\n", argv[0]);
        return 2;
    }
    return apply_files(argv[1], argc - 2, argv + 2);
}
