/* The classic entries: the column table, the library state in the exported
 * globals, and the entries that take their settings from those globals and
 * leave their results there. The other headers of dbutil/ are newer. */
#ifndef DBUTIL_CLASSIC_H
#define DBUTIL_CLASSIC_H

#include "vocabulary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Column table and library state                                      */
/* ------------------------------------------------------------------ */

/* One column of the song record: fixed description plus current value. */
typedef struct TableItem {
    int32_t id;                      /* column number, equal to the index; 60 on the terminator */
    uint32_t flags;                  /* DBUTIL_SINGER_COLUMN: also a singer_tb column */
    const char *name;                /* schema name and info-file key; "" ends the table */
    int16_t type;                    /* DBUTIL_TYPE_INTEGER, DBUTIL_TYPE_TEXT, 0 terminator */
    uint32_t length;                 /* declared VARCHAR length of a text column */
    int32_t value;                   /* integer value; -1 when neither given nor derived */
    char text[DBUTIL_TEXT_CAPACITY]; /* text value, zero-terminated; "" when not given */
} TableItem;

/* Stroke count of the Big5 codes in two inclusive ranges. */
typedef struct StrokeRange {
    int32_t strokes; /* -1 on the terminator row */
    int32_t low1;
    int32_t high1;
    int32_t low2;
    int32_t high2;
} StrokeRange;

/* Connection the library runs its own statements on. Set by the host, or
 * by the first import entry called while it is still null. */
DBUTIL_API extern sqlite3 *qordb;
/* Where the import reports files it cannot open or name; null: silent. */
DBUTIL_API extern FILE *logdump;
/* Non-zero: song_tb and singer_tb exist already (create_table skips them). */
DBUTIL_API extern int AppendRecorder;
/* Non-zero: open-song mode (duplicate test always, TYPE base 512, op_tb). */
DBUTIL_API extern int ForOpenSong;
/* Non-zero: a TYPE code given in the info file is stored unchanged. */
DBUTIL_API extern int ForceDbType;
/* Set to 1 when an imported song had an empty N; only the host clears it. */
DBUTIL_API extern int ImportInfFail;
/* Value of ISTL when the info file gives none. */
DBUTIL_API extern int installation_type;
/* Non-zero: info-file text is UTF-8; zero: Big5, converted to UTF-8. */
DBUTIL_API extern int IsUTF8;
/* Result of the last ek_check_table_exit. */
DBUTIL_API extern int CheckTableExist;
/*
 * Error text of the last failing library statement, null after one that
 * succeeded. It is allocated with SQLite's allocator and owned by the
 * library: before a statement of the library stores a new text here, the
 * previous one is released with sqlite3_free, so nothing accumulates. The
 * host may read it after any call, until its next call into the library.
 * A host that frees it itself must set it to null.
 */
DBUTIL_API extern char *errMsg;
/* N and A of the current info file exactly as read, before conversion. */
DBUTIL_API extern char song_name[DBUTIL_NAME_CAPACITY];
DBUTIL_API extern char singer_name[DBUTIL_NAME_CAPACITY];
/* Work buffer of get_stroke. */
DBUTIL_API extern char stroke_name[DBUTIL_NAME_CAPACITY];
/* S (when above 1) and CB (when 1) of the stored singer row; -1: none. */
DBUTIL_API extern int singer_s_val;
DBUTIL_API extern int singer_cb_val;
/* The column table: 54 columns in song_tb order, then the terminator. */
DBUTIL_API extern TableItem table_item[DBUTIL_TABLE_ITEMS];
/* Stroke counts by Big5 code range: 59 rows and the terminator. */
DBUTIL_API extern const StrokeRange big5_table[DBUTIL_STROKE_RANGES];

/* Resets every value of a column table (up to its empty name) to -1 and
 * every text to 128 zero bytes; also resets singer_s_val, singer_cb_val,
 * song_name and singer_name. */
DBUTIL_API void construct_reset(TableItem *columns);

