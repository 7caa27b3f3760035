/* The catalogue's vocabulary: the column table's flags and types, the TYPE
 * bases, the first-character classes, the list capacity, YNINT and the
 * extension tables. */
#ifndef DBUTIL_VOCABULARY_H
#define DBUTIL_VOCABULARY_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* The limits of reading an info file: a line is read in pieces of at most
 * DBUTIL_PIECE_BYTES bytes; a key has at most DBUTIL_KEY_CHARS characters;
 * a value at most DBUTIL_TEXT_CAPACITY - 1 bytes (TableItem.text holds it
 * with its terminating zero). */
#define DBUTIL_PIECE_BYTES 1023
#define DBUTIL_KEY_CHARS 7
#define DBUTIL_TEXT_CAPACITY 128
/* Bytes of song_name, singer_name and stroke_name. */
#define DBUTIL_NAME_CAPACITY 512
/* Rows of big5_table: 59 ranges and the terminator. */
#define DBUTIL_STROKE_RANGES 60

/* Number of entries of table_item: 54 columns and the terminator. */
#define DBUTIL_TABLE_ITEMS 55

/* YNINT = year * DBUTIL_YNINT_YEAR_FACTOR + month (month 0 when not given
 * or out of 1-12; a year 1 to 299 of YN counts from 1911). */
#define DBUTIL_YNINT_YEAR_FACTOR 100
/* The two tables an import writes. */
#define DBUTIL_SONG_TABLE "song_tb"
#define DBUTIL_SINGER_TABLE "singer_tb"
/* The extension table of each mode (create_table makes one of them). */
#define DBUTIL_NORMAL_EXTENSION_TABLE "cr_tb"
#define DBUTIL_OPEN_SONG_EXTENSION_TABLE "op_tb"

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_VOCABULARY_H */
