// The box's side of the update channel: the index checked against the
// configured key, the accepted version and the clock, the file picked and
// checked, and the apply that records the version it accepts.
#include "dbutil.h"
#include "internal.h"
#include "ship/channel_crypto.h"
#include "ship/channel_index.h"
#include "ship/update_file.h"
#include "write/schema.h"
#include "write/sql_texts.h"
#include "write/transaction.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

namespace dbutil {

namespace {

// The box's own tables: the accepted index, and the latest expiry seen.
constexpr char kStateTable[] = "dbutil_channel_state";
constexpr char kClockTable[] = "dbutil_channel_clock";

// The last index the box accepted.
struct Accepted {
    // False means no index was accepted yet; the other fields then hold their defaults and must
    // not be compared with anything.
    bool any = false;
    std::string channel;
    int64_t version = 0;
    // The hexadecimal digest of the whole index as it was accepted, in the form of Plan::digest,
    // so that version_refusal can compare the two as text.
    std::string index_sha256;
};

// Reads the accepted index: SQLITE_OK (nothing accepted yet when the table
// is missing or empty), else SQLite's failure.
int read_accepted(sqlite3 *db, Accepted &accepted) {
    // Cleared first, so that each early return leaves "nothing accepted" rather than what the
    // caller's object held before.
    accepted = Accepted{};
    int rc = find_table(db, "main", kStateTable);
    // SQLITE_DONE from find_table is the missing table: a box that has taken no index yet, which
    // is no failure. SQLITE_ROW is the table found, and anything else is passed on as an error.
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    const Statement read = prepare(db, sql::kChannelStateRead, rc);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(read.get());
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    const auto text = [&](int column) {
        // sqlite3_column_text gives null for an SQL NULL, from which no std::string may be built;
        // such a column reads as empty text.
        const unsigned char *value = sqlite3_column_text(read.get(), column);
        return std::string(value ? reinterpret_cast<const char *>(value) : "");
    };
    accepted.any = true;
    accepted.channel = text(0);
    accepted.version = sqlite3_column_int64(read.get(), 1);
    accepted.index_sha256 = text(2);
    return SQLITE_OK;
}

// Replaces the accepted index by index; SQLite's result code.
int write_accepted(sqlite3 *db, const Index &index, const std::string &digest, int64_t now) {
    // This opens no transaction of its own and clears the old row before it writes the new one, so
    // it must run inside the caller's write transaction. Both callers do so: record_current holds
    // its own guard, and dbutil_channel_record runs within the apply's. Outside one, a failure
    // after the clear would lose the accepted version, and with it the refusal of older indexes.
    int rc = sqlite3_exec(db, sql::kChannelStateCreate, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql::kChannelStateClear, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    const Statement write = prepare(db, sql::kChannelStateWrite, rc);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_text(write.get(), 1, index.channel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(write.get(), 2, index.version);
    sqlite3_bind_text(write.get(), 3, digest.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(write.get(), 4, now);
    rc = sqlite3_step(write.get());
    // SQLITE_DONE is how a statement without rows reports success; it becomes SQLITE_OK, which the
    // callers test for.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The latest expiry the box saw pass (0: none, or the table is missing);
// SQLite's result code.
int read_expired_through(sqlite3 *db, int64_t &expired_through) {
    expired_through = 0;
    int rc = find_table(db, "main", kClockTable);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    const Statement read = prepare(db, sql::kChannelClockRead, rc);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(read.get());
    // An empty table counts as no expiry seen: SQLITE_OK, with expired_through still 0.
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    expired_through = sqlite3_column_int64(read.get(), 0);
    return SQLITE_OK;
}

// Remembers that the box's clock passed expires (kept when later than
// the one remembered), all or nothing; SQLite's result code.
int write_expired_through(sqlite3 *db, int64_t expires) {
    // The read, the clear and the write share one transaction, so that a failure between them
    // cannot leave the clock table empty and the remembered expiry lost.
    TransactionStatements statements("dbutil_channel_clock");
    Transaction guard(db, statements);
    int rc = guard.rc();
    int64_t known = 0;
    if (rc == SQLITE_OK) rc = read_expired_through(db, known);
    // The remembered time only moves forward. With 2000 remembered, an index that expired at 1500
    // changes nothing; one that expired at 2500 replaces it. Nothing was written here, so there is
    // nothing to commit.
    if (rc == SQLITE_OK && known >= expires) return SQLITE_OK;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql::kChannelClockCreate, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql::kChannelClockClear, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    const Statement write = prepare(db, sql::kChannelClockWrite, rc);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_int64(write.get(), 1, expires);
    rc = sqlite3_step(write.get());
    // The commit comes only after the row was written; each other way out leaves the guard
    // uncommitted and the old record in place.
    return rc == SQLITE_DONE ? guard.commit() : rc;
}

// The outcome being written into the host's result.
class Outcome {
public:
    // A null result is allowed: the call runs and its fields go to scratch_. A result that is too
    // small is not: result_ is dropped so that nothing is written past the host's struct, and
    // usable_ keeps the two cases apart for guarded.
    explicit Outcome(dbutil_channel_result *result)
        : result_(result), usable_(!result || result->size >= sizeof(dbutil_channel_result)) {
        if (!usable_) result_ = nullptr;
        // The host's struct is cleared whole before any work, so fields that a call does not reach
        // read as zero and not as values from an earlier call.
        if (result_) {
            *result_ = dbutil_channel_result{};
            result_->size = sizeof(dbutil_channel_result);
        }
    }
    // False when the host's result is smaller than this library's.
    bool usable() const { return usable_; }
    // Hands status back unchanged, so that a caller can set the outcome and return in one
    // statement. A later call replaces status, reason and message but leaves the other fields:
    // install_source relies on this when its refusal follows the text set by pick_file.
    int finish(int status, int reason, const std::string &message) {
        if (!result_) return status;
        result_->status = status;
        result_->reason = reason;
        copy_utf8(result_->message, sizeof result_->message, message);
        return status;
    }
    // Gives scratch_ when there is no host result, so that the checks can fill fields without
    // testing for null each time.
    dbutil_channel_result *operator->() { return result_ ? result_ : &scratch_; }

private:
    dbutil_channel_result *result_;
    bool usable_;
    dbutil_channel_result scratch_{};
};

// What the check of an index found.
struct Plan {
    IndexReading reading;
    std::string digest;  // the index's SHA-256, hexadecimal
    // Read outside any write transaction, so it can be out of date by the time something is
    // written; record_current and dbutil_channel_record read it again under the write lock.
    Accepted accepted;
    // The time of the check, from the options or the system clock. The same value is stored with
    // the accepted version.
    int64_t now = 0;
    std::string fingerprint;  // the catalogue's; empty without song_tb
    // Points into reading.index.files of this same Plan, so the plan must not be copied or its
    // file list changed while the pointer is in use.
    const IndexFile *file = nullptr;
    bool record_only = false;  // the catalogue is the index's; the version is newer
};

// Three problems share one reason, since in each of them the bytes are no index that can be read;
// the reading's own message tells them apart. The switch has no default, so a compiler can warn
// when a new IndexProblem is not handled.
int reason_of(IndexProblem problem) {
    switch (problem) {
    case IndexProblem::none: return DBUTIL_CHANNEL_ACCEPTED;
    case IndexProblem::other_key: return DBUTIL_CHANNEL_OTHER_KEY;
    case IndexProblem::bad_signature: return DBUTIL_CHANNEL_BAD_SIGNATURE;
    case IndexProblem::too_large:
    case IndexProblem::unsigned_text:
    case IndexProblem::malformed: break;
    }
    return DBUTIL_CHANNEL_NOT_AN_INDEX;
}

std::string sqlite_failure(sqlite3 *db, int rc, const char *what) {
    // sqlite3_errmsg speaks of the connection's latest error, which is more exact but may belong
    // to another call by now. It is used only while the connection still reports rc; otherwise, or
    // without a connection, the general text for rc serves.
    return std::string(what) + ": " + (db && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// The accepted index against index: an empty text when index may be
// taken, else the refusal, its reason in reason.
std::string version_refusal(const Accepted &accepted, const Index &index, const std::string &digest, int &reason) {
    // The first index a box takes has nothing to be measured against; recording it fixes the
    // channel the box follows from then on.
    if (!accepted.any) return {};
    // The channel is compared before the version, because version numbers order indexes within one
    // channel only.
    if (accepted.channel != index.channel) {
        reason = DBUTIL_CHANNEL_OTHER_CHANNEL;
        return "the index is of channel " + index.channel + "; this box follows channel " + accepted.channel;
    }
    // With version 7 accepted, an index of version 6 is refused here, and version 8 passes all the
    // tests. Version 7 itself depends on its digest, below.
    if (index.version < accepted.version) {
        reason = DBUTIL_CHANNEL_ROLLBACK;
        return "the index offers version " + std::to_string(index.version) + ", older than version " +
               std::to_string(accepted.version) + " this box accepted: refused (a rollback)";
    }
    // An equal version passes when the digest is the same, so a box can check or install again
    // from the index it already accepted. Different contents under the same number are refused, as
    // the number would no longer name one index.
    if (index.version == accepted.version && digest != accepted.index_sha256) {
        reason = DBUTIL_CHANNEL_VERSION_REUSED;
        return "the index is version " + std::to_string(index.version) +
               ", which this box accepted with other contents: refused";
    }
    return {};
}

void show_file(Outcome &outcome, const IndexFile &file) {
    copy_utf8(outcome->file, sizeof outcome->file, file.name);
    outcome->file_size = file.size;
    outcome->snapshot = file.snapshot() ? 1 : 0;
}

// Verifies and reads the index into plan and the outcome: NEEDS_FILE
// when it was read, else REFUSED.
int read_verified(std::string_view bytes, const dbutil_channel_options *options, Outcome &outcome, Plan &plan) {
    std::optional<PublicKey> key;
    // The size is tested before public_key is read, since a smaller struct may not hold that
    // field. Null options, a short struct, a null key and a text that does not parse all leave key
    // empty and end in the one BAD_KEY refusal.
    if (options && options->size >= sizeof(dbutil_channel_options) && options->public_key)
        key = read_public_key_text(options->public_key);
    if (!key)
        return outcome.finish(DBUTIL_CHANNEL_REFUSED, DBUTIL_CHANNEL_BAD_KEY,
                              "the configured public key is not a public key text");
    plan.reading = read_index(bytes, *key);
    plan.digest = to_hex(plan.reading.digest.data(), plan.reading.digest.size());
    if (plan.reading.problem != IndexProblem::none)
        return outcome.finish(DBUTIL_CHANNEL_REFUSED, reason_of(plan.reading.problem), plan.reading.message);
    const Index &index = plan.reading.index;
    // The host sees the index's channel, target, version and expiry only after the reading
    // reported no problem, so a refused signature leaves these fields clear.
    copy_utf8(outcome->channel, sizeof outcome->channel, index.channel);
    copy_utf8(outcome->target, sizeof outcome->target, index.fingerprint);
    outcome->version = index.version;
    outcome->expires = index.expires;
    // No finish here: the status only tells the caller to go on, and whoever ends the call sets
    // the host's status and message.
    return DBUTIL_CHANNEL_NEEDS_FILE;
}

// Checks the index against the key, the accepted version and the clock:
// NEEDS_FILE when it may be taken, else REFUSED or FAILED.
int check_versions(sqlite3 *db, std::string_view bytes, const dbutil_channel_options *options, Outcome &outcome,
                   Plan &plan) {
    // Failures carry the reason ACCEPTED throughout: a reason explains a refusal of the index or
    // file, while a failure is told by its status and message.
    if (!db) return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED, "no database given");
    if (const int status = read_verified(bytes, options, outcome, plan); status != DBUTIL_CHANNEL_NEEDS_FILE)
        return status;
    const Index &index = plan.reading.index;

    int rc = read_accepted(db, plan.accepted);
    if (rc != SQLITE_OK)
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                              sqlite_failure(db, rc, "cannot read the accepted version"));
    outcome->accepted_version = plan.accepted.version;
    int reason = DBUTIL_CHANNEL_ACCEPTED;
    if (std::string refusal = version_refusal(plan.accepted, index, plan.digest, reason); !refusal.empty())
        return outcome.finish(DBUTIL_CHANNEL_REFUSED, reason, refusal);
    // Options cannot be null from here on, since read_verified refuses null options as a missing
    // key. The callers depend on this too when they pass *options on. A now of 0 means the system
    // clock.
    plan.now = options->now ? options->now : static_cast<int64_t>(std::time(nullptr));
    // A clock set back does not revive an index the box saw expire: it
    // remembers the latest expiry its clock passed, a signed time, so that
    // a clock once set too far ahead costs only the indexes it saw then.
    int64_t expired_through = 0;
    rc = read_expired_through(db, expired_through);
    if (rc != SQLITE_OK)
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                              sqlite_failure(db, rc, "cannot read the box's clock record"));
    // This test does not look at the current clock. With 2000 remembered, an index that expires at
    // 2000 is refused even when the clock has gone back to 1500; one that expires at 2001 goes on
    // to the next test.
    if (index.expires <= expired_through)
        return outcome.finish(DBUTIL_CHANNEL_REFUSED, DBUTIL_CHANNEL_EXPIRED,
                              "the index expired at " + utc_time(index.expires) +
                                  ", which this box saw pass already (its clock says " + utc_time(plan.now) +
                                  "): refused");
    // The moment of expiry itself counts as expired: an index that expires at 2000 is still taken
    // at 1999 and refused at 2000.
    if (plan.now >= index.expires) {
        std::string message = "the index expired at " + utc_time(index.expires) + " (it is " + utc_time(plan.now) +
                              "): the channel is not being republished, or an old index is served; refused";
        // A dry run leaves the database unwritten. The index is refused whether or not the record
        // succeeds; a failure to write is only added to the message. In a dry run rc is still
        // SQLITE_OK from the read above.
        if (!options->dry_run) rc = write_expired_through(db, index.expires);
        if (rc != SQLITE_OK) message += " (" + sqlite_failure(db, rc, "the expiry could not be recorded") + ")";
        return outcome.finish(DBUTIL_CHANNEL_REFUSED, DBUTIL_CHANNEL_EXPIRED, message);
    }
    return DBUTIL_CHANNEL_NEEDS_FILE;
}

// Picks the file for the catalogue's fingerprint: NEEDS_FILE with plan
// complete, CURRENT, REFUSED or FAILED.
int pick_file(sqlite3 *db, Outcome &outcome, Plan &plan) {
    const Index &index = plan.reading.index;
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    const int rc = dbutil_catalogue_fingerprint(db, &fingerprint);
    // SQLITE_NOTFOUND is a database without a catalogue. It is no failure: the fingerprint stays
    // empty and the search below goes on, normally to the snapshot.
    if (rc == SQLITE_OK) plan.fingerprint = fingerprint.fingerprint;
    else if (rc != SQLITE_NOTFOUND)
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                              sqlite_failure(db, rc, "cannot read the catalogue"));
    copy_utf8(outcome->fingerprint, sizeof outcome->fingerprint, plan.fingerprint);
    // Both must match. The equal version has already passed version_refusal, so the catalogue and
    // the record agree with this index and nothing is left to write.
    if (plan.fingerprint == index.fingerprint && index.version == plan.accepted.version)
        return outcome.finish(DBUTIL_CHANNEL_CURRENT, DBUTIL_CHANNEL_ACCEPTED,
                              "already current: channel " + index.channel + " version " +
                                  std::to_string(index.version) + ", catalogue " + index.fingerprint);
    if (plan.fingerprint == index.fingerprint) {
        // The catalogue needs no file, but the accepted version is behind. The outcome is left
        // unset, because the caller must go on to record_current, which sets it.
        plan.record_only = true;
        return DBUTIL_CHANNEL_CURRENT;
    }

    const IndexFile *snapshot = nullptr;
    for (const IndexFile &file : index.files) {
        // An update whose base is this catalogue wins over the snapshot wherever the two stand in
        // the list, as the snapshot is only put in place after the loop. The caller must come here
        // with plan.file null, or the old choice would be kept.
        if (file.snapshot()) snapshot = &file;
        else if (file.base == plan.fingerprint) plan.file = &file;
    }
    if (!plan.file) plan.file = snapshot;
    if (!plan.file)
        return outcome.finish(DBUTIL_CHANNEL_REFUSED, DBUTIL_CHANNEL_NO_FILE,
                              "the index lists no update from this catalogue (" + plan.fingerprint +
                                  ") and no snapshot");
    show_file(outcome, *plan.file);
    return outcome.finish(DBUTIL_CHANNEL_NEEDS_FILE, DBUTIL_CHANNEL_ACCEPTED,
                          "version " + std::to_string(index.version) + " needs " + plan.file->name + " (" +
                              std::to_string(plan.file->size) + " bytes)");
}

// Records the index for a catalogue that is the index's already, in a
// write transaction that checks both again.
int record_current(sqlite3 *db, const dbutil_channel_options &options, Outcome &outcome, const Plan &plan) {
    const Index &index = plan.reading.index;
    const std::string done =
        "already at the catalogue of channel " + index.channel + " version " + std::to_string(index.version) + "; ";
    // A dry run ends before the write lock is asked for, and so without the second check made
    // below.
    if (options.dry_run)
        return outcome.finish(DBUTIL_CHANNEL_CURRENT, DBUTIL_CHANNEL_ACCEPTED,
                              done + "the version would be recorded (dry run)");
    // The write lock at once (db's busy handler waits for it), undone unless
    // committed.
    TransactionStatements statements("dbutil_channel");
    Transaction guard(db, statements, WriteLock{std::chrono::steady_clock::now()});
    int rc = guard.rc();
    if (rc != SQLITE_OK)
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                              sqlite_failure(db, rc, "cannot record the version"));
    // The plan was made before the lock was held, and another connection may have written since.
    // Under the lock neither the accepted version nor the catalogue can change, so what is read
    // now still holds at the commit.
    Accepted accepted;
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    rc = read_accepted(db, accepted);
    if (rc == SQLITE_OK) rc = dbutil_catalogue_fingerprint(db, &fingerprint);
    if (rc != SQLITE_OK)
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                              sqlite_failure(db, rc, "cannot record the version"));
    int reason = DBUTIL_CHANNEL_ACCEPTED;
    if (std::string refusal = version_refusal(accepted, index, plan.digest, reason); !refusal.empty())
        return outcome.finish(DBUTIL_CHANNEL_REFUSED, reason, refusal);
    // Recording the version over a catalogue that has moved away would claim a state the box does
    // not have. Nothing was written yet, and a new call starts from the new catalogue.
    if (index.fingerprint != fingerprint.fingerprint)
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                              "the catalogue changed while the version was being recorded; try again");
    rc = write_accepted(db, index, plan.digest, plan.now);
    if (rc == SQLITE_OK) rc = guard.commit();
    if (rc != SQLITE_OK)
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                              sqlite_failure(db, rc, "cannot record the version"));
    return outcome.finish(DBUTIL_CHANNEL_CURRENT, DBUTIL_CHANNEL_ACCEPTED, done + "version recorded");
}

