// The search against a plain reference: a scan over the rows written here,
// with the readings and folding of the library's table and everything else
// (elements, every choice of reading, substrings, order, paging) done the
// obvious way, compared with dbutil_search over thousands of generated
// queries: on a catalogue without an index, with a fresh index, and with
// an index whose marks are not yet folded in.
#include "dbutil.h"
#include "search/readings_data.h"
#include "search/search_index.h"
#include "search/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using testing_support::Database;
namespace ds = dbutil::search;

// ---- the reference ----------------------------------------------------

std::vector<uint32_t> code_points(const std::string &text) {
    std::vector<uint32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte alone decides the length, and neither it nor the continuation bytes are
        // checked, so the text must be well-formed UTF-8. The mask then keeps the payload bits of
        // the lead: 長 is E9 95 B7, so n is 3, 0xE9 & 0x0F gives 9, and two shifts by six bring in
        // 0x15 and 0x37 to make 0x9577.
        int n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        uint32_t code = n == 1 ? c : c & (0xFFu >> (n + 1));
        for (int k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        out.push_back(code);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string utf8(uint32_t code) {
    std::string out;
    ds::append_utf8(out, code);
    return out;
}

// Folding maps one code point to one code point, so the number of characters stays the same while
// the number of bytes may not: full-width Ａ takes three bytes and its folded a takes one.
std::string folded(const std::string &text) {
    std::string out;
    for (uint32_t c : code_points(text)) out += utf8(ds::fold_code(c));
    return out;
}

// The initials of each element of a name, per system (0 pinyin, 1 zhuyin,
// 2 Jyutping), written out from the readings.
using Initials = std::vector<std::set<std::string>>;

// A run of Latin letters makes one element, each digit makes its own, and so does each character
// that has readings or is Han. Letters and digits get the same initial in all three systems. "Love
// 你" therefore has two elements, and in pinyin they read l and n.
std::vector<Initials> reference_elements(const std::string &name) {
    std::vector<Initials> elements;
    bool word = false;
    for (uint32_t c : code_points(name)) {
        const uint32_t f = ds::fold_code(c);
        if (f >= 'a' && f <= 'z') {
            if (!word) elements.push_back(Initials(3, {std::string(1, static_cast<char>(f))}));
            word = true;
            continue;
        }
        // Whatever is not a letter ends the word, even a space that makes no element itself, so "a
        // b" gives two elements where "ab" gives one.
        word = false;
        if (f >= '0' && f <= '9') {
            elements.push_back(Initials(3, {std::string(1, static_cast<char>(f))}));
            continue;
        }
        // The readings are looked up for the character as written, not for its folded form, so a
        // traditional character and its simplified partner can each bring their own.
        const ds::Readings r = ds::readings_of(c);
        const bool han = (f >= 0x4E00 && f <= 0x9FFF) || (f >= 0x3400 && f <= 0x4DBF) ||
                         (f >= 0x20000 && f <= 0x3FFFF) || (f >= 0xF900 && f <= 0xFAFF) || f == 0x3007;
        // Punctuation and spaces drop out here, but a Han character without readings still makes
        // an element, with three empty sets. Nothing typed can match such an element, so a name
        // can be found by the initials before it and not by initials that run past it.
        if (r.mandarin_count + r.cantonese_count == 0 && !han) continue;
        Initials sets(3);
        for (int i = 0; i < r.mandarin_count; ++i) {
            // Only the first sign of a syllable counts, so zh and z both give z. Pinyin can be cut
            // at its first byte, but a zhuyin symbol takes several bytes and must be cut at its
            // first code point. The sets merge readings that begin alike: le and liǎo of 了 give a
            // single l.
            sets[0].insert(std::string(1, ds::pinyin_text(r.mandarin[i])[0]));
            sets[1].insert(utf8(code_points(ds::zhuyin_text(r.mandarin[i]))[0]));
        }
        for (int i = 0; i < r.cantonese_count; ++i)
            sets[2].insert(std::string(1, ds::jyutping_text(r.cantonese[i])[0]));
        elements.push_back(sets);
    }
    return elements;
}

// Every string of initials the name can be read as, in one system.
void all_readings(const std::vector<Initials> &elements, std::size_t end, int system, std::size_t at,
                  const std::string &so_far, std::vector<std::string> &out) {
    // A depth-first walk that picks one initial per element and records the string once end is
    // reached. An end of 0 gives one empty string, while an element with an empty set gives no
    // string at all. The number of results is the product of the set sizes, which is why callers
    // should keep end small.
    if (at == end) {
        out.push_back(so_far);
        return;
    }
    for (const std::string &initial : elements[at][static_cast<std::size_t>(system)])
        all_readings(elements, end, system, at + 1, so_far + initial, out);
}

// The system number is also the index into Initials, so the two must keep the same order.
struct Typed {
    int system;
    std::vector<std::string> initials;  // one per element
};

// Returns nullopt for text that cannot be initials, and an empty list for text of spaces alone;
// reference_search treats the first as an error and the second as no condition. Folding comes
// first, so "JDA" is read as j, d, a.
std::optional<Typed> reference_typed(const std::string &text, bool jyutping) {
    Typed typed{jyutping ? 2 : 0, {}};
    for (uint32_t c : code_points(text)) {
        const uint32_t f = ds::fold_code(c);
        if (f == ' ') continue;
        // One zhuyin symbol switches the whole query to zhuyin, even when jyutping is set. Letters
        // and digits typed beside it stay in the list and can then match only the Latin words and
        // digits of a name, whose initials are the same in each system.
        if (f >= 0x3105 && f <= 0x312F) typed.system = 1;
        else if (!((f >= 'a' && f <= 'z') || (f >= '0' && f <= '9'))) return std::nullopt;
        typed.initials.push_back(utf8(f));
    }
    return typed;
}

// Whether some reading of the name begins with typed; exact when it is all.
bool reference_initials(const std::vector<Initials> &elements, const Typed &typed, bool &exact) {
    // Each element adds exactly one character to a reading, so comparing the joined strings is the
    // same as comparing element by element.
    exact = false;
    std::string wanted;
    for (const std::string &s : typed.initials) wanted += s;
    // Besides being the right answer, this return keeps all_readings from indexing past the last
    // element.
    if (typed.initials.size() > elements.size()) return false;
    // Readings of the first |typed| elements only: the rest cannot matter,
    // and a long name of many readings would have too many.
    std::vector<std::string> readings;
    all_readings(elements, typed.initials.size(), typed.system, 0, "", readings);
    const bool found = std::find(readings.begin(), readings.end(), wanted) != readings.end();
    exact = found && typed.initials.size() == elements.size();
    return found;
}

// An empty optional stands for SQL NULL, which is kept apart from an empty text or a zero: the
// ordering and the stroke, year and type conditions depend on the difference.
struct Song {
    int64_t sid;
    std::optional<std::string> name, singer, language;
    std::optional<int64_t> type, w, w2, w3, ynint;
};

// The defaults mean no condition: an empty string or list, or -1. library_search hands these
// values to the library unchanged, so both sides have to read them alike. A limit of 0 is a real
// limit: no songs come back, but the total is still counted.
struct ReferenceQuery {
    std::string text, title, singer, initials, singer_initials;
    bool jyutping = false;
    std::vector<std::string> languages;
    std::vector<int> strokes;
    int characters = -1, first_year = -1, last_year = -1, mode = 0, type_kind = -1;
    int64_t limit = -1, offset = 0;
};

// Counts as SQLite's length() does for text: characters rather than bytes, stopping at the first
// NUL. Bytes of the form 10xxxxxx continue a character and are not counted, so "你a" is four bytes
// and has length 2.
int64_t sqlite_length(const std::string &text) {
    int64_t n = 0;
    for (unsigned char c : text) {
        if (c == 0) break;
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

bool same_nocase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter, because tolower is undefined for a negative char, and bytes above 0x7F
        // are negative where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Both the reference and the library fill this type, so compare_many can compare them field by
// field. The total counts the matches before offset and limit are applied.
struct Answer {
    std::vector<std::pair<int64_t, int>> songs;  // sid, exact
    int64_t total = 0;
    bool error = false;
};

// A song with its folded texts and elements, worked out once.
struct Prepared {
    Song song;
    std::string folded_name, folded_singer;
    std::vector<Initials> name_elements, singer_elements;
};

std::vector<Prepared> prepare_all(const std::vector<Song> &songs) {
    std::vector<Prepared> out;
    for (const Song &s : songs) {
        // A NULL name or singer is worked on as empty text: it has no elements, and it contains
        // only the empty string, so it passes a text condition only when that condition is empty.
        out.push_back({s, folded(s.name.value_or("")), folded(s.singer.value_or("")),
                       reference_elements(s.name.value_or("")), reference_elements(s.singer.value_or(""))});
    }
    return out;
}

Answer reference_search(const std::vector<Prepared> &prepared, const ReferenceQuery &q) {
    Answer answer;
    std::optional<Typed> typed, singer_typed;
    // The typed initials are judged before a single row is looked at, so text that cannot be typed
    // is an error even if the other conditions would leave no songs. Initials made of spaces alone
    // are dropped and restrict nothing.
    if (!q.initials.empty()) {
        typed = reference_typed(q.initials, q.jyutping);
        if (!typed) return answer.error = true, answer;
        if (typed->initials.empty()) typed.reset();
    }
    if (!q.singer_initials.empty()) {
        singer_typed = reference_typed(q.singer_initials, q.jyutping);
        if (!singer_typed) return answer.error = true, answer;
        if (singer_typed->initials.empty()) singer_typed.reset();
    }
    // The pointer leads into the prepared songs, which the caller keeps alive and unchanged while
    // the hits are sorted and copied out.
    struct Hit {
        const Song *song;
        bool exact;
    };
    std::vector<Hit> hits;
    for (const Prepared &p : prepared) {
        const Song &s = p.song;
        const std::string name = s.name.value_or(""), lang = s.language.value_or("");
        if (!q.languages.empty() && std::none_of(q.languages.begin(), q.languages.end(),
                                                 [&](const std::string &l) { return same_nocase(l, lang); }))
            continue;
        const std::optional<int64_t> w[3] = {s.w, s.w2, s.w3};
        bool strokes_ok = true;
        // The first stroke count is compared with W, the second with W2 and the third with W3, so
        // a query may hold at most three. A NULL column never matches, not even a count of 0.
        for (std::size_t i = 0; i < q.strokes.size(); ++i) strokes_ok = strokes_ok && w[i] && *w[i] == q.strokes[i];
        if (!strokes_ok) continue;
        if (q.characters >= 0 && sqlite_length(name) != q.characters) continue;
        if (q.first_year >= 0 || q.last_year >= 0) {
            // Once either bound is given, a song without a positive YNINT is left out, whichever
            // side the bound is on.
            if (!s.ynint || *s.ynint <= 0) continue;
            // The last two digits are cut off to leave the year: 199101 becomes 1991, which lies
            // inside a range of 1991 to 1995.
            const int64_t year = *s.ynint / 100;
            if ((q.first_year >= 0 && year < q.first_year) || (q.last_year >= 0 && year > q.last_year)) continue;
        }
        const int64_t type = s.type.value_or(0);
        // Mode 2 keeps types from 512 up and mode 1 keeps those below, where a NULL type counts as
        // 0. The kind is the low byte, so types 258 and 514 are both kind 2.
        if ((q.mode == 2 && type < 512) || (q.mode == 1 && type >= 512)) continue;
        if (q.type_kind >= 0 && (type & 0xFF) != q.type_kind) continue;
        const std::string &fname = p.folded_name, &fsinger = p.folded_singer;
        // Both sides are folded, so the two forms of a character meet. An empty condition is found
        // at position 0 and therefore lets each song through.
        if (fname.find(folded(q.title)) == std::string::npos) continue;
        if (fsinger.find(folded(q.singer)) == std::string::npos) continue;
        const std::string text = folded(q.text);
        if (fname.find(text) == std::string::npos && fsinger.find(text) == std::string::npos) continue;
        bool exact = false, singer_exact = false;
        if (typed && !reference_initials(p.name_elements, *typed, exact)) continue;
        if (singer_typed && !reference_initials(p.singer_elements, *singer_typed, singer_exact)) continue;
        // The name's initials decide exactness when both kinds were typed; the singer's count only
        // when no name initials were given. A query without initials marks its hits as not exact.
        hits.push_back({&s, typed ? exact : singer_exact});
    }
    // Exact hits come first, then fewer strokes with NULL ahead of the numbers, then the name by
    // its raw bytes, not its folded form. The SID is unique and comes last, so no two songs tie,
    // and answers can be compared position by position, pages included.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit &a, const Hit &b) {
        if (a.exact != b.exact) return a.exact;
        if (a.song->w != b.song->w) return a.song->w < b.song->w;  // nullopt first
        if (a.song->name != b.song->name) return a.song->name < b.song->name;
        return a.song->sid < b.song->sid;
    });
    answer.total = static_cast<int64_t>(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        // The offset counts hits and the limit counts songs already taken: with six hits, an
        // offset of 2 and a limit of 2, the third and fourth come back while the total stays 6.
        if (static_cast<int64_t>(i) < q.offset) continue;
        if (q.limit >= 0 && static_cast<int64_t>(answer.songs.size()) >= q.limit) break;
        answer.songs.emplace_back(hits[i].song->sid, hits[i].exact ? 1 : 0);
    }
    return answer;
}

// ---- the library ------------------------------------------------------

int collect(void *context, const dbutil_search_song *song) {
    // Copies the two numbers out and keeps no pointer to the song. It appends, so an Answer used
    // for a second search must be emptied first.
    static_cast<Answer *>(context)->songs.emplace_back(song->sid, song->exact);
    return 0;
}

// The options borrow the strings of q and the local pointer array instead of copying them, so
// these must stay in place until dbutil_search returns.
Answer library_search(sqlite3 *db, const ReferenceQuery &q) {
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    options.text = q.text.c_str();
    options.title = q.title.c_str();
    options.singer = q.singer.c_str();
    options.initials = q.initials.c_str();
    options.singer_initials = q.singer_initials.c_str();
    options.jyutping = q.jyutping;
    std::vector<const char *> languages;
    for (const std::string &l : q.languages) languages.push_back(l.c_str());
    options.languages = languages.data();
    options.language_count = static_cast<int>(languages.size());
    options.stroke_count = static_cast<int>(q.strokes.size());
    for (std::size_t i = 0; i < q.strokes.size(); ++i) options.strokes[i] = q.strokes[i];
    options.characters = q.characters;
    options.first_year = q.first_year;
    options.last_year = q.last_year;
    options.mode = q.mode;
    options.type_kind = q.type_kind;
    options.limit = q.limit;
    options.offset = q.offset;
    Answer answer;
    char why[256] = "";
    options.message = why;
    options.message_size = sizeof why;
    const int rc = dbutil_search(db, &options, collect, &answer, &answer.total);
    // SQLITE_ERROR is an expected result, the one given for initials that cannot be typed, and is
    // compared with the reference. Other failures are reported at once with the library's message.
    answer.error = rc == SQLITE_ERROR;
    if (rc != SQLITE_OK && rc != SQLITE_ERROR) ADD_FAILURE() << "dbutil_search: " << rc << " " << why;
    return answer;
}

// ---- the generated catalogue and queries ------------------------------

// Real characters: polyphonic ones (長 樂 了 行 重 好 乾 還), pairs of
// traditional and simplified forms (張 张, 愛 爱, 倫 伦, 國 国, 後 后,
// 樂 乐, 長 长, 萬 万, 幹 干), and others of common song names.
const char *const kHan[] = {"長", "长", "樂", "乐", "張", "张", "周", "杰", "倫", "伦", "愛", "爱", "你", "一",
                            "萬", "万", "年", "簡", "单", "單", "了", "行", "重", "好", "我", "的", "心", "月",
                            "亮", "代", "表", "小", "大", "天", "中", "國", "国", "乾", "干", "幹", "後", "后",
                            "還", "还", "夢", "梦", "雨", "風", "风", "吳", "吴", "陳", "陈", "學", "学", "友"};
// These pieces reach the other branches of reference_elements: words, digits of both widths,
// separators and characters that are not Han. Pieces picked one after another can join up: "Love"
// followed by "b" is one word and so one element.
const char *const kOther[] = {"Love", "LOVE", "ｌｏｖｅ",        "Ａ", "b", "3", "１", " ", "-", "の",
                              "!",    "한",   "\xF0\xA0\x80\x80"};

// The length counts pieces, not characters, as "Love" is one piece. About eight in ten are Han. A
// length of 0 gives an empty name, which is a different case from the NULL that generate_songs
// makes by leaving the field unset.
std::string random_name(std::mt19937 &random, int max_length) {
    std::uniform_int_distribution<int> length(0, max_length);
    std::uniform_int_distribution<int> pick_han(0, static_cast<int>(std::size(kHan)) - 1);
    std::uniform_int_distribution<int> pick_other(0, static_cast<int>(std::size(kOther)) - 1);
    std::uniform_int_distribution<int> kind(0, 9);
    std::string name;
    for (int n = length(random); n > 0; --n)
        name += kind(random) < 8 ? kHan[pick_han(random)] : kOther[pick_other(random)];
    return name;
}

std::vector<Song> generate_songs(std::mt19937 &random, int count) {
    std::vector<Song> songs;
    std::uniform_int_distribution<int> small(0, 9), stroke(0, 12), year(0, 3);
    const char *const languages[] = {"C", "c", "T", "E", ""};
    for (int i = 0; i < count; ++i) {
        Song s;
        // Steps of three leave free SIDs between the songs, and the tests rely on the pattern:
        // song 10 has SID 1030, song 13 has 1039 and song 14 has 1042.
        s.sid = 1000 + i * 3;
        if (small(random) != 0) s.name = random_name(random, 7);
        if (small(random) != 0) s.singer = random_name(random, 3);
        // The list has C in both cases, so that a language condition which respected case would
        // give a different answer from the reference.
        if (small(random) != 0) s.language = languages[small(random) % 5];
        // Gives 256 to 259, or about one time in five 512 to 515, so both sides of the 512
        // boundary occur, each with kinds 0 to 3.
        if (small(random) != 0) s.type = 256 + small(random) % 4 + (small(random) < 2 ? 256 : 0);
        if (small(random) != 0) s.w = stroke(random);
        if (small(random) != 0) s.w2 = stroke(random);
        s.w3 = stroke(random);
        if (year(random) != 0) s.ynint = 199001 + 100 * small(random);
        songs.push_back(s);
    }
    return songs;
}

void bind_optional_text(sqlite3_stmt *st, int i, const std::optional<std::string> &v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on how long
    // v lives. An empty string is still bound as text, since data() is not null; only a missing
    // value becomes NULL.
    if (v) sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, i);
}
void bind_optional_int(sqlite3_stmt *st, int i, const std::optional<int64_t> &v) {
    if (v) sqlite3_bind_int64(st, i, *v);
    else sqlite3_bind_null(st, i);
}

// Writes the songs with plain SQL, as any host could.
void store(const Database &db, const std::vector<Song> &songs) {
    // INSERT OR REPLACE lets the same function add songs and overwrite those whose SID is already
    // taken. The SID of a replaced row equals that of the new one, so a trigger on the insert is
    // enough to mark it.
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT OR REPLACE INTO song_tb (SID, N, A, L, TYPE, W, W2, W3, YNINT) "
                                 "VALUES (?,?,?,?,?,?,?,?,?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // One transaction around the loop spares a commit for each row, which matters when 45000 songs
    // are stored.
    db.exec("BEGIN");
    for (const Song &s : songs) {
        sqlite3_bind_int64(st, 1, s.sid);
        bind_optional_text(st, 2, s.name);
        bind_optional_text(st, 3, s.singer);
        bind_optional_text(st, 4, s.language);
        bind_optional_int(st, 5, s.type);
        bind_optional_int(st, 6, s.w);
        bind_optional_int(st, 7, s.w2);
        bind_optional_int(st, 8, s.w3);
        bind_optional_int(st, 9, s.ynint);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        // A statement must be reset before it can be bound again. Reset keeps the old bindings,
        // but each of the nine is bound anew for the next song, so nothing carries over.
        sqlite3_reset(st);
    }
    db.exec("COMMIT");
    sqlite3_finalize(st);
}

// One reading of a random song's name or singer, cut to a prefix, typed in
// a random system (or a random string now and then).
std::string typed_initials(std::mt19937 &random, const std::string &name, int system) {
    std::vector<Initials> elements = reference_elements(name);
    std::string typed;
    // A uniform distribution needs its lower bound not above its upper one, so the upper bound is
    // raised to 1 for a name without elements; the length is then set to 0 without drawing.
    std::uniform_int_distribution<std::size_t> cut(1, std::max<std::size_t>(elements.size(), 1));
    const std::size_t length = elements.empty() ? 0 : cut(random);
    for (std::size_t i = 0; i < length; ++i) {
        const std::set<std::string> &set = elements[i][static_cast<std::size_t>(system)];
        // A character with no reading in this system ends the typed text here. What was collected
        // so far is still a prefix of the name's initials.
        if (set.empty()) break;
        auto it = set.begin();
        std::advance(it, static_cast<long>(random() % set.size()));
        typed += *it;
    }
    if (random() % 8 == 0 && !typed.empty())
        typed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(typed[0])));
    return typed;
}

