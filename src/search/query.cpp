/*
 * Decides whether a song row satisfies a search, and builds the keys that put names in reading
 * order. The caller's options are checked and folded once into a query, each statement row is
 * copied into a song row, and the decision then needs only those two. Typed initials are compared
 * with a text element by element, where an element is a run of Latin letters, a single digit, or a
 * character that has readings or is Han. Spaces, punctuation and other characters are passed over
 * in that comparison, but they do count in sort keys.
 */
#include "search/query.h"

#include "dbutil.h"
#include "search/readings_data.h"

#include <algorithm>

namespace dbutil::search {

// A single zhuyin symbol anywhere makes the whole input zhuyin, whatever jyutping says. Letters
// typed beside it stay in codes and can then match only Latin words, because a Han character is
// tested by its first zhuyin symbol.
bool parse_initials(std::string_view typed, bool jyutping, TypedInitials &out, std::string &error) {
    out.codes.clear();
    bool zhuyin = false;
    // decode_utf8 sets length, and the loop header adds it to at, so the continue for a space
    // still moves on.
    for (std::size_t at = 0, length = 0; at < typed.size(); at += length) {
        const uint32_t code = fold_code(decode_utf8(typed, at, length));
        if (code == ' ') continue;
        if (is_latin_letter(code) || is_digit(code)) {
            out.codes.push_back(code);
        } else if (is_zhuyin(code)) {
            zhuyin = true;
            out.codes.push_back(code);
        } else {
            error = "initials take Latin letters, digits and zhuyin symbols";
            return false;
        }
    }
    out.system = zhuyin ? System::zhuyin : jyutping ? System::jyutping : System::pinyin;
    return true;
}

// A prefix test: three codes against five elements can match but not exactly. No codes match
// everything, exactly only when there are no elements either.
bool initials_match(const std::vector<Element> &elements, const TypedInitials &typed, bool &exact) {
    exact = false;
    // Must come before the loop, which indexes elements by the position of each code.
    if (typed.codes.size() > elements.size()) return false;
    const int system = static_cast<int>(typed.system);
    for (std::size_t i = 0; i < typed.codes.size(); ++i) {
        if (!elements[i].initials[system].contains(typed.codes[i])) return false;
    }
    exact = typed.codes.size() == elements.size();
    return true;
}

namespace {

// The elements of a text one at a time, as elements_of finds them.
struct ElementReader {
    // A view only: the text must outlive the reader.
    std::string_view text;
    // Byte offset of the first character not yet read; it moves forward only, so one reader serves
    // one pass.
    std::size_t at = 0;
    // The next element's initials test for wanted: true when there is one
    // (then matches says whether wanted is among its initials).
    bool next(System system, uint32_t wanted, bool &matches) {
        while (at < text.size()) {
            std::size_t length = 0;
            const uint32_t code = decode_utf8(text, at, length);
            const uint32_t folded = fold_code(code);
            // Moved past the character before it is classified, so every return leaves the reader
            // at the next one.
            at += length;
            if (is_latin_letter(folded)) {
                // The word's first letter; the rest of the word is no element.
                while (at < text.size()) {
                    // n stays separate from length, and a non-letter is not consumed: "Love 24"
                    // gives the elements l, 2 and 4.
                    std::size_t n = 0;
                    if (!is_latin_letter(fold_code(decode_utf8(text, at, n)))) break;
                    at += n;
                }
                matches = folded == wanted;
                return true;
            }
            if (is_digit(folded)) {
                matches = folded == wanted;
                return true;
            }
            const Readings readings = readings_of(code);
            // A Han character without readings is still an element. It matches no initial, so it
            // fails a code typed for it and keeps a shorter input from being exact.
            if (readings.mandarin_count == 0 && readings.cantonese_count == 0 && !is_han(folded)) continue;
            matches = false;
            if (system == System::jyutping) {
                for (int i = 0; i < readings.cantonese_count && !matches; ++i)
                    matches = static_cast<unsigned char>(jyutping_text(readings.cantonese[i])[0]) == wanted;
            } else {
                // One matching reading is enough, so a character with several readings can be
                // found by the initial of each.
                for (int i = 0; i < readings.mandarin_count && !matches; ++i) {
                    std::size_t n = 0;
                    matches = system == System::pinyin
                                  ? static_cast<unsigned char>(pinyin_text(readings.mandarin[i])[0]) == wanted
                                  : decode_utf8(zhuyin_text(readings.mandarin[i]), 0, n) == wanted;
                }
            }
            return true;
        }
        return false;
    }
};

// initials_match on the text itself, element by element, stopping at the
// first that fails.
bool initials_match_text(std::string_view text, const TypedInitials &typed, bool &exact) {
    exact = false;
    ElementReader reader{text};
    for (const uint32_t wanted : typed.codes) {
        bool matches = false;
        if (!reader.next(typed.system, wanted, matches) || !matches) return false;
    }
    // Asks only whether another element follows; the wanted code 0 is a filler and its result is
    // dropped. Trailing punctuation is no element, so it leaves the match exact.
    bool ignored = false;
    exact = !reader.next(typed.system, 0, ignored);
    return true;
}

bool set_text(const char *given, std::string &out) {
    out = given ? fold_text(given) : std::string();
    return true;
}

// Null, empty or all-space input leaves out unset, which means no condition on initials. On a
// parse error out is unset as well, and error holds the reason.
bool set_initials(const char *given, bool jyutping, std::optional<TypedInitials> &out, std::string &error) {
    out.reset();
    if (!given) return true;
    TypedInitials typed;
    if (!parse_initials(given, jyutping, typed, error)) return false;
    if (!typed.codes.empty()) out = std::move(typed);
    return true;
}

// Bytes of 0x80 and above pass unchanged, so multibyte UTF-8 characters are compared exactly.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// SQLite's NOCASE: ASCII letters in either case are the same.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return needle.empty() || haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Stops at the first bad value and leaves query partly filled, so it is usable only after true.
// Languages are appended, so query should start out fresh.
bool make_query(const dbutil_search_options &options, Query &query, std::string &error) {
    set_text(options.text, query.text);
    set_text(options.title, query.title);
    set_text(options.singer, query.singer);
    if (!set_initials(options.initials, options.jyutping != 0, query.initials, error)) return false;
    if (!set_initials(options.singer_initials, options.jyutping != 0, query.singer_initials, error)) return false;
    // A null list is accepted only with a count of 0; the loop below reads the list without
    // another check.
    if (options.language_count < 0 || (options.language_count > 0 && !options.languages)) {
        error = "bad language list";
        return false;
    }
    for (int i = 0; i < options.language_count; ++i)
        query.languages.emplace_back(options.languages[i] ? options.languages[i] : "");
    // The upper bound matters to row_matches, which uses each stroke's position as an index into
    // an array of three columns.
    if (options.stroke_count < 0 || options.stroke_count > 3) {
        error = "stroke_count is 0 to 3";
        return false;
    }
    query.strokes.assign(options.strokes, options.strokes + options.stroke_count);
    query.characters = options.characters;
    query.first_year = options.first_year;
    query.last_year = options.last_year;
    if (options.mode < DBUTIL_SEARCH_ANY_SONG || options.mode > DBUTIL_SEARCH_OPEN_SONGS) {
        error = "unknown mode";
        return false;
    }
    query.mode = options.mode;
    query.type_kind = options.type_kind;
    query.limit = options.limit;
    query.offset = options.offset < 0 ? 0 : options.offset;
    return true;
}

namespace {

// sqlite3_column_int64 gives 0 for NULL, so the type is asked first to keep NULL apart from a
// stored 0.
std::optional<int64_t> optional_integer(sqlite3_stmt *statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(statement, column);
}

// The text is fetched before its byte count, since fetching may convert the value to UTF-8 and the
// count must describe that form. The bytes are copied because SQLite's pointer does not outlast
// the next step.
void read_text(sqlite3_stmt *statement, int column, std::string &out, bool &null) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    null = text == nullptr;
    out.assign(text ? text : "", text ? static_cast<std::size_t>(sqlite3_column_bytes(statement, column)) : 0);
}

}  // namespace

// The column numbers follow the order of kSongColumns; a change to one needs the same change to
// the other.
void read_row(sqlite3_stmt *statement, SongRow &row) {
    row.sid = sqlite3_column_int64(statement, 0);
    read_text(statement, 1, row.name, row.name_null);
    read_text(statement, 2, row.singer, row.singer_null);
    read_text(statement, 3, row.language, row.language_null);
    row.type = optional_integer(statement, 4);
    row.w = optional_integer(statement, 5);
    row.w2 = optional_integer(statement, 6);
    row.w3 = optional_integer(statement, 7);
    row.ynint = optional_integer(statement, 8);
}

bool box_before(const SongRow &a, const SongRow &b) {
    if (a.w.has_value() != b.w.has_value()) return !a.w.has_value();
    if (a.w && *a.w != *b.w) return *a.w < *b.w;
    // A NULL name and an empty one both hold "", so only the flag tells them apart.
    if (a.name_null != b.name_null) return a.name_null;
    const int order = a.name.compare(b.name);
    if (order != 0) return order < 0;
    // SID settles equal W and N, so rows with different SIDs never tie.
    return a.sid < b.sid;
}

// Counts up to the first zero byte. A byte from 0xC0 up takes the continuation bytes after it
// along, so "A" and a three-byte character make 2; a stray continuation byte counts as one
// character.
int64_t character_count(std::string_view text) {
    int64_t count = 0;
    for (std::size_t i = 0; i < text.size() && text[i] != '\0';) {
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        ++count;
        if (c >= 0xC0) {
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return count;
}

// The cheap column tests run first, and folding and reading lookups come last, for rows that
// passed the rest. exact stays false on each refusal, and also when no initials were asked for.
bool row_matches(const Query &query, const SongRow &row, bool &exact) {
    exact = false;
    if (!query.languages.empty()) {
        bool any = false;
        for (const std::string &language : query.languages) any = any || equal_nocase(row.language, language);
        if (!any) return false;
    }
    // Null stands for a NULL column, which fails a stroke condition. The pointers reach into row,
    // so nothing is copied.
    const int64_t *stroke_columns[] = {row.w ? &*row.w : nullptr, row.w2 ? &*row.w2 : nullptr,
                                       row.w3 ? &*row.w3 : nullptr};
    for (std::size_t i = 0; i < query.strokes.size(); ++i) {
        if (!stroke_columns[i] || *stroke_columns[i] != query.strokes[i]) return false;
    }
    // A negative count means no condition; 0 asks for empty names.
    if (query.characters >= 0 && character_count(row.name) != query.characters) return false;
    if (query.first_year >= 0 || query.last_year >= 0) {
        // With either bound set, a row whose YNINT is NULL or not positive is refused, even if
        // only a last year was given.
        if (!row.ynint || *row.ynint <= 0) return false;
        // YNINT holds the year times 100 plus the month: 199807 gives 1998.
        const int64_t year = *row.ynint / 100;
        if (query.first_year >= 0 && year < query.first_year) return false;
        if (query.last_year >= 0 && year > query.last_year) return false;
    }
    const int64_t type = row.type.value_or(0);
    if (query.mode == DBUTIL_SEARCH_OPEN_SONGS && type < DBUTIL_TYPE_OPEN_SONG_BASE) return false;
    if (query.mode == DBUTIL_SEARCH_NORMAL_SONGS && type >= DBUTIL_TYPE_OPEN_SONG_BASE) return false;
    // Only the low byte is the kind, so a type of 0x0203 has kind 3.
    if (query.type_kind >= 0 && (type & 0xFF) != query.type_kind) return false;
    if (!query.title.empty() || !query.singer.empty() || !query.text.empty()) {
        // The query's texts were folded by make_query, so the row's must be folded the same way
        // before the search for substrings.
        const std::string name = fold_text(row.name);
        const std::string singer = fold_text(row.singer);
        if (!contains(name, query.title) || !contains(singer, query.singer)) return false;
        if (!query.text.empty() && !contains(name, query.text) && !contains(singer, query.text)) return false;
    }
    bool name_exact = false, singer_exact = false;
    if (query.initials && !initials_match_text(row.name, *query.initials, name_exact)) return false;
    if (query.singer_initials && !initials_match_text(row.singer, *query.singer_initials, singer_exact)) return false;
    // The song name's initials decide exactness when both kinds are asked for; the singer's count
    // only when they stand alone.
    exact = query.initials ? name_exact : singer_exact;
    return true;
}

namespace {

// The byte 0x01 sorts below any letter, so a syllable comes before a longer one that begins with
// it, whatever their tones.
void add_tone(std::string &key, uint16_t reading) {
    key += '\x01';
    key += static_cast<char>('0' + tone_of(reading));
}

}  // namespace

// Keys are meant to be compared byte by byte. A marker opens each character's part: 0x10 for
// digits, 0x20 for Latin letters, 0x30 for characters with a reading in the system, 0x40 for the
// rest, so the groups sort in that order. Only the first reading counts.
std::string sort_key(std::string_view text, System system) {
    std::string key;
    for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
        const uint32_t code = decode_utf8(text, at, length);
        const uint32_t folded = fold_code(code);
        if (is_digit(folded)) {
            key += '\x10';
            key += static_cast<char>(folded);
            continue;
        }
        if (is_latin_letter(folded)) {
            key += '\x20';
            key += static_cast<char>(folded);
            continue;
        }
        const Readings readings = readings_of(code);
        if (system == System::jyutping && readings.cantonese_count > 0) {
            key += '\x30';
            key += jyutping_text(readings.cantonese[0]);
            add_tone(key, readings.cantonese[0]);
        } else if (system != System::jyutping && readings.mandarin_count > 0) {
            key += '\x30';
            if (system == System::pinyin) {
                // ü as u with a difference of its own before the tone, as
                // collations take it: lu, then lü, before luo.
                const std::string_view pinyin = pinyin_text(readings.mandarin[0]);
                for (const char c : pinyin) key += c == 'v' ? 'u' : c;
                // With tone 4, lu ends in 0x01 "04" and lü in 0x01 "14", so every lu precedes
                // every lü; luo has "o" where they have 0x01 and follows both.
                key += '\x01';
                key += pinyin.find('v') == std::string_view::npos ? '0' : '1';
                key += static_cast<char>('0' + tone_of(readings.mandarin[0]));
                continue;
            } else {
                // U+3105 becomes 0x45, for example; every result lies above the 0x01 that add_tone
                // puts before the tone.
                const std::string_view zhuyin = zhuyin_text(readings.mandarin[0]);
                // Each symbol as one byte, in the order of the Bopomofo block.
                for (std::size_t z = 0, n = 0; z < zhuyin.size(); z += n)
                    key += static_cast<char>(0x40 + (decode_utf8(zhuyin, z, n) - 0x3100));
            }
            add_tone(key, readings.mandarin[0]);
        } else {
            // Under jyutping this also takes characters that have only Mandarin readings. Spaces
            // and punctuation land here too, ordered by their folded code.
            key += '\x40';
            append_utf8(key, folded);
        }
    }
    return key;
}

}  // namespace dbutil::search
