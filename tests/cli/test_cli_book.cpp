// dbutil book, read as a reader would: the HTML file printed to PDF by a
// headless Chromium and the PDF read back with pdftotext. The browser and
// poppler run as native programs, also when the tool itself runs under an
// emulator or the test under valgrind (children that exec run outside it).
#include "cli_harness.h"
#include "song_book_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using cli_testing::run_tool;
using song_book_testing::run_program;
using testing_support::Database;
using testing_support::TempDir;

namespace {

std::string output_dir() {
    std::filesystem::create_directories(DBUTIL_TEST_OUTPUT_DIR);
    return DBUTIL_TEST_OUTPUT_DIR;
}

bool have_browser() {
    return song_book_testing::on_path("chromium") && song_book_testing::on_path("pdftotext") &&
           song_book_testing::on_path("pdftoppm") && song_book_testing::on_path("timeout");
}

// Chromium in headless mode, with a profile of its own that is removed with
// dir and nothing that reaches the network. As root it runs only without
// its sandbox. timeout ends the whole browser should it ever hang.
std::vector<std::string> browser(const TempDir &dir) {
    std::vector<std::string> args = {"timeout",
                                     "-k",
                                     "10",
                                     "240",
                                     "chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir.file("profile")};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    return args;
}

bool print_to_pdf(const TempDir &dir, const std::string &html, const std::string &pdf) {
    std::vector<std::string> args = browser(dir);
    args.insert(args.end(), {"--no-pdf-header-footer", "--print-to-pdf=" + pdf, "file://" + html});
    return run_program(args).status == 0 && std::filesystem::exists(pdf);
}

// The pages of the PDF as pdftotext -layout lays them out.
std::vector<std::vector<std::string>> pdf_pages(const std::string &pdf) {
    const auto text = run_program({"pdftotext", "-layout", pdf, "-"});
    std::vector<std::vector<std::string>> pages;
    std::vector<std::string> page;
    std::string line;
    for (const char c : text.out) {
        if (c == '\n' || c == '\f') {
            page.push_back(line);
            line.clear();
            if (c == '\f') {
                pages.push_back(page);
                page.clear();
            }
        } else {
            line += c;
        }
    }
    return pages;
}

std::string trimmed(const std::string &text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> non_empty(const std::vector<std::string> &lines) {
    std::vector<std::string> kept;
    for (const std::string &line : lines) {
        if (!trimmed(line).empty()) kept.push_back(trimmed(line));
    }
    return kept;
}

// The five-digit song ids at the start of entries on a page, in reading
// order: the page's columns from left to right, each from top to bottom.
// Entries of one column start at about the same place of their lines.
std::vector<int> entry_sids(const std::vector<std::string> &page) {
    struct Found {
        std::size_t column_start;
        std::size_t line;
        int sid;
    };
    std::vector<Found> found;
    const std::regex entry("(^|\\s)(\\d{5,9})\\s");
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Characters, not bytes, give the place on the line.
        for (auto it = std::sregex_iterator(page[i].begin(), page[i].end(), entry); it != std::sregex_iterator();
             ++it) {
            const std::size_t byte = static_cast<std::size_t>(it->position(2));
            std::size_t characters = 0;
            for (std::size_t b = 0; b < byte; ++b) {
                if ((static_cast<unsigned char>(page[i][b]) & 0xC0) != 0x80) ++characters;
            }
            found.push_back({characters, i, std::stoi((*it)[2])});
        }
    }
    std::vector<std::size_t> starts;
    for (const Found &f : found) starts.push_back(f.column_start);
    std::sort(starts.begin(), starts.end());
    const auto column_of = [&](std::size_t start) {
        std::size_t column = 0;
        for (std::size_t i = 1; i < starts.size() && starts[i] <= start; ++i) {
            if (starts[i] - starts[i - 1] > 10) ++column;
        }
        return column;
    };
    std::stable_sort(found.begin(), found.end(), [&](const Found &a, const Found &b) {
        const std::size_t ca = column_of(a.column_start), cb = column_of(b.column_start);
        return ca != cb ? ca < cb : a.line < b.line;
    });
    std::vector<int> sids;
    for (const Found &f : found) sids.push_back(f.sid);
    return sids;
}

bool is_png(const std::string &path) {
    const std::string bytes = testing_support::read_file(path);
    return bytes.size() > 1000 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

class CliBookFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(db_.empty()); }
    const std::string db_ = song_book_testing::shared_fixture_catalogue();
};

class CliBookPrinted : public CliBookFile {
protected:
    void SetUp() override {
        CliBookFile::SetUp();
        if (!have_browser()) {
            GTEST_SKIP() << "chromium, poppler-utils and coreutils are needed "
                            "(bash scripts/install-deps.sh test installs them)";
        }
    }
};

TEST_F(CliBookFile, IsSelfContained) {
    TempDir dir;
    const std::string html = dir.file("book.html");
    const auto result = run_tool({"book", db_, "-o", html});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string text = testing_support::read_file(html);
    EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(text.find("<meta charset=\"utf-8\">"), std::string::npos);
    for (const char *outside : {"<script", "://", " src=", "url(", "<link", "@import"}) {
        EXPECT_EQ(text.find(outside), std::string::npos) << outside;
    }
    EXPECT_NE(text.find("<svg"), std::string::npos);
    // Stored text cannot reach the markup as markup or control characters.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("Don&#39;t Cry"), std::string::npos);
    EXPECT_NE(text.find("Bad\xEF\xBF\xBD[31mred\xEF\xBF\xBD"), std::string::npos);
    // Nothing is left beside the book but the book.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A language or a name goes into the style sheet (the running headings) and
// into the markup; neither can end the string, the rule or the element.
TEST_F(CliBookFile, StoredTextCannotBreakOutOfTheStyleSheetOrTheMarkup) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    dir.write("info/1.inf", "N </p><script>x</script>\nA </style>\nL x\"}</style><script>y\\\n");
    ASSERT_EQ(run_tool({"import", db, dir.file("info"), "--utf8", "--quiet"}).status, 0);
    const std::string html = dir.file("book.html");
    ASSERT_EQ(run_tool({"book", db, "-o", html}).status, 0);
    const std::string text = testing_support::read_file(html);
    const std::size_t style_end = text.find("</style>");
    ASSERT_NE(style_end, std::string::npos);
    EXPECT_EQ(text.find("</style>", style_end + 1), std::string::npos);
    EXPECT_EQ(text.find("<script"), std::string::npos);
    // The import upper-cases the language: X"}</STYLE><SCRIPT>Y\ .
    EXPECT_NE(text.find("content: \"X\\22 \\7d \\3c \\2f STYLE\\3e \\3c SCRIPT\\3e Y\\5c  \xC2\xB7 Other names\""),
              std::string::npos)
        << text.substr(0, style_end);
    EXPECT_NE(text.find("&lt;/p&gt;&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
}

TEST_F(CliBookPrinted, BookHasTheSongBookOrderHeadingsAndPageNumbers) {
    TempDir dir;
    const std::string html = dir.file("book.html");
    const std::string pdf = dir.file("book.pdf");
    ASSERT_EQ(run_tool({"book", db_, "-o", html}).status, 0);
    ASSERT_TRUE(print_to_pdf(dir, html, pdf));
    const auto pages = pdf_pages(pdf);
    // The cover, then one page per part of this small catalogue: EN digits
    // and Latin letters; ZH 1, 2, 3 and 7 characters and the other titles;
    // the song without a language; the singers of 2 and 3 characters and
    // of Latin letters.
    const std::vector<std::string> headings = {"EN · Digits",
                                               "EN · Latin letters",
                                               "ZH · 1 character",
                                               "ZH · 2 characters",
                                               "ZH · 3 characters",
                                               "ZH · 7 characters",
                                               "ZH · Other names",
                                               "No language · 1 character",
                                               "Singers · 2 characters",
                                               "Singers · 3 characters",
                                               "Singers · Latin letters"};
    ASSERT_EQ(pages.size(), headings.size() + 1);
    const std::vector<std::string> cover = non_empty(pages[0]);
    ASSERT_FALSE(cover.empty());
    EXPECT_EQ(cover[0], "Song book");
    EXPECT_NE(std::find(cover.begin(), cover.end(), "Songs                       20"), cover.end());

    std::vector<int> sids;
    for (std::size_t i = 1; i < pages.size(); ++i) {
        const std::vector<std::string> lines = non_empty(pages[i]);
        ASSERT_GE(lines.size(), 3u) << i;
        EXPECT_EQ(lines.front(), headings[i - 1]) << "page " << i + 1;
        EXPECT_EQ(lines.back(), std::to_string(i + 1) + " / " + std::to_string(pages.size()));
        if (headings[i - 1].rfind("Singers", 0) == 0) continue;
        const std::vector<int> on_page = entry_sids(pages[i]);
        sids.insert(sids.end(), on_page.begin(), on_page.end());
    }
    EXPECT_EQ(sids, song_book_testing::book_order_sids());

    std::string all;
    for (const auto &page : pages) {
        for (const std::string &line : page) all += line + "\n";
    }
    // Section, part and running stroke-count headings, and the Chinese text
    // itself (pdftotext loses it when no CJK font rendered it).
    for (const char *text : {"\nZH\n", "\n2 characters\n", "3 strokes", "13 strokes", "Latin letters",
                             "10001 月亮代表我的心", "林雨晴", "\nSingers\n", "小青 10002 10007 10018 10020",
                             "陳大文 10006 10008", "Anna Bell 10012 10013", "Tom Gray 10011 10015 10022"}) {
        EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    }

    // The first page as a reader sees it on screen, for the README.
    const std::string png = output_dir() + "/book-cover.png";
    std::filesystem::remove(png);
    std::vector<std::string> args = browser(dir);
    args.insert(args.end(), {"--hide-scrollbars", "--window-size=794,1123", "--screenshot=" + png, "file://" + html});
    EXPECT_EQ(run_program(args).status, 0);
    EXPECT_TRUE(is_png(png));
}

// A catalogue large enough that parts run over several pages: every page
// carries its part's heading and its number, and every song is printed
// exactly once, on one line with its title.
TEST_F(CliBookPrinted, LongPartsRepeatTheirHeadingOnEveryPage) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "1500", "--out", dir.file("info"), "--encoding", "utf8"}));
    ASSERT_EQ(run_tool({"import", db, dir.file("info"), "--utf8", "--quiet"}).status, 0);
    const std::string html = dir.file("book.html");
    const std::string pdf = dir.file("book.pdf");
    ASSERT_EQ(run_tool({"book", db, "-o", html}).status, 0);
    ASSERT_TRUE(print_to_pdf(dir, html, pdf));
    const auto pages = pdf_pages(pdf);

    std::map<int, std::string> titles;
    for (const std::string &row : Database(db).rows("select SID, N from song_tb")) {
        titles[std::stoi(row.substr(0, row.find('|')))] = row.substr(row.find('|') + 1);
    }
    // Two columns of about fifty entries a page, less the headings.
    EXPECT_GE(pages.size(), titles.size() / 110);
    EXPECT_LE(pages.size(), titles.size() / 25);

    std::set<int> printed;
    std::map<std::string, int> pages_per_heading;
    const std::regex running_heading("^(\\S+) · (\\d+ characters?|Digits|Latin letters|Other names)$");
    for (std::size_t i = 1; i < pages.size(); ++i) {
        const std::vector<std::string> lines = non_empty(pages[i]);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(std::regex_match(lines.front(), running_heading)) << "page " << i + 1 << ": " << lines.front();
        EXPECT_EQ(lines.back(), std::to_string(i + 1) + " / " + std::to_string(pages.size()));
        ++pages_per_heading[lines.front()];
        if (lines.front().rfind("Singers", 0) == 0) continue;
        for (const int sid : entry_sids(pages[i])) {
            EXPECT_TRUE(printed.insert(sid).second) << sid << " printed twice";
            const std::string entry = std::to_string(sid) + " " + titles[sid];
            bool on_one_line = false;
            for (const std::string &line : pages[i]) on_one_line = on_one_line || line.find(entry) != std::string::npos;
            EXPECT_TRUE(on_one_line) << entry;
        }
    }
    EXPECT_EQ(printed.size(), titles.size());
    int longest = 0;
    for (const auto &[heading, count] : pages_per_heading) longest = std::max(longest, count);
    EXPECT_GE(longest, 2) << "no part ran over a page; the catalogue is too small for this test";

    // A page full of entries, for the README.
    const std::string png = output_dir() + "/book-page";
    std::filesystem::remove(png + ".png");
    EXPECT_EQ(run_program({"pdftoppm", "-png", "-r", "75", "-f", "3", "-l", "3", "-singlefile", pdf, png}).status, 0);
    EXPECT_TRUE(is_png(png + ".png"));
}