// A part of a text, written in the other form of its characters now and then.
std::string text_part(std::mt19937 &random, const std::string &text) {
    const std::vector<uint32_t> codes = code_points(text);
    if (codes.empty()) return "";
    const std::size_t start = random() % codes.size();
    // Takes one to three code points, and never more than remain after start. Cutting by code
    // point instead of by byte keeps the part valid UTF-8.
    const std::size_t length = 1 + random() % std::min<std::size_t>(3, codes.size() - start);
    std::string part;
    for (std::size_t i = start; i < start + length; ++i) part += utf8(codes[i]);
    if (random() % 4 == 0) part = folded(part);
    return part;
}

ReferenceQuery random_query(std::mt19937 &random, const std::vector<Song> &songs) {
    ReferenceQuery q;
    const Song &song = songs[random() % songs.size()];
    // Of ten queries, about four type initials of a name, one those of a singer, two look for a
    // text, one for a title, and two use a fixed string. The first eight are drawn from a song of
    // the catalogue, which keeps most queries finding something; the conditions added further down
    // can still narrow them to nothing.
    const int what = static_cast<int>(random() % 10);
    const int system = static_cast<int>(random() % 3);
    if (what < 4) {
        q.initials = typed_initials(random, song.name.value_or(""), system);
        // Only Jyutping needs the flag, as its letters look like pinyin. Zhuyin symbols show their
        // system themselves, and a zhuyin query made of nothing but Latin letters or digits means
        // the same in pinyin.
        q.jyutping = system == 2;
    } else if (what < 5) {
        q.singer_initials = typed_initials(random, song.singer.value_or(""), system);
        q.jyutping = system == 2;
    } else if (what < 7) {
        q.text = text_part(random, random() % 2 ? song.name.value_or("") : song.singer.value_or(""));
    } else if (what < 8) {
        q.title = text_part(random, song.name.value_or(""));
    } else {
        // "?" cannot be typed, so this list also exercises the error answer. "zh" counts as two
        // initials, z and h, not as one sound.
        const char *const letters[] = {"z", "c", "ㄓ", "l", "y", "ㄌ", "zh", "1", "q", "?", "ZJ"};
        q.initials = letters[random() % std::size(letters)];
    }
    if (random() % 3 == 0) q.strokes.push_back(static_cast<int>(random() % 13));
    if (random() % 6 == 0) q.characters = static_cast<int>(random() % 6);
    if (random() % 6 == 0) q.languages = {random() % 2 ? "c" : "T"};
    if (random() % 8 == 0) q.mode = static_cast<int>(random() % 3);
    if (random() % 10 == 0) q.type_kind = static_cast<int>(random() % 4);
    if (random() % 10 == 0) q.first_year = 1991, q.last_year = 1995;
    if (random() % 2 == 0) q.limit = static_cast<int64_t>(random() % 20);
    if (random() % 3 == 0) q.offset = static_cast<int64_t>(random() % 10);
    return q;
}

