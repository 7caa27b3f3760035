/*
 * libdbutil: builds and maintains a karaoke song catalogue in SQLite.
 *
 * The host opens the database and calls in. The classic entries
 * (dbutil/classic.h) keep their state in the exported globals and serve
 * one caller at a time (no operation may be re-entered), and so do the
 * many-files import and the sync, which read the globals' settings. A
 * catalogue handle (dbutil/catalogue.h) keeps its own state, and the CSV
 * load, the fingerprint, the updates and the channel take all they use as
 * arguments: those may run on several threads, each on its own
 * connection. The library starts threads only when an import or a sync is
 * asked for workers, and, on a machine with more than one processor, one
 * thread that hashes rows
 * while the caller's thread reads a whole catalogue
 * (dbutil_catalogue_fingerprint, dbutil_diff_catalogues,
 * dbutil_apply_updates, dbutil_channel_check and dbutil_channel_install);
 * that thread never calls SQLite and runs with every signal blocked. Every
 * thread of the library is joined before the call that started it returns,
 * but for an import worker that a stopped call leaves blocked in the read
 * of a later file (see dbutil_import_info_files).
 */
#ifndef DBUTIL_H
#define DBUTIL_H

/* One header per concern; this one includes them all. */
#include "dbutil/catalogue.h"
#include "dbutil/channel.h"
#include "dbutil/check.h"
#include "dbutil/classic.h"
#include "dbutil/csv.h"
#include "dbutil/deprecated.h"
#include "dbutil/error_text.h"
#include "dbutil/import.h"
#include "dbutil/search.h"
#include "dbutil/sync.h"
#include "dbutil/text.h"
#include "dbutil/update.h"
#include "dbutil/update_source.h"
#include "dbutil/walk.h"

#endif /* DBUTIL_H */
