// The names of the update and channel statuses and the channel's
// reasons: one table each, indexed by the enumeration's value.
#include "dbutil.h"

#include <iterator>

namespace {

// A name's position is its status value, so "conflict" answers 4. A name put in the middle shifts
// the ones after it, and the assertions below compare lengths only, not order.
constexpr const char *kUpdateStatusNames[] = {"done",     "already at target", "wrong base",   "malformed",
                                              "conflict", "target mismatch",   "sqlite error", "busy",
                                              "refused",  "bad call"};
constexpr const char *kChannelStatusNames[] = {"updated", "current", "needs-file", "refused", "failed"};
// Fifteen entries, values 0 to 14, with "update-refused" last.
constexpr const char *kChannelReasonNames[] = {"",
                                               "bad-key",
                                               "not-an-index",
                                               "other-key",
                                               "bad-signature",
                                               "other-channel",
                                               "rollback",
                                               "version-reused",
                                               "expired",
                                               "no-file",
                                               "file-too-large",
                                               "file-short",
                                               "file-other-base",
                                               "file-changed",
                                               "update-refused"};

// Each assertion ties a table's length to the last value of its enumeration. When a status is
// added after that value, the constant named here has to change along with the table.
static_assert(std::size(kUpdateStatusNames) == DBUTIL_UPDATE_BAD_CALL + 1, "a name for every update status");
static_assert(std::size(kChannelStatusNames) == DBUTIL_CHANNEL_FAILED + 1, "a name for every channel status");
static_assert(std::size(kChannelReasonNames) == DBUTIL_CHANNEL_UPDATE_REFUSED + 1, "a name for every reason");

// names[value] when value indexes names, else "".
template <std::size_t N>
const char *name_of(const char *const (&names)[N], int value) {
    // The sign is tested before the cast to an unsigned type. With the ten update names, 9 gives
    // "bad call", while 10 and -1 both give the empty string.
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : "";
}

}  // namespace

extern "C" {

// The result points at a string literal: it is not null, stays valid while the library is loaded,
// and must not be freed by the caller.
const char *dbutil_update_status_name(int status) { return name_of(kUpdateStatusNames, status); }

const char *dbutil_channel_status_name(int status) { return name_of(kChannelStatusNames, status); }

const char *dbutil_channel_reason_name(int reason) { return name_of(kChannelReasonNames, reason); }

}  // extern "C"
