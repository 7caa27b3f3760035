/*
 * Builds a small song catalogue for tests and runs programs with a file as their standard input.
 * The song table is written out as .inf text files and imported by the dbutil tool itself, so the
 * database is the product of real imports. The list of ids states the order expected for those
 * same songs, so the two tables must be changed together. run_python goes through run_program,
 * which keeps standard output and drops standard error.
 */
#include "song_book_fixture.h"

#include "cli_harness.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

namespace song_book_testing {

// The fields are id, title, singer, language, year and month, and whether the song goes to the
// open-song folder. An empty field leaves its line out of the file, which gives songs without
// title, singer or language. Song 10022 carries an escape sequence and a byte that is not valid
// UTF-8.
const std::vector<FixtureSong> &fixture_songs() {
    static const std::vector<FixtureSong> songs = {
        {10001, "月亮代表我的心", "林雨晴", "zh", "2008-05", false},
        {10002, "愛", "小青", "zh", "1998-03", false},
        {10003, "大海", "王心", "zh", "2010-01", false},
        {10004, "大山", "王心", "zh", "", false},
        {10005, "夜雨", "林雨晴", "zh", "2008-11", false},
        {10006, "春風", "陳大文", "zh", "", false},
        {10007, "天天", "小青", "zh", "", false},
        {10008, "月亮船", "陳大文", "zh", "", false},
        {10009, "小小夢", "林雨晴", "zh", "", false},
        {10011, "Danny Boy", "Tom Gray", "en", "", false},
        {10012, "Amazing Grace", "Anna Bell", "en", "", false},
        {10013, "auld lang syne", "Anna Bell", "en", "", false},
        {10014, "1999", "", "en", "", false},
        {10015, "Don't Cry", "Tom Gray", "en", "", false},
        {10017, "夜", "林雨晴", "", "", false},
        {10018, "", "小青", "zh", "", false},
        {10019, "★星", "王心", "zh", "", false},
        {10020, "雪", "小青", "zh", "", true},
        {10021, "一", "", "zh", "", false},
        {10022, "Bad\x1b[31mred\xff", "Tom Gray", "en", "", false},
    };
    return songs;
}

// Each of the 20 fixture songs appears once, the open song 10020 included. English titles ignore
// case: "auld lang syne" stands before the title starting with "Bad", where byte order would put
// it last. Chinese titles go by length, then by the strokes of each character in turn, so 大山 (3 3)
// precedes 大海 (3 10).
const std::vector<int> &book_order_sids() {
    static const std::vector<int> sids = {
        10014, 10012, 10013, 10022, 10011, 10015,  // EN: 1999, A.., a.., B.., D.., Do..
        10021, 10020, 10002,                       // ZH, one character: 1, 11, 13 strokes
        10004, 10003, 10007, 10005, 10006,         // two: 3 3, 3 10, 4 4, 8 8, 9 9
        10009, 10008,                              // three: 3 3 14, 4 9 11
        10001,                                     // seven: 4 9 5
        10018, 10019,                              // no stroke count: "", ★星
        10017,                                     // no language
    };
    return sids;
}

const std::string &shared_fixture_catalogue() {
    static std::unique_ptr<testing_support::TempDir> dir;
    static std::string path;
    // The catalogue is built on the first call and shared by later ones, so a change to it would
    // be seen by them all. dir is set before the build, so a failed build is not tried again and
    // the path stays empty. Being static, dir keeps the folder until the process ends.
    if (!dir) {
        dir = std::make_unique<testing_support::TempDir>();
        std::string error;
        if (build_fixture_catalogue(dir->file("info"), dir->file("songs.db"), error)) {
            path = dir->file("songs.db");
        } else {
            std::fprintf(stderr, "fixture catalogue: %s\n", error.c_str());
        }
    }
    return path;
}

// Song 10003 becomes normal/10003.inf with the lines "N 大海", "A 王心", "L zh" and "YN 2010-01";
// 10018 has no N line.
bool build_fixture_catalogue(const std::string &dir, const std::string &db_path, std::string &error) {
    for (const FixtureSong &song : fixture_songs()) {
        std::string text;
        if (!song.title.empty()) text += "N " + song.title + "\n";
        if (!song.singer.empty()) text += "A " + song.singer + "\n";
        if (!song.language.empty()) text += "L " + song.language + "\n";
        if (!song.year_month.empty()) text += "YN " + song.year_month + "\n";
        const std::string folder = dir + (song.open_song ? "/open-song/" : "/normal/");
        std::filesystem::create_directories(folder);
        testing_support::write_file(folder + std::to_string(song.sid) + ".inf", text);
    }
    // --open-song holds for a whole import run, so the two kinds lie in separate folders and take
    // two runs into the same database. The first run that fails ends the build, with its status
    // and error output in error.
    for (const bool open_song : {false, true}) {
        std::vector<std::string> args = {"import", db_path, dir + (open_song ? "/open-song" : "/normal"), "--utf8",
                                         "--quiet"};
        if (open_song) args.push_back("--open-song");
        const cli_testing::RunResult result = cli_testing::run_tool(args);
        if (result.status != 0) {
            error = "dbutil import failed with " + std::to_string(result.status) + ": " + result.err;
            return false;
        }
    }
    return true;
}

ProgramResult run_program(const std::vector<std::string> &args, const std::string &stdin_path) {
    std::vector<std::string> storage = args;
    std::vector<char *> argv;
    for (std::string &arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out_pipe[2];
    ProgramResult result;
    if (pipe(out_pipe) != 0) return result;
    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        const int in = open(stdin_path.c_str(), O_RDONLY);
        const int null_fd = open("/dev/null", O_WRONLY);
        // An input file that cannot be opened ends in 127, the same status as a program that
        // cannot be started.
        if (in < 0 || null_fd < 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Without this close the read loop would never reach the end of the output. Only one stream is
    // collected, so plain blocking reads are enough and no poll is needed.
    close(out_pipe[1]);
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
        if (n > 0) {
            result.out.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(out_pipe[0]);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return result;
}

bool on_path(const std::string &program) {
    const char *path = std::getenv("PATH");
    // An unset PATH falls back to two standard folders. Empty entries, which a shell takes as the
    // current folder, are skipped.
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

ProgramResult run_python(const std::string &script, const std::vector<std::string> &args,
                         const std::string &stdin_path) {
    // Python takes the script text after -c, and the script finds args from sys.argv[1] on.
    std::vector<std::string> all = {DBUTIL_PYTHON, "-c", script};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(all, stdin_path);
}

}  // namespace song_book_testing