/* ------------------------------------------------------------------ */
/* Schema                                                              */
/* ------------------------------------------------------------------ */

/* Creates song_tb and singer_tb (unless AppendRecorder is set) and the
 * extension table cr_tb (op_tb when ForOpenSong is set) on qordb.
 * Returns 1 when the extension table exists at the end, -1 on failure.
 * A column table entry whose type is neither 1 nor 2 is declared by its
 * name alone (no type), so the column order still matches the import.
 *
 * All or nothing: the creates run in one transaction of their own, or in
 * a savepoint when the host has a transaction open (which stays open
 * whatever happens). A failed statement, a full disk, no memory or a kill
 * leaves none of the tables this call was to create. The printed lines
 * are those of each statement; only when the transaction itself cannot
 * be begun or committed, "create tables fail %d (%s)" gives SQLite's code
 * and text (also left in errMsg). */
DBUTIL_API int create_table(void);

/* 1 when the schema of db holds an object (table, index, view, trigger)
 * of exactly this name, letter case included; otherwise 0. The name is
 * compared as a literal and never becomes part of the SQL. */
DBUTIL_API int ek_check_table_exit(sqlite3 *db, const char *table);

/* ------------------------------------------------------------------ */
/* Single-row queries                                                  */
/* ------------------------------------------------------------------ */

/* Runs sql on qordb and returns column 0 of its first row as an integer;
 * 0 when it cannot be prepared or yields no row. */
DBUTIL_API int find_exist(const char *sql);

/* Reads S and CB of the singer_tb row whose A equals singer (bound as a
 * parameter) into singer_s_val (when above 1) and singer_cb_val (when 1).
 * A NULL S or CB counts as 0. */
DBUTIL_API void update_exist_singer(const char *singer);

/* Copies column of the row of table whose SID is sid into out, as text.
 * Both names are quoted as identifiers: a name that does not exist gives
 * the prepare message and -1. A table name "SCHEMA.TABLE" whose SCHEMA is
 * a database of db (main, temp or an attached one, letter case ignored)
 * names TABLE of that database, each part quoted on its own; any other
 * name is one identifier, dots included. A NULL value gives an empty
 * string.
 * Returns 0 when the statement was prepared (out untouched when no row
 * has that SID), -1 otherwise. out must hold the whole value; prefer
 * dbutil_get_db_member_value_n. */
DBUTIL_API int ek_get_db_member_value(sqlite3 *db, const char *table, int sid, const char *column, char *out);

/* ------------------------------------------------------------------ */
/* Stroke counts                                                       */
/* ------------------------------------------------------------------ */

/* Stroke count of a Big5 code (only its low 16 bits count); 0 when no
 * row of big5_table holds it. */
DBUTIL_API int get_stroke_from_table(int code);

/* Writes the stroke count of character index (1-based, every character
 * taken as two bytes) of stroke_name into buf as decimal text (3 bytes
 * are enough) and returns its length. While IsUTF8 is set, stroke_name is
 * first converted to Big5 in place; a name longer than 255 bytes is first
 * cut to its first 255 bytes of whole UTF-8 characters, so the Big5 form
 * always fits the buffer. A null buf: nothing is written, 0. */
DBUTIL_API int get_stroke(int index, char *buf);

/* ------------------------------------------------------------------ */
/* Derivation rules                                                    */
/* ------------------------------------------------------------------ */

/* Applies the derivation rule of column col (1 to 53) of table_item and
 * then its zero default. Out-of-range indexes are ignored.
 *  - J and ST tag lists keep every part whole: the list stops before the
 *    first part whose bracketed form would no longer fit 127 bytes.
 *  - YNINT uses the first 63 bytes of YN; a year, month or joined number
 *    outside the signed 32-bit range gives YNINT 0. */
DBUTIL_API void patch_val(int col);

/* Upper-cases str in place, byte by byte through toupper (bytes read as
 * unsigned char). */
