/* The encodings of info-file text, and a stored value copied out as text
 * of a given size. */
#ifndef DBUTIL_TEXT_H
#define DBUTIL_TEXT_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Encodings of info-file text. The single-file entries take 1 for UTF-8
 * and any other value for Big5; dbutil_db_update_recoder_files also takes
 * DBUTIL_ENCODING_AUTO, which decides for each file from its bytes.
 */
#define DBUTIL_ENCODING_BIG5 0
#define DBUTIL_ENCODING_UTF8 1
#define DBUTIL_ENCODING_AUTO 2

/* Sized form of ek_get_db_member_value: never writes more than out_size
 * bytes, always zero-terminates when out_size > 0, and never splits a
 * UTF-8 character. Returns
 *   1  the value was copied whole,
 *   2  the value was cut: out holds its longest prefix of whole UTF-8
 *      characters that fits with the terminating zero,
 *   0  no row has that SID (out untouched),
 *  -1  the statement could not be prepared (out untouched). */
DBUTIL_API int dbutil_get_db_member_value_n(sqlite3 *db, const char *table, int sid, const char *column, char *out,
                                            size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_TEXT_H */
