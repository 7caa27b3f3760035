// The signed index of an update channel: what it round-trips, and every
// way a changed, unsigned, foreign or malformed index is told apart.
#include "ship/channel_crypto.h"
#include "ship/channel_index.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dbutil::Index;
using dbutil::IndexProblem;

// Sixty-four characters, the length of a SHA-256 written in hex. Both letters are lower-case hex
// digits, so these pass as fingerprints, while the same length in upper case is refused further
// down.
const std::string kTarget(64, 'c');
const std::string kBase(64, 'b');

struct KeyPair {
    dbutil::SecretKey secret;
    dbutil::PublicKey public_key{};
    // EXPECT rather than ASSERT, because the ASSERT macros return from the enclosing function in a
    // way a constructor does not allow.
    KeyPair() { EXPECT_TRUE(dbutil::generate_key(secret, public_key)); }
};

// An index that keeps the rules, which the cases below then break one field at a time. The first
// file has the word "snapshot" where the second has the fingerprint it updates from, and both lead
// to the index's own fingerprint. Counted in seconds, the two times lie 2592000 apart, which is 30
// days.
Index sample_index() {
    Index index;
    index.channel = "pop";
    index.version = 42;
    index.fingerprint = kTarget;
    index.published = 1767100000;
    index.expires = 1769692000;
    index.files.push_back({"catalogue-42.snapshot", 123456, dbutil::sha256("a", 1), "snapshot", kTarget});
    index.files.push_back({"catalogue-41-to-42.update", 789, dbutil::sha256("b", 1), kBase, kTarget});
    return index;
}

// body signed by key, with the signature line the writer puts after it.
std::string signed_body(const std::string &body, const KeyPair &key) {
    // Signing happens here and not through write_index, which refuses to write an index outside
    // the rules. A malformed body with a valid signature is the way to get read_index past its
    // signature check and on to the fields. The signature covers the body with its last line end,
    // but not the signature line itself.
    dbutil::Signature signature{};
    EXPECT_TRUE(dbutil::sign(key.secret, body, signature));
    return body + "signature " + dbutil::key_id(key.public_key) + " " +
           dbutil::to_hex(signature.data(), signature.size()) + "\n";
}

TEST(ChannelIndex, RoundTripsWhatItSigns) {
    const KeyPair key;
    const Index index = sample_index();
    const std::string text = dbutil::write_index(index, key.secret);
    ASSERT_FALSE(text.empty());
    const dbutil::IndexReading reading = dbutil::read_index(text, key.public_key);
    // Stops here on a failed reading, as the fields compared below mean something only when there
    // is no problem.
    ASSERT_EQ(reading.problem, IndexProblem::none) << reading.message;
    EXPECT_EQ(reading.index.channel, index.channel);
    EXPECT_EQ(reading.index.version, index.version);
    EXPECT_EQ(reading.index.fingerprint, index.fingerprint);
    EXPECT_EQ(reading.index.published, index.published);
    EXPECT_EQ(reading.index.expires, index.expires);
    // The sizes must agree before the loop, which uses the same position in both lists.
    ASSERT_EQ(reading.index.files.size(), index.files.size());
    for (std::size_t i = 0; i < index.files.size(); ++i) {
        EXPECT_EQ(reading.index.files[i].name, index.files[i].name);
        EXPECT_EQ(reading.index.files[i].size, index.files[i].size);
        EXPECT_EQ(reading.index.files[i].sha256, index.files[i].sha256);
        EXPECT_EQ(reading.index.files[i].base, index.files[i].base);
    }
    EXPECT_TRUE(reading.index.files[0].snapshot());
    EXPECT_FALSE(reading.index.files[1].snapshot());
    // The digest is taken over the whole text, signature line included, and not just over the
    // signed body.
    EXPECT_EQ(reading.digest, dbutil::sha256(text.data(), text.size()));
    // The same index and key always give the same bytes (Ed25519 is
    // deterministic), so a box can tell a re-signed index from the one
    // it accepted.
    EXPECT_EQ(dbutil::write_index(index, key.secret), text);
}

