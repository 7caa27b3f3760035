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
#include <cmath>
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

// A word of a printed page and its box, in points from the top left.
struct Word {
    double x_min, y_min, x_max, y_max;
    std::string text;
};

struct PdfPage {
    double width = 0, height = 0;
    std::vector<Word> words;
};

// The words of every page as pdftotext -bbox places them.
std::vector<PdfPage> pdf_words(const std::string &pdf) {
    const auto text = run_program({"pdftotext", "-bbox", pdf, "-"}).out;
    std::vector<PdfPage> pages;
    const std::regex page("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\">");
    const std::regex word(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, page)) {
            pages.push_back({std::stod(m[1]), std::stod(m[2]), {}});
        } else if (!pages.empty() && std::regex_search(line, m, word)) {
            pages.back().words.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
        }
    }
    return pages;
}

constexpr double kPointsPerMm = 72 / 25.4;

// The lines of each column of a page below its running heading and above
// its page number, top to bottom, words joined by single spaces (pdftotext
// writes &amp; and the like for the markup's characters).
std::vector<std::vector<std::string>> column_lines(const PdfPage &page) {
    // The page's text area starts 14 mm from the top; the running heading
    // takes its first 7 mm, the columns end 262 mm below it.
    const double top = 21 * kPointsPerMm, bottom = (14 + 262) * kPointsPerMm;
    std::vector<std::map<long, std::vector<const Word *>>> rows(2);
    for (const Word &word : page.words) {
        if (word.y_min < top || word.y_min > bottom) continue;
        const std::size_t column = word.x_min < page.width / 2 ? 0 : 1;
        // Words of one line share their top to a fraction of a point.
        rows[column][std::lround(word.y_min * 2)].push_back(&word);
    }
    std::vector<std::vector<std::string>> columns(2);
    for (std::size_t c = 0; c < 2; ++c) {
        for (auto &[y, words] : rows[c]) {
            std::sort(words.begin(), words.end(), [](const Word *a, const Word *b) { return a->x_min < b->x_min; });
            std::string text;
            for (const Word *word : words) text += (text.empty() ? "" : " ") + word->text;
            columns[c].push_back(text);
        }
    }
    return columns;
}

// The running heading of a page: the words at its top, in order.
std::string running_heading(const PdfPage &page) {
    std::string text;
    for (const Word &word : page.words) {
        if (word.y_min < 21 * kPointsPerMm) text += (text.empty() ? "" : " ") + word.text;
    }
    return text;
}

