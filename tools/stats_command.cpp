// dbutil stats: the figures of a catalogue, as text or as one JSON object.
#include "catalogue_view.h"
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "text_output.h"

#include <cstdio>
#include <string>
#include <vector>

namespace dbcli {

namespace {

// One line of a grouped count: the value grouped by (NULL for none) and
// the number of songs.
struct Tally {
    // False when the grouped value is NULL, so that such a group is not mistaken for one with the
    // number 0 or an empty text.
    bool has_value;
    int64_t number;
    std::string text;
    int64_t songs;
};

// Groups by the first result column, which is key, and returns one line per distinct value, NULL
// included. key and order are pasted into the statement as SQL, so they must be expressions from
// this program, not outside text.
std::vector<Tally> tally(sqlite3 *db, const std::string &key, const std::string &order) {
    Statement row(db, "select " + key + ", count(*) from song_tb group by 1 order by " + order);
    std::vector<Tally> lines;
    while (row.step()) {
        lines.push_back({!row.is_null(0), row.integer(0), std::string(row.text(0)), row.integer(1)});
    }
    return lines;
}

int64_t count(sqlite3 *db, const std::string &sql) {
    Statement row(db, sql);
    return row.step() ? row.integer(0) : 0;
}

// Names the special values of W. Everything else falls to "strokes", which print_text compares
// against to decide how to word the label.
const char *stroke_class(int64_t w) {
    switch (w) {
    case 0: return "no name";
    case DBUTIL_FIRST_CHARACTER_OTHER: return "other";
    case DBUTIL_FIRST_CHARACTER_DIGIT: return "digit";
    case DBUTIL_FIRST_CHARACTER_LETTER: return "Latin letter";
    default: return "strokes";
    }
}

const char *mode_of(int64_t type) { return type >= kOpenSongTypeBase ? "open-song" : "normal"; }

struct Figures {
    int64_t songs = 0, singers = 0, without_name = 0, without_singer = 0;
    std::vector<Tally> languages, types, lengths, strokes, years;
};

// Each grouping puts every song in exactly one group, so the songs of any one tally add up to
// f.songs. That holds only because the snapshot keeps all the queries on one state of the
// catalogue.
Figures read_figures(sqlite3 *db) {
    const ReadTransaction snapshot(db);
    Figures f;
    f.songs = count(db, "select count(*) from song_tb");
    // NULL and empty singers are left out here and counted by without_singer instead.
    f.singers = count(db, "select count(distinct A) from song_tb where coalesce(A, '') <> ''");
    f.without_name = count(db, "select count(*) from song_tb where coalesce(N, '') = ''");
    f.without_singer = count(db, "select count(*) from song_tb where coalesce(A, '') = ''");
    f.languages = tally(db, language_sql(), language_order_sql());
    // "TYPE is null" is 0 for a value and 1 for NULL, so the group without a type comes last. The
    // years are ordered the same way.
    f.types = tally(db, "TYPE", "TYPE is null, TYPE");
    // coalesce joins NULL titles with empty ones at length 0, and below it joins a NULL W with 0.
    // These two tallies therefore have no NULL group, and the printing code uses their number
    // without asking has_value. The order "1" means the first result column.
    f.lengths = tally(db, "length(coalesce(N, ''))", "1");
    f.strokes = tally(db, "coalesce(W, 0)", "1");
    f.years = tally(db, year_sql(), year_sql() + " is null, " + year_sql());
    return f;
}

// Lines of label and count, the counts right-aligned after the widest label.
void print_section(const char *title, const std::vector<std::pair<std::string, int64_t>> &lines) {
    std::printf("%s\n", title);
    // A first pass finds the widest label and count, a second prints. With the labels "in all" (6
    // columns) and "without a singer" (16), the first gets 10 spaces of padding. Counts 1200 and
    // 35 give a width of 4, so 35 gets two spaces in front.
    std::size_t label_width = 0, count_width = 0;
    for (const auto &line : lines) {
        label_width = std::max(label_width, display_width(line.first));
        count_width = std::max(count_width, std::to_string(line.second).size());
    }
    for (const auto &line : lines) {
        std::size_t width = 0;
        // Sets width to the columns the label takes on screen, which differs from its bytes for
        // Chinese text. It must not exceed label_width, as the subtraction below is unsigned.
        const std::string label = terminal_text(line.first, width);
        std::printf("  %s%s  %*lld\n", label.c_str(), std::string(label_width - width, ' ').c_str(),
                    static_cast<int>(count_width), static_cast<long long>(line.second));
    }
}

void print_text(const Figures &f) {
    print_section("songs", {{"in all", f.songs},
                            {"singers", f.singers},
                            {"without a name", f.without_name},
                            {"without a singer", f.without_singer}});
    std::vector<std::pair<std::string, int64_t>> lines;
    for (const Tally &t : f.languages) lines.emplace_back(t.text.empty() ? "(none)" : t.text, t.songs);
    print_section("languages", lines);
    lines.clear();
    // Goes through the types once per mode. The lines of a mode wait in kinds because its total,
    // known only after the loop, has to stand above them: types with 5 and 3 songs are preceded by
    // a line with 8.
    for (const char *mode : {"normal", "open-song"}) {
        int64_t songs = 0;
        std::vector<std::pair<std::string, int64_t>> kinds;
        for (const Tally &t : f.types) {
            // A NULL TYPE is classed as 0 would be, so its songs still enter one of the two
            // totals.
            if (std::string(mode_of(t.has_value ? t.number : 0)) != mode) continue;
            songs += t.songs;
            kinds.emplace_back("  TYPE " + (t.has_value ? std::to_string(t.number) : std::string("none")) +
                                   (t.has_value ? " (kind " + std::to_string(t.number & 0xFF) + ")" : ""),
                               t.songs);
        }
        lines.emplace_back(mode, songs);
        lines.insert(lines.end(), kinds.begin(), kinds.end());
    }
    print_section("types", lines);
    lines.clear();
    for (const Tally &t : f.lengths) lines.emplace_back(part_heading(NamePart::strokes, t.number), t.songs);
    print_section("title lengths", lines);
    lines.clear();
    for (const Tally &t : f.strokes) {
        const std::string kind = stroke_class(t.number);
        // A plain count such as 8 reads "8 strokes"; a special value keeps its number in brackets,
        // as in "no name (0)".
        lines.emplace_back(kind == "strokes" ? std::to_string(t.number) + " strokes"
                                             : kind + " (" + std::to_string(t.number) + ")",
                           t.songs);
    }
    print_section("first-character strokes", lines);
    lines.clear();
    for (const Tally &t : f.years) lines.emplace_back(t.has_value ? std::to_string(t.number) : "(none)", t.songs);
    print_section("years", lines);
}

// Appends a named array to an object under construction. It begins with a comma, so out must
// already hold a member. entry returns the fields of one line without braces, and the braces and
// the songs count are added here, as in {"year":1999,"songs":12}. name is not escaped, so it has
// to be a plain literal.
void append_json_tallies(std::string &out, const char *name, const std::vector<Tally> &tallies,
                         std::string (*entry)(const Tally &)) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        if (i > 0) out += ',';
        out += "{" + entry(tallies[i]) + ",\"songs\":" + std::to_string(tallies[i].songs) + "}";
    }
    out += ']';
}

