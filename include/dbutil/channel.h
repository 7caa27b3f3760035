/* The update channel: the publisher's keys and signed index, and the box's
 * check and install. */
#ifndef DBUTIL_CHANNEL_H
#define DBUTIL_CHANNEL_H

#include "update.h"

#ifdef __cplusplus
extern "C" {
#endif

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
    int64_t expires;         /* from this second on a box refuses the index (at expires - 1 it still accepts it) */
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

/* The names of a box's status ("updated", "current", "needs-file",
 * "refused", "failed") and of a reason ("" for ACCEPTED, then "bad-key",
 * ... "update-refused"), as the tool's JSON gives them: static texts,
 * never null; "" for a value outside the enumeration. */
DBUTIL_API const char *dbutil_channel_status_name(int status);
DBUTIL_API const char *dbutil_channel_reason_name(int reason);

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

#ifdef __cplusplus
}
#endif

#endif /* DBUTIL_CHANNEL_H */
