/*
 * libdbutil: builds and maintains a karaoke song catalogue in SQLite.
 *
 * The host opens the database and calls in; the library keeps all of its
 * state in the exported globals below and serves one caller at a time
 * (no operation may be re-entered). It starts threads only when
 * ek_import_info_files or ek_sync_info_folders is asked for workers, and,
 * on a machine with more than one processor, one thread that hashes rows
 * while the caller's thread reads a whole catalogue
 * (dbutil_catalogue_fingerprint, dbutil_diff_catalogues,
 * dbutil_apply_updates, dbutil_channel_check and dbutil_channel_install);
 * that thread never calls SQLite and runs with every signal blocked. Every
 * thread of the library is joined before the call that started it returns,
 * but for an import worker that a stopped call leaves blocked in the read
 * of a later file (see ek_import_info_files).
 */
#ifndef DBUTIL_H
#define DBUTIL_H

#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(DBUTIL_BUILDING_LIBRARY) && defined(__GNUC__)
#define DBUTIL_API __attribute__((visibility("default")))
#else
#define DBUTIL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Column table and library state                                      */
/* ------------------------------------------------------------------ */

/* Bit of TableItem.flags: the column is also a column of singer_tb. */
#define DBUTIL_SINGER_COLUMN 0x10

/* TableItem.type of an integer and of a text column (0 on the terminator). */
#define DBUTIL_TYPE_INTEGER 1
#define DBUTIL_TYPE_TEXT 2

/* The TYPE column of a stored song: a base plus a kind in the low byte.
 * The base tells the mode it was imported in; a kind of
 * DBUTIL_TYPE_FIRST_OPEN_SONG_KIND or more is an open-song kind. */
#define DBUTIL_TYPE_NORMAL_BASE 256
#define DBUTIL_TYPE_OPEN_SONG_BASE 512
#define DBUTIL_TYPE_FIRST_OPEN_SONG_KIND 16

/* The stroke columns of a first character (W, WA) that has no stroke
 * count: its class, by its first byte. A song or singer with one of these
 * sorts after every stroke count. */
#define DBUTIL_FIRST_CHARACTER_OTHER 60  /* any byte but a digit or a Latin letter */
#define DBUTIL_FIRST_CHARACTER_DIGIT 70  /* 0-9 */
#define DBUTIL_FIRST_CHARACTER_LETTER 80 /* A-Z, a-z */

/* Bytes of a hand-back value list (song_list, singer_list), its
 * terminating zero included. */
#define DBUTIL_LIST_CAPACITY 2048

/* Number of entries of table_item: 54 columns and the terminator. */
#define DBUTIL_TABLE_ITEMS 55

