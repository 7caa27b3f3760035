// What the derivation rules make of given values, for the parts of the
// library that look at an info file without importing it.
#ifndef DBUTIL_DERIVE_RULES_H
#define DBUTIL_DERIVE_RULES_H

#include <cstdint>

namespace dbutil {

// The separator that YNINT reads the month after ("-", else "_") in a
// zero-terminated YN text; null when there is none (YNINT becomes 0).
const char *year_month_separator(const char *text);

// True when the TYPE rule knows the kind of a code given in an info file:
// a code 1 to 4, or a code whose low byte is an open-song kind. Any other
// code is stored as its base alone (kind 0), or unchanged when its low
// byte is 16 or more.
bool is_known_type_code(int32_t code);

}  // namespace dbutil

#endif
