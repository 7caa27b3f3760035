/* What every header of the library needs: the system headers its
 * declarations name, and the mark of an exported name. */
#ifndef DBUTIL_EXPORT_H
#define DBUTIL_EXPORT_H

#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(DBUTIL_BUILDING_LIBRARY) && defined(__GNUC__)
#define DBUTIL_API __attribute__((visibility("default")))
#else
#define DBUTIL_API
#endif

/* Every options and result struct begins with size_t size, which tells
 * the library which release of the struct the host was built with: set it
 * with the struct's _INIT (sizeof the struct as the host's header has it).
 * One rule holds for all of them. A size below that of the struct's first
 * release is refused, as each entry says (a bad call). Of an options struct
 * the library reads the first size bytes, and the fields past them take
 * their defaults (those of _INIT); of a result struct it writes the first
 * size bytes and no more. So a host built with an older header keeps
 * working when a release appends fields. */

/* Marks a name kept for one release only: a host's use of it is warned
 * about (GCC and Clang), the library's own definitions are not. */
#if defined(__GNUC__) && !defined(DBUTIL_BUILDING_LIBRARY)
#define DBUTIL_DEPRECATED(advice) __attribute__((deprecated(advice)))
#else
#define DBUTIL_DEPRECATED(advice)
#endif

#endif /* DBUTIL_EXPORT_H */