TEST(ChannelIndex, EveryChangeIsToldApart) {
    const KeyPair key;
    const KeyPair other;
    const std::string text = dbutil::write_index(sample_index(), key.secret);
    // The last line starts here. Cutting at this point leaves the body with its final line end,
    // exactly the bytes that were signed.
    const std::size_t signature_line = text.rfind("signature ");
    std::string flipped_body = text;
    // "version " has 8 characters, so this turns the 4 of 42 into a 5. Version 52 is still well
    // formed, which leaves the signature as the one thing that can give the change away.
    flipped_body[text.find("version 42") + 8] = '5';
    std::string flipped_signature = text;
    // The text ends in a line end, so five from the end is the fourth-last hex digit. Swapping 0
    // for 1, and anything else for 0, makes sure the digit really changes and stays valid hex.
    flipped_signature[text.size() - 5] = flipped_signature[text.size() - 5] == '0' ? '1' : '0';
    const std::string body = text.substr(0, signature_line);
    // Cases below cut this text by position: 23 is just after the first line, and 44 is just after
    // "version 3", at its line end. Changing the format line, the channel or the version here
    // moves both. The times 1 and 2 are long past, yet the well-formed case expects no problem, so
    // read_index does not hold the expiry against the clock.
    const std::string head =
        "dbutil-channel-index 1\nchannel pop\nversion 3\nfingerprint " + kTarget + "\npublished 1\nexpires 2\n";
    // Dropping the first 6 characters, "file a", and putting "file b" in front gives b.snapshot, a
    // second file with the same base under another name.
    const std::string snapshot_line = "file a.snapshot 10 " + std::string(64, '0') + " snapshot " + kTarget + "\n";
    struct Case {
        const char *name;
        std::string bytes;
        IndexProblem problem;
    };
    // The well-formed body is the control: it shows that head and snapshot_line are accepted, so
    // each malformed case fails for its own change. The oversized text expects too_large and not
    // bad_signature, which fixes the order of those two checks. The size 18446744073709551616 is
    // 2^64, one more than an unsigned 64-bit number holds.
    const Case cases[] = {
        {"empty", "", IndexProblem::unsigned_text},
        {"no signature line", body, IndexProblem::unsigned_text},
        {"signature line alone", text.substr(signature_line), IndexProblem::unsigned_text},
        {"no final line end", text.substr(0, text.size() - 1), IndexProblem::unsigned_text},
        {"something after the signature", text + "x\n", IndexProblem::unsigned_text},
        {"larger than an index may be", std::string(65536, '#') + text, IndexProblem::too_large},
        {"a byte of the body changed", flipped_body, IndexProblem::bad_signature},
        {"a byte of the signature changed", flipped_signature, IndexProblem::bad_signature},
        {"signed by another key", dbutil::write_index(sample_index(), other.secret), IndexProblem::other_key},
        {"the well-formed body", signed_body(head + snapshot_line, key), IndexProblem::none},
        {"another format", signed_body("dbutil-channel-index 2\n" + head.substr(23) + snapshot_line, key),
         IndexProblem::malformed},
        {"no file", signed_body(head, key), IndexProblem::malformed},
        {"version 0",
         signed_body("dbutil-channel-index 1\nchannel pop\nversion 0" + head.substr(44) + snapshot_line, key),
         IndexProblem::malformed},
        {"a leading zero",
         signed_body("dbutil-channel-index 1\nchannel pop\nversion 03" + head.substr(44) + snapshot_line, key),
         IndexProblem::malformed},
        {"two spaces",
         signed_body(head + "file  a.snapshot 10 " + std::string(64, '0') + " snapshot " + kTarget + "\n", key),
         IndexProblem::malformed},
        {"a path as file name",
         signed_body(head + "file ../a 10 " + std::string(64, '0') + " snapshot " + kTarget + "\n", key),
         IndexProblem::malformed},
        {"the index as file name",
         signed_body(head + "file index 10 " + std::string(64, '0') + " snapshot " + kTarget + "\n", key),
         IndexProblem::malformed},
        {"an upper-case hash",
         signed_body(head + "file a 10 " + std::string(64, 'A') + " snapshot " + kTarget + "\n", key),
         IndexProblem::malformed},
        {"a short hash", signed_body(head + "file a 10 " + std::string(63, '0') + " snapshot " + kTarget + "\n", key),
         IndexProblem::malformed},
        {"a file for another target",
         signed_body(head + "file a 10 " + std::string(64, '0') + " snapshot " + kBase + "\n", key),
         IndexProblem::malformed},
        {"two files for one base", signed_body(head + snapshot_line + "file b" + snapshot_line.substr(6), key),
         IndexProblem::malformed},
        {"a size beyond 64 bits",
         signed_body(head + "file a 18446744073709551616 " + std::string(64, '0') + " snapshot " + kTarget + "\n", key),
         IndexProblem::malformed},
    };
    for (const Case &c : cases) {
        const dbutil::IndexReading reading = dbutil::read_index(c.bytes, key.public_key);
        EXPECT_EQ(reading.problem, c.problem) << c.name << ": " << reading.message;
        // A message is there exactly when there is a problem.
        EXPECT_EQ(reading.message.empty(), c.problem == IndexProblem::none) << c.name;
    }
}

