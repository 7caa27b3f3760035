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

/* Marks a name kept for one release only: a host's use of it is warned
 * about (GCC and Clang), the library's own definitions are not. */
#if defined(__GNUC__) && !defined(DBUTIL_BUILDING_LIBRARY)
#define DBUTIL_DEPRECATED(advice) __attribute__((deprecated(advice)))
#else
#define DBUTIL_DEPRECATED(advice)
#endif

#endif /* DBUTIL_EXPORT_H */
