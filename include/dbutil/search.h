/*
 * Finding songs as a box's screen finds them: by the initials of the name
 * or of the singer (pinyin, zhuyin or Jyutping), by any part of the name or
 * of the singer, by the strokes of the first character, by the number of
 * characters, and by singer, language and kind.
 *
 * Readings come from Unihan, compiled into the library at build time; the
 * library reads nothing else at run time. A character with several
 * readings (長 cháng and zhǎng, 樂 lè and yuè) matches by each of them.
 * Texts are compared folded: full-width and half-width forms as their usual
 * forms, Latin letters in any case, traditional characters as simplified
 * ones (張 meets 张).
 *
 * The search index
 * ----------------
 * dbutil_search_build_index derives an index from song_tb into tables of
 * its own, whose names begin with "dbutil:" and so cannot meet a host's
 * table: "dbutil:search_meta", "dbutil:search_post", "dbutil:search_song",
 * "dbutil:search_sid" and "dbutil:search_dirty". A catalogue without an
 * index (or with one that cannot be trusted) is searched by a scan of
 * song_tb, with the same results in the same order; the index only makes
 * it fast.
 *
 * How a query reads it: the build numbers the songs in the box's order
 * (by W, then N, then SID: ordinal 0 is the first song a list shows) and
 * keeps, for every fact a query can ask (an initials prefix of the name
 * or singer in one system, over its first three elements; an initial of
 * its fourth or fifth element, each element matching by any reading of
 * its own; a character, a
 * pair of characters, and for ASCII text a triple, of the folded name or
 * singer; the language, each stroke column, the character count, the
 * year, the kind, open songs; the number of elements of a short name),
 * the ordinals of its songs as one packed list: ascending, each the
 * varint of its distance from the one before, in parts that fit their
 * pages. A query intersects the lists of its criteria, which gives the
 * answer already in the box's order; the names whose initials are exact
 * are those of the list of names of that many elements; the page is then
 * the ordinals from offset, and song_tb is read for the songs shown only.
 * Where a list cannot decide alone (typed initials longer than five, a
 * part longer than its pairs and triples tell, a name of more readings
 * than the index spells out), the few songs it leaves are decided on
 * their song_tb rows with the same rules as the scan. So a keystroke reads
 * a few lists and about limit rows, whatever the catalogue's size, and
 * the index holds no column of song_tb: it is derived and nothing else.
 *
 * Why an index is never stale, whatever wrote the catalogue: the build
 * also creates three triggers on song_tb ("dbutil:search_insert",
 * "dbutil:search_update", "dbutil:search_delete") in plain SQL, which add
 * the SID of every row inserted, updated (old and new SID) or deleted to
 * "dbutil:search_dirty", a plain table. They call no function and touch no
 * virtual table, so any SQLite, in a host that never loaded this library,
 * writes song_tb as before; the mark is written inside the writer's own
 * statement, so it is committed or rolled back with the change itself (a
 * killed writer, a full disk or a rolled-back transaction leaves neither).
 * That holds for every writer: the import, the sync, the CSV load, an
 * update's changeset (whose apply runs ordinary statements, which fire
 * triggers), a channel install and a host's own SQL. A search never
 * answers a marked SID from the index: it leaves the marked songs' entries
 * out of every list, decides each marked SID on its song_tb row, and
 * places the ones that match among the others by their rows. The songs
 * not marked are unchanged since the build (any change would have marked
 * them), so their entries are trusted as they are. Up to
 * 256 marks are decided so at each search; with more (after an import,
 * say), a search on a writable connection outside a transaction first
 * builds the index anew when the write lock is free at once, and
 * otherwise decides every mark on its row. What the triggers cannot see
 * makes the index untrusted, and the search scans: the index is trusted
 * only while "dbutil:search_meta" names this library's index format and
 * readings, and all three triggers exist on a table named song_tb
 * (dropping or replacing song_tb drops its triggers). An index of an
 * earlier format or of other readings is built anew by the first search
 * that may write. A connection that turns triggers off with
 * SQLITE_DBCONFIG_ENABLE_TRIGGER and then writes song_tb is the one writer
 * this cannot see; rebuild the index after such a write.
 *
 * The fingerprint, the diff and the update files read only the catalogue
 * tables (song_tb, singer_tb, cr_tb, op_tb), never the index: it is derived,
 * and a box that applies an update keeps its own index current through the
 * triggers.
 */
#ifndef DBUTIL_SEARCH_H
#define DBUTIL_SEARCH_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values of dbutil_search_options.mode. */
#define DBUTIL_SEARCH_ANY_SONG 0
#define DBUTIL_SEARCH_NORMAL_SONGS 1 /* TYPE below 512 */
#define DBUTIL_SEARCH_OPEN_SONGS 2   /* TYPE 512 and above */

/*
 * What to find. Every criterion that is set must hold (AND); a null text,
 * an empty text, or -1 leaves its criterion out. Set size to
 * sizeof(dbutil_search_options); DBUTIL_SEARCH_OPTIONS_INIT sets every
 * criterion out and no limit.
 *
 * initials and singer_initials are typed as on a remote: Latin letters
 * are pinyin initials (the first letter of each syllable: ZJL finds
 * 周杰倫), or Jyutping initials when jyutping is set; zhuyin symbols are
 * zhuyin initials (ㄓㄐㄌ). A query that holds a zhuyin symbol is a zhuyin
 * query, and its Latin letters then match only Latin words. A Latin word
 * of the name counts by its first letter, a digit by itself, and any other
 * character that is no Han character (a space, a sign) not at all. A name
 * matches when its initials, by some reading of each character, begin
 * with what was typed; it matches exactly when they are the whole of it.
 * Letters of any width and case are the same; spaces typed are ignored.
 */