DBUTIL_API void TOUPPER(char *str);

/* ------------------------------------------------------------------ */
/* Info-file import                                                    */
/* ------------------------------------------------------------------ */

/*
 * import_inf(mode, path, song_list, singer_list): imports one info file.
 * mode 0 inserts one row into song_tb and one into singer_tb on qordb;
 * any other mode hands the two value lists back.
 *
 * Fixed limits and what happens beyond them:
 *  - a line is read in pieces of at most 1023 bytes; KEY takes at most 7
 *    characters, VALUE and REST at most 127 bytes each (as the scan
 *    format "%7s %127s %127[^\r\n]" would);
 *  - the song id is every character before the first "." of the base
 *    name, read as a decimal number; an id outside the signed 32-bit range
 *    is refused like a name without ".";
 *  - a text longer than 127 bytes after conversion to UTF-8 is cut at the
 *    last whole UTF-8 character that fits, and the import goes on; with
 *    logdump set one line names the file and the column. In UTF-8 mode a
 *    value that the 127-byte width or the end of a 1023-byte piece cuts
 *    inside a character loses that character's bytes, with the same line
 *    (bytes that are not valid UTF-8 are stored as read);
 *  - hand-back mode: a value list longer than 2047 bytes is refused with
 *    -1 (nothing is copied) and, with logdump set, a line says why;
 *  - a path that is a folder is reported and refused like a file that
 *    cannot be opened.
 *
 *  - a read that fails after the file was opened refuses the file with -1
 *    ("Read file %s fail" on logdump): nothing is stored or handed back.
 *
 * Insert mode binds every value as a parameter, so any text is stored
 * exactly and no length limit of the value lists applies. The two rows of
 * the file are stored together or not at all: both inserts run inside one
 * transaction of their own, or a savepoint when the host has a transaction
 * open (never ended by the import). The result is 1 when both rows were
 * stored (errMsg null), else the SQLite result code of the first insert
 * that failed, whose error text is kept in errMsg, and neither row of the
 * file remains (every failed insert prints "ERROR %s"). After SQLite
 * itself rolled the transaction back (a full disk, no memory), the second
 * insert is not tried.
 *
 * dbutil_get_import_status tells which case the import met.
 */
DBUTIL_API int import_inf(int mode, const char *path, char *song_list, char *singer_list);

/* Hands the two value lists back (result 0) without writing; -1 when
 * refused. Each non-null buffer must hold 2048 bytes and be zero-filled:
 * the characters are copied without a terminating zero. utf8 == 1 means
 * UTF-8 text, any other value Big5. */
DBUTIL_API int ek_import_inf(sqlite3 *db, const char *path, char *song_list, char *singer_list, int utf8);

/* Inserts the song (see import_inf): 1, an SQLite result code, or -1. */
DBUTIL_API int ek_db_update_recoder(sqlite3 *db, const char *path, int utf8);

/* As ek_db_update_recoder, but a TYPE code of the file is kept unchanged. */
DBUTIL_API int ek_import_inf_force_dbtype(sqlite3 *db, const char *path, int utf8);

/* ------------------------------------------------------------------ */
/* CSV import                                                          */
/* ------------------------------------------------------------------ */