// The SHA-256 of the bytes of input, read in pieces; false when they
// cannot be read.
bool sha256_of(const UpdateInput &input, Digest &out) {
    Sha256 sha;
    // One buffer serves the whole file, so memory stays bounded by kPiece however large the input
    // is. An empty input gives an empty buffer, and the loop does not run.
    std::vector<unsigned char> piece(static_cast<std::size_t>(std::min<uint64_t>(input.size(), UpdateInput::kPiece)));
    // A failure of the hash itself is thrown, which guarded reports as out of memory; false is
    // kept for an input that cannot be read, which the user can fetch again.
    if (!sha.begin()) throw std::bad_alloc();
    for (uint64_t at = 0; at < input.size();) {
        // The last piece is cut to what is left: with a buffer of 10 bytes, an input of 25 is read
        // as 10, 10 and 5.
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), input.size() - at));
        if (!input.read(at, piece.data(), n)) return false;
        if (!sha.add(piece.data(), n)) throw std::bad_alloc();
        at += n;
    }
    if (!sha.finish(out)) throw std::bad_alloc();
    return true;
}

// The entry of the index whose bytes these are (of the size and SHA-256
// it lists; a file of no listed size is not read); null when none.
const IndexFile *entry_of(const Plan &plan, const UpdateInput &input, bool &unreadable) {
    unreadable = false;
    bool measured = false;
    Digest digest{};
    for (const IndexFile &file : plan.reading.index.files) {
        // The size costs nothing to compare and rules out most wrong files before any byte is
        // read.
        if (input.size() != file.size) continue;
        // The input is hashed at the first entry of its size and the digest kept, so several
        // entries of the same size cost one reading. The returned pointer is into the plan's own
        // file list.
        if (!measured && !(measured = sha256_of(input, digest))) {
            unreadable = true;
            return nullptr;
        }
        if (digest == file.sha256) return &file;
    }
    return nullptr;
}

