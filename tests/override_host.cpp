// A host process that defines its own Big5ToUtf8 and Utf8ToBig5: the
// library must call the host's functions, not its own.
#include "dbutil.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int big5_calls = 0;
int utf8_calls = 0;
bool always_in_place = true;

}  // namespace

extern "C" {

// Turns any text into "HOST", which the library's own conversion never
// makes of the Big5 names used below, Hong Kong characters or not.
int Big5ToUtf8(const char *src, char *dst) {
    ++big5_calls;
    always_in_place = always_in_place && src == dst;
    std::memcpy(dst, "HOST", 5);
    return 4;
}

// Turns any text into the one Big5 character 0xC4D7, of 21 strokes.
int Utf8ToBig5(const char *src, char *dst) {
    ++utf8_calls;
    always_in_place = always_in_place && src == dst;
    std::memcpy(dst, "\xC4\xD7", 3);
    return 2;
}

}  // extern "C"

namespace {

TEST(HostConversion, GetStrokeConvertsWithTheHostsUtf8ToBig5) {
    IsUTF8 = 1;
    // The library's own conversion would keep "ab", a pair of no strokes.
    std::strcpy(stroke_name, "ab");
    char count[8] = {};
    utf8_calls = 0;
    always_in_place = true;
    EXPECT_EQ(get_stroke(1, count), 2);
    EXPECT_STREQ(count, "21");
    EXPECT_EQ(utf8_calls, 1);
    EXPECT_TRUE(always_in_place);
    IsUTF8 = 0;
}

TEST(HostConversion, Big5InfoImportStoresTheHostsText) {
    std::string folder = (std::filesystem::temp_directory_path() / "dbutil-override-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/7.inf";
    {
        std::FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // A Hong Kong character (HKSCS 9D EF) in the name: still the host's.
        std::fputs("N Song\x9D\xEF\r\nA Amy\r\n", file);
        std::fclose(file);
    }

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    qordb = db;
    AppendRecorder = 0;
    ForOpenSong = 0;
    ASSERT_EQ(create_table(), 1);

    char song_list[2048] = {};
    char singer_list[2048] = {};
    big5_calls = 0;
    always_in_place = true;
    EXPECT_EQ(ek_import_inf(db, path.c_str(), song_list, singer_list, 0), 0);
    EXPECT_EQ(std::string(song_list).rfind("7,HOST,HOST,", 0), 0u) << song_list;
    EXPECT_EQ(std::string(singer_list).rfind("HOST,", 0), 0u) << singer_list;
    EXPECT_EQ(big5_calls, 2);  // once for N, once for A
    EXPECT_TRUE(always_in_place);

    qordb = nullptr;
    sqlite3_close(db);
    std::filesystem::remove_all(folder);
}

}  // namespace
