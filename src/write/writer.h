// The writer of the import: the duplicate test, the stored singer, and the
// two rows of a file (or its two value lists), on the session's
// connection. What the classic entries print and the error text of a failed
// insert go to the sinks given, never to a global. Nothing here is
// exported.
#ifndef DBUTIL_INFO_WRITER_H
#define DBUTIL_INFO_WRITER_H

#include "read/reader.h"
#include "write/sinks.h"
#include "write/statements.h"

#include <cstddef>

namespace dbutil {

// Capacity of a hand-back value list, with its terminating zero.
constexpr std::size_t kListCapacity = DBUTIL_LIST_CAPACITY;

// The caller's part of one read file: the duplicate test, the rules (unless
// a worker ran them), the singer lookup, and the lists (mode non-zero) or
// the rows. 1, an SQLite code, or -1 (with the report set).
int finish_file(ImportSession &session, const WriterSinks &sinks, FileImport &file, int mode, char *song_list,
                char *singer_list);

}  // namespace dbutil

#endif