std::string describe(const ReferenceQuery &q) {
    return "text[" + q.text + "] title[" + q.title + "] initials[" + q.initials + "] singer_initials[" +
           q.singer_initials + "] jyutping " + std::to_string(q.jyutping) + " strokes " +
           std::to_string(q.strokes.size()) + " chars " + std::to_string(q.characters) + " limit " +
           std::to_string(q.limit) + " offset " + std::to_string(q.offset);
}

// SQLite gives INTERGER integer affinity because the word contains INT, but only the exact type
// INTEGER makes a primary key the rowid. SID is therefore a column apart from the rowid, with a
// unique index of its own.
void make_song_table(const Database &db) {
    db.exec(
        "CREATE TABLE song_tb (SID INTERGER PRIMARY KEY, N VARCHAR(128), A VARCHAR(128), L VARCHAR(16),"
        " TYPE INTERGER, W INTERGER, W2 INTERGER, W3 INTERGER, YNINT INTERGER)");
}

int compare_many(sqlite3 *db, const std::vector<Song> &songs, std::mt19937 &random, int count) {
    int differences = 0;
    // The songs must be what the table holds at this moment. A caller that changes the table with
    // SQL has to read it back with songs_of first, or the reference answers for other rows.
    const std::vector<Prepared> prepared = prepare_all(songs);
    int64_t found = 0;
    for (int i = 0; i < count; ++i) {
        const ReferenceQuery q = random_query(random, songs);
        const Answer expected = reference_search(prepared, q);
        found += expected.total > 0;
        const Answer got = library_search(db, q);
        // The order of the songs and their exact marks are part of the comparison, not just which
        // songs were found.
        if (got.error != expected.error || got.total != expected.total || got.songs != expected.songs) {
            // Only the first five differences are printed, so that a broken rule does not flood
            // the output; the count returned covers them all.
            if (++differences <= 5)
                ADD_FAILURE() << describe(q) << ": reference " << expected.total << " songs, library " << got.total;
        }
    }
    // Most queries come from the catalogue's own names: a generator that
    // stopped finding songs would prove nothing.
    EXPECT_GT(found, count / 2);
    return differences;
}