/* One column of the song record: fixed description plus current value. */
typedef struct TableItem {
    int32_t id;       /* column number, equal to the index; 60 on the terminator */
    uint32_t flags;   /* DBUTIL_SINGER_COLUMN: also a singer_tb column */
    const char *name; /* schema name and info-file key; "" ends the table */
    int16_t type;     /* DBUTIL_TYPE_INTEGER, DBUTIL_TYPE_TEXT, 0 terminator */
    uint32_t length;  /* declared VARCHAR length of a text column */
    int32_t value;    /* integer value; -1 when neither given nor derived */
    char text[128];   /* text value, zero-terminated; "" when not given */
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
DBUTIL_API extern char song_name[512];
DBUTIL_API extern char singer_name[512];
/* Work buffer of get_stroke. */
DBUTIL_API extern char stroke_name[512];
/* S (when above 1) and CB (when 1) of the stored singer row; -1: none. */
DBUTIL_API extern int singer_s_val;
DBUTIL_API extern int singer_cb_val;
/* The column table: 54 columns in song_tb order, then the terminator. */
DBUTIL_API extern TableItem table_item[DBUTIL_TABLE_ITEMS];
/* Stroke counts by Big5 code range: 59 rows and the terminator. */
DBUTIL_API extern const StrokeRange big5_table[60];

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
 * ek_get_db_member_value_n. */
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
 * always fits the buffer. */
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
 * ek_get_import_status tells which case the import met.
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

/*
 * How ek_import_csv_counts loads a file, and what it counts. Set it up
 * with DBUTIL_CSV_LOAD_INIT; the library writes the counts.
 */
typedef struct dbutil_csv_load {
    size_t size; /* sizeof(dbutil_csv_load), as DBUTIL_CSV_LOAD_INIT sets it */
    /* In: non-zero skips a first line whose fields are the table's column
     * names, in order and in any letter case (a header line); zero loads
     * it as a row, as ek_import_csv does. */
    int skip_header;
    /* Out, once the call returns: */
    long long stored;  /* lines stored as rows (0 unless the call returns 1) */
    long long skipped; /* lines reported on standard error and skipped */
    long long ignored; /* lines that the table's conflict clause or a
                          trigger's RAISE(IGNORE) dropped without an error */
    int header;        /* 1 when the first line was skipped as a header */
} dbutil_csv_load;

/* clang-format off */
#define DBUTIL_CSV_LOAD_INIT {sizeof(dbutil_csv_load), 0, 0, 0, 0, 0}
/* clang-format on */

/*
 * ek_import_csv with its counts: the same load, lines, messages, results
 * and transaction, the lines counted as the load takes them (rows that a
 * trigger writes are not lines of the file and count for nothing), and a
 * header line skipped when load->skip_header asks for it. A line stored
 * into an ordinary or virtual table counts as stored when it changed a
 * row of it (a row that replaces another included), into a view when its
 * INSTEAD OF trigger ran without an error. load may be NULL (no counts,
 * no header skipped); a load->size smaller than this library's
 * dbutil_csv_load is refused with -1 and "Error: dbutil_csv_load of N
 * bytes, not M (use DBUTIL_CSV_LOAD_INIT)".
 */
DBUTIL_API int ek_import_csv_counts(sqlite3 *db, const char *table, const char *path, dbutil_csv_load *load);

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
 * every other character is replaced.
 */
DBUTIL_API int Big5ToUtf8(const char *src, char *dst);
DBUTIL_API int Utf8ToBig5(const char *src, char *dst);

/* ================================================================== */
/* Extensions: beyond the classic API                                 */
/* ================================================================== */

/* The classic entries are those above: they take their settings from the
 * exported globals and leave their results there. What follows is newer. */

/* ------------------------------------------------------------------ */
/* Sized member values                                                  */
/* ------------------------------------------------------------------ */

/* Sized form of ek_get_db_member_value: never writes more than out_size
 * bytes, always zero-terminates when out_size > 0, and never splits a
 * UTF-8 character. Returns
 *   1  the value was copied whole,
 *   2  the value was cut: out holds its longest prefix of whole UTF-8
 *      characters that fits with the terminating zero,
 *   0  no row has that SID (out untouched),
 *  -1  the statement could not be prepared (out untouched). */
DBUTIL_API int ek_get_db_member_value_n(sqlite3 *db, const char *table, int sid, const char *column, char *out,
                                        size_t out_size);

/* ------------------------------------------------------------------ */
/* Many files, encodings and reports                                   */
/* ------------------------------------------------------------------ */

/*
 * Encodings of info-file text. The single-file entries take 1 for UTF-8
 * and any other value for Big5; ek_db_update_recoder_files also takes
 * DBUTIL_ENCODING_AUTO, which decides for each file from its bytes.
 */
#define DBUTIL_ENCODING_BIG5 0
#define DBUTIL_ENCODING_UTF8 1
#define DBUTIL_ENCODING_AUTO 2

/* Why an info-file import ended as it did. */
typedef enum dbutil_import_status {
    DBUTIL_IMPORT_STORED = 0,          /* stored, or the lists handed back */
    DBUTIL_IMPORT_STORED_WITHOUT_NAME, /* the same; the file gave no N */
    DBUTIL_IMPORT_DUPLICATE,           /* refused: a normal-mode song with this id is stored */
    DBUTIL_IMPORT_CANNOT_OPEN,         /* cannot be opened, or not a regular file */
    DBUTIL_IMPORT_READ_ERROR,          /* reading failed after it had started */
    DBUTIL_IMPORT_NO_SONG_ID,          /* the file name has no "." */
    DBUTIL_IMPORT_ID_OUT_OF_RANGE,     /* the song id is outside the signed 32-bit range */
    DBUTIL_IMPORT_LIST_TOO_LONG,       /* hand-back: a list does not fit 2048 bytes */
    DBUTIL_IMPORT_INSERT_FAILED,       /* an insert failed: see sqlite_code and errMsg */
    DBUTIL_IMPORT_TRANSACTION_LOST     /* many files: not tried, the host's transaction was lost
                                          (sqlite_code: the cause) */
} dbutil_import_status;

/* Bits of dbutil_import_report.flags. */
#define DBUTIL_READ_HKSCS 0x1u /* Big5 text held Hong Kong (HKSCS) characters */
/* ek_db_update_recoder_files with a named encoding: the bytes say otherwise
 * (valid non-ASCII UTF-8 read as Big5, or bytes that are not UTF-8 read as
 * UTF-8). */
#define DBUTIL_READ_OTHER_ENCODING 0x2u
/* A Big5 file's CA value holds bytes that are not UTF-8: CA is stored
 * unconverted, as read. */
#define DBUTIL_READ_UNCONVERTED_CA 0x4u
/* The file name gives no digits before its first ".": stored as song id 0. */
#define DBUTIL_READ_SONG_ID_ZERO 0x8u
/* The first character of N or A is not ASCII and has no stroke count: the
 * song sorts under DBUTIL_FIRST_CHARACTER_OTHER. */
#define DBUTIL_READ_NO_STROKE_COUNT 0x10u

/* What the last info-file import found, beside its result. */
typedef struct dbutil_import_report {
    int status;      /* a dbutil_import_status */
    int sqlite_code; /* DBUTIL_IMPORT_INSERT_FAILED: SQLite's result code; else 0 */
    int os_error;    /* CANNOT_OPEN, READ_ERROR: errno; 0 when not a regular file */
    int encoding;    /* DBUTIL_ENCODING_BIG5 or DBUTIL_ENCODING_UTF8: how the text was read */
    unsigned flags;  /* DBUTIL_READ_* bits */
} dbutil_import_report;

/*
 * Status of the last info-file import: of the last call of import_inf,
 * ek_import_inf, ek_db_update_recoder or ek_import_inf_force_dbtype, or,
 * while an ek_db_update_recoder_files callback runs, of the file it is
 * called for (after that call, of its last file). Copies the whole report
 * into *report when report is not null. Returns the status. Before any
 * import: DBUTIL_IMPORT_STORED with every field 0.
 *
 * The status is set by every import, whatever its result:
 *   result 1 or 0                      STORED or STORED_WITHOUT_NAME
 *   result -1                          DUPLICATE, CANNOT_OPEN, READ_ERROR,
 *                                      NO_SONG_ID, ID_OUT_OF_RANGE,
 *                                      LIST_TOO_LONG
 *   an SQLite result code              INSERT_FAILED, sqlite_code the same
 * Memory exhausted outside SQLite gives result -1 with INSERT_FAILED and
 * SQLITE_NOMEM. A many-files entry called with db and qordb both null
 * gives INSERT_FAILED with SQLITE_MISUSE; a file it never tried because
 * the host's transaction was lost gives TRANSACTION_LOST (see
 * ek_db_update_recoder_files).
 */
DBUTIL_API int ek_get_import_status(dbutil_import_report *report);

/*
 * Called after each file of ek_db_update_recoder_files with the file's
 * index and its result (as ek_db_update_recoder would return it).
 * ImportInfFail and errMsg describe that file while the callback runs.
 * Return 0 to go on, non-zero to stop after this file.
 *
 * What a callback (of this type and of ek_import_report_done) may do:
 *  - it must return: leaving it by longjmp (or an exception) skips the
 *    call's cleanup, so its prepared statements stay alive (sqlite3_close
 *    then fails with SQLITE_BUSY) and, with workers, its threads run on;
 *  - it must not call an import entry of the library (none may be
 *    re-entered);
 *  - it may run statements of its own on the connection, and end or begin
 *    the host's transaction; the call goes on in whatever state the
 *    connection is left in;
 *  - with workers, files after this one may already have been read: a
 *    file the callback writes or replaces is stored as it was when read.
 */
typedef int (*ek_import_file_done)(void *context, int index, int result);

/*
 * Imports count info files in insert mode in one call, with the per-file
 * results and messages of ek_db_update_recoder (ek_import_inf_force_dbtype
 * when force_dbtype is non-zero). The insert statements are prepared once
 * for the whole call and finalised before it returns, so the host may
 * close its connection afterwards. No transaction is opened: wrap the call
 * in one for speed. on_done may be null. Returns the number of files
 * imported, attempted or failed as below (less than count when on_done
 * asked to stop); -1 at once, with nothing done and errMsg saying why,
 * when db and qordb are both null.
 *
 * A call that begins inside the host's transaction stops when that
 * transaction ends under it (SQLite rolls it back on its own after a full
 * disk, an I/O error or running out of memory): the file that met the
 * failure gets its result, and every later file, never tried, gets the
 * failure's SQLite code as its result with the status
 * DBUTIL_IMPORT_TRANSACTION_LOST (one callback each, unless one asks to
 * stop). The library never commits on the host's behalf. The results
 * already given for the earlier files of that transaction no longer hold:
 * their rows are gone with it. A host sees this in the callback (that
 * status), after the call in ek_get_import_status (the status of the last
 * file) and in sqlite3_get_autocommit(db) being non-zero again.
 *
 * utf8 is DBUTIL_ENCODING_UTF8, DBUTIL_ENCODING_AUTO or (any other value)
 * Big5. With DBUTIL_ENCODING_AUTO each file is read as UTF-8 when it
 * starts with a UTF-8 byte-order mark, or when its bytes are all
 * well-formed UTF-8 and hold at least one multi-byte sequence; otherwise
 * as Big5 (ASCII alone reads the same either way). The decision is made on
 * the bytes read for the import, which reads each file once and holds it
 * whole in memory while importing it (a file too large for memory fails
 * as an insert with SQLITE_NOMEM). IsUTF8 says
 * how the current file is read (and, after the call, the last file). The
 * report of each file (ek_get_import_status, from on_done) gives the
 * encoding used, DBUTIL_READ_HKSCS, and with a named encoding
 * DBUTIL_READ_OTHER_ENCODING when the bytes contradict it.
 */
DBUTIL_API int ek_db_update_recoder_files(sqlite3 *db, const char *const *paths, int count, int utf8, int force_dbtype,
                                          ek_import_file_done on_done, void *context);

/*
 * Called after each file of ek_import_info_files, on the caller's thread
 * and in file order, with the file's index, its result (as
 * ek_db_update_recoder_files gives it) and its report (the one
 * ek_get_import_status gives, valid during the call). The globals,
 * ImportInfFail and errMsg describe that file while it runs; they are the
 * library's to write until the call returns (through a catalogue handle:
 * the handle's report and error text, and no global). Return 0 to go on,
 * non-zero to stop after this file. What a callback may do: see
 * ek_import_file_done.
 */
typedef int (*ek_import_report_done)(void *context, int index, int result, const dbutil_import_report *report);

/* What ek_import_info_files is asked for. Set size to
 * sizeof(dbutil_import_options): fields past the size a host was built
 * with take their zero defaults, so later fields keep older hosts
 * working. */
typedef struct dbutil_import_options {
    size_t size;
    int workers;                   /* threads that read, detect, decode and derive; 0 or 1: none */
    int encoding;                  /* DBUTIL_ENCODING_BIG5, _UTF8 or _AUTO (each file decided) */
    int force_dbtype;              /* non-zero: a TYPE code of a file is kept unchanged */
    ek_import_report_done on_done; /* may be null */
    void *context;
    size_t read_ahead_bytes; /* with workers: bytes of files they may hold together; 0: 64 MiB */
} dbutil_import_options;

/*
 * ek_db_update_recoder_files with options; options null means all
 * defaults (Big5, no workers, no callback). With workers above 1 the
 * library starts that many threads (at most 64) for this call only: they
 * open, read, detect, decode and derive the files ahead, and the caller's
 * thread does, in file order, the duplicate test, the singer lookup, the
 * inserts, the messages and the callbacks. The database, every result,
 * report, message and callback, and the globals at the end are those of
 * the same call without workers, and each message is written to logdump
 * whole, in one write of its own, as without workers. While workers run,
 * the settings (ForOpenSong, installation_type, logdump's use excepted)
 * are those at the start of the call, and a host's own Big5ToUtf8 and
 * Utf8ToBig5 must be safe to call from several threads at once. When no
 * thread can be started the call runs without workers. Returns the number
 * of files imported or attempted (and see ek_db_update_recoder_files).
 *
 * Memory: the workers together hold at most read_ahead_bytes of the files
 * they read ahead (beside a small block each); a file too large for what
 * is left is read on the caller's thread when its turn comes, as without
 * workers. So the call's peak stays within the budget, and a few slots of
 * small records, of the peak without workers.
 *
 * The threads are joined before the call returns, with one exception: a
 * call that stops early (its callback asked to, or its host's transaction
 * was lost) does not wait for a worker blocked inside the open or read of
 * a later file (a stalled network mount). Such a worker is left behind; it
 * ends on its own once that system call returns, touches only memory of
 * its own (it copied the path), and calls no host function except
 * Big5ToUtf8 and Utf8ToBig5. The library must stay loaded until then.
 */
DBUTIL_API int ek_import_info_files(sqlite3 *db, const char *const *paths, int count,
                                    const dbutil_import_options *options);

/* ------------------------------------------------------------------ */
/* Checking info files                                                 */
/* ------------------------------------------------------------------ */

/*
 * Kinds of finding of ek_check_info_file. The first two are notes: they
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
    DBUTIL_CHECK_DUPLICATE_ID,   /* never given by ek_check_info_file: for hosts that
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
typedef int (*ek_check_found)(void *context, int kind, int line, int64_t offset, int column, const char *message);

/* Bits of dbutil_check_file.flags, beside the DBUTIL_READ_* bits. */
#define DBUTIL_CHECK_REFUSES_REPLACING                                                                                 \
    0x100u /* importing it runs the duplicate test:                                                                    \
            it is refused while a normal-mode song                                                                     \
            of its id is stored */
#define DBUTIL_CHECK_STORED_AS_NORMAL                                                                                  \
    0x200u /* its stored TYPE is below 512 (a                                                                          \
             normal-mode song) */

/* What ek_check_info_file found out about the file as a whole. */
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
DBUTIL_API int ek_check_info_file(const char *path, int encoding, ek_check_found on_found, void *context,
                                  dbutil_check_file *file);

/* ------------------------------------------------------------------ */
/* The catalogue's vocabulary                                          */
/* ------------------------------------------------------------------ */

/* YNINT = year * DBUTIL_YNINT_YEAR_FACTOR + month (month 0 when not given
 * or out of 1-12; a year 1 to 299 of YN counts from 1911). */
#define DBUTIL_YNINT_YEAR_FACTOR 100
/* The extension table of each mode (create_table makes one of them). */
#define DBUTIL_NORMAL_EXTENSION_TABLE "cr_tb"
#define DBUTIL_OPEN_SONG_EXTENSION_TABLE "op_tb"
/* The first-character classes (DBUTIL_FIRST_CHARACTER_*), the TYPE bases
 * (DBUTIL_TYPE_*_BASE) and the list capacity (DBUTIL_LIST_CAPACITY) are
 * defined above. */

/* ------------------------------------------------------------------ */
/* Catalogue handle: reads and writes no exported global               */
/* ------------------------------------------------------------------ */

/*
 * A catalogue handle imports and checks info files on a host's connection
 * with settings of its own, and keeps its own report, error text and
 * record: it reads and writes no exported global, so two handles on two
 * connections may run on two threads at once (one handle serves one
 * thread at a time). The import is the one of the classic entries, file for
 * file: the same rows, results, reports and messages.
 */
typedef struct dbutil_catalogue dbutil_catalogue;

/* Receives one line the classic entries print on standard output (the
 * schema statements and their results, "The same CR song is exist, reject
 * %d", "ERROR %s", prepare failures), whole, with its line end. */
typedef void (*dbutil_message_sink)(void *context, const char *line);

/* The settings of a handle. Set size to sizeof(dbutil_catalogue_settings)
 * (DBUTIL_CATALOGUE_SETTINGS_INIT does): fields past the size a host was
 * built with take their zero defaults. */
typedef struct dbutil_catalogue_settings {
    size_t size;
    int open_song;                  /* non-zero: open-song mode (as ForOpenSong) */
    int installation_type;          /* ISTL when a file gives none (as installation_type) */
    int encoding;                   /* DBUTIL_ENCODING_BIG5, _UTF8 or _AUTO (each file decided) */
    int force_dbtype;               /* non-zero: a TYPE code of a file is kept unchanged */
    FILE *log;                      /* the file messages (as logdump); null: none */
    dbutil_message_sink on_message; /* the standard-output lines; null: dropped */
    void *message_context;
    int hash_files; /* non-zero: each imported file's bytes are hashed as the import reads them, for
                       dbutil_catalogue_record_file */
} dbutil_catalogue_settings;

#define DBUTIL_CATALOGUE_SETTINGS_INIT                                                                                 \
    { sizeof(dbutil_catalogue_settings), 0, 0, DBUTIL_ENCODING_BIG5, 0, NULL, NULL, NULL, 0 }

/* Opens a handle on db (which stays the host's: closing the handle leaves
 * it open). settings null: all defaults. db may be null for a handle that
 * only checks: its imports then return -1 (INSERT_FAILED, SQLITE_MISUSE).
 * Null when memory runs out. */
DBUTIL_API dbutil_catalogue *dbutil_catalogue_open(sqlite3 *db, const dbutil_catalogue_settings *settings);

/* Releases the handle (null is allowed). */
DBUTIL_API void dbutil_catalogue_close(dbutil_catalogue *catalogue);

/* create_table on the handle's connection in its mode: the tables that
 * are missing (song_tb and singer_tb unless append is non-zero, and the
 * extension table), all or none, with the lines create_table prints going
 * to the message sink. 1 or -1, as create_table. */
DBUTIL_API int dbutil_catalogue_create_schema(dbutil_catalogue *catalogue, int append);

/* Imports one info file in insert mode, its encoding as the settings say
 * (DBUTIL_ENCODING_AUTO: decided from its bytes): 1, an SQLite result code
 * or -1, as ek_db_update_recoder_files gives them for a file. */
DBUTIL_API int dbutil_catalogue_import_file(dbutil_catalogue *catalogue, const char *path);

/* Imports count files in order, as ek_import_info_files does with the
 * handle's settings: workers above 1 read ahead (see there), on_done (may
 * be null) is called after each file with the handle's report. Returns the
 * files done, -1 for a null handle. */
DBUTIL_API int dbutil_catalogue_import_files(dbutil_catalogue *catalogue, const char *const *paths, int count,
                                             int workers, ek_import_report_done on_done, void *context);

/* Reads one info file as dbutil_catalogue_import_file does and hands its
 * two value lists back instead of writing them (the duplicate test and the
 * stored singer's values read the handle's connection; nothing is
 * written): 0, or -1 when the file is refused, with the handle's report
 * saying why. Each non-null buffer must hold DBUTIL_LIST_CAPACITY bytes
 * and be zero-filled: the characters are copied without a terminating
 * zero. Unlike ek_import_inf, the handle's force_dbtype applies. */
DBUTIL_API int dbutil_catalogue_list_file(dbutil_catalogue *catalogue, const char *path, char *song_list,
                                          char *singer_list);

/* ek_check_info_file with the handle's encoding and open-song mode. */
DBUTIL_API int dbutil_catalogue_check_file(dbutil_catalogue *catalogue, const char *path, ek_check_found on_found,
                                           void *context, dbutil_check_file *file);

/* The report of the handle's last imported file (as ek_get_import_status);
 * returns its status. */
DBUTIL_API int dbutil_catalogue_last_report(const dbutil_catalogue *catalogue, dbutil_import_report *report);

/* The SQLite error text of the handle's last failed insert (as errMsg);
 * null after one that succeeded. Valid until the handle's next call. */
DBUTIL_API const char *dbutil_catalogue_error(const dbutil_catalogue *catalogue);

/* ------------------------------------------------------------------ */
/* Catalogue identity and updates                                      */
/* ------------------------------------------------------------------ */

/*
 * The catalogue is the content of the tables song_tb, singer_tb, cr_tb and
 * op_tb (those that exist). Its fingerprint is one identity of that
 * content: every row with every value and its SQLite type, independent of
 * rowids, row order, page size, VACUUM, journal mode and architecture, and
 * of every other table of the database (the tool's own bookkeeping
 * included). Each row is hashed with SHA-256 and expanded with ChaCha20
 * (both from libcrypto) into 1024 16-bit lanes; a table's state is the
 * lane-wise sum modulo 2^16 of its rows' lanes, so a row added or removed
 * changes the state in time of its own. A table's fingerprint is the
 * SHA-256 of its name, columns, row count and state; the catalogue's that
 * of its tables' fingerprints in the order above. Fingerprints are written
 * as 64 lowercase hexadecimal digits.
 */

/* Room for a fingerprint's 64 hex digits and the terminating zero. */
#define DBUTIL_FINGERPRINT_TEXT 65
/* Most catalogue tables a database holds, and room for one's name. */
#define DBUTIL_CATALOGUE_TABLES 4
#define DBUTIL_TABLE_NAME_TEXT 16

/* One catalogue table: its name, rows and fingerprint. */
typedef struct dbutil_table_fingerprint {
    char name[DBUTIL_TABLE_NAME_TEXT];
    int64_t rows;
    char fingerprint[DBUTIL_FINGERPRINT_TEXT];
} dbutil_table_fingerprint;

/* A catalogue's fingerprint and, in the order song_tb, singer_tb, cr_tb,
 * op_tb, those of the table_count tables it has. Set size to
 * sizeof(dbutil_fingerprint) (DBUTIL_FINGERPRINT_INIT). */
typedef struct dbutil_fingerprint {
    size_t size;
    char fingerprint[DBUTIL_FINGERPRINT_TEXT];
    int table_count;
    dbutil_table_fingerprint tables[DBUTIL_CATALOGUE_TABLES];
} dbutil_fingerprint;
#define DBUTIL_FINGERPRINT_INIT                                                                                        \
    {                                                                                                                  \
        sizeof(dbutil_fingerprint), {0}, 0, {                                                                          \
            {                                                                                                          \
                {0}, 0, { 0 }                                                                                          \
            }                                                                                                          \
        }                                                                                                              \
    }

/*
 * Computes the fingerprint of db's main database into *out, reading every
 * catalogue row once inside one read transaction (or the host's open
 * one), so it is that of one consistent state. Returns SQLITE_OK, or
 * SQLite's result code with errMsg set (SQLITE_MISUSE: db or out null, or
 * out->size too small; SQLITE_NOTFOUND: no song_tb). *out is filled only
 * on SQLITE_OK.
 */
DBUTIL_API int dbutil_catalogue_fingerprint(sqlite3 *db, dbutil_fingerprint *out);

/*
 * Makes the update that takes the catalogue of old_db to that of new_db:
 * a header (the format version, both fingerprints, the rows inserted,
 * updated and deleted per table), then SQLite's changeset between the two
 * (session extension) compressed with zstd, then a SHA-256 of all that.
 * Both databases must hold the same catalogue tables with the same
 * columns. The same two databases give the same bytes; when they hold the
 * same catalogue, the update has no change and is valid. Databases that
 * are files are read through connections of the library's own; others
 * (in memory) are copied into memory first. On SQLITE_OK *update points to
 * *size bytes allocated by the library (release with dbutil_free);
 * otherwise SQLite's result code, errMsg set, *update null.
 */
DBUTIL_API int dbutil_diff_catalogues(sqlite3 *old_db, sqlite3 *new_db, void **update, size_t *size);

/* Releases what the library allocated for the host (null is ignored). */
DBUTIL_API void dbutil_free(void *memory);

/* What an update changes in one table. */
typedef struct dbutil_table_changes {
    char name[DBUTIL_TABLE_NAME_TEXT];
    int64_t inserted;
    int64_t updated;
    int64_t deleted;
} dbutil_table_changes;

/* Results of reading and applying updates. */
typedef enum dbutil_update_status {
    DBUTIL_UPDATE_DONE = 0,          /* read, or applied and committed (dry run: would be) */
    DBUTIL_UPDATE_ALREADY_AT_TARGET, /* the catalogue is at the last target: nothing written */
    DBUTIL_UPDATE_WRONG_BASE,        /* the catalogue is not at the first base: nothing written */
    DBUTIL_UPDATE_MALFORMED,         /* truncated, damaged, foreign or of another format version */
    DBUTIL_UPDATE_CONFLICT,          /* a change does not fit the rows found: rolled back */
    DBUTIL_UPDATE_TARGET_MISMATCH,   /* the result is not at the target: rolled back */
    DBUTIL_UPDATE_SQLITE_ERROR,      /* SQLite failed (a full disk, no memory): rolled back */
    DBUTIL_UPDATE_BUSY,              /* the write lock was not had in time: nothing written */
    DBUTIL_UPDATE_REFUSED_BY_HOST,   /* before_commit returned non-zero: rolled back */
    DBUTIL_UPDATE_BAD_CALL           /* a null pointer, a size too small, a count below 1 */
} dbutil_update_status;

/* The header of an update. Set size to sizeof(dbutil_update_info). */
typedef struct dbutil_update_info {
    size_t size;
    unsigned format_version;
    char base[DBUTIL_FINGERPRINT_TEXT];   /* the catalogue it applies to */
    char target[DBUTIL_FINGERPRINT_TEXT]; /* the catalogue it makes */
    int table_count;
    dbutil_table_changes tables[DBUTIL_CATALOGUE_TABLES];
    uint64_t changeset_size; /* bytes of the changeset, uncompressed */
    char message[256];       /* why it was refused; "" when read */
} dbutil_update_info;
#define DBUTIL_UPDATE_INFO_INIT                                                                                        \
    {                                                                                                                  \
        sizeof(dbutil_update_info), 0, {0}, {0}, 0, {{{0}, 0, 0, 0}}, 0, { 0 }                                         \
    }

/*
 * Reads and checks an update held in memory: its header, its SHA-256 and
 * that its changeset decompresses whole to the size it states (no write,
 * no database). Returns DBUTIL_UPDATE_DONE with *info filled, or
 * DBUTIL_UPDATE_MALFORMED with info->message saying why (truncated, not
 * an update, another format version, damaged), or DBUTIL_UPDATE_BAD_CALL.
 */
DBUTIL_API int dbutil_read_update(const void *bytes, size_t size, dbutil_update_info *info);

/* Called inside the apply's transaction, after the result was found at the
 * target and before the commit (never in a dry run). Writes it makes on db
 * are committed with the catalogue; non-zero rolls everything back. */
typedef int (*dbutil_before_commit)(void *context, sqlite3 *db);

/* How dbutil_apply_updates runs. Set size to sizeof(dbutil_apply_options):
 * fields past the size a host was built with take their zero defaults. */
typedef struct dbutil_apply_options {
    size_t size;
    int dry_run;                        /* non-zero: everything is checked and applied, then rolled back */
    int snapshot;                       /* non-zero: the catalogue tables' rows are first deleted (in the
                                           same transaction), so the first update must start at the
                                           empty catalogue, whatever the catalogue was; the
                     catalogue tables the first update names that db lacks
                     are created as create_table creates them */
    int wait_ms;                        /* how long to retry for the write lock (beside db's own busy
                                           handler); 0: one try */
    dbutil_before_commit before_commit; /* may be null */
    void *context;
} dbutil_apply_options;
#define DBUTIL_APPLY_OPTIONS_INIT                                                                                      \
    { sizeof(dbutil_apply_options), 0, 0, 0, NULL, NULL }

/* What dbutil_apply_updates did. Set size to sizeof(dbutil_apply_result). */
typedef struct dbutil_apply_result {
    size_t size;
    int status;      /* a dbutil_update_status */
    int sqlite_code; /* SQLite's result code behind SQLITE_ERROR, BUSY, CONFLICT; else 0 */
    int update;      /* index of the update concerned, -1 when none */
    char message[512];
    char from[DBUTIL_FINGERPRINT_TEXT]; /* the catalogue before ("" when not read) */
    char to[DBUTIL_FINGERPRINT_TEXT];   /* after (before, when nothing was committed) */
    int table_count;
    dbutil_table_changes tables[DBUTIL_CATALOGUE_TABLES]; /* rows changed, all updates */
} dbutil_apply_result;
#define DBUTIL_APPLY_RESULT_INIT                                                                                       \
    {                                                                                                                  \
        sizeof(dbutil_apply_result), 0, 0, -1, {0}, {0}, {0}, 0, {                                                     \
            { {0}, 0, 0, 0 }                                                                                           \
        }                                                                                                              \
    }

/*
 * Applies count updates (a chain: each update's base is the previous one's
 * target) to db's main database as one write transaction, all or nothing.
 *  - Before: every update is read and checked as dbutil_read_update does
 *    and the chain is checked to join up; then the write lock is taken
 *    (BEGIN IMMEDIATE, retried for options->wait_ms) and the catalogue's
 *    fingerprint must equal the first base ("this update goes from X to Y;
 *    the catalogue is at Z"), or the last target (ALREADY_AT_TARGET,
 *    "already at Y"); else nothing is written.
 *  - During: each changeset is decompressed and applied streaming; any
 *    conflict (a row not as the update expects) rolls everything back.
 *  - After: the fingerprint of the result, found from the one before and
 *    the rows actually written, must equal the last target, else
 *    everything is rolled back; then before_commit, then COMMIT.
 * Must be called outside a transaction. A reader of db's file (WAL mode)
 * sees the catalogue before or after, never a mixture. Returns
 * result->status (result may be null when the caller wants only that;
 * options null: all defaults).
 */
DBUTIL_API int dbutil_apply_updates(sqlite3 *db, const void *const *updates, const size_t *sizes, int count,
                                    const dbutil_apply_options *options, dbutil_apply_result *result);

/* ------------------------------------------------------------------ */
/* Update channel                                                      */
/* ------------------------------------------------------------------ */

/*
 * A channel is a folder of static files that any web server can serve: a
 * signed index (DBUTIL_CHANNEL_INDEX_NAME), a snapshot of the channel's
 * catalogue and updates to it from earlier catalogues. A box holds the
 * publisher's public key and accepts only what that key signed, never a
 * version below one it accepted, and nothing after the index expired.
 */

/* The index's name in the channel folder and its largest size. */
#define DBUTIL_CHANNEL_INDEX_NAME "index"
#define DBUTIL_CHANNEL_INDEX_MAX_SIZE 65536
/* The most files an index lists. */
#define DBUTIL_CHANNEL_MAX_FILES 64
/* Buffer sizes, the terminating zero included. Channel and file names
 * are letters, digits, '.', '_' and '-', not starting with '.'. */
#define DBUTIL_CHANNEL_KEY_TEXT_SIZE 96
#define DBUTIL_CHANNEL_NAME_SIZE 65
#define DBUTIL_CHANNEL_FILE_NAME_SIZE 129
#define DBUTIL_CHANNEL_MESSAGE_SIZE 512

/*
 * Makes a fresh Ed25519 key pair from the system's random source and
 * writes its two texts, one line each without a line end: the public key
 * a box is configured with ("dbutil-ed25519-public " and 64 hexadecimal
 * digits) and the secret key. Each buffer holds
 * DBUTIL_CHANNEL_KEY_TEXT_SIZE bytes. Returns 0, or -1 when no random
 * bytes or no key could be had (both buffers then hold "").
 */
DBUTIL_API int dbutil_channel_generate_keys(char *public_text, char *secret_text);

/* Writes the public key text of a secret key text (a line end after it is
 * allowed) into public_text (DBUTIL_CHANNEL_KEY_TEXT_SIZE bytes). Returns
 * 0, or -1 when secret_text is no secret key text. */
DBUTIL_API int dbutil_channel_public_key(const char *secret_text, char *public_text);

/* One file of a release: its name in the folder and the fingerprint of
 * the catalogue it updates, or null for the snapshot (the whole catalogue,
 * for a box at any other catalogue). */
typedef struct dbutil_channel_file {
    const char *name;
    const char *base;
} dbutil_channel_file;

/* What an index says. Set size to sizeof(dbutil_channel_release). */
typedef struct dbutil_channel_release {
    size_t size;
    const char *channel;     /* the channel's name */
    int64_t version;         /* 1 or more; a box never goes back to a lower one */
    const char *fingerprint; /* of the catalogue every file brings a box to */
    int64_t published;       /* seconds since the epoch (UTC) */
    int64_t expires;         /* after this a box refuses the index */
    const char *folder;      /* the folder holding the files */
    const dbutil_channel_file *files;
    int file_count; /* 1 to DBUTIL_CHANNEL_MAX_FILES */
} dbutil_channel_release;

#define DBUTIL_CHANNEL_RELEASE_INIT                                                                                    \
    { sizeof(dbutil_channel_release), NULL, 0, NULL, 0, 0, NULL, NULL, 0 }

/*
 * Writes the signed index of release into out: each file is measured in
 * release->folder (its size and SHA-256; it must be a regular file, not a
 * symbolic link), then the text is signed with secret_text. out receives
 * at most out_size bytes and is zero-terminated when out_size > 0; an
 * index never exceeds DBUTIL_CHANNEL_INDEX_MAX_SIZE bytes. Returns the
 * index's length (the whole of it is in out only when it is below
 * out_size), or -1 with the reason in message (DBUTIL_CHANNEL_MESSAGE_SIZE
 * bytes, may be null).
 */
DBUTIL_API long long dbutil_channel_write_index(const dbutil_channel_release *release, const char *secret_text,
                                                char *out, size_t out_size, char *message);

/* What a box's call came to. */
typedef enum dbutil_channel_status {
    DBUTIL_CHANNEL_UPDATED = 0, /* installed: the catalogue and the accepted version are the index's */
    DBUTIL_CHANNEL_CURRENT,     /* the catalogue and version are the index's already: nothing to do */
    DBUTIL_CHANNEL_NEEDS_FILE,  /* fetch the file named in the result, then call dbutil_channel_install */
    DBUTIL_CHANNEL_REFUSED,     /* refused for the reason given; nothing was written */
    DBUTIL_CHANNEL_FAILED       /* the database could not be read or written (busy, full): try again later */
} dbutil_channel_status;

/* Why a box refused. */
typedef enum dbutil_channel_reason {
    DBUTIL_CHANNEL_ACCEPTED = 0,
    DBUTIL_CHANNEL_BAD_KEY,         /* the configured public key is no key text */
    DBUTIL_CHANNEL_NOT_AN_INDEX,    /* too large, unsigned, or not of this format */
    DBUTIL_CHANNEL_OTHER_KEY,       /* signed by another key than the configured one */
    DBUTIL_CHANNEL_BAD_SIGNATURE,   /* changed after it was signed */
    DBUTIL_CHANNEL_OTHER_CHANNEL,   /* the index of another channel than the box follows */
    DBUTIL_CHANNEL_ROLLBACK,        /* a version below the one the box accepted */
    DBUTIL_CHANNEL_VERSION_REUSED,  /* the accepted version with other contents */
    DBUTIL_CHANNEL_EXPIRED,         /* the index expired: the channel is frozen or replayed */
    DBUTIL_CHANNEL_NO_FILE,         /* neither an update for this catalogue nor a snapshot */
    DBUTIL_CHANNEL_FILE_TOO_LARGE,  /* the file has more bytes than the index gives */
    DBUTIL_CHANNEL_FILE_SHORT,      /* fewer bytes than the index gives */
    DBUTIL_CHANNEL_FILE_OTHER_BASE, /* the bytes of the index's file for another base */
    DBUTIL_CHANNEL_FILE_CHANGED,    /* its SHA-256 is not the index's */
    DBUTIL_CHANNEL_UPDATE_REFUSED   /* the verified file does not apply to this catalogue */
} dbutil_channel_reason;

/* How a box checks. Set size to sizeof(dbutil_channel_options). */
typedef struct dbutil_channel_options {
    size_t size;
    const char *public_key; /* the publisher's public key text */
    int64_t now;            /* seconds since the epoch; 0: the system clock */
    int dry_run;            /* check writes nothing; install verifies and applies, then rolls back */
} dbutil_channel_options;

#define DBUTIL_CHANNEL_OPTIONS_INIT                                                                                    \
    { sizeof(dbutil_channel_options), NULL, 0, 0 }

/* The outcome of a box's call. Set size to sizeof(dbutil_channel_result)
 * (DBUTIL_CHANNEL_RESULT_INIT); a call given a smaller one writes nothing
 * and returns FAILED. Texts are zero-terminated; those the call did not
 * come to are "". */
typedef struct dbutil_channel_result {
    size_t size;
    int status;                                /* a dbutil_channel_status */
    int reason;                                /* a dbutil_channel_reason */
    char message[DBUTIL_CHANNEL_MESSAGE_SIZE]; /* one line for people */
    char channel[DBUTIL_CHANNEL_NAME_SIZE];    /* the index's channel */
    int64_t version;                           /* the index's version; 0 when not read */
    int64_t accepted_version;                  /* the box's before the call; 0: none yet */
    int64_t expires;                           /* the index's expiry */
    char file[DBUTIL_CHANNEL_FILE_NAME_SIZE];  /* NEEDS_FILE, install: the file picked */
    uint64_t file_size;                        /* its size in the index */
    int snapshot;                              /* 1 when it is the snapshot */
    char fingerprint[DBUTIL_FINGERPRINT_TEXT]; /* the catalogue's before the call */
    char target[DBUTIL_FINGERPRINT_TEXT];      /* the index's */
} dbutil_channel_result;

#define DBUTIL_CHANNEL_RESULT_INIT                                                                                     \
    {                                                                                                                  \
        sizeof(dbutil_channel_result), 0, 0, {0}, {0}, 0, 0, 0, {0}, 0, 0, {0}, { 0 }                                  \
    }

/*
 * Verifies an index with the public key text and reads its header into
 * result: channel, version, expires and target, with status CURRENT; or
 * status REFUSED with the reason and message when it does not verify. Touches no database: for
 * publishers and for hosts that show what a channel offers. Returns 0
 * when the index was read, -1 otherwise.
 */
DBUTIL_API int dbutil_channel_read_index(const void *index, size_t index_size, const char *public_key,
                                         dbutil_channel_result *result);

/*
 * The first step of a box's update, from the index bytes the host
 * downloaded (at most DBUTIL_CHANNEL_INDEX_MAX_SIZE + 1 of them are
 * enough to tell). Checked, in order, before anything else is read: the
 * size, the signature line at the end and the key it names, the signature
 * over every byte before it; then the index's channel against the one the
 * box follows, its version against the one the box accepted (lower:
 * refused; equal: refused unless the index is the very one accepted), its
 * expiry against options->now. Then the catalogue's fingerprint picks the
 * update whose base it is, else the snapshot (a catalogue without song_tb
 * takes the snapshot too).
 * Returns the status, also in result->status: NEEDS_FILE (fetch
 * result->file, at most result->file_size bytes, from the channel),
 * CURRENT, REFUSED or FAILED. Writes nothing, with one exception: a
 * catalogue that is the index's already, at a version newer than the one
 * accepted, gets that version recorded (CURRENT; not in a dry run), so
 * that it can never be taken back to an older one. Uses db's busy handler
 * while waiting for the write lock.
 */
DBUTIL_API int dbutil_channel_check(sqlite3 *db, const void *index, size_t index_size,
                                    const dbutil_channel_options *options, dbutil_channel_result *result);

/*
 * The second step: checks index as dbutil_channel_check does, then the
 * file's bytes: bytes that are a file the index lists (its size and
 * SHA-256) are applied as that file, and refused (FILE_OTHER_BASE) when
 * the apply finds that its base is not the catalogue's; any other bytes
 * are compared with the file the catalogue needs (FILE_TOO_LARGE,
 * FILE_SHORT, FILE_CHANGED). The file is applied in one transaction that
 * also records the channel, the version and the index's SHA-256 in the
 * table dbutil_channel_state,
 * committed only when the catalogue's fingerprint is the index's; a
 * version accepted meanwhile by another process is checked again inside
 * that transaction. All or nothing: anything refused or failed leaves the
 * database as it was. Returns the status, also in result->status:
 * UPDATED, CURRENT, REFUSED or FAILED.
 */
DBUTIL_API int dbutil_channel_install(sqlite3 *db, const void *index, size_t index_size, const void *file,
                                      size_t file_size, const dbutil_channel_options *options,
                                      dbutil_channel_result *result);

/* ------------------------------------------------------------------ */
/* Keeping a catalogue: the file manifest and the folder sync          */
/* ------------------------------------------------------------------ */

/*
 * The file manifest: a table of the library's own in the host's database,
 * "dbutil:file_manifest", created on first use (create_table never makes
 * it). One row per info file that an import recorded: its path as walked
 * (bytes), size, modification time in nanoseconds, inode, device, its
 * XXH3-128 content hash, its song id, its singer, and whether it was stored
 * or refused; and one row per song id and per singer naming the recorded
 * file whose import wrote that song_tb or singer_tb row (keys that begin
 * with a zero byte, which no path does). No other table refers to it.
 */

/* A recorder of the manifest on one connection: its statements stay
 * prepared until ek_manifest_close, which must come before the host closes
 * the connection. */
typedef struct dbutil_manifest dbutil_manifest;

/* Creates the manifest table when it is missing (a write: inside the
 * host's transaction, when it has one) and returns a recorder; null when
 * the table cannot be created or memory runs out (rc, when not null,
 * receives SQLite's result code). */
DBUTIL_API dbutil_manifest *ek_manifest_open(sqlite3 *db, int *rc);

/*
 * Records what the import of path has just done: call it from the on_done
 * callback of ek_import_info_files (or right after a single-file insert
 * entry), on the recorder's connection and inside the same transaction as
 * the import, so that a kill leaves rows and manifest alike. Reads the
 * library's state of that import (its report, table_item and ForOpenSong)
 * and reads path once more for its hash (so a file rewritten between the
 * import and this call is recorded with the new content's hash: a host on
 * a catalogue handle uses dbutil_catalogue_record_file, which does not). A stored file now holds the
 * song row of its id and the singer row of its singer; a refused one is
 * recorded as refused; any other outcome records nothing, and neither
 * does a file that can no longer be read. Returns SQLITE_OK or SQLite's
 * result code of the statement that failed (SQLITE_NOMEM when memory ran
 * out).
 */
DBUTIL_API int ek_manifest_record(dbutil_manifest *manifest, const char *path);

/*
 * Records what the handle's last import of path has just done, as
 * ek_manifest_record does, from the handle's report and record, with the
 * stat and hash of the bytes that import itself read (the stat taken when
 * it opened the file): a file changed after that read is never recorded
 * as its new content, and path is not read again. Nothing is recorded
 * (SQLITE_OK) unless the handle was opened with hash_files and its last
 * import read path whole. Call it from the on_done callback of
 * dbutil_catalogue_import_files or right after
 * dbutil_catalogue_import_file, inside the import's transaction. Returns
 * SQLITE_OK, SQLite's result code of the statement that failed, or
 * SQLITE_MISUSE for a null argument.
 */
DBUTIL_API int dbutil_catalogue_record_file(dbutil_catalogue *catalogue, dbutil_manifest *manifest, const char *path);

/* Finalises the recorder's statements and frees it; null is ignored. */
DBUTIL_API void ek_manifest_close(dbutil_manifest *manifest);

/* What became of one file (or folder) in a sync. */
typedef enum dbutil_sync_change {
    DBUTIL_SYNC_ADDED = 0, /* imported: new, or not stored before */
    DBUTIL_SYNC_CHANGED,   /* imported again: its content changed */
    DBUTIL_SYNC_UNCHANGED, /* as recorded (it may be imported again, so that
                              its rows are those of a fresh build) */
    DBUTIL_SYNC_REMOVED,   /* recorded, but no longer found by the walk */
    DBUTIL_SYNC_REFUSED,   /* refused as a fresh build refuses it */
    DBUTIL_SYNC_FAILED     /* cannot be read or named, or its import failed;
                              also a folder that cannot be read */
} dbutil_sync_change;

/* One file of a sync, valid during the callback. */
typedef struct dbutil_sync_file {
    const char *path;                   /* as walked (as recorded for REMOVED) */
    int change;                         /* a dbutil_sync_change */
    int song_id;                        /* 0 when the file gives none */
    int imported;                       /* 1 when this sync imported it */
    int pruned;                         /* REMOVED or FAILED: 1 when its song was deleted */
    const dbutil_import_report *report; /* imported or refused or failed: the import's report; else null */
    const char *reason;                 /* FAILED: why, in words; else null */
} dbutil_sync_file;

/* Called for every file of a sync, on the caller's thread: first the
 * files of the walk in walk order (and the unreadable folders where the
 * walk met them), then the removed ones in path order. Return 0 to go on,
 * non-zero to stop: the sync then stores nothing. */
typedef int (*ek_sync_file_done)(void *context, const dbutil_sync_file *file);

/* Counts of a sync (of what a dry run would do). */
typedef struct dbutil_sync_summary {
    size_t size;     /* set by the host: sizeof(dbutil_sync_summary) */
    long long files; /* files found by the walk */
    long long added, changed, unchanged, removed, refused, failed;
    long long imported;       /* files imported (added, changed, and unchanged ones imported again) */
    long long songs_pruned;   /* songs deleted by prune */
    long long songs_prunable; /* without prune: the songs prune would delete */
    long long roots_held;     /* roots that held no info file while recorded files lie under them:
                                 reported as FAILED, their files not taken as gone (see force) */
} dbutil_sync_summary;

/* What ek_sync_info_folders is asked for; start from
 * DBUTIL_SYNC_OPTIONS_INIT. Fields past the size a host was built with take
 * their defaults. */
typedef struct dbutil_sync_options {
    size_t size;
    int workers;               /* reading threads of the import, as dbutil_import_options;
                                  they also share the stats of the walk */
    int encoding;              /* DBUTIL_ENCODING_AUTO (default), _BIG5 or _UTF8 */
    int prune;                 /* non-zero: delete the songs whose recorded files are all gone */
    int verify;                /* non-zero: read and hash every file, whatever its stat says, and
                                  write again every row a file gives that differs from it */
    int dry_run;               /* non-zero: decide and report everything, write nothing */
    ek_sync_file_done on_file; /* may be null */
    void *context;
    int force;                 /* non-zero: a root that holds no info file has its recorded
                                  files taken as gone (else they are kept, as under an
                                  unreadable folder) */
} dbutil_sync_options;

#define DBUTIL_SYNC_OPTIONS_INIT                                                                                       \
    { sizeof(dbutil_sync_options), 0, DBUTIL_ENCODING_AUTO, 0, 0, 0, NULL, NULL, 0 }

/*
 * Brings song_tb and singer_tb of db up to date with the info files under
 * the root_count paths of roots, walked as dbutil import walks them
 * (folders recursively in byte order of the paths, *.inf files, hidden
 * names skipped; a path naming a file is taken as it is), in insert mode
 * with ForOpenSong and installation_type as they stand. The rule: after a
 * sync, song_tb, and singer_tb apart from the S and CB values an import
 * keeps from a stored singer row, hold as sets of rows what an import of
 * the same paths into an empty database stores, except that
 *  - without prune nothing is deleted: the songs whose recorded files are
 *    all gone (or no longer read) stay, with their singers;
 *  - rows that no recorded file wrote (a CSV load, a host's own) stay,
 *    unless a file gives their song id or singer, whose rows are then
 *    those of the fresh build;
 *  - prune deletes a singer row that a recorded file wrote only when no
 *    file of the walk and no song_tb row names that singer;
 *  - files under a folder that cannot be read are not taken as gone, nor
 *    (without force) those under a root that holds no info file at all;
 *  - the extension tables are never touched.
 * A file whose size, modification time, change time, inode and device are
 * as recorded is not opened; one whose stat changed but whose hash did not
 * is not imported again. A plain sync so trusts the manifest and the rows
 * that recorded files wrote: a row a host or a CSV load changed or deleted
 * since stays as it is. With verify every file is read and hashed, and
 * every song and singer row that a file gives is compared with the row
 * that file would store, and written again where they differ, so the rule
 * holds whatever wrote to the tables in between. The manifest is brought
 * up to date with the rows.
 *
 * The whole sync is one transaction of its own, or a savepoint inside the
 * host's transaction: it is stored whole or not at all. A dry run decides
 * exactly as the sync would (the same files in the same changes; what
 * SQLite itself would refuse, such as a full disk, aside) and only reads.
 * summary (size set by the host) receives the counts; may be null.
 *
 * Returns SQLITE_OK; SQLITE_ABORT when on_file stopped it; SQLITE_MISUSE
 * for a null db, roots or a missing song table, or a root that does not
 * exist (checked before anything is written); or SQLite's result code of
 * what failed (nothing is then stored).
 */
DBUTIL_API int ek_sync_info_folders(sqlite3 *db, const char *const *roots, int root_count,
                                    const dbutil_sync_options *options, dbutil_sync_summary *summary);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_H */