std::string json_number(const Tally &t) { return t.has_value ? std::to_string(t.number) : "null"; }

// Builds the whole object in memory and writes it with one call. The result of that write is not
// looked at here; run_stats finds a failure through ferror.
void print_json(const Figures &f) {
    std::string out = "{\"songs\":" + std::to_string(f.songs) + ",\"singers\":" + std::to_string(f.singers) +
                      ",\"without_name\":" + std::to_string(f.without_name) +
                      ",\"without_singer\":" + std::to_string(f.without_singer);
    append_json_tallies(out, "languages", f.languages, [](const Tally &t) {
        std::string s;
        s = "\"language\":\"";
        // Language texts come from the database, so they are escaped for JSON; the other strings
        // in the object are fixed words.
        append_json_string(s, t.text);
        s += '"';
        return s;
    });
    append_json_tallies(out, "types", f.types, [](const Tally &t) {
        std::string s;
        // For a NULL TYPE, type and kind are null, while mode is still given, as that of number 0.
        s = "\"type\":" + json_number(t) + ",\"mode\":\"" + mode_of(t.has_value ? t.number : 0) +
            "\",\"kind\":" + (t.has_value ? std::to_string(t.number & 0xFF) : "null");
        return s;
    });
    append_json_tallies(out, "title_lengths", f.lengths, [](const Tally &t) {
        std::string s;
        s = "\"characters\":" + json_number(t);
        return s;
    });
    append_json_tallies(out, "first_strokes", f.strokes, [](const Tally &t) {
        std::string s;
        s = "\"w\":" + json_number(t) + ",\"class\":\"" + stroke_class(t.number) + '"';
        return s;
    });
    append_json_tallies(out, "years", f.years, [](const Tally &t) {
        std::string s;
        s = "\"year\":" + json_number(t);
        return s;
    });
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

constexpr OptionSpec kStatsOptions[] = {
    {"--json", "", "one JSON object instead of the text"},
};

int run_stats(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kStatsCommand);
    if (parsed.help) return print_help(kStatsCommand);
    if (parsed.positional.size() != 1) throw UsageError("stats needs exactly one database");
    const std::string &database = database_argument(parsed.positional.front());
    const Connection db(database, OpenMode::read_only);
    require_song_table(db.get(), database);
    const Figures figures = read_figures(db.get());
    // --json is the only option in kStatsOptions, so any option present selects JSON. A further
    // option would need a has_option test here.
    if (parsed.options.empty()) {
        use_utf8_locale();
        print_text(figures);
    } else {
        print_json(figures);
    }
    // Flushing forces buffered output out now, so that a full disk is noticed before the exit
    // status is chosen; ferror also catches a write that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "dbutil: cannot write the figures\n");
        return kExitProblems;
    }
    return kExitOk;
}

}  // namespace

const CommandSpec kStatsCommand = {
    "stats",
    "DB [--json]",
    "figures of the catalogue",
    "Prints the songs and singers in all and the songs per language, type,\n"
    "title length, first-character stroke count and year, and the songs\n"
    "without a name or a singer; --json prints one JSON object instead.\n",
    kStatsOptions,
    std::size(kStatsOptions),
    "",
    run_stats,
};

}  // namespace dbcli