// An entry of the titles ("10001 title singer") or of the index ("name
// 10001 10002"), or one of its continued lines; anything else is a heading.
bool is_entry(const std::string &line) {
    static const std::regex entry("^\\d{5,9} .*|.* \\d{5,9}$|^\\d{5,9}$");
    return std::regex_match(line, entry);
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
            DBUTIL_SKIP_LACKING(
                "chromium, poppler-utils or coreutils "
                "(bash scripts/install-deps.sh test installs them)");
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
    // The import upper-cases the language: X"}</STYLE><SCRIPT>Y\ , here
    // in the running heading.
    EXPECT_NE(text.find("<div class=\"head\">X&quot;}&lt;/STYLE&gt;&lt;SCRIPT&gt;Y\\ \xC2\xB7 Other names</div>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("&lt;/p&gt;&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
}

// Imports the UTF-8 info files below dir/info into dir/songs.db, writes
// its book and prints it: the PDF's path, or "" when a step failed.
std::string imported_and_printed(const TempDir &dir) {
    const std::string html = dir.file("book.html");
    const std::string pdf = dir.file("book.pdf");
    const bool done = run_tool({"import", dir.file("songs.db"), dir.file("info"), "--utf8", "--quiet"}).status == 0 &&
                      run_tool({"book", dir.file("songs.db"), "-o", html}).status == 0 && print_to_pdf(dir, html, pdf);
    return done ? pdf : std::string();
}

// What a reader finds in a printed book, page by page.
struct PrintedBook {
    // (section, part) -> page: as the contents give it, and where the part's
    // heading really is.
    std::map<std::pair<std::string, std::string>, int> contents, found;
    std::vector<int> title_sids;  // the titles' song ids in reading order
    std::size_t pages = 0;
    std::size_t body_pages = 0;
};

// Reads the printed book and checks the layout on the way: every page but
// the cover has its running heading and its number; no column of the
// titles or the index starts with an entry (the heading of the group or
// part it continues is repeated there) or ends with a heading (a heading
// stays with its first entry).
PrintedBook read_printed_book(const std::string &pdf) {
    PrintedBook book;
    const std::vector<PdfPage> pages = pdf_words(pdf);
    const auto layout = pdf_pages(pdf);
    book.pages = pages.size();
    EXPECT_EQ(layout.size(), pages.size());
    if (pages.empty() || layout.size() != pages.size()) return book;
    const std::regex contents_entry("^(.+) (\\d+) (songs?|singers?) (\\d+)$");
    const std::regex part_label("^(\\d+ characters?|Digits|Latin letters|Other names)$");
    const std::regex heading("^(\\S+|No language|Singers) · (\\d+ characters?|Digits|Latin letters|Other names)$");
    std::set<std::string> sections = {"Singers"};
    std::string section;
    bool in_titles = true;
    for (std::size_t i = 1; i < pages.size(); ++i) {
        const std::string where = "page " + std::to_string(i + 1);
        const std::vector<std::string> lines = non_empty(layout[i]);
        EXPECT_FALSE(lines.empty()) << where;
        // pdftotext spaces the number's "/" as it guesses.
        if (!lines.empty()) {
            EXPECT_EQ(std::regex_replace(lines.back(), std::regex(" "), ""),
                      std::to_string(i + 1) + "/" + std::to_string(pages.size()));
        }
        const std::string head = running_heading(pages[i]);
        const auto columns = column_lines(pages[i]);
        if (head == "Contents") {
            EXPECT_EQ(book.body_pages, 0u) << where << ": contents after the first part";
            std::string contents_section;
            for (const auto &column : columns) {
                for (const std::string &line : column) {
                    std::smatch m;
                    if (std::regex_match(line, m, contents_entry)) {
                        book.contents[{contents_section, m[1]}] = std::stoi(m[4]);
                    } else if (line.find(" (continued)") == std::string::npos) {
                        contents_section = line;
                        sections.insert(line);
                    }
                }
            }
            continue;
        }
        ++book.body_pages;
        EXPECT_TRUE(std::regex_match(head, heading)) << where << ": running heading \"" << head << "\"";
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::vector<std::string> &column = columns[c];
            if (column.empty()) continue;
            EXPECT_FALSE(is_entry(column.front())) << where << " column " << c + 1 << " starts with " << column.front();
            EXPECT_TRUE(is_entry(column.back())) << where << " column " << c + 1 << " ends with " << column.back();
            for (const std::string &line : column) {
                if (sections.count(line)) {
                    section = line;
                    in_titles = line != "Singers";
                } else if (std::regex_match(line, part_label)) {
                    book.found.emplace(std::make_pair(section, line), static_cast<int>(i + 1));
                } else if (in_titles && is_entry(line)) {
                    book.title_sids.push_back(std::stoi(line.substr(0, line.find(' '))));
                }
            }
        }
    }
    return book;
}

// The small fixture: its parts share pages (cover, contents, one page of
// titles, one of the index), in song-book order, and the contents give the
// page each part begins on.
TEST_F(CliBookPrinted, BookHasTheSongBookOrderHeadingsAndPageNumbers) {
    TempDir dir;
    const std::string html = dir.file("book.html");
    const std::string pdf = dir.file("book.pdf");
    ASSERT_EQ(run_tool({"book", db_, "-o", html}).status, 0);
    ASSERT_TRUE(print_to_pdf(dir, html, pdf));
    const PrintedBook book = read_printed_book(pdf);
    EXPECT_EQ(book.pages, 4u);
    EXPECT_EQ(book.title_sids, song_book_testing::book_order_sids());
    EXPECT_EQ(book.found, book.contents);
    using Part = std::pair<std::string, std::string>;
    for (const Part &part : {Part{"EN", "Digits"}, Part{"ZH", "7 characters"}, Part{"No language", "1 character"},
                             Part{"Singers", "Latin letters"}}) {
        EXPECT_EQ(book.contents.count(part), 1u) << part.first << " " << part.second;
    }
    EXPECT_EQ(book.contents.at({"EN", "Digits"}), 3);
    EXPECT_EQ(book.contents.at({"Singers", "Latin letters"}), 4);

    const auto pages = pdf_pages(pdf);
    const std::vector<std::string> cover = non_empty(pages[0]);
    ASSERT_FALSE(cover.empty());
    EXPECT_EQ(cover[0], "Song book");
    EXPECT_NE(std::find(cover.begin(), cover.end(), "Songs                       20"), cover.end());
    // Words of a line are one space apart here.
    std::string all;
    for (const auto &page : pages) {
        for (const std::string &line : page) all += std::regex_replace(line, std::regex(" +"), " ") + "\n";
    }
    // Group headings, and the Chinese text itself (pdftotext loses it when
    // no CJK font rendered it).
    for (const char *text :
         {"3 strokes", "13 strokes", "10001 月亮代表我的心", "林雨晴", "小青 10002 10007 10018 10020",
          "陳大文 10006 10008", "Anna Bell 10012 10013", "Tom Gray 10011 10015 10022"}) {
        EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    }
    // The chart labels print at 8 pt or more: their height against the
    // cover's 9 pt figures, both in the same font.
    const std::vector<PdfPage> words = pdf_words(pdf);
    double label = 0, figure = 0;
    for (const Word &word : words.at(0).words) {
        if (word.text == "highest:") label = word.y_max - word.y_min;
        if (word.text == "Singers") figure = word.y_max - word.y_min;
    }
    ASSERT_GT(figure, 0);
    EXPECT_GE(label / figure, 8.0 / 9.0 - 0.01) << label << " against " << figure;
}

// A catalogue large enough that parts run over pages and columns: every
// song is printed exactly once, on one line with its title; the contents'
// page numbers are where the parts begin; the running heading of each page
// names its part; a continued column repeats its heading.
TEST_F(CliBookPrinted, LongPartsRepeatTheirHeadingOnEveryPage) {
    TempDir dir;
    const std::string db = dir.file("songs.db");
    ASSERT_TRUE(cli_testing::generate_catalogue({"--count", "1500", "--out", dir.file("info"), "--encoding", "utf8"}));
    const std::string pdf = imported_and_printed(dir);
    ASSERT_FALSE(pdf.empty());
    const PrintedBook book = read_printed_book(pdf);

    std::map<int, std::string> titles;
    for (const std::string &row : Database(db).rows("select SID, N from song_tb")) {
        titles[std::stoi(row.substr(0, row.find('|')))] = row.substr(row.find('|') + 1);
    }
    // Two columns of 58 lines a page, less the headings, and the index.
    EXPECT_GE(book.body_pages, titles.size() / 116);
    EXPECT_LE(book.body_pages, titles.size() / 40);
    EXPECT_EQ(book.found, book.contents);
    EXPECT_GE(book.contents.size(), 5u);

    const auto pages = pdf_pages(pdf);
    std::set<int> printed(book.title_sids.begin(), book.title_sids.end());
    EXPECT_EQ(printed.size(), book.title_sids.size()) << "a song printed twice";
    EXPECT_EQ(printed.size(), titles.size());
    for (std::size_t i = 1; i < pages.size(); ++i) {
        for (const int sid : entry_sids(pages[i])) {
            if (!titles.count(sid) || non_empty(pages[i]).front().rfind("Singers", 0) == 0) continue;
            const std::string entry = std::to_string(sid) + " " + titles[sid];
            bool on_one_line = false;
            for (const std::string &line : pages[i]) on_one_line = on_one_line || line.find(entry) != std::string::npos;
            EXPECT_TRUE(on_one_line) << entry;
        }
    }
    std::string all;
    for (const auto &page : pages) {
        for (const std::string &line : page) all += line + "\n";
    }
    EXPECT_NE(all.find("strokes (continued)"), std::string::npos)
        << "no group ran over a column; the catalogue is too small for this test";
}

// However many languages, the language chart fits the cover (the smallest
// languages share its last bar), and the contents after it still give the
// right pages.
TEST_F(CliBookPrinted, ManyLanguagesShareTheChartsLastBar) {
    TempDir dir;
    for (int i = 1; i <= 30; ++i) {
        const std::string n = std::to_string(i);
        dir.write("info/" + std::to_string(10000 + i) + ".inf",
                  "N Song " + n + "\nA Singer " + n + "\nL L" + (i < 10 ? "0" : "") + n + "\n");
    }
    const std::string pdf = imported_and_printed(dir);
    ASSERT_FALSE(pdf.empty());
    const PrintedBook book = read_printed_book(pdf);
    EXPECT_EQ(book.contents.size(), 31u);
    EXPECT_EQ(book.found, book.contents);
    EXPECT_EQ(book.title_sids.size(), 30u);
    const auto pages = pdf_pages(pdf);
    ASSERT_GE(pages.size(), 3u);
    std::string cover;
    for (const std::string &line : pages[0]) cover += line + "\n";
    EXPECT_NE(cover.find("11 more languages"), std::string::npos) << cover;
    EXPECT_EQ(trimmed(non_empty(pages[1]).front()), "Contents");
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