typedef struct dbutil_search_options {
    size_t size;
    const char *text;             /* any part of the name or of the singer */
    const char *initials;         /* initials of the name */
    const char *singer_initials;  /* initials of the singer */
    int jyutping;                 /* nonzero: Latin initials are Jyutping */
    const char *title;            /* any part of the name */
    const char *singer;           /* any part of the singer */
    const char *const *languages; /* L is one of them (Latin case ignored) */
    int language_count;
    int strokes[3];      /* W, W2, W3: the first stroke_count of them */
    int stroke_count;    /* 0 to 3 */
    int characters;      /* the name's number of characters, -1 any */
    int first_year;      /* YNINT / 100 from first_year to last_year, */
    int last_year;       /* -1 any */
    int mode;            /* DBUTIL_SEARCH_ANY_SONG, _NORMAL_SONGS, _OPEN_SONGS */
    int type_kind;       /* the low byte of TYPE, -1 any */
    int64_t limit;       /* at most this many songs reported, -1 all */
    int64_t offset;      /* songs skipped before the first reported */
    char *message;       /* may be null: receives why a search failed ("" when it did not) */
    size_t message_size; /* bytes of message */
} dbutil_search_options;

#define DBUTIL_SEARCH_OPTIONS_INIT                                                                                     \
    {                                                                                                                  \
        sizeof(dbutil_search_options), NULL, NULL, NULL, 0, NULL, NULL, NULL, 0, {0, 0, 0}, 0, -1, -1, -1,             \
            DBUTIL_SEARCH_ANY_SONG, -1, -1, 0, NULL, 0                                                                 \
    }

/* One song found. Its texts live until the callback returns. */
typedef struct dbutil_search_song {
    size_t size; /* sizeof(dbutil_search_song) */
    int64_t sid;
    const char *name;     /* N, "" when NULL */
    const char *singer;   /* A, "" when NULL */
    const char *language; /* L, "" when NULL */
    int64_t type;         /* TYPE, 0 when NULL */
    int64_t strokes;      /* W, 0 when NULL */
    int exact;            /* the initials typed are the whole of them */
} dbutil_search_song;

/* Called for each song of the page, in order; nonzero stops the search. */
typedef int (*dbutil_search_callback)(void *context, const dbutil_search_song *song);

/*
 * Finds the songs of song_tb on db that options describe, in the box's
 * order: exact initials matches first (when initials were typed: those of
 * the name, else those of the singer), then by W (the first character's
 * strokes; NULL first), then by N (bytes), then by SID. Songs whose SID is
 * not an integer are never found. Skips options->offset songs and reports
 * at most options->limit to callback. *total (may be null) receives the
 * number of songs that match, reported or not.
 *
 * Uses the index when it is trusted (see above), else scans song_tb.
 * Returns SQLITE_OK; SQLITE_ABORT when the callback stopped it;
 * SQLITE_CORRUPT for a damaged index (dbutil_search_build_index builds it
 * anew);
 * SQLITE_MISUSE for a bad call, SQLITE_ERROR for initials that hold
 * something that cannot be typed (options->message says what); or
 * SQLite's result code of what failed, with options->message saying why.
 * Touches no global.
 */
DBUTIL_API int dbutil_search(sqlite3 *db, const dbutil_search_options *options, dbutil_search_callback callback,
                             void *context, int64_t *total);

/*
 * Builds the search index of song_tb on db, or builds it anew, with its
 * triggers: in one transaction of its own, or a savepoint inside the
 * host's. It reads song_tb once and packs the lists in memory (about
 * 100 MB at 200,000 songs), on up to eight threads for a large catalogue.
 * Returns SQLITE_OK, SQLITE_MISUSE without song_tb, or SQLite's result
 * code (nothing is then changed).
 */
DBUTIL_API int dbutil_search_build_index(sqlite3 *db);

/*
 * Removes the index and its triggers (nothing when there is none). Same
 * transaction and results as dbutil_search_build_index.
 */
DBUTIL_API int dbutil_search_drop_index(sqlite3 *db);

/*
 * The state of the index: 0 none, 1 trusted, 2 present but not trusted
 * (built by another format, or a trigger is gone); *marked (may be null)
 * receives the number of marked SIDs not yet folded in. Negative: SQLite's
 * result code of a failed read, negated.
 */
DBUTIL_API int dbutil_search_index_state(sqlite3 *db, int64_t *marked);

/*
 * Registers on db the SQL function dbutil_sort_key(TEXT, SYSTEM), SYSTEM
 * 'pinyin', 'zhuyin' or 'jyutping': a BLOB whose byte order is the order of
 * names in that system, character by character: digits, then Latin
 * letters (any case or width), then Han characters by their first reading
 * (kMandarin's, or kCantonese's) and its tone, then all other characters by
 * code point. Returns SQLite's result code.
 */
DBUTIL_API int dbutil_search_register_functions(sqlite3 *db);

/* The Unicode version of the readings table, such as "15.0.0". */
DBUTIL_API const char *dbutil_search_unicode_version(void);

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_SEARCH_H */
