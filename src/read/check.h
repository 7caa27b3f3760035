// Checking an info file without importing it (see dbutil_check_info_file):
// the settings are given, no global is read. Nothing here is exported.
#ifndef DBUTIL_INFO_CHECK_H
#define DBUTIL_INFO_CHECK_H

#include "dbutil.h"

namespace dbutil {

// dbutil_check_info_file with the open-song mode given.
int check_info_file(const char *path, int encoding, bool open_song, dbutil_check_found on_found, void *context,
                    dbutil_check_file *file) noexcept;

}  // namespace dbutil

#endif
