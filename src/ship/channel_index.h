// The signed index of an update channel: its text, written and read in
// this one place. Nothing here is exported.
//
// The index is lines of text, each ended by a line feed, in this order:
//   dbutil-channel-index 1
//   channel NAME
//   version N                 (1 or more; only ever grows)
//   fingerprint FINGERPRINT   (of the catalogue the channel brings)
//   published SECONDS         (since the epoch, UTC)
//   expires SECONDS
//   file NAME SIZE SHA256 BASE TARGET     (one line per file, 1 to 64)
//   signature KEYID SIGNATURE
// BASE is the fingerprint an update goes from, or "snapshot" for the full
// catalogue. The last line holds the Ed25519 signature of every byte
// before it; it is found and checked before anything it covers is read.
#ifndef DBUTIL_CHANNEL_INDEX_H
#define DBUTIL_CHANNEL_INDEX_H

#include "ship/channel_crypto.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dbutil {

// The BASE of a snapshot's line.
constexpr std::string_view kSnapshotBase = "snapshot";

struct IndexFile {
    std::string name;
    uint64_t size = 0;
    Digest sha256{};
    std::string base;  // kSnapshotBase for the full catalogue
    std::string target;
    bool snapshot() const { return base == kSnapshotBase; }
};

struct Index {
    std::string channel;
    int64_t version = 0;
    std::string fingerprint;
    int64_t published = 0;
    int64_t expires = 0;
    std::vector<IndexFile> files;
};

// Why an index was not read.
enum class IndexProblem {
    none,
    too_large,      // more bytes than an index may have
    unsigned_text,  // no signature line where it belongs
    other_key,      // signed by a key other than the configured one
    bad_signature,  // the configured key's id, but the signature fails
    malformed,      // signed, yet not an index of this format
};

struct IndexReading {
    IndexProblem problem = IndexProblem::none;
    std::string message;  // what is wrong, for people; empty when none
    Index index;
    Digest digest{};  // SHA-256 of the index's bytes
};

// Checks that index can be written: names, fingerprints and counts within
// the format's rules. Empty when it can, else what is wrong.
std::string index_problem(const Index &index);

// The signed text of index; empty when index_problem finds something or
// signing fails.
std::string write_index(const Index &index, const SecretKey &key);

// Verifies the signature of bytes with key, then reads them.
IndexReading read_index(std::string_view bytes, const PublicKey &key);

// "2027-01-29 15:00:00 UTC" of seconds since the epoch.
std::string utc_time(int64_t seconds);

}  // namespace dbutil

#endif
