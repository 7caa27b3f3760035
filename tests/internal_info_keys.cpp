// The small rules the import and the checker share: song ids from file
// names, keys to columns, and what the derivation rules accept.
#include "read/keys.h"
#include "read/rules.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(InfoKeys, SongIdFromTheBaseName) {
    struct Case {
        const char *path;
        dbutil::SongIdResult result;
        int32_t id;
        const char *base;
    };
    using R = dbutil::SongIdResult;
    // The number is read from the front of the base name up to the first character that does not
    // belong to it, so 12.34.inf gives 12 and a name without digits gives 0, still ok. A dot in a
    // folder name does not count, hence no_dot for a.b/12345.
    const Case cases[] = {
        {"00123.inf", R::ok, 123, "00123.inf"},
        {"d.x/12.34.inf", R::ok, 12, "12.34.inf"},
        {"abc.inf", R::ok, 0, "abc.inf"},
        {".inf", R::ok, 0, ".inf"},
        {"a.b/12345", R::no_dot, -7, "12345"},
        {"2147483647.inf", R::ok, INT_MAX, "2147483647.inf"},
        {"2147483648.inf", R::out_of_range, -7, "2147483648.inf"},
        {"-5.inf", R::ok, -5, "-5.inf"},
    };
    for (const Case &c : cases) {
        // A marker that no successful case yields: finding -7 afterwards shows that a refused name
        // leaves the id untouched. The base name is set even then.
        int32_t id = -7;
        std::string_view base;
        EXPECT_EQ(dbutil::parse_song_id(c.path, id, base), c.result) << c.path;
        EXPECT_EQ(id, c.id) << c.path;
        EXPECT_EQ(base, c.base) << c.path;
    }
}

TEST(InfoKeys, KeysNameWholeColumnsInAnyCase) {
    struct Case {
        const char *key;
        const char *column;  // null: no column
    };
    // A key must match the whole name: TY does not find TYPE, and W and W2 are separate columns.
    const Case cases[] = {{"N", "N"},          {"n", "N"},      {"type", "TYPE"},
                          {"TY", nullptr},     {"W2", "W2"},    {"W", "W"},
                          {"SINGER", nullptr}, {"NN", nullptr}, {"RREEVV1", "RREEVV1"},
                          {"CA", nullptr},     {"", nullptr},   {"RREEVV12", nullptr}};
    for (const Case &c : cases) {
        const TableItem *item = dbutil::column_for_key(c.key);
        if (!c.column) {
            EXPECT_EQ(item, nullptr) << c.key;
        } else {
            ASSERT_NE(item, nullptr) << c.key;
            EXPECT_STREQ(item->name, c.column);
        }
    }
    EXPECT_TRUE(dbutil::same_name_ignoring_case("ca", "CA"));
    EXPECT_FALSE(dbutil::same_name_ignoring_case("CAT", "CA"));
    // The std::string makes this compare the text and not two pointers. These lines tie the
    // constants to the order of the table.
    EXPECT_EQ(table_item[dbutil::kTypeColumn].name, std::string("TYPE"));
    EXPECT_EQ(table_item[dbutil::kCaColumn].name, std::string("RREEVV0"));
}

TEST(DeriveRules, KnownTypeCodesAndYearMonthSeparators) {
    // The codes are a set and not a range: 15, 19 and 531 lie right beside accepted ones and are
    // refused.
    for (const int32_t code : {1, 2, 3, 4, 16, 17, 18, 528, 529, 530, 272})
        EXPECT_TRUE(dbutil::is_known_type_code(code)) << code;
    for (const int32_t code : {0, 5, 15, 19, 255, 260, 300, 531, -2})
        EXPECT_FALSE(dbutil::is_known_type_code(code)) << code;
    struct Case {
        const char *text;
        int at;  // -1: none
    };
    // 2010_05-1 has an underscore at 4 and a hyphen at 7, and the answer is 7, so the first
    // separator is not simply taken.
    const Case cases[] = {{"98-7", 2}, {"95_11", 2}, {"2010_05-1", 7}, {"201005", -1}, {"", -1}};
    for (const Case &c : cases) {
        const char *separator = dbutil::year_month_separator(c.text);
        EXPECT_EQ(separator ? separator - c.text : -1, c.at) << c.text;
    }
}

}  // namespace