std::vector<Song> songs_of(const Database &db) {
    std::vector<Song> songs;
    sqlite3_stmt *st = nullptr;
    // Reading the table back means the reference need not replay the SQL changes in memory. No
    // ORDER BY is needed, as reference_search sorts its own hits.
    sqlite3_prepare_v2(db, "SELECT SID, N, A, L, TYPE, W, W2, W3, YNINT FROM song_tb", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        Song s;
        s.sid = sqlite3_column_int64(st, 0);
        const auto text = [&](int i) -> std::optional<std::string> {
            // The type is asked before the value, because it is the type that tells NULL from an
            // empty text, and SQLite leaves it undefined once a value has been converted.
            if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
            return std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, i)),
                               static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        };
        const auto number = [&](int i) -> std::optional<int64_t> {
            if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
            return sqlite3_column_int64(st, i);
        };
        s.name = text(1), s.singer = text(2), s.language = text(3);
        s.type = number(4), s.w = number(5), s.w2 = number(6), s.w3 = number(7), s.ynint = number(8);
        songs.push_back(s);
    }
    sqlite3_finalize(st);
    return songs;
}

TEST(SearchReference, ScanIndexAndMarkedIndexAnswerAsTheReference) {
    // The catalogue is a file because a second, read-only connection opens the same path further
    // down. The directory is declared before the connection and so is destroyed after it.
    testing_support::TempDir dir;
    const std::string path = dir.file("catalogue.db");
    // A fixed seed makes a failure repeatable. Songs and queries draw from this one generator, so
    // adding or removing a single draw changes everything generated after it.
    std::mt19937 random(20240611);
    std::vector<Song> songs = generate_songs(random, 1000);
    Database db(path);
    make_song_table(db);
    store(db, songs);

    EXPECT_EQ(compare_many(db, songs, random, 1000), 0) << "scan";

    ASSERT_EQ(dbutil_search_build_index(db), SQLITE_OK);
    EXPECT_EQ(dbutil_search_index_state(db, nullptr), 1);
    EXPECT_EQ(compare_many(db, songs, random, 2000), 0) << "fresh index";

    // A few changes by plain SQL: a writable search decides the marked
    // songs on their rows and leaves the index as it is.
    {
        std::vector<Song> few = generate_songs(random, 12);
        // The first six take SIDs 1000 to 1015 and replace songs already there; the other six,
        // from 90006 to 90011, are new to the index.
        for (std::size_t i = 0; i < few.size(); ++i)
            few[i].sid = i < 6 ? 1000 + 3 * static_cast<int64_t>(i) : 90000 + static_cast<int64_t>(i);
        store(db, few);
        db.exec("DELETE FROM song_tb WHERE SID IN (1030, 1033, 1036)");
        // A changed SID has to mark the old number and the new one, or the index would still offer
        // 1039 and would miss 95000.
        db.exec("UPDATE song_tb SET SID = 95000 WHERE SID = 1039");
        db.exec("UPDATE song_tb SET N = '長樂', W = 1 WHERE SID = 1042");
        songs = songs_of(db);
        int64_t marked = 0;
        EXPECT_EQ(dbutil_search_index_state(db, &marked), 1);
        // The changes touch 18 different SIDs: twelve stored, three deleted, two for the moved
        // song and one renamed. The upper bound makes sure that this part really tests marks
        // decided on their rows and not a rebuild.
        EXPECT_GT(marked, 10);
        EXPECT_LE(marked, ds::kMarksDecidedEachTime);
        EXPECT_EQ(compare_many(db, songs, random, 1000), 0) << "a few marks";
        EXPECT_EQ(dbutil_search_index_state(db, &marked), 1);
        EXPECT_GT(marked, 10) << "a few marks are decided on their rows, not folded in";
    }

    // Changes by plain SQL, seen through a read-only connection, which
    // cannot fold the marks in and so reads them on every search.
    std::vector<Song> changed = generate_songs(random, 300);
    // SIDs from 1000 to 2999 hit some songs of the catalogue and fall between others, so this both
    // replaces and adds. Where two of the changed songs draw the same SID, the later one wins.
    for (Song &s : changed) s.sid = 1000 + static_cast<int64_t>(random() % 2000);
    store(db, changed);
    db.exec("DELETE FROM song_tb WHERE SID % 7 = 0");
    // The subquery keeps a moved song off a SID already in use, which would break the primary key.
    // Two moved songs cannot meet, since their old SIDs are different multiples of 11.
    db.exec("UPDATE song_tb SET SID = SID + 1 WHERE SID % 11 = 0 AND SID + 1 NOT IN (SELECT SID FROM song_tb)");
    db.exec("UPDATE song_tb SET N = '長樂' WHERE SID % 13 = 0");
    songs = songs_of(db);
    {
        sqlite3 *reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        int64_t marked = 0;
        EXPECT_EQ(dbutil_search_index_state(reader, &marked), 1);
        // More marks than the limit are needed here, so that the writable search after this block
        // has to build the index anew.
        EXPECT_GT(marked, ds::kMarksDecidedEachTime);
        EXPECT_EQ(compare_many(reader, songs, random, 1000), 0) << "marked index, read-only";
        EXPECT_EQ(dbutil_search_index_state(reader, &marked), 1);
        EXPECT_GT(marked, 0) << "a read-only search folds nothing in";
        sqlite3_close(reader);
    }
    // A writable connection builds the index anew first, there being more
    // marks than a search decides on their rows.
    EXPECT_EQ(compare_many(db, songs, random, 1000), 0) << "built anew";
    // Starts at -1 so that the 0 expected below can only have been written by the call.
    int64_t marked = -1;
    EXPECT_EQ(dbutil_search_index_state(db, &marked), 1);
    EXPECT_EQ(marked, 0);
}

