/*
 * Preloaded into dbutil by the tool tests: holds the process inside the
 * open of one file, so a test can act while an import is in the middle of
 * a batch. With DBUTIL_PAUSE_AT set to a path suffix, an open of a path
 * ending in it first creates PATH.paused, then waits until PATH.go exists.
 */
/* The plain names: open is defined here, not redirected to open64. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Runs before the real open, so the file is still unopened while the process is held. With the
   suffix "b.inf", an open of /t/b.inf creates /t/b.inf.paused and waits for /t/b.inf.go; other
   paths return at once, as does every path when the variable is unset or empty. */
static void pause_if_asked(const char *path) {
    const char *suffix = getenv("DBUTIL_PAUSE_AT");
    if (!suffix || !*suffix || !path) return;
    const size_t length = strlen(path);
    const size_t suffix_length = strlen(suffix);
    /* The length test must come first: with a path shorter than the suffix, the pointer would
       start before the path. */
    if (length < suffix_length || strcmp(path + length - suffix_length, suffix) != 0) return;
    char mark[4096];
    snprintf(mark, sizeof mark, "%s.paused", path);
    /* fopen is itself wrapped in this library, so the mark is created through the next definition
       in the search order instead of passing through the wrapper again. */
    FILE *(*real_fopen)(const char *, const char *) =
        (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
    FILE *created = real_fopen ? real_fopen(mark, "w") : NULL;
    /* The mark stays empty; its existence alone tells the test that the process has arrived here. */
    if (created) fclose(created);
    snprintf(mark, sizeof mark, "%s.go", path);
    /* One million nanoseconds, so the go file is looked for about every millisecond. There is no
       time limit: the calling thread stays here until the file appears. access is not among the
       wrapped functions, so the polling cannot pause itself. */
    const struct timespec pause = {0, 1000000};
    while (access(mark, F_OK) != 0) nanosleep(&pause, NULL);
}

/* The mode is a variadic argument that callers pass when a file may be created, so it is fetched
   under the flag test and is otherwise handed on as 0. It is read as int, the type in which it is
   fetched from the argument list. #name turns the macro argument into the string for dlsym, so the
   wrapper open64 looks up "open64" and each wrapper forwards to its own counterpart. */
#define FORWARD_OPEN(name)                                                                                             \
    int name(const char *path, int flags, ...) {                                                                       \
        mode_t mode = 0;                                                                                               \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                                           \
            va_list args;                                                                                              \
            va_start(args, flags);                                                                                     \
            mode = (mode_t)va_arg(args, int);                                                                          \
            va_end(args);                                                                                              \
        }                                                                                                              \
        pause_if_asked(path);                                                                                          \
        int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name);                \
        return real(path, flags, mode);                                                                                \
    }

/* The same for calls relative to a folder descriptor: dir is passed on untouched, and the suffix
   is compared with the path as the caller wrote it. */
#define FORWARD_OPENAT(name)                                                                                           \
    int name(int dir, const char *path, int flags, ...) {                                                              \
        mode_t mode = 0;                                                                                               \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                                           \
            va_list args;                                                                                              \
            va_start(args, flags);                                                                                     \
            mode = (mode_t)va_arg(args, int);                                                                          \
            va_end(args);                                                                                              \
        }                                                                                                              \
        pause_if_asked(path);                                                                                          \
        int (*real)(int, const char *, int, ...) = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name);      \
        return real(dir, path, flags, mode);                                                                           \
    }

/* fopen has no optional argument, so the mode string goes straight through; opens for reading and
   for writing are held alike. */
#define FORWARD_FOPEN(name)                                                                                            \
    FILE *name(const char *path, const char *how) {                                                                    \
        pause_if_asked(path);                                                                                          \
        FILE *(*real)(const char *, const char *) = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, #name);  \
        return real(path, how);                                                                                        \
    }

#undef open
#undef open64
#undef openat
#undef openat64
#undef fopen
#undef fopen64
/* The 64 variants are separate symbols that programs built for large files may call, so each needs
   its own wrapper. The #undef lines must stay above: if a header had made one of these names a
   macro, the function defined would get the replaced name while dlsym still looked up the plain
   one. */
FORWARD_OPEN(open)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)
FORWARD_FOPEN(fopen)
FORWARD_FOPEN(fopen64)