TEST_F(CliBookFile, FiltersChooseTheSongsAndFailuresLeaveNoFile) {
    TempDir dir;
    const std::string html = dir.file("en.html");
    ASSERT_EQ(run_tool({"book", db_, "--output", html, "--lang", "en", "--title", "a"}).status, 0);
    const std::string text = testing_support::read_file(html);
    // Amazing Grace, auld lang syne, Bad.., Danny Boy; not Don't Cry or 1999.
    for (const char *sid : {">10012<", ">10013<", ">10022<", ">10011<"}) {
        EXPECT_NE(text.find(sid), std::string::npos) << sid;
    }
    for (const char *sid : {">10015<", ">10014<", ">10001<"}) EXPECT_EQ(text.find(sid), std::string::npos) << sid;

    const auto no_output = run_tool({"book", db_});
    EXPECT_EQ(no_output.status, 2);
    const auto bad_folder = run_tool({"book", db_, "-o", dir.file("no/such/folder/book.html")});
    EXPECT_EQ(bad_folder.status, 1);
    EXPECT_NE(bad_folder.err.find("cannot write"), std::string::npos) << bad_folder.err;
    const auto missing = run_tool({"book", dir.file("missing.db"), "-o", dir.file("x.html")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.html")));
}

// A copy of the fixture catalogue in dir, for tests that could harm it.
std::string catalogue_copy(const TempDir &dir, const std::string &from) {
    const std::string db = dir.file("songs.db");
    std::filesystem::copy_file(from, db);
    return db;
}

// An output path that names a database is refused before anything is
// written: the database itself by its name, through a symbolic or a hard
// link, or another SQLite file. Both files keep every byte.
TEST_F(CliBookFile, OutputThatIsADatabaseIsRefused) {
    TempDir dir;
    const std::string db = catalogue_copy(dir, db_);
    const std::string other = dir.file("other.db");
    ASSERT_EQ(run_tool({"init", other}).status, 0);
    std::filesystem::create_symlink("songs.db", dir.file("link.html"));
    std::filesystem::create_hard_link(db, dir.file("hard.html"));
    const std::string before = testing_support::read_file(db);
    const std::string other_before = testing_support::read_file(other);
    const struct {
        std::string output;
        const char *says;
    } cases[] = {
        {db, "is the database"},
        {dir.file("link.html"), "is the database"},
        {dir.file("hard.html"), "is the database"},
        {dir.path() + "/./songs.db", "is the database"},
        {other, "is an SQLite database"},
    };
    for (const auto &c : cases) {
        const auto result = run_tool({"book", db, "-o", c.output});
        EXPECT_EQ(result.status, 2) << c.output;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.output << ": " << result.err;
    }
    EXPECT_EQ(testing_support::read_file(db), before);
    EXPECT_EQ(testing_support::read_file(other), other_before);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.html")));
    // songs.db, other.db, the two links: nothing else was left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
    EXPECT_EQ(run_tool({"list", db, "--limit", "1"}).status, 0);
}

// In a folder others can write to, a link planted at the book's temporary
// name, or put in place of the book, points at a file of the attacker's
// choice. The book opens neither: the linked files keep their bytes, the
// book is a file of its own, and the planted link is left where it was.
TEST_F(CliBookFile, PlantedLinksAreNeverFollowed) {
    TempDir dir;
    const std::string db = catalogue_copy(dir, db_);
    const std::string victim = dir.write("victim", "precious\n");
    const std::string old_target = dir.write("old-target", "kept\n");
    const std::string book = dir.file("book.html");
    std::filesystem::create_symlink(old_target, book);
    // Held in the open of the database, when its pid is known and before
    // the book's file is made.
    cli_testing::BackgroundTool tool({"book", db, "-o", book}, dir.file("out"), dir.file("err"),
                                     cli_testing::pause_on_open("/songs.db"));
    for (int i = 0; i < 30000 && !std::filesystem::exists(db + ".paused"); ++i) usleep(1000);
    ASSERT_TRUE(std::filesystem::exists(db + ".paused"));
    const std::string planted = book + ".part" + std::to_string(tool.pid());
    std::filesystem::create_symlink(victim, planted);
    testing_support::write_file(db + ".go", "");
    ASSERT_EQ(tool.wait(), 0) << testing_support::read_file(dir.file("err"));

    EXPECT_EQ(testing_support::read_file(victim), "precious\n");
    EXPECT_EQ(testing_support::read_file(old_target), "kept\n");
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    EXPECT_FALSE(std::filesystem::is_symlink(book));
    EXPECT_EQ(testing_support::read_file(book).rfind("<!DOCTYPE html>", 0), 0u);
}

// A book that cannot be written whole (here the file size limit, as a full
// disk would) leaves the earlier book as it was and no part of the new one.
TEST_F(CliBookFile, AFailedWriteKeepsTheEarlierBook) {
    TempDir dir;
    const std::string book = dir.write("book.html", "the earlier book\n");
    const auto result = cli_testing::run_tool_after("trap '' XFSZ && ulimit -f 4", {"book", db_, "-o", book});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot write"), std::string::npos) << result.err;
    EXPECT_EQ(testing_support::read_file(book), "the earlier book\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
