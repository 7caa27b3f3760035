// dbutil book: a printable song book as one self-contained HTML file. The
// songs are streamed from SQLite in song-book order and written as they
// come, so memory stays flat whatever the size of the catalogue.
#include "catalogue_view.h"
#include "cli.h"
#include "database.h"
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
#include <string>
#include <tuple>
#include <vector>

namespace dbcli {

namespace {

// The page layout: A4, the page number at the foot of each page, the
// section of the page at its head (one named page per part of the book, so
// the heading repeats on every page of that part), entries never split. An
// entry stays on one line: when it does not fit its column it ends in an
// ellipsis, so the singer's name is cut short first, the title only when
// there is no room left for it. Entries are plain lines of inline text:
// a browser prints thousands of pages of those about three times faster
// than flexible boxes.
constexpr const char kStyle[] = R"(
@page { size: A4; margin: 16mm 12mm 15mm 12mm;
  @top-center { font-family: "Noto Sans CJK TC", "Noto Sans CJK SC", sans-serif; font-size: 8pt; color: #333; }
  @bottom-center { content: counter(page) " / " counter(pages);
    font-family: sans-serif; font-size: 8pt; color: #333; } }
@page cover { @bottom-center { content: none; } }
html { font-family: "Noto Sans CJK TC", "Noto Sans CJK SC", "Noto Sans CJK JP", sans-serif; font-size: 9pt;
  color: #111; line-height: 1.35; }
body { margin: 0; }
.cover { page: cover; }
.cover h1 { font-size: 30pt; margin: 40mm 0 2mm; }
.cover .source { color: #555; margin: 0 0 10mm; }
.cover table { border-collapse: collapse; margin-bottom: 8mm; }
.cover td, .cover th { padding: 0.6mm 6mm 0.6mm 0; text-align: left; font-weight: normal; }
.cover td.n { text-align: right; font-variant-numeric: tabular-nums; }
.cover h2 { font-size: 11pt; margin: 6mm 0 2mm; }
.cover .c { white-space: nowrap; }
.cover svg { display: block; }
.part h1 { font-size: 16pt; margin: 0 0 2mm; }
.part h2 { font-size: 12pt; margin: 0 0 2mm; border-bottom: 0.6pt solid #333; }
.cols { columns: 2; column-gap: 8mm; column-rule: 0.3pt solid #aaa; }
.index .cols { columns: 3; column-gap: 6mm; }
h3 { font-size: 8.5pt; margin: 1.6mm 0 0.4mm; padding: 0.2mm 1mm; background: #e6e6e6;
  break-after: avoid; break-inside: avoid; }
h1, h2 { break-after: avoid; }
p { margin: 0; break-inside: avoid; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
p b { display: inline-block; min-width: 3.6em; margin-right: 2mm; font-weight: normal;
  font-variant-numeric: tabular-nums; color: #333; }
p i { font-style: normal; color: #444; margin-left: 3mm; }
.index p { white-space: normal; overflow: visible; padding-left: 2em; text-indent: -2em; }
.index p i { margin-left: 2mm; font-variant-numeric: tabular-nums; }
@media screen {
  html { background: #ddd; }
  body { max-width: 186mm; margin: 0 auto; padding: 0 12mm; background: #fff; }
  section { padding: 10mm 0; }
  .part { content-visibility: auto; contain-intrinsic-size: auto 260mm; }
  .cover h1 { margin-top: 20mm; }
}
)";

constexpr std::size_t kFlushSize = 1 << 16;

// The book's file while it is written: a new file beside the target, made
// with O_CREAT|O_EXCL|O_NOFOLLOW so that nothing already there (a link
// planted in a folder others can write to, a file of another run) is
// opened, written through or truncated. commit() renames it over the
// target; until then, and whatever fails, the target is untouched and the
// destructor removes the new file.
class BookFile {
public:
    // Creates the temporary file for target; messages name target.
    explicit BookFile(const std::string &target) : target_(target) {
        // The first free name of target.part<pid>, target.part<pid>.1, ...
        constexpr int kNames = 100;
        const std::string stem = target + ".part" + std::to_string(getpid());
        for (int i = 0; i < kNames && fd_ < 0; ++i) {
            const std::string name = i == 0 ? stem : stem + "." + std::to_string(i);
            fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = name;
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) fail(errno == EEXIST ? "no free temporary name beside it" : std::strerror(errno));
    }
    ~BookFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    BookFile(const BookFile &) = delete;
    BookFile &operator=(const BookFile &) = delete;

    std::string &buffer() { return buffer_; }
    void flush_when_full() {
        if (buffer_.size() >= kFlushSize) flush();
    }
    // Writes what is buffered, closes the file and renames it over the
    // target; throws with the reason when any of it fails.
    void commit() {
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(std::strerror(errno));
        if (std::rename(path_.c_str(), target_.c_str()) != 0) fail(std::strerror(errno));
        path_.clear();
    }

private:
    [[noreturn]] void fail(const char *reason) const {
        throw std::runtime_error("cannot write " + shown_name(target_) + ": " + reason);
    }
    void flush() {
        std::string_view rest = buffer_;
        while (!rest.empty()) {
            const ssize_t written = ::write(fd_, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) fail(written < 0 ? std::strerror(errno) : "nothing written");
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        buffer_.clear();
    }
    std::string target_;
    std::string path_;  // the temporary file while it exists
    int fd_ = -1;
    std::string buffer_;
};

// Refuses an output path that would put the book over a database: the
// database itself (the same file by device and inode, so also through a
// link) or any other SQLite file. A book is only ever written over a book.
void refuse_database_as_output(const std::string &output, const std::string &database) {
    struct stat target {};
    if (::stat(output.c_str(), &target) != 0) return;
    struct stat source {};
    if (::stat(database.c_str(), &source) == 0 && source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
        throw UsageError("the output " + shown_name(output) + " is the database " + shown_name(database) +
                         " itself; give the book a file of its own: -o FILE.html");
    }
    if (!S_ISREG(target.st_mode)) return;
    static constexpr char kSqliteHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
    char header[sizeof kSqliteHeader] = {};
    const int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    const ssize_t got = ::read(fd, header, sizeof header);
    ::close(fd);
    if (got == static_cast<ssize_t>(sizeof header) && std::memcmp(header, kSqliteHeader, sizeof header) == 0) {
        throw UsageError("the output " + shown_name(output) +
                         " is an SQLite database; the book is not written over it: -o FILE.html");
    }
}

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

// A bar chart as inline SVG: one row per bar, or one column per bar.
void append_bar_chart(std::string &out, const std::vector<Bar> &bars, bool columns) {
    int64_t top = 1;
    for (const Bar &bar : bars) top = std::max(top, bar.value);
    const auto scaled = [top](int64_t value, double full) {
        return full * static_cast<double>(value) / static_cast<double>(top);
    };
    char number[128];
    if (!columns) {
        const int row_height = 14;
        std::snprintf(number, sizeof number, "<svg width=\"480\" height=\"%zu\" viewBox=\"0 0 480 %zu\">",
                      bars.size() * row_height + 2, bars.size() * row_height + 2);
        out += number;
        for (std::size_t i = 0; i < bars.size(); ++i) {
            const double y = static_cast<double>(i * row_height);
            const double width = scaled(bars[i].value, 300);
            out += "<text x=\"0\" y=\"" + std::to_string(static_cast<int>(y) + 10) + "\" font-size=\"9\">";
            dbcli::append_html(out, bars[i].label.substr(0, 40));
            std::snprintf(number, sizeof number,
                          "</text><rect x=\"100\" y=\"%.0f\" width=\"%.1f\" height=\"10\" fill=\"#4a6fa5\"/>"
                          "<text x=\"%.1f\" y=\"%.0f\" font-size=\"9\">%lld</text>",
                          y + 1, width, 104 + width, y + 10, static_cast<long long>(bars[i].value));
            out += number;
        }
        out += "</svg>";
        return;
    }
    const double height = 110, step = bars.empty() ? 1 : std::min(14.0, 470.0 / static_cast<double>(bars.size()));
    std::snprintf(number, sizeof number, "<svg width=\"480\" height=\"%.0f\" viewBox=\"0 0 480 %.0f\">", height + 26,
                  height + 26);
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
            std::snprintf(number, sizeof number, "<text x=\"%.1f\" y=\"%.0f\" font-size=\"8\">", x, height + 10);
            out += number;
            dbcli::append_html(out, bars[i].label);
            out += "</text>";
        }
    }
    std::snprintf(number, sizeof number, "<text x=\"4\" y=\"%.0f\" font-size=\"8\">highest: %lld songs</text></svg>",
                  height + 22, static_cast<long long>(top));
    out += number;
}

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
    out += "<section class=\"cover\"><h1>Song book</h1><p class=\"source\">";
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
    figure("Languages", std::to_string(languages.size()));
    if (!years.empty()) figure("Years", years.front().label + "\xE2\x80\x93" + years.back().label);
    figure("Songs without a year", std::to_string(without_year));
    out += "</table><h2>Contents</h2><table>";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string &language = std::get<0>(parts[i].key);
        if (i == 0 || language != std::get<0>(parts[i - 1].key)) {
            out += i == 0 ? "<tr><td>" : "</td></tr><tr><td>";
            dbcli::append_html(out, language_label(language));
            out += "</td><td>";
        } else {
            out += " \xC2\xB7 ";
        }
        out += "<span class=\"c\">";
        dbcli::append_html(out, part_label(parts[i].key) + " (" + std::to_string(parts[i].count) + ")");
        out += "</span>";
    }
    if (!parts.empty()) out += "</td></tr>";
    out += "<tr><td>Singers</td><td>index (" + std::to_string(singers) + ")</td></tr></table>";
    out += "<h2>Songs per language</h2>";
    append_bar_chart(out, languages, false);
    if (!years.empty()) {
        out += "<h2>Songs per year</h2>";
        append_bar_chart(out, years, true);
    }
    out += "</section>\n";
}

// Page names of the parts and their @page rules with the running heading.
std::map<PartKey, std::string> page_names(const std::vector<BookPart> &parts, const char *prefix,
                                          const std::string &section_label, std::string &style) {
    std::map<PartKey, std::string> names;
    for (const BookPart &part : parts) {
        const std::string name = prefix + std::to_string(names.size() + 1);
        names.emplace(part.key, name);
        const std::string label = section_label.empty() ? language_label(std::get<0>(part.key)) : section_label;
        style += "@page " + name + " { @top-center { content: \"";
        append_css_string(style, label + " \xC2\xB7 " + part_label(part.key));
        style += "\"; } }\n";
    }
    return names;
}

// Writes the parts of one list (the titles or the singer index) as rows come
// in order: a section per part, a heading when the first character's stroke
// count (or letter) changes.
class PartWriter {
public:
    PartWriter(std::string &out, const std::map<PartKey, std::string> &pages, const char *section_class)
        : out_(out), pages_(pages), section_class_(section_class) {}

    void row(const PartKey &key, const std::string &section_heading, int64_t strokes, std::string_view letter) {
        if (!open_ || key != key_) {
            close();
            const auto page = pages_.find(key);
            out_ += "<section class=\"";
            out_ += section_class_;
            out_ += "\"";
            if (page != pages_.end()) out_ += " style=\"page:" + page->second + "\"";
            out_ += '>';
            if (!started_ || section_heading != section_) append_html(out_, "h1", section_heading);
            append_html(out_, "h2", part_label(key));
            out_ += "<div class=\"cols\">\n";
            key_ = key;
            section_ = section_heading;
            open_ = true;
            started_ = true;
            heading_.clear();
        }
        std::string heading;
        switch (static_cast<NamePart>(std::get<1>(key))) {
        case NamePart::strokes: heading = std::to_string(strokes) + (strokes == 1 ? " stroke" : " strokes"); break;
        case NamePart::digit:
        case NamePart::latin: heading = std::string(letter); break;
        case NamePart::other: break;
        }
        if (!heading.empty() && heading != heading_) {
            append_html(out_, "h3", heading);
            heading_ = heading;
        }
    }
    void close() {
        if (open_) out_ += "</div></section>\n";
        open_ = false;
    }

private:
    std::string &out_;
    const std::map<PartKey, std::string> &pages_;
    const char *section_class_;
    bool open_ = false;
    bool started_ = false;
    PartKey key_;
    std::string section_;
    std::string heading_;
};

void append_titles(BookFile &file, sqlite3 *db, const SqlCondition &where,
                   const std::map<PartKey, std::string> &pages) {
    Statement row(db, "select " + language_sql() + ", " + name_part_sql(kTitleColumns) + ", " +
                          part_length_sql(kTitleColumns) + ", W, upper(substr(N, 1, 1)), SID, N, A from song_tb" +
                          where.text + " order by " + book_order_sql() + ", SID");
    row.bind(where.values);
    std::string &out = file.buffer();
    PartWriter parts(out, pages, "part");
    while (row.step()) {
        const std::string language(row.text(0));
        parts.row({language, row.integer(1), row.integer(2)}, language_label(language), row.integer(3), row.text(4));
        out += "<p><b>" + std::to_string(row.integer(5)) + "</b><span>";
        dbcli::append_html(out, row.text(6));
        out += "</span>";
        if (!row.text(7).empty()) append_html(out, "i", row.text(7));
        out += "</p>\n";
        file.flush_when_full();
    }
    parts.close();
}

void append_singers(BookFile &file, sqlite3 *db, const SqlCondition &where,
                    const std::map<PartKey, std::string> &pages) {
    Statement row(db, "select " + name_part_sql(kSingerColumns) + ", " + part_length_sql(kSingerColumns) +
                          ", WA, upper(substr(A, 1, 1)), A, SID from song_tb" + and_where(where, kHasSinger) +
                          " order by " + name_order_sql(kSingerColumns) + ", SID");
    row.bind(where.values);
    std::string &out = file.buffer();
    PartWriter parts(out, pages, "part index");
    std::string singer;
    bool open = false;
    while (row.step()) {
        if (!open || row.text(4) != singer) {
            if (open) out += "</i></p>\n";
            file.flush_when_full();
            parts.row({std::string(), row.integer(0), row.integer(1)}, "Singers", row.integer(2), row.text(3));
            singer = row.text(4);
            out += "<p><span>";
            dbcli::append_html(out, singer);
            out += "</span><i>";
            open = true;
        } else {
            out += ' ';
        }
        out += std::to_string(row.integer(5));
    }
    if (open) out += "</i></p>\n";
    parts.close();
}

void write_book(const std::string &output, sqlite3 *db, const std::string &source, const SongFilter &filter) {
    const SqlCondition where = filter_condition(filter);
    const ReadTransaction snapshot(db);
    const std::vector<BookPart> titles = title_parts(db, where);
    const std::vector<BookPart> singers = singer_parts(db, where);
    std::string style = kStyle;
    const std::map<PartKey, std::string> title_pages = page_names(titles, "t", "", style);
    const std::map<PartKey, std::string> singer_pages = page_names(singers, "s", "Singers", style);

    BookFile file(output);
    std::string &out = file.buffer();
    out +=
        "<!DOCTYPE html>\n<html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>Song book</title><style>";
    out += style;
    out += "</style></head><body>\n";
    append_cover(out, db, source, where, titles);
    append_titles(file, db, where, title_pages);
    append_singers(file, db, where, singer_pages);
    out += "</body></html>\n";
    file.commit();
}

}  // namespace

int run_book(const std::vector<std::string> &args) {
    std::vector<KnownOption> known = filter_options();
    known.insert(known.end(), {{"-o", true}, {"--output", true}});
    const ParsedArguments parsed = parse_arguments(args, known, "book");
    if (parsed.help) {
        print_command_help("book");
        std::fputs(kFilterHelp, stdout);
        return kExitOk;
    }
    if (parsed.positional.size() != 1) throw UsageError("book needs exactly one database");
    SongFilter filter;
    std::string output;
    for (const ParsedOption &option : parsed.options) {
        if (read_filter_option(option, filter)) continue;
        output = option.value;
    }
    if (output.empty()) throw UsageError("book needs the output file: -o FILE.html");
    const std::string &database = database_argument(parsed.positional.front());
    refuse_database_as_output(output, database);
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

}  // namespace dbcli