// Why bytes that are no file of the index are not the file picked.
std::string file_refusal(const Plan &plan, const UpdateInput &bytes, int &reason) {
    // Needs plan.file set by pick_file, and an input for which entry_of found no entry. That is
    // why an equal size, the case left at the end, can only mean a different SHA-256.
    const IndexFile &wanted = *plan.file;
    if (bytes.size() > wanted.size) {
        reason = DBUTIL_CHANNEL_FILE_TOO_LARGE;
        return wanted.name + " has more than the " + std::to_string(wanted.size) + " bytes the index gives: refused";
    }
    if (bytes.size() < wanted.size) {
        reason = DBUTIL_CHANNEL_FILE_SHORT;
        return wanted.name + " has " + std::to_string(bytes.size()) + " of the " + std::to_string(wanted.size) +
               " bytes the index gives (a cut download?): refused";
    }
    reason = DBUTIL_CHANNEL_FILE_CHANGED;
    return wanted.name + " is not the file the index lists (its SHA-256 differs): refused";
}

// Runs body, and turns an exception (only std::bad_alloc can arise) into
// a failure the C caller can read.
template <typename Body>
int guarded(Outcome &outcome, Body &&body) noexcept {
    // Tested before body runs, so a call whose result is too small does no work at all and changes
    // nothing in the database.
    if (!outcome.usable()) return DBUTIL_CHANNEL_FAILED;
    try {
        // The C callers cannot take a C++ exception, so none may leave here. Objects in body are
        // destroyed on the way out, and an uncommitted transaction is undone with them.
        return body();
    } catch (...) {
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED, "out of memory");
    }
}

