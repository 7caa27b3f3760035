// A small catalogue of real Chinese and English titles whose stroke counts
// are known, made by importing info files with the dbutil tool, and helpers
// to run the other programs the list and book tests need.
#ifndef DBUTIL_SONG_BOOK_FIXTURE_H
#define DBUTIL_SONG_BOOK_FIXTURE_H

#include <string>
#include <vector>

namespace song_book_testing {

struct FixtureSong {
    int sid;
    std::string title;       // N
    std::string singer;      // A
    std::string language;    // L as given (the import upper-cases it)
    std::string year_month;  // YN
    bool open_song;          // imported with --open-song
};

// The fixture's songs. Stroke counts of the characters used (Big5 order):
// 一 1; 大 山 小 3; 天 月 王 心 文 4; 代 5; 我 7; 夜 雨 的 青 林 8;
// 春 風 亮 9; 海 10; 船 雪 陳 11; 晴 12; 愛 13; 夢 14.
const std::vector<FixtureSong> &fixture_songs();

// The SIDs of the fixture in song-book order, as the stroke counts above
// give it: EN (the digit part, then the Latin letters by letter, case
// ignored), ZH by title length and strokes, then its titles without a stroke
// count, and the song without a language last.
const std::vector<int> &book_order_sids();

// The fixture catalogue, built once per test program in a folder removed at
// its end; "" (after printing why) when it could not be built.
const std::string &shared_fixture_catalogue();

// Writes the fixture's info files below dir and imports them into db_path
// with dbutil; false (with the reason in error) when that fails.
bool build_fixture_catalogue(const std::string &dir, const std::string &db_path, std::string &error);

struct ProgramResult {
    int status = -1;
    std::string out;
};

// Runs a program found on PATH with args, standard input from stdin_path
// (or /dev/null), standard error discarded; collects standard output.
ProgramResult run_program(const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null");

// True when program is an executable found on PATH.
bool on_path(const std::string &program);

// Runs python3 on script with args; the script's standard input comes from
// stdin_path.
ProgramResult run_python(const std::string &script, const std::vector<std::string> &args,
                         const std::string &stdin_path = "/dev/null");

}  // namespace song_book_testing

#endif
