// The driver of the import: one file, or many in order (with workers
// reading ahead through the batch scheduler), into an import target. The
// target says where everything goes beside the database: a catalogue's
// state (api/handle_state.h), the folder sync's own. Nothing here reads
// or writes a global. Nothing
// here is exported.
#ifndef DBUTIL_INFO_BATCH_H
#define DBUTIL_INFO_BATCH_H

#include "read/reader.h"
#include "write/statements.h"
#include "write/writer.h"

#include <cstddef>
#include <cstdio>

namespace dbutil {

// Where an import goes: its connection, its sinks, the record a file is
// read into on the caller's thread, and the report of the last file.
class ImportTarget {
public:
    ImportTarget(sqlite3 *connection, const WriterSinks &writer_sinks, const Record &into,
                 dbutil_import_report *last_report)
        : db(connection), sinks(writer_sinks), record(into), report(last_report) {}
    virtual ~ImportTarget() = default;
    ImportTarget(const ImportTarget &) = delete;
    ImportTarget &operator=(const ImportTarget &) = delete;

    // The settings a file is read with, asked for at each file read on the
    // caller's thread (the workers take them once, at the start).
    virtual ImportSettings settings() const = 0;
    // Where the files' messages go, asked for at each file; null: nowhere.
    virtual std::FILE *log() const = 0;
    // What else a finished file leaves, after its report went to *report.
    virtual void publish_more(const FileImport &) {}
    // A file a worker read into storage: the target's record becomes it,
    // as if the file had been read there.
    virtual void take_record(const OwnedRecord &, bool /*derived*/) {}

    sqlite3 *const db;
    const WriterSinks sinks;
    const Record record;
    dbutil_import_report *const report;
};

// What one call of the many-files import was asked for.
struct BatchRequest {
    int workers;
    int encoding;
    dbutil_import_file_done on_done;      // the older callback, or
    dbutil_import_report_done on_report;  // the one that also gets the report
    void *context;
    std::size_t read_ahead_bytes;  // the workers' budget
    bool hash_content = false;     // each file's bytes hashed as read (FileImport::hasher)
};

// The workers' budget when a call names none.
constexpr std::size_t kDefaultReadAhead = std::size_t{64} << 20;

// One file, all on the caller's thread, into the target's record: the
// reading, the writing, and then the report. start_utf8: in a call of many
// files, the encoding the call started with (a file whose encoding was
// decided changes it for the host, not for the next file); null for a
// single file. Exceptions never leave it.
// hasher: when not null, the file's bytes are hashed there as read.
int import_one(ImportSession &session, ImportTarget &target, int mode, const char *path, char *song_list,
               char *singer_list, int encoding = kEncodingAsSet, const bool *start_utf8 = nullptr,
               ContentHasher *hasher = nullptr) noexcept;

// The files in order, each reported to the host's callback of request;
// returns the files done (see dbutil_db_update_recoder_files).
int import_files(ImportTarget &target, const char *const *paths, int count, const BatchRequest &request);

}  // namespace dbutil

#endif