TEST(SearchReference, AnIndexBuiltOnSeveralThreadsAnswersAsTheReference) {
    // Enough songs that the build packs its lists on more than one thread.
    Database db;
    make_song_table(db);
    std::mt19937 random(7);
    std::vector<Song> songs = generate_songs(random, 45000);
    store(db, songs);
    ASSERT_EQ(dbutil_search_build_index(db), SQLITE_OK);
    // Far fewer queries than above, because the reference scans the whole catalogue for each one:
    // 150 queries over 45000 songs are already 6.75 million rows.
    EXPECT_EQ(compare_many(db, songs, random, 150), 0);
}

// ---- cases a person checks by eye -------------------------------------

struct Case {
    // The sids are listed in the order the search must return them, not merely as a set.
    const char *what;
    const char *initials;
    int jyutping;
    const char *text;
    std::vector<int64_t> sids;
};

TEST(Search, FindsByInitialsReadingsAndFoldedText) {
    Database db;
    make_song_table(db);
    db.exec(
        "INSERT INTO song_tb (SID, N, A, W) VALUES"
        " (1, '簡單愛', '周杰倫', 18), (2, '長城', '張學友', 8), (3, '长大', '张三', 4),"
        " (4, '快樂', '', 7), (5, '音乐', '', 9), (6, '愛你一萬年', '', 13), (7, 'Love 你', '', 90),"
        " (8, '１２３', '', 91), (9, '說好了', '', 14)");
    // 张 finds song 3 before song 2 because 张三 has W 4 and 張學友 has W 8, and neither is exact
    // without initials. "shl" is three initials, s, h and l for shuō hǎo le, and not sh followed
    // by l.
    const Case cases[] = {
        {"pinyin initials", "JDA", 0, nullptr, {1}},
        {"zhuyin initials", "ㄐㄉㄞ", 0, nullptr, {1}},
        {"a prefix of the initials", "jd", 0, nullptr, {1}},
        {"長 read cháng", "cc", 0, nullptr, {2}},
        {"長 read zhǎng", "zd", 0, nullptr, {3}},
        {"樂 read lè and yuè", "kl", 0, nullptr, {4}},
        {"乐 read yuè", "yy", 0, nullptr, {5}},
        {"Jyutping initials", "gdo", 1, nullptr, {1}},
        {"a Latin word by its first letter", "LN", 0, nullptr, {7}},
        {"full-width digits", "12", 0, nullptr, {8}},
        {"了 read le and liǎo", "shl", 0, nullptr, {9}},
        {"traditional meets simplified", nullptr, 0, "张", {3, 2}},
        {"a part of two characters", nullptr, 0, "你一", {6}},
        {"Latin case and width", nullptr, 0, "ＬＯＶＥ", {7}},
        {"the singer too", nullptr, 0, "杰伦", {1}},
    };
    for (const Case &c : cases) {
        // Each case runs first as a scan and then with an index, which is dropped again at the end
        // so that the next case starts without one.
        for (int indexed = 0; indexed < 2; ++indexed) {
            if (indexed) ASSERT_EQ(dbutil_search_build_index(db), SQLITE_OK);
            dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
            options.initials = c.initials;
            options.jyutping = c.jyutping;
            options.text = c.text;
            Answer answer;
            ASSERT_EQ(dbutil_search(db, &options, collect, &answer, &answer.total), SQLITE_OK) << c.what;
            std::vector<int64_t> sids;
            for (const auto &s : answer.songs) sids.push_back(s.first);
            EXPECT_EQ(sids, c.sids) << c.what << (indexed ? " (index)" : " (scan)");
            if (indexed) ASSERT_EQ(dbutil_search_drop_index(db), SQLITE_OK);
        }
    }
}

