// What the parameters of a statement that is reused row after row are
// bound to, so that a row binds only what differs from the row before. A
// binding stays with a statement across sqlite3_reset. Integers are kept
// by value; a text is bound SQLITE_STATIC, so only the empty text (one
// constant) is kept and any other text is bound again each time: no
// parameter is left pointing at a buffer that has been reused since.
#ifndef DBUTIL_KEPT_BINDINGS_H
#define DBUTIL_KEPT_BINDINGS_H

#include <sqlite3.h>

#include <cstddef>
#include <memory>

namespace dbutil {

class KeptBindings {
public:
    // For a statement just prepared with that many parameters: nothing is
    // known to be bound. False when there is no memory (nothing is kept
    // then, every value is bound).
    bool reset(int parameters) noexcept;
    // sqlite3_bind_int64, unless the parameter holds the value already.
    int bind_int64(sqlite3_stmt *stmt, int parameter, sqlite3_int64 value) noexcept;
    // sqlite3_bind_text64 of UTF-8 text, static until the statement next
    // runs; the empty text is bound once.
    int bind_text(sqlite3_stmt *stmt, int parameter, const char *text, std::size_t length) noexcept;

private:
    enum class Kind : unsigned char { unknown, empty_text, integer };
    struct Bound {
        Kind kind = Kind::unknown;
        sqlite3_int64 value = 0;
    };
    // The parameter's entry, or null for one outside the statement's.
    Bound *entry(int parameter) noexcept;

    std::unique_ptr<Bound[]> bound_;
    int count_ = 0;
};

}  // namespace dbutil

#endif
