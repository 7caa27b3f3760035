// Where the writer's effects go beside the database: the lines the
// classic entries print and the error text of a failed statement. The
// writer, the schema and the queries write to these, never to a global.
// Nothing here is exported.
#ifndef DBUTIL_WRITER_SINKS_H
#define DBUTIL_WRITER_SINKS_H

namespace dbutil {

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

}  // namespace dbutil

#endif