// A null index reads as empty bytes whatever size was given, and is then judged by read_index like
// any other text.
std::string_view index_bytes(const void *index, size_t size) {
    return index ? std::string_view(static_cast<const char *>(index), size) : std::string_view();
}

// What the apply's callback needs, and what it found.
struct Recording {
    // The plan belongs to install_source and must outlive the apply that calls back with it.
    const Plan *plan = nullptr;
    int reason = DBUTIL_CHANNEL_ACCEPTED;
    // Tells the two causes of a refused commit apart: text here means that the version was
    // refused, and an empty text that SQLite failed with rc.
    std::string refusal;
    int rc = SQLITE_OK;
};

}  // namespace

}  // namespace dbutil

using namespace dbutil;

extern "C" {

// Runs as the apply's before_commit, inside its write transaction, so the new catalogue and the
// accepted version are committed together or not at all. It reads the accepted version again,
// since another connection may have recorded a newer one after the first check. A return other
// than 0 makes the apply roll back and report REFUSED_BY_HOST.
static int dbutil_channel_record(void *context, sqlite3 *db) {
    auto *recording = static_cast<Recording *>(context);
    return without_exceptions(1, [&] {
        Accepted accepted;
        recording->rc = read_accepted(db, accepted);
        if (recording->rc != SQLITE_OK) return 1;
        const Plan &plan = *recording->plan;
        recording->refusal = version_refusal(accepted, plan.reading.index, plan.digest, recording->reason);
        if (!recording->refusal.empty()) return 1;
        recording->rc = write_accepted(db, plan.reading.index, plan.digest, plan.now);
        return recording->rc == SQLITE_OK ? 0 : 1;
    });
}

// Verifies an index without a database: the signature and form are checked, but not the accepted
// version, the expiry or the catalogue. Returns 0 when the index reads well and -1 for everything
// else, with the details in the result.
int dbutil_channel_read_index(const void *index, size_t index_size, const char *public_key,
                              dbutil_channel_result *result) {
    Outcome outcome(result);
    return guarded(outcome,
                   [&] {
                       Plan plan;
                       dbutil_channel_options options = DBUTIL_CHANNEL_OPTIONS_INIT;
                       options.public_key = public_key;
                       if (read_verified(index_bytes(index, index_size), &options, outcome, plan) !=
                           DBUTIL_CHANNEL_NEEDS_FILE)
                           return -1;
                       outcome.finish(DBUTIL_CHANNEL_CURRENT, DBUTIL_CHANNEL_ACCEPTED,
                                      "channel " + plan.reading.index.channel + " version " +
                                          std::to_string(plan.reading.index.version));
                       return 0;
                   }) == 0
               ? 0
               : -1;
}

int dbutil_channel_check(sqlite3 *db, const void *index, size_t index_size, const dbutil_channel_options *options,
                         dbutil_channel_result *result) {
    Outcome outcome(result);
    return guarded(outcome, [&] {
        Plan plan;
        // The order matters: the catalogue is looked at only once the index has passed the key,
        // the version and the clock.
        int status = check_versions(db, index_bytes(index, index_size), options, outcome, plan);
        if (status == DBUTIL_CHANNEL_NEEDS_FILE) status = pick_file(db, outcome, plan);
        // Even a check writes here: when the catalogue already is the index's, the newer version
        // is recorded at once, unless this is a dry run.
        if (plan.record_only) return record_current(db, *options, outcome, plan);
        return status;
    });
}

// dbutil_channel_install of a file read from source.
static int install_source(sqlite3 *db, const void *index, size_t index_size, const dbutil_update_source &source,
                          const dbutil_channel_options *options, dbutil_channel_result *result) {
    Outcome outcome(result);
    return guarded(outcome, [&] {
        Plan plan;
        int status = check_versions(db, index_bytes(index, index_size), options, outcome, plan);
        if (status != DBUTIL_CHANNEL_NEEDS_FILE) return status;
        const UpdateInput bytes = UpdateInput::source(source);
        // Bytes that are a file of the signed index are applied as that
        // file: the apply checks its base against the catalogue inside its
        // transaction. Other bytes are told apart from the file the
        // catalogue needs.
        bool unreadable = false;
        // The bytes given are matched before a file is picked for the catalogue, so the lookup
        // does not depend on the catalogue's state. When nothing matches, plan.file becomes null
        // again, as pick_file needs.
        plan.file = entry_of(plan, bytes, unreadable);
        if (unreadable)
            return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                                  "the file cannot be read; fetch it again");
        if (!plan.file) {
            // Picking a file now serves the message: it finds the file that was wanted, so the
            // refusal can say how the bytes differ. It may also find that no file is needed, in
            // which case the wrong bytes do not matter.
            status = pick_file(db, outcome, plan);
            if (plan.record_only) return record_current(db, *options, outcome, plan);
            if (status != DBUTIL_CHANNEL_NEEDS_FILE) return status;
            int reason = DBUTIL_CHANNEL_ACCEPTED;
            const std::string refusal = file_refusal(plan, bytes, reason);
            return outcome.finish(DBUTIL_CHANNEL_REFUSED, reason, refusal);
        }
        show_file(outcome, *plan.file);

        Recording recording;
        recording.plan = &plan;
        dbutil_apply_options apply = DBUTIL_APPLY_OPTIONS_INIT;
        // In a dry run the apply does all its work, rolls back and returns before it would call
        // before_commit, so the version is not recorded either.
        apply.dry_run = options->dry_run;
        // The signed index decides the mode. In snapshot mode the apply empties the catalogue
        // tables first, and the update then fills them from nothing.
        apply.snapshot = plan.file->snapshot() ? 1 : 0;
        apply.before_commit = dbutil_channel_record;
        apply.context = &recording;
        dbutil_apply_result applied = DBUTIL_APPLY_RESULT_INIT;
        const Index &taken = plan.reading.index;
        const std::string to = "channel " + taken.channel + " version " + std::to_string(taken.version) + " (" +
                               taken.fingerprint + ") from " + plan.file->name;
        const int applied_status = dbutil_apply_update_sources(db, &source, 1, &apply, &applied);
        // The apply's own reading, taken inside its transaction, replaces any earlier fingerprint.
        // It is empty when the apply ended before it could read the catalogue.
        copy_utf8(outcome->fingerprint, sizeof outcome->fingerprint, applied.from);
        switch (applied_status) {
        case DBUTIL_UPDATE_DONE:
            return outcome.finish(DBUTIL_CHANNEL_UPDATED, DBUTIL_CHANNEL_ACCEPTED,
                                  (options->dry_run ? "would update to " : "updated to ") + to);
        case DBUTIL_UPDATE_REFUSED_BY_HOST:
            if (!recording.refusal.empty())
                return outcome.finish(DBUTIL_CHANNEL_REFUSED, recording.reason, recording.refusal);
            return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                                  sqlite_failure(db, recording.rc, "cannot record the version"));
        // The apply tests the target before the base, so a file already applied arrives here and
        // not at WRONG_BASE. The apply ended without calling before_commit, so the version still
        // has to be recorded.
        case DBUTIL_UPDATE_ALREADY_AT_TARGET: return record_current(db, *options, outcome, plan);
        case DBUTIL_UPDATE_WRONG_BASE:
            return outcome.finish(DBUTIL_CHANNEL_REFUSED, DBUTIL_CHANNEL_FILE_OTHER_BASE,
                                  "the bytes given are " + plan.file->name + ", the index's file for catalogue " +
                                      plan.file->base + ", not for this catalogue (" + applied.from +
                                      "): the channel's files are mixed up; refused");
        // These three are faults of the update against this catalogue, which the same bytes would
        // meet again, hence a refusal. What falls to the default, such as a busy database or an
        // SQLite error, is a failure of the call.
        case DBUTIL_UPDATE_MALFORMED:
        case DBUTIL_UPDATE_CONFLICT:
        case DBUTIL_UPDATE_TARGET_MISMATCH:
            return outcome.finish(DBUTIL_CHANNEL_REFUSED, DBUTIL_CHANNEL_UPDATE_REFUSED,
                                  plan.file->name + " does not apply: " + applied.message);
        default:
            return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                                  plan.file->name + " was not applied: " + applied.message);
        }
    });
}

