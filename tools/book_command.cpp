// dbutil book: a printable song book as one self-contained HTML file. The
// songs are streamed from SQLite in song-book order and written as they
// come, so memory stays flat whatever the size of the catalogue.
#include "catalogue_view.h"
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "safe_file.h"
#include "shown_name.h"
#include "text_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace dbcli {

namespace {

// The page layout. The tool lays the pages out itself, so that it knows
// where every part begins (the contents give page numbers), keeps headings
// with their first entries, lets small parts share a page and repeats the
// heading of a group at the top of a column it continues into. For that
// every line has a fixed height (kLines below, which page_style() writes
// into the style sheet), an entry stays on one line (ending in an ellipsis when
// it does not fit: the singer's name is cut short first), and a page is a
// block of the fixed height of an A4 page's text area: a running heading,
// then two columns. The page number is printed in the page's margin. Plain
// blocks and inline text only: a browser prints thousands of pages of
// those about three times faster than flexible boxes.
constexpr const char kStyle[] = R"(
@page { size: A4; margin: 14mm 12mm 14mm 12mm;
  @bottom-center { content: counter(page) " / " counter(pages);
    font-family: sans-serif; font-size: 8pt; color: #333; } }
@page cover { @bottom-center { content: none; } }
html { font-family: "Noto Sans CJK TC", "Noto Sans CJK SC", "Noto Sans CJK JP", sans-serif; font-size: 9pt;
  color: #111; }
body { margin: 0; }
.page { overflow: hidden; break-after: page; break-inside: avoid; }
.page:last-child { break-after: auto; }
.cover { page: cover; }
.head { line-height: 6mm; font-size: 8pt; color: #333; text-align: center;
  border-bottom: 0.3pt solid #aaa; box-sizing: border-box; white-space: nowrap; overflow: hidden; }
.col { float: left; width: 89mm; overflow: hidden; }
.col + .col { margin-left: 7.5mm; padding-left: 0.5mm; border-left: 0.3pt solid #aaa; width: 88.5mm; }
h1, h2, h3, p { margin: 0; padding: 0; box-sizing: border-box; white-space: nowrap; overflow: hidden;
  text-overflow: ellipsis; }
h1 { line-height: 9mm; font-size: 14pt; }
h2 { line-height: 6.4mm; font-size: 11pt; border-bottom: 0.6pt solid #333; }
h3 { line-height: 4.4mm; font-size: 8.5pt; border-top: 1mm solid transparent; padding: 0 1mm;
  background: #e6e6e6; background-clip: padding-box; }
p { line-height: 4.3mm; }
p b { display: inline-block; min-width: 3.6em; margin-right: 2mm; font-weight: normal;
  font-variant-numeric: tabular-nums; color: #333; }
p i { font-style: normal; color: #444; margin-left: 3mm; }
.index p span { display: inline-block; width: 40mm; overflow: hidden; text-overflow: ellipsis;
  vertical-align: top; }
.index p i { margin-left: 1mm; font-variant-numeric: tabular-nums; }
.index p i b { min-width: 0; margin: 0; }
.toc p b { float: right; min-width: 0; margin: 0 1mm 0 0; }
.toc p i { color: #666; }
.cover h1 { height: auto; font-size: 30pt; line-height: 1.3; margin: 24mm 0 2mm; }
.cover .source { height: auto; color: #555; margin: 0 0 10mm; }
.cover table { border-collapse: collapse; margin-bottom: 8mm; }
.cover td, .cover th { padding: 0.6mm 6mm 0.6mm 0; text-align: left; font-weight: normal; }
.cover td.n { text-align: right; font-variant-numeric: tabular-nums; }
.cover h2 { border: none; font-size: 11pt; margin: 6mm 0 2mm; }
.cover svg { display: block; }
.cover svg text { font-size: 8.5pt; }
)";

// The rules for print and for the screen, after the heights.
constexpr const char kMediaStyle[] = R"(
@media print { .page, .col { contain: strict; } }
@media screen {
  html { background: #ddd; }
  body { max-width: 186mm; margin: 0 auto; padding: 0 12mm; background: #fff; }
  .page { height: auto; overflow: visible; padding: 10mm 0; }
  .page::after { content: ""; display: block; clear: both; }
  .col { height: auto; }
}
)";

// The lines of the pages, by LineKind: their elements and heights (in
// hundredths of a millimetre). A page holds the running heading, a gap and
// the columns of kColumnHeight.
enum class LineKind { language, part, group, entry };
struct LineStyle {
    const char *tag;
    int height;
};
constexpr LineStyle kLines[] = {{"h1", 900}, {"h2", 700}, {"h3", 540}, {"p", 430}};
constexpr int kHeadHeight = 700;
constexpr int kColumnGap = 300;
constexpr int kColumnHeight = 25200;
constexpr int kColumns = 2;

// The style sheet: the rules above with the heights of every box.
std::string page_style() {
    std::string style = kStyle;
    char rule[128];
    const auto mm = [](int hundredths) { return hundredths / 100.0; };
    for (const LineStyle &line : kLines) {
        std::snprintf(rule, sizeof rule, "%s { height: %.2fmm; }\n", line.tag, mm(line.height));
        style += rule;
    }
    std::snprintf(rule, sizeof rule,
                  ".page { height: %.2fmm; }\n.head { height: %.2fmm; }\n.col { height: %.2fmm; margin-top: %.2fmm; }",
                  mm(kHeadHeight + kColumnGap + kColumnHeight), mm(kHeadHeight), mm(kColumnHeight), mm(kColumnGap));
    style += rule;
    style += kMediaStyle;
    return style;
}

// The width of a singer's song ids on a line of the index, in em of the
// text: 40 mm of the 88.5 mm column go to the name, the rest (about 15 em
// at 9 pt) to the ids, each in a cell of 0.6 em a digit and 0.5 em between.
constexpr double kIdWidth = 15.0;
constexpr double kDigitWidth = 0.6;
constexpr double kIdGap = 0.5;
// The language chart draws at most this many bars: the rest share the last.
constexpr std::size_t kLanguageBars = 20;

constexpr std::size_t kFlushSize = 1 << 16;

// The book's file while it is written: a new file beside the target
// (see SafeFile), buffered. commit() renames it over the target; until
// then, and whatever fails, the target is untouched and the new file is
// removed at the end.
class BookFile {
public:
    // Creates the temporary file for target; messages name target.
    explicit BookFile(const std::string &target) : file_(SafeFile::numbered_name(target, 0666)) {
        if (!file_.ok())
            fail(file_.error() == EEXIST ? "no free temporary name beside it" : std::strerror(file_.error()));
    }

    std::string &buffer() { return buffer_; }
    void flush_when_full() {
        if (buffer_.size() >= kFlushSize) flush();
    }
    // Appends everything written to other so far; other stays as it is.
    void append(BookFile &other) {
        other.flush();
        flush();
        if (::lseek(other.file_.fd(), 0, SEEK_SET) != 0) fail(std::strerror(errno));
        for (;;) {
            buffer_.resize(kFlushSize);
            const ssize_t got = ::read(other.file_.fd(), buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail(std::strerror(errno));
            buffer_.resize(static_cast<std::size_t>(got));
            if (got == 0) return;
            flush();
        }
    }
    // Writes what is buffered, flushes the file to disk, closes it and
    // renames it over the target; throws with the reason when any of it fails.
    void commit() {
        flush();
        if (!file_.commit(true)) fail(std::strerror(file_.error()));
    }

private:
    [[noreturn]] void fail(const char *reason) const {
        throw std::runtime_error("cannot write " + shown_name(file_.target()) + ": " + reason);
    }
    void flush() {
        if (!file_.write(buffer_)) fail(std::strerror(file_.error()));
        buffer_.clear();
    }
    SafeFile file_;
    std::string buffer_;
};

// The part of the book a row belongs to: language (titles only), part of
// the name, number of characters.
using PartKey = std::tuple<std::string, int64_t, int64_t>;

struct BookPart {
    PartKey key;
    int64_t count;
};

std::string language_label(const std::string &language) { return language.empty() ? "No language" : language; }

std::string part_label(const PartKey &key) {
    return part_heading(static_cast<NamePart>(std::get<1>(key)), std::get<2>(key));
}

// Adds " and <condition>" or " where <condition>".
std::string and_where(const SqlCondition &condition, const std::string &more) {
    return condition.text + (condition.text.empty() ? " where " : " and ") + more;
}

const char kHasSinger[] = "coalesce(A, '') <> ''";

std::vector<BookPart> title_parts(sqlite3 *db, const SqlCondition &where) {
    Statement row(db, "select " + language_sql() + ", " + name_part_sql(kTitleColumns) + ", " +
                          part_length_sql(kTitleColumns) + ", count(*) from song_tb" + where.text +
                          " group by 1, 2, 3 order by " + language_order_sql() + ", 2, 3");
    row.bind(where.values);
    std::vector<BookPart> parts;
    while (row.step()) parts.push_back({{std::string(row.text(0)), row.integer(1), row.integer(2)}, row.integer(3)});
    return parts;
}

std::vector<BookPart> singer_parts(sqlite3 *db, const SqlCondition &where) {
    Statement row(db, "select " + name_part_sql(kSingerColumns) + ", " + part_length_sql(kSingerColumns) +
                          ", count(distinct A) from song_tb" + and_where(where, kHasSinger) +
                          " group by 1, 2 order by 1, 2");
    row.bind(where.values);
    std::vector<BookPart> parts;
    while (row.step()) parts.push_back({{std::string(), row.integer(0), row.integer(1)}, row.integer(2)});
    return parts;
}

int64_t single_number(sqlite3 *db, const std::string &sql, const SqlCondition &where) {
    Statement row(db, sql);
    row.bind(where.values);
    return row.step() ? row.integer(0) : 0;
}

void append_html(std::string &out, const char *element, std::string_view text) {
    out += '<';
    out += element;
    out += '>';
    dbcli::append_html(out, text);
    out += "</";
    out += element;
    out += '>';
}

struct Bar {
    std::string label;
    int64_t value;
};

// A bar chart as inline SVG: one row per bar, or one column per bar. Its
// text takes its size from the style sheet (".cover svg text").
void append_bar_chart(std::string &out, const std::vector<Bar> &bars, bool columns) {
    int64_t top = 1;
    for (const Bar &bar : bars) top = std::max(top, bar.value);
    const auto scaled = [top](int64_t value, double full) {
        return full * static_cast<double>(value) / static_cast<double>(top);
    };
    char number[160];
    if (!columns) {
        const int row_height = 17;
        std::snprintf(number, sizeof number, "<svg width=\"600\" height=\"%zu\" viewBox=\"0 0 600 %zu\">",
                      bars.size() * row_height + 2, bars.size() * row_height + 2);
        out += number;
        for (std::size_t i = 0; i < bars.size(); ++i) {
            const double y = static_cast<double>(i * row_height);
            const double width = scaled(bars[i].value, 360);
            out += "<text x=\"0\" y=\"" + std::to_string(static_cast<int>(y) + 13) + "\">";
            dbcli::append_html(out, bars[i].label.substr(0, 40));
            std::snprintf(number, sizeof number,
                          "</text><rect x=\"130\" y=\"%.0f\" width=\"%.1f\" height=\"13\" fill=\"#4a6fa5\"/>"
                          "<text x=\"%.1f\" y=\"%.0f\">%lld</text>",
                          y + 2, width, 135 + width, y + 13, static_cast<long long>(bars[i].value));
            out += number;
        }
        out += "</svg>";
        return;
    }
    const double height = 120, step = bars.empty() ? 1 : std::min(16.0, 590.0 / static_cast<double>(bars.size()));
    std::snprintf(number, sizeof number, "<svg width=\"600\" height=\"%.0f\" viewBox=\"0 0 600 %.0f\">", height + 34,
                  height + 34);
    out += number;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double x = 4 + step * static_cast<double>(i);
        const double bar = scaled(bars[i].value, height - 12);
        std::snprintf(number, sizeof number,
                      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#4a6fa5\"/>", x, height - bar,
                      std::max(step - 1.5, 0.8), bar);
        out += number;
        // Labels on the first and last column and on every tenth.
        const bool labelled = i == 0 || i + 1 == bars.size() || bars[i].label.back() == '0';
        if (labelled) {
            std::snprintf(number, sizeof number, "<text x=\"%.1f\" y=\"%.0f\">", x, height + 13);
            out += number;
            dbcli::append_html(out, bars[i].label);
            out += "</text>";
        }
    }
    std::snprintf(number, sizeof number, "<text x=\"4\" y=\"%.0f\">highest: %lld songs</text></svg>", height + 30,
                  static_cast<long long>(top));
    out += number;
}

// The first page: title, figures, and the charts of languages and years.
void append_cover(std::string &out, sqlite3 *db, const std::string &source, const SqlCondition &where,
                  const std::vector<BookPart> &parts) {
    const int64_t songs = single_number(db, "select count(*) from song_tb" + where.text, where);
    const int64_t singers =
        single_number(db, "select count(distinct A) from song_tb" + and_where(where, kHasSinger), where);
    std::vector<Bar> languages;
    for (const BookPart &part : parts) {
        const std::string label = language_label(std::get<0>(part.key));
        if (languages.empty() || languages.back().label != label) languages.push_back({label, 0});
        languages.back().value += part.count;
    }
    const std::size_t language_count = languages.size();
    if (languages.size() > kLanguageBars) {
        // The page holds so many bars; the rest are summed in the last.
        Bar others{std::to_string(languages.size() - kLanguageBars + 1) + " more languages", 0};
        for (std::size_t i = kLanguageBars - 1; i < languages.size(); ++i) others.value += languages[i].value;
        languages.resize(kLanguageBars - 1);
        languages.push_back(others);
    }
    std::vector<Bar> years;
    int64_t without_year = songs;
    {
        Statement row(db, "select " + year_sql() + ", count(*) from song_tb" +
                              and_where(where, year_sql() + " is not null") + " group by 1 order by 1");
        row.bind(where.values);
        // Years without songs between two with songs get an empty column,
        // unless the range is too wide to draw.
        constexpr int64_t kWidestRange = 150;
        int64_t previous = 0;
        while (row.step()) {
            const int64_t year = row.integer(0);
            if (!years.empty() && year - previous <= kWidestRange) {
                while (++previous < year) years.push_back({std::to_string(previous), 0});
            }
            years.push_back({std::to_string(year), row.integer(1)});
            previous = year;
            without_year -= row.integer(1);
        }
    }
    out += "<div class=\"page cover\"><h1>Song book</h1><p class=\"source\">";
    dbcli::append_html(out, source);
    out += "</p><table>";
    const auto figure = [&out](const char *label, const std::string &value) {
        out += "<tr><th>";
        out += label;
        out += "</th><td class=\"n\">";
        dbcli::append_html(out, value);
        out += "</td></tr>";
    };
    figure("Songs", std::to_string(songs));
    figure("Singers", std::to_string(singers));
    figure("Languages", std::to_string(language_count));
    if (!years.empty()) figure("Years", years.front().label + "\xE2\x80\x93" + years.back().label);
    figure("Songs without a year", std::to_string(without_year));
    out += "</table><h2>Songs per language</h2>";
    append_bar_chart(out, languages, false);
    if (!years.empty()) {
        out += "<h2>Songs per year</h2>";
        append_bar_chart(out, years, true);
    }
    out += "</div>\n";
}

std::string element(const char *name, std::string_view text) {
    std::string out;
    append_html(out, name, text);
    return out;
}

constexpr const char kContinued[] = " (continued)";

// Lays lines out into the columns of pages, and writes each page when it is
// done. Without a file it only lays out: the same calls then say on which
// page every entry would be, so that the contents can give page numbers
// before the pages are written. An entry is kept with the headings before
// it; at the top of a column that an entry continues into, the heading of
// its group (or of its part) is repeated, marked as continued.
class PageFlow {
public:
    PageFlow(BookFile *file, int first_page, const char *page_class)
        : file_(file), page_(first_page), page_class_(page_class) {}

    // The running heading of pages that start from here on.
    void set_running_heading(std::string text) { running_ = std::move(text); }
    // A heading placed with the next entry. A part or group heading also
    // becomes what is repeated above a continued column (a group heading
    // replaces its part's until the next part).
    void heading(LineKind kind, std::string_view text) {
        const char *tag = kLines[static_cast<int>(kind)].tag;
        pending_.push_back({kind, writing() ? element(tag, text) : std::string()});
        if (kind == LineKind::language) return;
        continuation_ = Line{kind, writing() ? element(tag, std::string(text) + kContinued) : std::string()};
    }
    // True when the pages are written, false when they are only laid out
    // (then the text of lines need not be given: only their number counts).
    bool writing() const { return file_ != nullptr; }
    // An entry of one or more lines, kept in one column when it fits one;
    // repeated (when given) is the line put above its lines continued in
    // another column. Returns the page of its first line.
    int entry(const std::vector<std::string> &lines, const std::string *repeated = nullptr) {
        int headings = 0;
        for (const Line &line : pending_) headings += height(line.kind);
        const int entry = height(LineKind::entry);
        const int whole = headings + entry * static_cast<int>(lines.size());
        if (used_ > 0 && used_ + whole > kColumnHeight &&
            (whole <= kColumnHeight || used_ + headings + entry > kColumnHeight)) {
            next_column();
        }
        if (used_ == 0 && pending_.empty() && continuation_) place(*continuation_);
        for (const Line &line : pending_) place(line);
        pending_.clear();
        const int first_page = page_;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (used_ + entry > kColumnHeight) {
                next_column();
                if (continuation_) place(*continuation_);
                if (repeated) place({LineKind::entry, *repeated});
            }
            place({LineKind::entry, lines[i]});
        }
        return first_page;
    }
    // Writes the last page; returns the number of the page after it.
    int finish() {
        if (lines_on_page_ > 0) finish_page();
        return page_;
    }

private:
    struct Line {
        LineKind kind;
        std::string html;
    };
    static int height(LineKind kind) { return kLines[static_cast<int>(kind)].height; }

    void place(const Line &line) {
        if (lines_on_page_++ == 0) head_ = running_;
        used_ += height(line.kind);
        if (file_) columns_[column_] += line.html;
    }

    void next_column() {
        used_ = 0;
        if (++column_ == kColumns) finish_page();
    }
    void finish_page() {
        if (file_) {
            std::string &out = file_->buffer();
            out += "<div class=\"page ";
            out += page_class_;
            out += "\"><div class=\"head\">";
            dbcli::append_html(out, head_);
            out += "</div>";
            for (std::string &column : columns_) {
                out += "<div class=\"col\">";
                out += column;
                out += "</div>";
                column.clear();
            }
            out += "</div>\n";
            file_->flush_when_full();
        }
        ++page_;
        column_ = 0;
        used_ = 0;
        lines_on_page_ = 0;
    }

    BookFile *file_;
    int page_;
    const char *page_class_;
    std::string running_;
    std::string head_;
    std::vector<Line> pending_;
    std::optional<Line> continuation_;
    std::string columns_[kColumns];
    int column_ = 0;
    int used_ = 0;
    int lines_on_page_ = 0;
};
// Where the parts begin: the page of each part's first entry.
using PartPages = std::map<PartKey, int>;

// Feeds the rows of one list (the titles or the singer index) to a flow as
// they come in order: the section's heading when it changes, a part's
// heading at each new part, a group heading when the first character's
// stroke count (or letter) changes.
class PartWriter {
public:
    PartWriter(PageFlow &flow, PartPages *starts) : flow_(flow), starts_(starts) {}

    // Starts a row of the list.
    void row(const PartKey &key, const std::string &section, int64_t strokes, std::string_view letter) {
        if (!started_ || key != key_) {
            if (!started_ || section != section_) flow_.heading(LineKind::language, section);
            flow_.heading(LineKind::part, part_label(key));
            flow_.set_running_heading(section + " \xC2\xB7 " + part_label(key));
            key_ = key;
            section_ = section;
            started_ = true;
            part_started_ = true;
            group_.clear();
        }
        std::string group;
        switch (static_cast<NamePart>(std::get<1>(key))) {
        case NamePart::strokes: group = std::to_string(strokes) + (strokes == 1 ? " stroke" : " strokes"); break;
        case NamePart::digit:
        case NamePart::latin: group = std::string(letter); break;
        case NamePart::other: break;
        }
        if (!group.empty() && group != group_) {
            flow_.heading(LineKind::group, group);
            group_ = group;
        }
    }
    // The row's entry.
    void entry(const std::vector<std::string> &lines, const std::string *repeated = nullptr) {
        const int page = flow_.entry(lines, repeated);
        if (part_started_ && starts_) (*starts_)[key_] = page;
        part_started_ = false;
    }

private:
    PageFlow &flow_;
    PartPages *starts_;
    bool started_ = false;
    bool part_started_ = false;
    PartKey key_;
    std::string section_;
    std::string group_;
};

// The contents: each part of the titles and of the index with its number
// of entries and its first page (0 while the pages are not yet known).
void lay_out_contents(PageFlow &flow, const std::vector<BookPart> &titles, const PartPages &title_pages,
                      const std::vector<BookPart> &singers, const PartPages &singer_pages) {
    flow.set_running_heading("Contents");
    const auto list = [&flow](const std::vector<BookPart> &parts, const PartPages &pages, const char *noun,
                              const char *section) {
        std::vector<std::string> line(1);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string &language = std::get<0>(parts[i].key);
            if (i == 0 || language != std::get<0>(parts[i - 1].key)) {
                flow.heading(LineKind::part, section ? std::string(section) : language_label(language));
            }
            const auto page = pages.find(parts[i].key);
            line[0] = "<p><span>";
            dbcli::append_html(line[0], part_label(parts[i].key));
            line[0] += "</span> <i>" + count_of(static_cast<std::size_t>(parts[i].count), noun) + "</i><b>" +
                       std::to_string(page == pages.end() ? 0 : page->second) + "</b></p>";
            flow.entry(line);
        }
    };
    list(titles, title_pages, "song", nullptr);
    list(singers, singer_pages, "singer", "Singers");
}

void lay_out_titles(PageFlow &flow, sqlite3 *db, const SqlCondition &where, PartPages *starts) {
    Statement row(db, "select " + language_sql() + ", " + name_part_sql(kTitleColumns) + ", " +
                          part_length_sql(kTitleColumns) + ", W, upper(substr(N, 1, 1)), SID, N, A from song_tb" +
                          where.text + " order by " + book_order_sql() + ", SID");
    row.bind(where.values);
    PartWriter parts(flow, starts);
    std::vector<std::string> line(1);
    while (row.step()) {
        const std::string language(row.text(0));
        parts.row({language, row.integer(1), row.integer(2)}, language_label(language), row.integer(3), row.text(4));
        if (flow.writing()) {
            std::string &out = line[0];
            out = "<p><b>" + std::to_string(row.integer(5)) + "</b><span>";
            dbcli::append_html(out, row.text(6));
            out += "</span>";
            if (!row.text(7).empty()) append_html(out, "i", row.text(7));
            out += "</p>";
        }
        parts.entry(line);
    }
}

// The lines of one singer in the index: the name and as many song ids as a
// line holds, then lines of further ids.
void singer_entry(PageFlow &flow, PartWriter &parts, const std::string &singer, const std::vector<int64_t> &sids) {
    std::size_t digits = 1;
    for (const int64_t sid : sids) digits = std::max(digits, std::to_string(sid).size());
    const std::size_t per_line = std::max<std::size_t>(
        1, static_cast<std::size_t>((kIdWidth + kIdGap) / (static_cast<double>(digits) * kDigitWidth + kIdGap)));
    std::vector<std::string> lines((sids.size() + per_line - 1) / per_line);
    std::string repeated;
    if (flow.writing()) {
        for (std::size_t i = 0; i < sids.size(); ++i) {
            std::string &line = lines[i / per_line];
            if (i % per_line == 0) {
                line = "<p><span>";
                if (i == 0) dbcli::append_html(line, singer);
                line += "</span><i>";
            } else {
                line += ' ';
            }
            line += std::to_string(sids[i]);
            if (i % per_line == per_line - 1 || i + 1 == sids.size()) line += "</i></p>";
        }
        repeated = "<p><span>";
        dbcli::append_html(repeated, singer + kContinued);
        repeated += "</span></p>";
    }
    parts.entry(lines, &repeated);
}

void lay_out_singers(PageFlow &flow, sqlite3 *db, const SqlCondition &where, PartPages *starts) {
    Statement row(db, "select " + name_part_sql(kSingerColumns) + ", " + part_length_sql(kSingerColumns) +
                          ", WA, upper(substr(A, 1, 1)), A, SID from song_tb" + and_where(where, kHasSinger) +
                          " order by " + name_order_sql(kSingerColumns) + ", SID");
    row.bind(where.values);
    PartWriter parts(flow, starts);
    std::string singer;
    std::vector<int64_t> sids;
    while (row.step()) {
        if (sids.empty() || row.text(4) != singer) {
            if (!sids.empty()) singer_entry(flow, parts, singer, sids);
            sids.clear();
            parts.row({std::string(), row.integer(0), row.integer(1)}, "Singers", row.integer(2), row.text(3));
            singer = row.text(4);
        }
        sids.push_back(row.integer(5));
    }
    if (!sids.empty()) singer_entry(flow, parts, singer, sids);
}

void write_book(const std::string &output, sqlite3 *db, const std::string &source, const SongFilter &filter) {
    const SqlCondition where = filter_condition(filter);
    const ReadTransaction snapshot(db);
    const std::vector<BookPart> titles = title_parts(db, where);
    const std::vector<BookPart> singers = singer_parts(db, where);

    // The cover is page 1 and the contents follow, then the titles and the
    // index, each from a new page. The contents' pages are laid out first,
    // without writing, to know where the titles begin; the titles and the
    // index are written to a file of their own beside the book, which says
    // where each part begins; the book then takes the cover, the contents
    // and those pages.
    PartPages title_pages, singer_pages;
    PageFlow contents_layout(nullptr, 2, "toc");
    lay_out_contents(contents_layout, titles, title_pages, singers, singer_pages);
    BookFile pages(output);
    PageFlow title_flow(&pages, contents_layout.finish(), "part");
    lay_out_titles(title_flow, db, where, &title_pages);
    PageFlow index_flow(&pages, title_flow.finish(), "part index");
    lay_out_singers(index_flow, db, where, &singer_pages);
    index_flow.finish();

    BookFile file(output);
    std::string &out = file.buffer();
    out +=
        "<!DOCTYPE html>\n<html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>Song book</title><style>";
    out += page_style();
    out += "</style></head><body>\n";
    append_cover(out, db, source, where, titles);
    PageFlow contents(&file, 2, "toc");
    lay_out_contents(contents, titles, title_pages, singers, singer_pages);
    contents.finish();
    file.append(pages);
    out += "</body></html>\n";
    file.commit();
}

}  // namespace

namespace {

struct BookRequest {
    SongFilter filter;
    std::string output;
};

void set_output(void *request, const ParsedOption &option) { target_of<BookRequest>(request).output = option.value; }

}  // namespace

int run_book(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kBookCommand);
    if (parsed.help) return print_help(kBookCommand);
    if (parsed.positional.size() != 1) throw UsageError("book needs exactly one database");
    BookRequest request;
    apply_options(parsed, kBookCommand, request);
    const SongFilter &filter = request.filter;
    const std::string &output = request.output;
    if (output.empty()) throw UsageError("book needs the output file: -o FILE.html");
    const std::string &database = database_argument(parsed.positional.front());
    refuse_output(output, {database}, "-o FILE.html");
    const Connection db(database, OpenMode::read_only);
    require_song_table(db.get(), database);
    try {
        const std::string::size_type slash = database.find_last_of('/');
        write_book(output, db.get(), slash == std::string::npos ? database : database.substr(slash + 1), filter);
    } catch (const std::runtime_error &error) {
        if (dynamic_cast<const DatabaseError *>(&error)) throw;
        std::fprintf(stderr, "dbutil: %s\n", error.what());
        return kExitProblems;
    }
    return kExitOk;
}

namespace {

constexpr OptionSpec kBookOptions[] = {
    {"-o", "FILE.html", "the book to write", false, set_output},
    {"--output", "FILE.html", "", true, set_output},
};
const OptionGroup *const kBookGroups[] = {&kFilterOptions<BookRequest>};

}  // namespace

const CommandSpec kBookCommand = {
    "book",
    "DB -o FILE.html [FILTERS]",
    "write a printable song book",
    "Writes a printable song book (A4, one self-contained HTML file): a title\n"
    "page with figures, one section per language, in it one part per title\n"
    "length in stroke order, titles starting with a digit or a Latin letter\n"
    "in parts of their own, and a singer index.\n",
    kBookOptions,
    std::size(kBookOptions),
    "",
    run_book,
    kBookGroups,
    std::size(kBookGroups),
};

}  // namespace dbcli
