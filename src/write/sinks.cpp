/*
 * Formats printed lines for the print callback, dropping them when it is null, and takes ownership
 * of each SQLite error text handed in, null included.
 */
#include "write/sinks.h"

#include "internal.h"

#include <cstdarg>
#include <string>

namespace dbutil {

void WriterSinks::say(const char *format, ...) const {
    if (!print) return;
    va_list args;
    va_start(args, format);
    const std::string line = formatted(format, args);
    va_end(args);
    print(print_context, line.c_str());
}

void WriterSinks::keep_error(char *text) const {
    if (!error_text) {
        sqlite3_free(text);
        return;
    }
    sqlite3_free(*error_text);
    *error_text = text;
}

}  // namespace dbutil
