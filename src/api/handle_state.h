// What a catalogue works with: its connection, the settings its files are
// read with, and where the messages, the error text, the record and the
// report of its imports go. A catalogue handle owns one for its life;
// each classic entry makes one over the exported globals for its call
// (api/classic.cpp) and copies what the call left back into them. The
// forms below are the handle's operations on a state; none reads or writes
// a global. Nothing here is exported.
#ifndef DBUTIL_API_HANDLE_STATE_H
#define DBUTIL_API_HANDLE_STATE_H

#include "dbutil.h"
#include "import/batch.h"
#include "keep/manifest.h"
#include "read/record.h"

#include <cstdio>
#include <string>

namespace dbutil {

struct HandleState {
    sqlite3 *db = nullptr;
    // How a file is read; a many-files call reads its utf8 once, at the
    // start. Re-read at each file read on the caller's thread, so a host's
    // callback may change it between files (workers keep the first).
    ImportSettings settings{};
    // The encoding a single file is read in: a DBUTIL_ENCODING_* value, or
    // kEncodingAsSet for settings.utf8.
    int encoding = kEncodingAsSet;
    std::FILE *log = nullptr;  // the files' messages; null: none
    dbutil_message_sink on_message = nullptr;
    void *message_context = nullptr;
    char *error = nullptr;  // sqlite3_malloc'ed, released by the state's owner
    // Where the caller's thread reads a file. With mirror_workers, a file a
    // worker read into a record of its own is copied here when taken.
    Record record{};
    bool mirror_workers = false;
    bool hash_files = false;  // imports in insert mode hash each file's bytes
    dbutil_import_report report{};

    // What the files imported through this state left beside their
    // reports, since their owner last cleared these: the encoding of the
    // last one whose encoding was decided from its bytes (-1: none was),
    // and whether any was stored or handed back without an N.
    int decided_utf8 = -1;
    bool nameless = false;
    // With hash_files: what the manifest records of the last imported
    // file (its facts, and the stat and hash of its read); recorded: it
    // has any.
    struct {
        bool recorded = false;
        std::string path;
        ManifestEntry entry;
    } last_read;
    // A worker's record was copied into record during this state's life:
    // every text of record is zero past its terminator since.
    bool record_tails_clear = false;

    WriterSinks sinks() { return WriterSinks{on_message, message_context, &error}; }
};

// The handle's create_schema: the tables the state's mode needs, declared
// from its record's column table; *checked receives each table test's
// result. 1 or -1, as create_table.
int catalogue_create_schema(HandleState &state, bool append, int *checked);

// One file through the state, on the caller's thread: inserted (mode 0)
// or its two lists handed back (mode 1). Its result, as import_inf gives
// it.
int catalogue_import_file(HandleState &state, int mode, const char *path, char *song_list, char *singer_list) noexcept;

// The files in order through the state, as request asks (its hash_content
// is taken from the state); the files done, as import_files gives them.
int catalogue_import_files(HandleState &state, const char *const *paths, int count,
                           const BatchRequest &request) noexcept;

// dbutil_check_info_file in the state's open-song mode.
int catalogue_check_file(const HandleState &state, const char *path, int encoding, dbutil_check_found on_found,
                         void *context, dbutil_check_file *file) noexcept;

// dbutil_sync_info_folders on the state's connection, with its settings,
// log and sinks.
int catalogue_sync(HandleState &state, const char *const *roots, int root_count, const dbutil_sync_options *options,
                   dbutil_sync_summary *summary);

}  // namespace dbutil

#endif
