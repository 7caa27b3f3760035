// The writer of the import: the duplicate test, the stored singer, and the
// two rows of a file (or its two value lists), on the session's
// connection. What the classic entries print and the error text of a failed
// insert go to the sinks given, never to a global. Nothing here is
// exported.
#ifndef DBUTIL_INFO_WRITER_H
#define DBUTIL_INFO_WRITER_H

#include "read/reader.h"
#include "write/statements.h"

#include <cstddef>

namespace dbutil {

// Capacity of a hand-back value list, with its terminating zero.
constexpr std::size_t kListCapacity = DBUTIL_LIST_CAPACITY;

// Where the writer's effects go beside the database.
struct WriterSinks {
    // Receives each line the classic entries print on standard output (the
    // duplicate line, "ERROR TEXT", a failed prepare), whole, with its line
    // end; null drops them.
    void (*print)(void *context, const char *line);
    void *print_context;
    // The error text of the last failed insert (sqlite3_malloc'ed), null
    // after one that succeeded; the previous text is released first.
    char **error_text;

    void say(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void keep_error(char *text) const;
};

// The caller's part of one read file: the duplicate test, the rules (unless
// a worker ran them), the singer lookup, and the lists (mode non-zero) or
// the rows. 1, an SQLite code, or -1 (with the report set).
int finish_file(ImportSession &session, const WriterSinks &sinks, FileImport &file, int mode, char *song_list,
                char *singer_list);

}  // namespace dbutil

#endif
