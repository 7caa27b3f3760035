/* Checking an info file without importing it. */
#ifndef DBUTIL_CHECK_H
#define DBUTIL_CHECK_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Kinds of finding of dbutil_check_info_file. The first two are notes: they
 * describe the file and are no problem in themselves.
 */
typedef enum dbutil_check_kind {
    DBUTIL_CHECK_ENCODING = 0,   /* note: the encoding the text is read in, and why */
    DBUTIL_CHECK_HKSCS,          /* note: a Hong Kong (HKSCS) character of Big5 text */
    DBUTIL_CHECK_CANNOT_READ,    /* the file cannot be opened or read */
    DBUTIL_CHECK_FILE_NAME,      /* the name gives no song id, or one out of range */
    DBUTIL_CHECK_INVALID_BYTES,  /* bytes that are no character of the encoding */
    DBUTIL_CHECK_VALUE_CUT,      /* a value the import cuts, or a rest it drops */
    DBUTIL_CHECK_LINE_SPLIT,     /* a line of more than 1023 bytes, read as several */
    DBUTIL_CHECK_UNKNOWN_KEY,    /* a key that names no column: the line is ignored */
    DBUTIL_CHECK_REPEATED_KEY,   /* a column given again: which value wins */
    DBUTIL_CHECK_NO_NAME,        /* N missing or empty */
    DBUTIL_CHECK_NO_SINGER,      /* A missing or empty */
    DBUTIL_CHECK_NOT_A_NUMBER,   /* an integer that does not read whole, a YN without separator */
    DBUTIL_CHECK_UNKNOWN_TYPE,   /* a TYPE code whose kind the rules do not know */
    DBUTIL_CHECK_DUPLICATE_ID,   /* never given by dbutil_check_info_file: for hosts that
                                    compare the files of one run */
    DBUTIL_CHECK_UNCONVERTED,    /* a Big5 file's CA value, stored as read, is not UTF-8 */
    DBUTIL_CHECK_NO_STROKE_COUNT /* a first character of N or A with no stroke count */
} dbutil_check_kind;

/*
 * Called once per finding: the encoding note, then the findings of each
 * line in the order of the file, then those about the record as a whole
 * (a missing N or A, YN, TYPE: at the line that gave the value, if any).
 * line is 1-based (0 for a finding about the whole file or its name); offset is the byte
 * offset in the file of what the finding is about (-1 with line 0);
 * column is the index in table_item of the column concerned, -1 when
 * none. message is UTF-8 text without a line end, valid during the call.
 * Return 0 to go on, non-zero to stop the check.
 */
typedef int (*dbutil_check_found)(void *context, int kind, int line, int64_t offset, int column, const char *message);

/* Bits of dbutil_check_file.flags, beside the DBUTIL_READ_* bits. */
#define DBUTIL_CHECK_REFUSES_REPLACING                                                                                 \
    0x100u /* importing it runs the duplicate test:                                                                    \
            it is refused while a normal-mode song                                                                     \
            of its id is stored */
#define DBUTIL_CHECK_STORED_AS_NORMAL                                                                                  \
    0x200u /* its stored TYPE is below 512 (a                                                                          \
             normal-mode song) */

/* What dbutil_check_info_file found out about the file as a whole: a
 * report the library fills and the host only reads, with no size and a
 * layout fixed for good (the rule at dbutil_import_report). */
typedef struct dbutil_check_file {
    int has_song_id; /* 1 when the name gives a song id the import accepts */
    int song_id;     /* that id; 0 otherwise */
    int encoding;    /* DBUTIL_ENCODING_BIG5 or DBUTIL_ENCODING_UTF8 */
    unsigned flags;  /* DBUTIL_CHECK_* bits above, DBUTIL_READ_HKSCS,
                        DBUTIL_READ_OTHER_ENCODING */
} dbutil_check_file;

/*
 * Reads the info file at path as the import would read it, with
 * encoding DBUTIL_ENCODING_BIG5, DBUTIL_ENCODING_UTF8 or
 * DBUTIL_ENCODING_AUTO (decided from the file's bytes), and reports what
 * the import would lose, change or refuse through on_found: the line
 * splitter, key lookup, widths, conversion and derivation rules are the
 * import's own. The file is read once and held whole in memory.
 * ForOpenSong counts as the import counts it. Writes
 * nothing, opens no database and leaves every exported variable as it
 * was. The first finding is always the DBUTIL_CHECK_ENCODING note, unless
 * the file cannot be read. file, when not null, receives the facts above
 * (all zero when the file cannot be read). on_found may be null.
 *
 * Returns the number of findings that are not notes, or -1 when the file
 * cannot be opened or read (after one DBUTIL_CHECK_CANNOT_READ finding)
 * or memory runs out. Stopped by on_found, it returns the count so far.
 */
DBUTIL_API int dbutil_check_info_file(const char *path, int encoding, dbutil_check_found on_found, void *context,
                                      dbutil_check_file *file);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_CHECK_H */
