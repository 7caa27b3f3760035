// What the derivation rules make of given values, for the parts of the
// library that look at an info file without importing it.
#ifndef DBUTIL_DERIVE_RULES_H
#define DBUTIL_DERIVE_RULES_H

#include <cstddef>
#include <cstdint>

namespace dbutil {

// The bytes of YN that the YNINT rule reads.
constexpr std::size_t kYearMonthWidth = 63;

// The separator that YNINT reads the month after ("-", else "_") in a
// zero-terminated YN text; null when there is none (YNINT becomes 0).
const char *year_month_separator(const char *text);

// True when the TYPE rule knows the kind of a code given in an info file:
// a code 1 to 4, or a code whose low byte is an open-song kind. Any other
// code is stored as its base alone (kind 0), or unchanged when its low
// byte is 16 or more.
bool is_known_type_code(int32_t code);

// The stroke value the rules give the character at position (1-based, two
// bytes each) of a name as read (N or A, zero-terminated, at most
// kNameBufferSize bytes): its stroke count, or for the first character
// without one its DBUTIL_FIRST_CHARACTER_* class. work (kNameBufferSize
// bytes) receives the name's Big5 form.
int32_t name_strokes(const char *name, char *work, bool utf8, int position);

// True when the first character of a name as read is not ASCII and its
// stroke value (name_strokes at position 1) is only its class: a character
// the stroke table does not hold.
bool lacks_stroke_count(const char *name, int32_t first_strokes);

}  // namespace dbutil

#endif
