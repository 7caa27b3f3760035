/* Finding the info files under the paths a host names, in the order the
 * import and the folder sync take them. */
#ifndef DBUTIL_WALK_H
#define DBUTIL_WALK_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A walk of a list of paths, one file at a time. A path that is a folder
 * is walked recursively: the files whose names end in ".inf" (any letter
 * case), in the byte order of their full paths, skipping hidden entries
 * (names starting with ".") and not following symbolic links to folders.
 * Any other path, whatever its name and even when it does not exist, is
 * handed out as it is. Paths are taken in the order given. Each folder is
 * read whole and closed before the walk goes into its subfolders, so one
 * folder at a time is open however deep the tree is. A walk serves one
 * thread at a time.
 */
typedef struct dbutil_walk dbutil_walk;

/* Starts a walk of the count paths (copied; paths may be null when count
 * is 0). Null when memory runs out, or for a negative count, a null paths
 * with a positive count or a null entry of paths. */
DBUTIL_API dbutil_walk *dbutil_walk_open(const char *const *paths, int count);

/* Moves to the next file: 1, with *path its path (zero-terminated, valid
 * until the next call on walk); 0 once the walk is over; -1 when memory
 * runs out or walk or path is null. A folder that cannot be read on the
 * way is kept for dbutil_walk_take_problem, in walk order. */
DBUTIL_API int dbutil_walk_next(dbutil_walk *walk, const char **path);

/* The oldest folder found unreadable that was not taken yet: 1, with
 * *path and *reason (the system's text) valid until the next call on
 * walk; 0 when there is none (or walk, path or reason is null). */
DBUTIL_API int dbutil_walk_take_problem(dbutil_walk *walk, const char **path, const char **reason);

/* Walks the rest without handing files out (the folders not read yet are
 * read for their count alone; the problems met are kept as by
 * dbutil_walk_next) and returns the number of files. stop (may be null)
 * is asked before the count starts and then from time to time: once it
 * returns non-zero the walk gives up, with the count so far. -1 when
 * memory runs out or walk is null; the walk is then over. */
DBUTIL_API int64_t dbutil_walk_count_rest(dbutil_walk *walk, int (*stop)(void *context), void *context);

/* Ends the walk (null is allowed). */
DBUTIL_API void dbutil_walk_close(dbutil_walk *walk);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_WALK_H */
