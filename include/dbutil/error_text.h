/*
 * The entries whose error text has no handle or result structure of its
 * own to go in: the text is written into a buffer of the host's. Included
 * by dbutil.h.
 */
#ifndef DBUTIL_ERROR_TEXT_H
#define DBUTIL_ERROR_TEXT_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * dbutil_diff_catalogues, with why it failed written into message
 * (message_size bytes, zero-terminated, cut at a whole UTF-8 character;
 * "" on SQLITE_OK). message may be null (message_size is then ignored).
 * Touches no global, so two threads may diff at once, each on its own
 * connections.
 */
DBUTIL_API int dbutil_diff_catalogues_text(sqlite3 *old_db, sqlite3 *new_db, void **update, size_t *size, char *message,
                                           size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_ERROR_TEXT_H */