TEST(Search, ExactInitialsFirstThenStrokesThenName) {
    Database db;
    make_song_table(db);
    db.exec(
        "INSERT INTO song_tb (SID, N, W) VALUES (1, '周杰倫之歌', 8), (2, '周杰倫', 8), (3, '張家樂', 11),"
        " (4, '追加', 9), (5, '在家', 6), (6, '之間', 4)");
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    options.initials = "zj";
    Answer answer;
    ASSERT_EQ(dbutil_search(db, &options, collect, &answer, &answer.total), SQLITE_OK);
    // 之間, 在家 and 追加 are read in full by zj, so they lead, ordered by W 4, 6 and 9. The rest only
    // begin with zj: songs 2 and 1 share W 8, where the shorter name sorts first as a prefix of
    // the longer, and 張家樂 with W 11 comes last.
    const std::vector<std::pair<int64_t, int>> expected = {{6, 1}, {5, 1}, {4, 1}, {2, 0}, {1, 0}, {3, 0}};
    EXPECT_EQ(answer.songs, expected);
    options.offset = 2;
    options.limit = 2;
    // collect appends, so the first answer has to be cleared before the page is fetched.
    answer = Answer();
    ASSERT_EQ(dbutil_search(db, &options, collect, &answer, &answer.total), SQLITE_OK);
    const std::vector<std::pair<int64_t, int>> page = {{4, 1}, {2, 0}};
    EXPECT_EQ(answer.songs, page);
    EXPECT_EQ(answer.total, 6);
}

