// The update between two catalogues (dbutil_diff_catalogues without its
// error text in errMsg). Nothing here is exported.
#ifndef DBUTIL_DIFF_H
#define DBUTIL_DIFF_H

#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace dbutil {

// dbutil_diff_catalogues, with the error text of a failure into error (the
// API layer keeps it in errMsg). May throw std::bad_alloc.
int diff_catalogues(sqlite3 *old_db, sqlite3 *new_db, void **update, std::size_t *size, std::string &error);

}  // namespace dbutil

#endif