/*
 * Loads the comma-separated file at path into the existing table of db:
 * one row per line, one field per column, all rows or none. The table name
 * is one quoted identifier ("a.b" names a table called a.b). Works on db
 * alone (never qordb) and touches no global.
 *
 * Line rules:
 *  - A line ends at LF; a CR right before the LF goes with it. The last
 *    line needs no line end. There is no header line.
 *  - Fields are separated by ","; there is no quoting or escaping: quotes,
 *    spaces and every other byte belong to the field, and an empty field
 *    is an empty text, not NULL.
 *  - A CR inside a line ends the line's data (the rest of the line is
 *    ignored) unless the byte before it is 0x80 or above; then it is data.
 *  - Each field reaches the table as its text, and the column's affinity
 *    decides how it is stored. (A field that is the plain decimal spelling
 *    of a 64-bit integer is bound as that integer in a column of INTEGER
 *    affinity of an ordinary table, which stores the very same value.)
 *
 * Lines that are reported on standard error and skipped, the load going on
 * (N counts every line from 1):
 *    "Error: PATH line N: expected C columns of data but found F"
 *    "Error: PATH line N: line contains a zero byte"
 *    "Error: PATH line N: line longer than L bytes"
 * where L is sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1). The bytes of such
 * a long line are dropped as they are read: the load holds at most about
 * four times L bytes of the file at a time (64 KiB at the least).
 *
 * Returns 1 when every accepted line was stored and committed, 0 when the
 * table has no columns, and -1 on failure, with nothing of this load
 * stored:
 *  - db, table or path is null: "Error: bad call (a null database)" (or
 *    "table name", "path"); nothing is opened;
 *  - the table cannot be queried or inserted into: "Error: " and SQLite's
 *    message; the file is not opened;
 *  - path cannot be opened or is not a regular file (a folder, a device, a
 *    FIFO, a socket; the open never waits on a FIFO):
 *    "Error: cannot open \"PATH\"";
 *  - a read error: "Error: cannot read \"PATH\"";
 *  - no memory: "Error: out of memory";
 *  - a row that cannot be stored (a broken constraint, a record over the
 *    length limit, a full disk), or a BEGIN or COMMIT that fails (a busy
 *    database): "Error: " and SQLite's message.
 * Without a transaction of the host open, the load runs in a transaction
 * of its own; inside one, in a savepoint: a failure undoes only this
 * load's rows, and the host's transaction stays open either way. Nothing
 * is written to standard output.
 *
 * In every message PATH and SQLite's message are written with each byte
 * that could move a terminal's cursor or start a line as a C escape, as
 * dbutil shows file names: "\\" for a backslash, "\n", "\r", "\t", "\a",
 * "\b", "\f", "\v", and three octal digits ("\033") for any other C0
 * control, DEL and both bytes of a UTF-8 C1 control; every other byte as
 * it is. A message is one write.
 */
DBUTIL_API int ek_import_csv(sqlite3 *db, const char *table, const char *path);

/* ------------------------------------------------------------------ */
/* Text conversion                                                     */
/* ------------------------------------------------------------------ */

/*
 * Big5 and UTF-8 conversion, in place: src and dst may be the same buffer.
 * The library calls them that way; a host process that defines functions
 * of these names gets its own used by the library.
 *
 * Big5ToUtf8: a pair that code page 950 maps becomes its character; a pair
 * that code page 950 leaves unmapped but Hong Kong's extension (HKSCS)
 * maps becomes that character (four bytes beyond the Basic Multilingual
 * Plane; a few pairs give a letter and its combining mark). dst needs room
 * for 3 * strlen(src) + 1 bytes in the worst case (a pair becomes at most
 * four bytes, a replaced byte three). A byte or pair that is no Big5
 * character becomes U+FFFD and the conversion goes on with the next byte
 * (a pair with a valid second byte but no mapping is replaced as one
 * character).
 *
 * Utf8ToBig5: code page 950 only. dst needs room for 2 * strlen(src) + 1
 * bytes in the worst case (valid UTF-8 never grows). Each byte that is not
 * part of a valid UTF-8 sequence, and each character with no code page 950
 * form (a Hong Kong character too), becomes the full-width question mark
 * A1 48, which has no stroke count, so later characters keep their
 * two-byte positions.
 *
 * Both return the length of the result in bytes, without its terminating
 * zero. When the system's converter is missing, only ASCII passes and
 * every other character is replaced. A null src or dst: 0, and dst (when
 * not null) holds "".
 */
DBUTIL_API int Big5ToUtf8(const char *src, char *dst);
DBUTIL_API int Utf8ToBig5(const char *src, char *dst);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_CLASSIC_H */