TEST(Search, RefusesWhatCannotBeTypedAndBadCalls) {
    Database db;
    make_song_table(db);
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    options.initials = "z張";
    Answer answer;
    EXPECT_EQ(dbutil_search(db, &options, collect, &answer, nullptr), SQLITE_ERROR);
    // Each bad value is taken back before the next is set, so that every call is refused for one
    // reason only. Text that cannot be typed gives SQLITE_ERROR, while the wrong calls below give
    // SQLITE_MISUSE.
    options.initials = nullptr;
    options.stroke_count = 4;
    EXPECT_EQ(dbutil_search(db, &options, collect, &answer, nullptr), SQLITE_MISUSE);
    options.stroke_count = 0;
    options.size = sizeof options - 1;
    EXPECT_EQ(dbutil_search(db, &options, collect, &answer, nullptr), SQLITE_MISUSE);
    Database empty;
    options.size = sizeof options;
    // The options are valid again here; what is wrong is the database, which has no song_tb.
    EXPECT_EQ(dbutil_search(empty, &options, collect, &answer, nullptr), SQLITE_MISUSE);
    EXPECT_EQ(dbutil_search_build_index(empty), SQLITE_MISUSE);
}

TEST(SearchIndex, UntrustedWithoutItsTriggersAndScannedInstead) {
    Database db;
    make_song_table(db);
    db.exec("INSERT INTO song_tb (SID, N) VALUES (1, '周杰倫')");
    ASSERT_EQ(dbutil_search_build_index(db), SQLITE_OK);
    // A trigger dropped, then a write the index cannot see.
    db.exec("DROP TRIGGER \"dbutil:search_insert\"");
    db.exec("INSERT INTO song_tb (SID, N) VALUES (2, '周末')");
    // State 2 is an index that is there but not trusted, against 1 for one in use.
    EXPECT_EQ(dbutil_search_index_state(db, nullptr), 2);
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    options.initials = "zm";
    Answer answer;
    ASSERT_EQ(dbutil_search(db, &options, collect, &answer, nullptr), SQLITE_OK);
    // Song 2 was written after the trigger had gone, so it is neither in the index nor marked.
    // Finding it shows that the rows themselves were scanned.
    ASSERT_EQ(answer.songs.size(), 1u);
    EXPECT_EQ(answer.songs[0].first, 2);
    // song_tb replaced: its triggers went with it.
    ASSERT_EQ(dbutil_search_build_index(db), SQLITE_OK);
    // SQLite moves the triggers along with the renamed table, so the new song_tb starts without
    // them while the index tables are still in the database.
    db.exec("ALTER TABLE song_tb RENAME TO old_tb");
    make_song_table(db);
    EXPECT_EQ(dbutil_search_index_state(db, nullptr), 2);
}

TEST(SearchIndex, TriggersNeedNothingButSqlite) {
    // A host that never loaded the library writes the catalogue: its own
    // connection, no function registered, and the marks are there.
    testing_support::TempDir dir;
    const std::string path = dir.file("c.db");
    {
        Database db(path);
        make_song_table(db);
        ASSERT_EQ(dbutil_search_build_index(db), SQLITE_OK);
    }
    Database host(path);
    host.exec(
        "INSERT INTO song_tb (SID, N) VALUES (5, 'x'); UPDATE song_tb SET SID = 6 WHERE SID = 5;"
        "DELETE FROM song_tb WHERE SID = 6");
    // The insert marks 5, the update marks 5 and 6, and the delete marks 6; each SID is kept only
    // once.
    EXPECT_EQ(host.rows("SELECT sid FROM \"dbutil:search_dirty\" ORDER BY sid"), (std::vector<std::string>{"5", "6"}));
    EXPECT_EQ(host.value("PRAGMA integrity_check"), "ok");
}

