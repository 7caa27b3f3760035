/*
 * A box updated without the library: the whole new database copied over
 * the old one, the way a plain box takes a new catalogue. The copy is
 * written beside the target, flushed, renamed over it, and the folder
 * flushed, so that a power cut leaves one file or the other.
 *
 *   box_copy SOURCE TARGET
 *
 * Exits 0 when the copy is in place, 1 on any failure (with a message).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what, const char *path) {
    fprintf(stderr, "box_copy: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

/* Writes all size bytes of data to fd; 0 on success. */
static int write_all(int fd, const unsigned char *data, size_t size) {
    while (size) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: box_copy SOURCE TARGET\n");
        return 2;
    }
    char temporary[4096], folder[4096];
    if (snprintf(temporary, sizeof temporary, "%s.new", argv[2]) >= (int)sizeof temporary ||
        snprintf(folder, sizeof folder, "%s", argv[2]) >= (int)sizeof folder) {
        fprintf(stderr, "box_copy: the path is too long\n");
        return 1;
    }
    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("cannot open", argv[1]);
    const int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("cannot create", temporary);
    static unsigned char buffer[1 << 20];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot read", argv[1]);
        if (n == 0) break;
        if (write_all(out, buffer, (size_t)n) != 0) return fail("cannot write", temporary);
    }
    close(in);
    if (fsync(out) != 0 || close(out) != 0) return fail("cannot flush", temporary);
    if (rename(temporary, argv[2]) != 0) return fail("cannot rename", temporary);
    const int dir = open(dirname(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) return fail("cannot flush the folder of", argv[2]);
    close(dir);
    return 0;
}
