// The columns of song_tb, defined once: each yields its entry of
// table_item (in this order, which is the order of song_tb and of the value
// lists) and its column id. Nothing here is exported.
#ifndef DBUTIL_COLUMNS_H
#define DBUTIL_COLUMNS_H

#include "dbutil.h"

// COLUMN(NAME, FLAGS, TYPE, LENGTH): the name is also the info-file key; FLAGS
// 0x01 and DBUTIL_SINGER_COLUMN; LENGTH the declared VARCHAR length.
#define DBUTIL_COLUMN_LIST(COLUMN)                                                                                     \
    COLUMN(SID, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                          \
    COLUMN(N, 0x01, DBUTIL_TYPE_TEXT, 128)                                                                             \
    COLUMN(A, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_TEXT, 128)                                                      \
    COLUMN(B, 0x01, DBUTIL_TYPE_TEXT, 128)                                                                             \
    COLUMN(C, 0x01, DBUTIL_TYPE_TEXT, 128)                                                                             \
    COLUMN(K, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                            \
    COLUMN(M, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                            \
    COLUMN(F, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                            \
    COLUMN(X, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                            \
    COLUMN(O, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                            \
    COLUMN(OM, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(OF, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(OX, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(VC, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(H, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                            \
    COLUMN(HR, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(S, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_INTEGER, 0)                                                     \
    COLUMN(J, 0x01, DBUTIL_TYPE_TEXT, 128)                                                                             \
    COLUMN(L, 0x01, DBUTIL_TYPE_TEXT, 16)                                                                              \
    COLUMN(ST, 0x01, DBUTIL_TYPE_TEXT, 16)                                                                             \
    COLUMN(HD, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(NOS, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                          \
    COLUMN(SCN, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                          \
    COLUMN(V, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                            \
    COLUMN(NL, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(W, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                            \
    COLUMN(W2, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(W3, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(WA, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_INTEGER, 0)                                                    \
    COLUMN(WA2, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_INTEGER, 0)                                                   \
    COLUMN(WA3, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_INTEGER, 0)                                                   \
    COLUMN(TYPE, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                         \
    COLUMN(YN, 0x01, DBUTIL_TYPE_TEXT, 16)                                                                             \
    COLUMN(TOP, 0x01, DBUTIL_TYPE_TEXT, 16)                                                                            \
    COLUMN(LY, 0x01, DBUTIL_TYPE_TEXT, 16)                                                                             \
    COLUMN(LIT, 0x01, DBUTIL_TYPE_TEXT, 16)                                                                            \
    COLUMN(CD, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(FM1, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                          \
    COLUMN(FM2, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                          \
    COLUMN(FV1, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                          \
    COLUMN(FV2, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                          \
    COLUMN(FX, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(GN, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_INTEGER, 0)                                                    \
    COLUMN(TRK, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                          \
    COLUMN(CB, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_INTEGER, 0)                                                    \
    COLUMN(AL, DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_TEXT, 16)                                                             \
    COLUMN(YNINT, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                        \
    COLUMN(JW, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                           \
    COLUMN(JWA, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_INTEGER, 0)                                                   \
    COLUMN(ISTL, 0x01, DBUTIL_TYPE_INTEGER, 0)                                                                         \
    COLUMN(RREEVV0, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_TEXT, 16)                                                 \
    COLUMN(RREEVV1, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_TEXT, 128)                                                \
    COLUMN(RREEVV2, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_TEXT, 16)                                                 \
    COLUMN(RREEVV3, 0x01 | DBUTIL_SINGER_COLUMN, DBUTIL_TYPE_TEXT, 16)

namespace dbutil {

// The id of each column: its index in table_item.
enum ColumnId : int {
#define DBUTIL_COLUMN_ID(name, flags, type, length) column_##name,
    DBUTIL_COLUMN_LIST(DBUTIL_COLUMN_ID)
#undef DBUTIL_COLUMN_ID
        column_count
};
static_assert(column_count + 1 == DBUTIL_TABLE_ITEMS, "table_item holds every column and the terminator");

// The column table as the library ships it (every value -1, every text
// empty): what the core reads of a column's name, type and flags, and the
// start of every record of its own. table_item begins as its copy.
extern const TableItem kColumnTable[DBUTIL_TABLE_ITEMS];

// The id table_item's terminator carries.
constexpr int32_t kTerminatorId = 60;

}  // namespace dbutil

// The initialiser of a column table: one entry per song_tb column, in
// column order, from the column list, then the terminator.
#define DBUTIL_COLUMN_ENTRY(name, flags, type, length) {dbutil::column_##name, flags, #name, type, length, -1, {}},
#define DBUTIL_COLUMN_TABLE                                                                                            \
    {                                                                                                                  \
        DBUTIL_COLUMN_LIST(DBUTIL_COLUMN_ENTRY) {                                                                      \
            dbutil::kTerminatorId, 0x01 | DBUTIL_SINGER_COLUMN, "", 0, 0, -1, {}                                       \
        }                                                                                                              \
    }

namespace dbutil {

// True for a column that singer_tb also holds, other than its key A.
inline bool is_singer_column(const TableItem &item) {
    return (item.flags & DBUTIL_SINGER_COLUMN) && item.id != column_A;
}

// TYPE: a base for the mode plus a kind in the low byte (see the header).
constexpr int32_t kNormalBase = DBUTIL_TYPE_NORMAL_BASE;
constexpr int32_t kOpenSongBase = DBUTIL_TYPE_OPEN_SONG_BASE;
constexpr int32_t type_kind(int32_t type) { return static_cast<int32_t>(static_cast<uint32_t>(type) & 0xFFu); }
constexpr bool is_open_song_kind(int32_t type) { return type_kind(type) >= DBUTIL_TYPE_FIRST_OPEN_SONG_KIND; }
// A TYPE given in a file (-1: none) that the import keeps as given.
constexpr bool keeps_type_as_given(int32_t type) { return type != -1 && is_open_song_kind(type); }
// The duplicate test: in open-song mode always, else for a kept TYPE.
constexpr bool meets_duplicate_test(bool open_song, int32_t type) { return open_song || keeps_type_as_given(type); }

}  // namespace dbutil

#endif
