// The folder sync's core: it takes its settings and sinks explicitly and
// touches no global. Nothing here is exported.
#ifndef DBUTIL_FOLDER_SYNC_H
#define DBUTIL_FOLDER_SYNC_H

#include "dbutil.h"
#include "read/record.h"
#include "write/writer.h"

#include <cstdio>

namespace dbutil {

// What a sync reads and imports with: the settings (open-song mode and
// installation type; the encoding and force come from the options), the
// stream of the files' messages (null: none), and the writer's sinks.
struct SyncContext {
    ImportSettings settings;
    std::FILE *log;
    WriterSinks sinks;
};

// dbutil_sync_info_folders with its settings given.
int sync_info_folders(sqlite3 *db, const char *const *roots, int root_count, const dbutil_sync_options *options,
                      dbutil_sync_summary *summary, const SyncContext &context);

}  // namespace dbutil

#endif
