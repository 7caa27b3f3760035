/*
 * Skips a bind when the parameter already holds the value; reset must follow each prepare, since
 * the record does not itself know which statement it describes.
 */
#include "write/bindings.h"

#include <new>

namespace dbutil {

bool KeptBindings::reset(int parameters) noexcept {
    // Stays zero if the allocation fails, so entry never indexes a null array.
    count_ = 0;
    bound_.reset(parameters > 0 ? new (std::nothrow) Bound[static_cast<std::size_t>(parameters)] : nullptr);
    if (bound_) count_ = parameters;
    return bound_ || parameters <= 0;
}

KeptBindings::Bound *KeptBindings::entry(int parameter) noexcept {
    // SQLite counts parameters from 1: parameter 3 is bound_[2].
    return parameter >= 1 && parameter <= count_ ? &bound_[static_cast<std::size_t>(parameter - 1)] : nullptr;
}

int KeptBindings::bind_int64(sqlite3_stmt *stmt, int parameter, sqlite3_int64 value) noexcept {
    Bound *held = entry(parameter);
    if (held && held->kind == Kind::integer && held->value == value) return SQLITE_OK;
    const int rc = sqlite3_bind_int64(stmt, parameter, value);
    if (held) *held = {rc == SQLITE_OK ? Kind::integer : Kind::unknown, value};
    return rc;
}

int KeptBindings::bind_text(sqlite3_stmt *stmt, int parameter, const char *text, std::size_t length) noexcept {
    static constexpr char kEmpty[] = "";
    Bound *held = entry(parameter);
    // text is not read here, so a null one of length 0 binds as empty text, not NULL.
    if (length == 0) {
        if (held && held->kind == Kind::empty_text) return SQLITE_OK;
        const int rc = sqlite3_bind_text64(stmt, parameter, kEmpty, 0, SQLITE_STATIC, SQLITE_UTF8);
        if (held) held->kind = rc == SQLITE_OK ? Kind::empty_text : Kind::unknown;
        return rc;
    }
    // Were empty_text left standing after "abc", the next empty text would be skipped and "abc"
    // stay bound.
    if (held) held->kind = Kind::unknown;
    return sqlite3_bind_text64(stmt, parameter, text, length, SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace dbutil
