/* A box host that keeps its catalogue on a signed update channel. The box's
 * own transfer (here: reading the files of a channel folder) downloads the
 * index and the one file the library asks for; the library checks both and
 * applies. The file is installed from its descriptor, read in pieces, so a
 * snapshot of any size needs no more memory than an update. The database is
 * written at synchronous = EXTRA, so that an update survives a power cut
 * once the host has said it is done (docs/boxes.md: the settings a power
 * cut needs), in either journal mode.
 * Usage: channel_host DB PUBLIC_KEY_FILE CHANNEL_DIR
 * Prints the outcome; exits 0 updated, 3 current, 1 refused, 75 try later. */
#define _POSIX_C_SOURCE 200809L
#include <dbutil.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads at most cap + 1 bytes of path into a new buffer; null on failure.
 * One byte past the cap is enough for the library to see the excess. */
static char *download(const char *folder, const char *name, size_t cap, size_t *size) {
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", folder, name) >= (int)sizeof path) return NULL;
    FILE *file = fopen(path, "rb");
    if (!file) return NULL;
    char *bytes = malloc(cap + 1);
    *size = bytes ? fread(bytes, 1, cap + 1, file) : 0;
    const int failed = ferror(file);
    fclose(file);
    if (failed) {
        free(bytes);
        return NULL;
    }
    return bytes;
}

static int exit_status(const dbutil_channel_result *result) {
    switch (result->status) {
    case DBUTIL_CHANNEL_UPDATED: return 0;
    case DBUTIL_CHANNEL_CURRENT: return 3;
    case DBUTIL_CHANNEL_REFUSED: return 1;
    default: return 75;
    }
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s DB PUBLIC_KEY_FILE CHANNEL_DIR\n", argv[0]);
        return 2;
    }
    char key[DBUTIL_CHANNEL_KEY_TEXT_SIZE] = "";
    FILE *key_file = fopen(argv[2], "r");
    if (!key_file || !fgets(key, sizeof key, key_file)) {
        fprintf(stderr, "cannot read the key %s\n", argv[2]);
        if (key_file) fclose(key_file);
        return 2;
    }
    fclose(key_file);
    sqlite3 *db;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous = EXTRA", NULL, NULL, NULL) != SQLITE_OK) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
        sqlite3_close(db);
        return 2;
    }
    sqlite3_busy_timeout(db, 10000);

    dbutil_channel_options options = DBUTIL_CHANNEL_OPTIONS_INIT;
    options.public_key = key;
    dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
    size_t index_size = 0;
    char *index = download(argv[3], DBUTIL_CHANNEL_INDEX_NAME, DBUTIL_CHANNEL_INDEX_MAX_SIZE, &index_size);
    if (!index) {
        printf("failed: cannot download the index\n");
        sqlite3_close(db);
        return 75;
    }
    if (dbutil_channel_check(db, index, index_size, &options, &result) == DBUTIL_CHANNEL_NEEDS_FILE) {
        char path[4096];
        struct stat status;
        const int fd = snprintf(path, sizeof path, "%s/%s", argv[3], result.file) < (int)sizeof path
                           ? open(path, O_RDONLY | O_NONBLOCK)
                           : -1;
        if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            dbutil_update_source file = DBUTIL_UPDATE_SOURCE_INIT;
            file.fd = fd;
            file.length = (uint64_t)status.st_size;
            dbutil_channel_install_source(db, index, index_size, &file, &options, &result);
            close(fd);
        } else {
            if (fd >= 0) close(fd);
            result.status = DBUTIL_CHANNEL_FAILED;
            snprintf(result.message, sizeof result.message, "cannot download %s", result.file);
        }
    }
    free(index);
    static const char *const names[] = {"updated", "current", "needs-file", "refused", "failed"};
    printf("%s: %s\n", names[result.status], result.message);
    if (result.status == DBUTIL_CHANNEL_UPDATED) {
        dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
        if (dbutil_catalogue_fingerprint(db, &fingerprint) == SQLITE_OK)
            printf("catalogue %s, channel %s version %lld\n", fingerprint.fingerprint, result.channel,
                   (long long)result.version);
    }
    sqlite3_close(db);
    return exit_status(&result);
}
