// Writing and reading the signed index of an update channel.
#include "ship/channel_index.h"

#include "dbutil.h"

#include <ctime>

namespace dbutil {

namespace {

// Turns an Index into signed text and back. write_index checks the index, writes the format line,
// five keyed lines and one line per file, then signs all of that and appends the signature line.
// read_index goes the other way: it finds the last line, checks the key id and the signature, and
// only then lets read_body parse what was signed. Both directions end in the same rules,
// index_problem, so the writer refuses what the reader would refuse under them. Problems come back
// as text, where an empty string means none.
constexpr std::string_view kFormatLine = "dbutil-channel-index 1";
constexpr std::string_view kSignatureKeyword = "signature";

// The keyed lines before the files, in their order.
enum HeaderLine { kChannel, kVersion, kFingerprint, kPublished, kExpires, kHeaderLines };
constexpr std::string_view kHeaderKeywords[kHeaderLines] = {"channel", "version", "fingerprint", "published",
                                                            "expires"};
constexpr std::string_view kFileKeyword = "file";

bool is_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A channel or file name: letters, digits, '.', '_' and '-', not starting
// with '.', at most limit - 1 bytes (the C buffers hold limit).
bool is_name(std::string_view text, std::size_t limit) {
    if (text.empty() || text.size() >= limit || text.front() == '.') return false;
    for (const char c : text) {
        if (!is_name_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A fingerprint as the catalogue's identity writes it: lower-case
// hexadecimal digits, DBUTIL_FINGERPRINT_TEXT - 1 of them.
bool is_fingerprint(std::string_view text) {
    if (text.size() != DBUTIL_FINGERPRINT_TEXT - 1) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A number in its one spelling: decimal digits, no sign, no leading zero.
bool read_number(std::string_view text, uint64_t maximum, uint64_t &value) {
    // Nineteen digits are enough for INT64_MAX, and the largest such number, 9999999999999999999,
    // still fits in uint64_t. The sum below therefore cannot wrap before it is compared with
    // maximum. "0" passes, "07" does not.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= maximum;
}

bool read_signed_number(std::string_view text, int64_t &value) {
    uint64_t number = 0;
    if (!read_number(text, INT64_MAX, number)) return false;
    value = static_cast<int64_t>(number);
    return true;
}

// Hexadecimal as the writer writes it: lower-case digits only, so that an
// index has one spelling.
bool read_hex(std::string_view text, unsigned char *bytes, std::size_t size) {
    for (const char c : text) {
        if (c >= 'A' && c <= 'F') return false;
    }
    return from_hex(text, bytes, size);
}

// Splits text at single spaces; false when a part is empty.
bool split_words(std::string_view text, std::vector<std::string_view> &words) {
    words.clear();
    for (;;) {
        const std::size_t space = text.find(' ');
        words.push_back(text.substr(0, space));
        if (words.back().empty()) return false;
        if (space == std::string_view::npos) return true;
        text.remove_prefix(space + 1);
    }
}

// Reads the signed body line by line; an empty result means it is an index.
std::string read_body(std::string_view body, Index &index) {
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        // Each line must be closed, so a cut-off last line is refused. A '\r' before the line end
        // stays in the line, and the format line then no longer matches.
        if (end == std::string_view::npos) return "the last line has no line end";
        lines.push_back(body.substr(0, end));
        body.remove_prefix(end + 1);
    }
    if (lines.empty() || lines.front() != kFormatLine)
        return "it does not start with \"" + std::string(kFormatLine) + "\"";
    // At least 1 + 5 + 1 = 7 lines, which also makes the fixed header positions below safe to
    // index.
    if (lines.size() < 1 + kHeaderLines + 1) return "it lists no file";
    std::vector<std::string_view> words;
    std::string_view values[kHeaderLines];
    for (int i = 0; i < kHeaderLines; ++i) {
        if (!split_words(lines[1 + static_cast<std::size_t>(i)], words) || words.size() != 2 ||
            words[0] != kHeaderKeywords[i])
            return "line " + std::to_string(i + 2) + " is not \"" + std::string(kHeaderKeywords[i]) + " VALUE\"";
        values[i] = words[1];
    }
    // Fields are stored as they are read, so after a returned problem index may be partly filled
    // and must not be used.
    index.channel = std::string(values[kChannel]);
    index.fingerprint = std::string(values[kFingerprint]);
    uint64_t version = 0;
    // Zero is refused here although it is well spelled, as versions start at 1.
    if (!read_number(values[kVersion], INT64_MAX, version) || version == 0) return "the version is not a number";
    index.version = static_cast<int64_t>(version);
    if (!read_signed_number(values[kPublished], index.published) ||
        !read_signed_number(values[kExpires], index.expires))
        return "a time is not a number";
    for (std::size_t i = 1 + kHeaderLines; i < lines.size(); ++i) {
        if (!split_words(lines[i], words) || words.size() != 6 || words[0] != kFileKeyword)
            return "line " + std::to_string(i + 1) + " is not \"file NAME SIZE SHA256 BASE TARGET\"";
        IndexFile file;
        file.name = std::string(words[1]);
        if (!read_number(words[2], INT64_MAX, file.size) || !read_hex(words[3], file.sha256.data(), file.sha256.size()))
            return "line " + std::to_string(i + 1) + " has no size or SHA-256";
        file.base = std::string(words[4]);
        file.target = std::string(words[5]);
        index.files.push_back(std::move(file));
    }
    // The loop above checks only the form of each line; names, fingerprints and duplicates are
    // judged here, once all files are known.
    return index_problem(index);
}

}  // namespace

std::string index_problem(const Index &index) {
    if (!is_name(index.channel, DBUTIL_CHANNEL_NAME_SIZE)) return "the channel name is not a plain name";
    if (index.version < 1) return "the version is below 1";
    if (!is_fingerprint(index.fingerprint)) return "the fingerprint is not one";
    if (index.files.empty() || index.files.size() > DBUTIL_CHANNEL_MAX_FILES) return "it lists no file, or too many";
    for (std::size_t i = 0; i < index.files.size(); ++i) {
        const IndexFile &file = index.files[i];
        // The index's own name is refused, so a listed file cannot take the place of the index.
        if (!is_name(file.name, DBUTIL_CHANNEL_FILE_NAME_SIZE) || file.name == DBUTIL_CHANNEL_INDEX_NAME)
            return "the file name \"" + file.name + "\" is not a plain name";
        // The target needs no spelling check: it must equal the channel's fingerprint, which was
        // checked above. The base is checked only when the file is not a snapshot.
        if ((!file.snapshot() && !is_fingerprint(file.base)) || file.target != index.fingerprint)
            return "the file " + file.name + " does not go from a fingerprint to the channel's";
        // Comparing with the earlier files alone meets each pair once. A base may appear once, so
        // a given base leads to at most one file; the pairwise work is bounded by the file limit
        // above.
        for (std::size_t j = 0; j < i; ++j) {
            if (index.files[j].name == file.name || index.files[j].base == file.base)
                return "two files have one name or one base";
        }
    }
    return {};
}

std::string write_index(const Index &index, const SecretKey &key) {
    // Refused before anything is signed. Every failure in this function gives the same empty text,
    // so a caller wanting the reason asks index_problem itself.
    if (!index_problem(index).empty()) return {};
    std::string text(kFormatLine);
    text += '\n';
    const std::string values[kHeaderLines] = {index.channel, std::to_string(index.version), index.fingerprint,
                                              std::to_string(index.published), std::to_string(index.expires)};
    for (int i = 0; i < kHeaderLines; ++i) {
        text += std::string(kHeaderKeywords[i]) + ' ' + values[i] + '\n';
    }
    for (const IndexFile &file : index.files) {
        text += std::string(kFileKeyword) + ' ' + file.name + ' ' + std::to_string(file.size) + ' ' +
                to_hex(file.sha256.data(), file.sha256.size()) + ' ' + file.base + ' ' + file.target + '\n';
    }
    PublicKey public_key{};
    Signature signature{};
    // The signature covers text as it stands here, including the line end of the last file line.
    // Anything added to the body must come before this call.
    if (!public_key_of(key, public_key) || !sign(key, text, signature)) return {};
    text += std::string(kSignatureKeyword) + ' ' + key_id(public_key) + ' ' +
            to_hex(signature.data(), signature.size()) + '\n';
    // Measured with the signature line included, as read_index measures it.
    if (text.size() > DBUTIL_CHANNEL_INDEX_MAX_SIZE) return {};
    return text;
}

IndexReading read_index(std::string_view bytes, const PublicKey &key) {
    IndexReading reading;
    // Covers all the bytes, signature line included, and is taken first so that refused readings
    // carry a digest too.
    reading.digest = sha256(bytes.data(), bytes.size());
    if (bytes.size() > DBUTIL_CHANNEL_INDEX_MAX_SIZE) {
        reading.problem = IndexProblem::too_large;
        reading.message = "the index is larger than " + std::to_string(DBUTIL_CHANNEL_INDEX_MAX_SIZE) + " bytes";
        return reading;
    }
    // The signature line: the last one, "signature KEYID SIGNATURE",
    // after at least one line it signs.
    const std::size_t previous =
        bytes.size() < 2 || bytes.back() != '\n' ? std::string_view::npos : bytes.rfind('\n', bytes.size() - 2);
    const std::size_t line_start = previous == std::string_view::npos ? bytes.size() : previous + 1;
    const std::string_view line = previous == std::string_view::npos
                                      ? std::string_view()
                                      : bytes.substr(line_start, bytes.size() - 1 - line_start);
    std::vector<std::string_view> words;
    Signature signature{};
    // Decoded only to prove that the id is 16 lower-case digits; the comparison below uses the
    // text itself.
    unsigned char signer[8];
    if (previous == std::string_view::npos || !split_words(line, words) || words.size() != 3 ||
        words[0] != kSignatureKeyword || !read_hex(words[1], signer, sizeof signer) ||
        !read_hex(words[2], signature.data(), signature.size())) {
        reading.problem = IndexProblem::unsigned_text;
        reading.message = "the index is not a signed channel index (no signature line at its end)";
        return reading;
    }
    const std::string configured = key_id(key);
    // Tested before the signature so that an index from another key gets its own message instead
    // of being reported as changed.
    if (words[1] != configured) {
        reading.problem = IndexProblem::other_key;
        reading.message = "the index is signed by another key (" + std::string(words[1]) +
                          "), not by the configured key (" + configured + ")";
        return reading;
    }
    // Keeps the line end before the signature line, since write_index signed it as well.
    const std::string_view body = bytes.substr(0, line_start);
    if (!verify(key, body, signature)) {
        reading.problem = IndexProblem::bad_signature;
        reading.message = "the index does not match its signature: it was changed after it was signed";
        return reading;
    }
    // Runs only on text whose signature matched, so a problem here lies in what the key holder
    // signed.
    if (std::string problem = read_body(body, reading.index); !problem.empty()) {
        reading.problem = IndexProblem::malformed;
        reading.message = "the signed index is not one this program reads: " + problem;
    }
    return reading;
}

std::string utc_time(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[64] = "";
    // Falls back to plain seconds when time_t cannot hold the value, when gmtime_r fails, as for a
    // year too large for its int, or when the text does not fit. Zero gives "1970-01-01 00:00:00
    // UTC".
    if (static_cast<int64_t>(time) != seconds || !gmtime_r(&time, &parts) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::to_string(seconds) + " s after 1970";
    return text;
}

}  // namespace dbutil