TEST(ChannelIndex, OnlyIndexesWithinTheRulesAreWritten) {
    const KeyPair key;
    struct Case {
        const char *name;
        // A plain function pointer is enough, since the lambdas capture nothing; kTarget is
        // reachable as a namespace-scope constant.
        void (*change)(Index &);
    };
    const Case cases[] = {
        {"a channel name with a slash", [](Index &i) { i.channel = "pop/rock"; }},
        {"a hidden file name", [](Index &i) { i.files[0].name = ".hidden"; }},
        {"a file name with a space", [](Index &i) { i.files[0].name = "a b"; }},
        {"version 0", [](Index &i) { i.version = 0; }},
        {"an upper-case fingerprint", [](Index &i) { i.fingerprint = std::string(64, 'C'); }},
        {"no files", [](Index &i) { i.files.clear(); }},
        {"65 files",
         [](Index &i) {
             // The sample already has 2 files, so n runs from 0 to 62 and adds 63. Each gets its
             // own name and its own base, so that the number of files is what breaks the rules and
             // not a repeated base.
             for (int n = 0; i.files.size() < 65; ++n) {
                 // Two bytes become 4 hex digits, which fill the 60 letters up to 64: n = 10 ends
                 // in "000a".
                 const unsigned char digits[2] = {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
                 i.files.push_back(
                     {"f" + std::to_string(n), 1, {}, std::string(60, 'a') + dbutil::to_hex(digits, 2), kTarget});
             }
         }},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so that one change does not carry over into the next.
        Index index = sample_index();
        c.change(index);
        EXPECT_FALSE(dbutil::index_problem(index).empty()) << c.name;
        EXPECT_TRUE(dbutil::write_index(index, key.secret).empty()) << c.name;
    }
}

TEST(ChannelKeys, TextsReadBackAndNothingElseDoes) {
    const KeyPair key;
    const std::string public_text = dbutil::public_key_text(key.public_key);
    // One line end after the key is accepted, as a key file would have it; the loop below shows
    // that a leading space or an extra digit is not.
    ASSERT_EQ(dbutil::read_public_key_text(public_text + "\n"), key.public_key);
    dbutil::SecretKey secret;
    ASSERT_TRUE(dbutil::read_secret_key_text(dbutil::secret_key_text(key.secret) + "\n", secret));
    dbutil::PublicKey derived{};
    // The secret is checked through the public key derived from it, which must be the one
    // generated with it.
    ASSERT_TRUE(dbutil::public_key_of(secret, derived));
    EXPECT_EQ(derived, key.public_key);
    for (const std::string &bad : {public_text.substr(0, public_text.size() - 1), public_text + "0", " " + public_text,
                                   dbutil::secret_key_text(key.secret), std::string()}) {
        EXPECT_FALSE(dbutil::read_public_key_text(bad)) << bad;
    }
    // The two kinds of key text are not interchangeable: the loop refuses a secret key as a public
    // one, and this is the reverse.
    EXPECT_FALSE(dbutil::read_secret_key_text(public_text, secret));
}

}  // namespace