// A source over bytes in memory.
static long long read_memory(void *context, uint64_t offset, void *buffer, size_t size) {
    const auto *bytes = static_cast<const std::string_view *>(context);
    // Follows the read_at form: -1 for an offset past the end, else the number of bytes copied,
    // which is less than asked near the end. Of 10 bytes, a request for 4 at offset 8 gives 2, and
    // one at offset 10 gives 0.
    if (offset > bytes->size()) return -1;
    const std::size_t n = std::min<std::size_t>(size, bytes->size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes->data() + offset, n);
    return static_cast<long long>(n);
}

int dbutil_channel_install(sqlite3 *db, const void *index, size_t index_size, const void *file, size_t file_size,
                           const dbutil_channel_options *options, dbutil_channel_result *result) {
    // A null file counts as empty whatever its size says. If a file is needed, the refusal then
    // reports 0 of the listed bytes.
    std::string_view bytes(file ? static_cast<const char *>(file) : "", file ? file_size : 0);
    dbutil_update_source source = DBUTIL_UPDATE_SOURCE_INIT;
    source.length = bytes.size();
    source.read_at = read_memory;
    // The source holds a pointer to this local view, which is enough because install_source has
    // finished with it when it returns.
    source.context = &bytes;
    return install_source(db, index, index_size, source, options, result);
}

int dbutil_channel_install_source(sqlite3 *db, const void *index, size_t index_size, const dbutil_update_source *file,
                                  const dbutil_channel_options *options, dbutil_channel_result *result) {
    // Tested before the index is looked at. A source needs either read_at or a file descriptor of
    // 0 or more, and its size is checked first so that the other fields can be read.
    if (!file || file->size < sizeof(dbutil_update_source) || (!file->read_at && file->fd < 0)) {
        Outcome outcome(result);
        if (!outcome.usable()) return DBUTIL_CHANNEL_FAILED;
        return outcome.finish(DBUTIL_CHANNEL_FAILED, DBUTIL_CHANNEL_ACCEPTED,
                              "bad call: no file source (null, of a size too small, or neither fd nor read_at)");
    }
    return install_source(db, index, index_size, *file, options, result);
}

}  // extern "C"