TEST(SearchIndex, AnIndexOfTheFormatBeforeIsBuiltAnewOnFirstWritableUse) {
    testing_support::TempDir dir;
    const std::string path = dir.file("c.db");
    Database db(path);
    make_song_table(db);
    db.exec("INSERT INTO song_tb (SID, N, A) VALUES (1, '周杰倫', '周杰倫'), (2, '周末', ''), (3, '簡單愛', '')");
    // The index as the format before posting lists left it.
    db.exec(
        "CREATE TABLE \"dbutil:search_meta\" (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;"
        "CREATE TABLE \"dbutil:search_key\" (kind INTEGER, key TEXT, sid INTEGER, partial INTEGER,"
        " PRIMARY KEY (kind, key, sid)) WITHOUT ROWID;"
        "CREATE TABLE \"dbutil:search_gram\" (gram TEXT, sid INTEGER, PRIMARY KEY (gram, sid)) WITHOUT ROWID;"
        "CREATE TABLE \"dbutil:search_dirty\" (sid PRIMARY KEY) WITHOUT ROWID;"
        "CREATE TRIGGER \"dbutil:search_insert\" AFTER INSERT ON song_tb BEGIN"
        " INSERT OR IGNORE INTO \"dbutil:search_dirty\" (sid) VALUES (NEW.SID); END;"
        "CREATE TRIGGER \"dbutil:search_update\" AFTER UPDATE ON song_tb BEGIN"
        " INSERT OR IGNORE INTO \"dbutil:search_dirty\" (sid) VALUES (OLD.SID);"
        " INSERT OR IGNORE INTO \"dbutil:search_dirty\" (sid) VALUES (NEW.SID); END;"
        "CREATE TRIGGER \"dbutil:search_delete\" AFTER DELETE ON song_tb BEGIN"
        " INSERT OR IGNORE INTO \"dbutil:search_dirty\" (sid) VALUES (OLD.SID); END;");
    // The stored text carries the current Unicode version, so it is the format alone that makes
    // this index out of date.
    db.exec(std::string("INSERT INTO \"dbutil:search_meta\" VALUES ('format', 'search index 2 unicode ") +
            ds::kUnicodeVersion + "')");
    db.exec("INSERT INTO \"dbutil:search_key\" VALUES (0, 'zm', 1, 0)");  // stale: it names song 1
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    options.initials = "zm";
    // 周末 reads z, m in full, hence exact. Song 1 reads z, j, l and cannot match, so its appearance
    // would mean that the stale key had been used.
    const std::vector<std::pair<int64_t, int>> weekend = {{2, 1}};
    {
        // Read-only: not trusted, scanned.
        sqlite3 *reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        Answer answer;
        ASSERT_EQ(dbutil_search(reader, &options, collect, &answer, &answer.total), SQLITE_OK);
        EXPECT_EQ(answer.songs, weekend);
        EXPECT_EQ(dbutil_search_index_state(reader, nullptr), 2);
        sqlite3_close(reader);
    }
    Answer answer;
    ASSERT_EQ(dbutil_search(db, &options, collect, &answer, &answer.total), SQLITE_OK);
    EXPECT_EQ(answer.songs, weekend);
    EXPECT_EQ(dbutil_search_index_state(db, nullptr), 1);
    EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_master WHERE name IN ('dbutil:search_key', 'dbutil:search_gram')"),
              "0");
    // And the triggers it keeps still mark.
    db.exec("INSERT INTO song_tb (SID, N) VALUES (4, '周末愉快')");
    answer = Answer();
    ASSERT_EQ(dbutil_search(db, &options, collect, &answer, &answer.total), SQLITE_OK);
    // 周末愉快 begins with zm and joins 周末. It was inserted after the rebuild, so it is found only if
    // a trigger marked it.
    EXPECT_EQ(answer.total, 2);
}

TEST(SearchIndex, PackedListsRoundTripAndADamagedOneIsRefused) {
    const std::vector<uint32_t> ordinals = {0, 1, 2, 127, 128, 129, 16511, 16512, 2097279, 4294967295u};
    std::string packed;
    // Starts below the smallest ordinal, so that 0 can be the first in a list. The 64-bit type
    // holds both this -1 and 4294967295, the largest ordinal.
    int64_t last = -1;
    for (const uint32_t ordinal : ordinals) ds::append_ordinal(packed, last, ordinal);
    // The 7 shows that decoding appends. Were the vector cleared instead, the erase below would
    // remove the real first ordinal and the comparison would fail.
    std::vector<uint32_t> back = {7};  // appended to
    ASSERT_TRUE(ds::decode_list(reinterpret_cast<const unsigned char *>(packed.data()), packed.size(), back));
    back.erase(back.begin());
    EXPECT_EQ(back, ordinals);
    const std::string broken[] = {std::string("\x80"), std::string("\xff\xff\xff\xff\xff\x7f"),
                                  std::string("\x01\xff\xff\xff\xff\x0f")};
    for (const std::string &bytes : broken) {
        std::vector<uint32_t> out;
        EXPECT_FALSE(ds::decode_list(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out));
    }

    Database db;
    make_song_table(db);
    db.exec("INSERT INTO song_tb (SID, N) VALUES (1, '周杰倫'), (2, '周末')");
    ASSERT_EQ(dbutil_search_build_index(db), SQLITE_OK);
    // Puts one of the byte strings refused above into each stored list, so whichever list the
    // query reads is damaged. The search must then fail with SQLITE_CORRUPT and hand over no
    // songs, not return a partial answer.
    db.exec("UPDATE \"dbutil:search_post\" SET list = x'80'");
    dbutil_search_options options = DBUTIL_SEARCH_OPTIONS_INIT;
    options.initials = "z";
    char why[128] = "";
    options.message = why;
    options.message_size = sizeof why;
    Answer answer;
    EXPECT_EQ(dbutil_search(db, &options, collect, &answer, &answer.total), SQLITE_CORRUPT);
    EXPECT_TRUE(answer.songs.empty());
    EXPECT_NE(std::string(why).find("index is damaged"), std::string::npos) << why;
}

TEST(SearchReadings, ComeFromUnihanOfTheStatedVersion) {
    EXPECT_STREQ(dbutil_search_unicode_version(), ds::kUnicodeVersion);
    EXPECT_GT(ds::kHanEntryCount, 40000u);
    // 長 has cháng and zhǎng; zhuyin from the syllable table.
    const ds::Readings r = ds::readings_of(0x9577);
    // Only the presence of the expected readings is checked, so further readings in the table do
    // no harm. The tone is added to the pinyin as a digit, which gives chang2 and zhang3; the
    // zhuyin is compared without a tone.
    std::set<std::string> pinyin, zhuyin;
    for (int i = 0; i < r.mandarin_count; ++i) {
        pinyin.insert(ds::pinyin_text(r.mandarin[i]) + std::to_string(ds::tone_of(r.mandarin[i])));
        zhuyin.insert(ds::zhuyin_text(r.mandarin[i]));
    }
    EXPECT_TRUE(pinyin.count("chang2") && pinyin.count("zhang3"));
    EXPECT_TRUE(zhuyin.count("ㄔㄤ") && zhuyin.count("ㄓㄤ"));
    EXPECT_EQ(ds::fold_code(0x5F35), 0x5F20u);  // 張 to 张
    EXPECT_EQ(ds::fold_code(0xFF21), uint32_t{'a'});
    EXPECT_EQ(ds::fold_code(0xFF76), 0x30ABu);  // half-width カ
}

}  // namespace
