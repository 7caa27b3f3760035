// dbutil publish: a new version of a channel, as static files.
#include "channel_fetch.h"
#include "channel_files.h"
#include "cli.h"
#include "command_table.h"
#include "database.h"
#include "dbutil.h"
#include "safe_file.h"
#include "shown_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

namespace dbcli {

namespace {

// The help texts in kPublishOptions repeat both defaults as plain words and have to change with
// them.
constexpr int kDefaultKeep = 6;
constexpr int kDefaultExpiryDays = 30;
constexpr long long kSecondsPerDay = 86400;
// The largest file publish reads back (an earlier snapshot).
constexpr std::uint64_t kLargestSnapshot = std::uint64_t{1} << 36;
constexpr const char *kCatalogueTables[] = DBUTIL_CATALOGUE_TABLE_NAMES;

// What publish is asked for beside its two arguments.
struct PublishRequest {
    // Stays empty when --key is not given, which run_publish turns into a usage error.
    std::string key_path;
    // Empty means not given: run_publish then takes the name in the folder's index, or failing
    // that the folder's own name.
    std::string channel;
    int keep = kDefaultKeep;
    long long days = kDefaultExpiryDays;
};

// Each handler gets the request untyped and casts it back, so this table may only be applied to a
// PublishRequest.
constexpr OptionSpec kPublishOptions[] = {
    {"--key", "SECRET", "the secret key file (mode 0600; required)", false,
     [](void *request, const ParsedOption &option) { target_of<PublishRequest>(request).key_path = option.value; }},
    {"--keep", "K", "updates from each of the last K versions (default 6)", false,
     [](void *request, const ParsedOption &option) {
         // The upper bound leaves one place in the index for the snapshot beside the updates. With
         // 0 a publish writes the snapshot alone.
         target_of<PublishRequest>(request).keep = integer_option(option, 0, DBUTIL_CHANNEL_MAX_FILES - 1);
     }},
    {"--expires", "DAYS", "boxes refuse the index after DAYS days (default 30):\npublish again before then", false,
     [](void *request, const ParsedOption &option) {
         target_of<PublishRequest>(request).days = integer_option(option, 1, 3650);
     }},
    {"--channel", "NAME", "the channel's name (default: the one published\nbefore, else the folder's name)", false,
     [](void *request, const ParsedOption &option) { target_of<PublishRequest>(request).channel = option.value; }},
};

// The file names of a version's snapshot and of an update to it.
std::string snapshot_name(long long version) { return "catalogue-" + std::to_string(version) + ".snapshot"; }
// remove_stale reads both kinds of name back with sscanf, so the patterns there must follow a
// change here. Versions 4 and 7 give "catalogue-4-to-7.update".
std::string update_name(long long from, long long to) {
    return "catalogue-" + std::to_string(from) + "-to-" + std::to_string(to) + ".update";
}

struct CloseDatabase {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
using MemoryDatabase = std::unique_ptr<sqlite3, CloseDatabase>;

MemoryDatabase memory_database() {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it has to be closed; closing a
        // null one does nothing.
        sqlite3_close(db);
        throw DatabaseError("cannot open a database in memory");
    }
    return MemoryDatabase(db);
}

struct FreeUpdate {
    void operator()(void *bytes) const noexcept { dbutil_free(bytes); }
};

// The update from old_db to new_db, as bytes.
std::string diff(sqlite3 *old_db, sqlite3 *new_db) {
    void *bytes = nullptr;
    size_t size = 0;
    char why[256];
    const int rc = dbutil_diff_catalogues_text(old_db, new_db, &bytes, &size, why, sizeof why);
    // Takes ownership before rc is looked at, so the buffer is freed on the throwing path too, and
    // also if copying it into the string fails.
    const std::unique_ptr<void, FreeUpdate> owner(bytes);
    if (rc != SQLITE_OK)
        throw DatabaseError(std::string("cannot make an update: ") + (*why ? why : sqlite3_errstr(rc)));
    // The size is passed along because an update is binary and may contain zero bytes.
    return std::string(static_cast<const char *>(bytes), size);
}

// run_publish compares these texts to decide which earlier versions need an update of their own,
// and puts them in the index as base and target.
std::string fingerprint_of(sqlite3 *db) {
    dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
    const int rc = dbutil_catalogue_fingerprint(db, &fingerprint);
    if (rc != SQLITE_OK)
        throw DatabaseError(std::string("cannot read the catalogue: ") +
                            (*fingerprint.message ? fingerprint.message : sqlite3_errstr(rc)));
    return fingerprint.fingerprint;
}

// An empty catalogue with the tables of db.
MemoryDatabase empty_catalogue(sqlite3 *db) {
    MemoryDatabase empty = memory_database();
    std::string query = "select sql from sqlite_master where type = 'table' and name in (";
    // Comparing pointers picks out the first name, the one that goes without a comma, so the list
    // comes out as 'a','b'.
    for (const char *table : kCatalogueTables)
        query += std::string(table == kCatalogueTables[0] ? "'" : ",'") + table + "'";
    query += ")";
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr);
    // rc takes the result of each table's creation, so the first one that fails ends the loop and
    // throws below. The statement is finalized before that throw.
    while (rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char *sql = sqlite3_column_text(statement, 0);
        rc =
            sql ? sqlite3_exec(empty.get(), reinterpret_cast<const char *>(sql), nullptr, nullptr, nullptr) : SQLITE_OK;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK) throw DatabaseError("cannot copy the catalogue's tables");
    return empty;
}

// The catalogue of an earlier version, rebuilt from its snapshot; null
// when the snapshot is not there or does not apply.
MemoryDatabase earlier_catalogue(const std::string &folder, long long version) {
    const Fetched snapshot = fetch_channel_file(folder, snapshot_name(version), kLargestSnapshot, FetchLimits{});
    // A snapshot that cannot be fetched is no error: run_publish skips that version and makes no
    // update from it.
    if (!snapshot.ok) return nullptr;
    MemoryDatabase db = memory_database();
    dbutil_apply_options options = DBUTIL_APPLY_OPTIONS_INIT;
    options.snapshot = 1;
    const void *updates[] = {snapshot.bytes.data()};
    const size_t sizes[] = {snapshot.bytes.size()};
    // Any result other than done drops the database, so a partly applied snapshot never serves as
    // a base.
    if (dbutil_apply_updates(db.get(), updates, sizes, 1, &options, nullptr) != DBUTIL_UPDATE_DONE) return nullptr;
    return db;
}

// The version and channel of the folder's index, verified with the
// publisher's key; version 0 when there is no index yet.
struct Published {
    // Zero stands for a folder without an index, which makes the first published version 1.
    long long version = 0;
    std::string channel;
};

Published published_before(const std::string &folder, const std::string &public_key) {
    const Fetched index =
        fetch_channel_file(folder, DBUTIL_CHANNEL_INDEX_NAME, DBUTIL_CHANNEL_INDEX_MAX_SIZE, FetchLimits{});
    Published published;
    if (!index.ok) {
        // Only an index that is really absent counts as a first publish. Treating an unreadable
        // one the same way would start the numbering at 1 again in a folder that already has
        // versions. errno is read only after access() has failed and set it.
        if (access((folder + "/" + DBUTIL_CHANNEL_INDEX_NAME).c_str(), F_OK) != 0 && errno == ENOENT) return published;
        throw DatabaseError("cannot read the channel's index: " + index.problem);
    }
    dbutil_channel_result result = DBUTIL_CHANNEL_RESULT_INIT;
    // The version and channel are taken over only once the index verifies, so a different key
    // cannot continue the channel.
    if (dbutil_channel_read_index(index.bytes.data(), index.bytes.size(), public_key.c_str(), &result) != 0)
        throw DatabaseError("the channel's index does not verify with this key (" + std::string(result.message) +
                            "); nothing published");
    published.version = result.version;
    published.channel = result.channel;
    return published;
}

// Another publish holds the folder: exit kExitTryLater.
struct FolderBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Holds an exclusive lock on the folder for the scope, so that two
// publishers never write one version; throws FolderBusy when another
// publish holds it.
class FolderLock {
public:
    // The lock sits on the folder itself, so no lock file is left lying in what a web server
    // serves. O_DIRECTORY turns away a path that is something else.
    explicit FolderLock(const std::string &folder) : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0)
            throw UsageError("cannot open the channel folder " + shown_name(folder) + ": " + std::strerror(errno));
        // LOCK_NB makes a second publish give up at once instead of waiting for the first.
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // The destructor does not run when the constructor throws, so the descriptor is closed
            // by hand.
            close(fd_);
            throw FolderBusy("another publish is writing to " + shown_name(folder) +
                             "; nothing published (try again later)");
        }
    }
    // Closing the descriptor also releases the lock.
    ~FolderLock() { close(fd_); }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int fd_;
};

// The names in folder.
std::vector<std::string> folder_names(const std::string &folder) {
    // All names are gathered before remove_stale deletes anything, so the folder does not change
    // under readdir. A folder that cannot be opened gives an empty list, and nothing is removed.
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent *entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

// Once version is the folder's: removes what a killed publish left, and
// the files no box needs now: updates to versions before the previous one,
// and snapshots too old to be a base of the next publish (which makes
// updates from the keep versions up to version).
void remove_stale(const std::string &folder, long long version, int keep) {
    for (const std::string &name : folder_names(folder)) {
        long long from = 0;
        long long to = 0;
        // %n stores how many characters matched and is reached only when the whole pattern did.
        // Comparing it with the name's length leaves a file such as "catalogue-4.snapshot.bak"
        // alone.
        int end = 0;
        // The caller holds the FolderLock and has no file of its own half written at this point,
        // so a temporary name is a leftover of an earlier run.
        bool stale = name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) == 0;
        // With version 10 and keep 6, updates to 8 or lower go and those to 9 and 10 stay.
        // Snapshots 4 and lower go, while 5 to 10 stay, as those are the bases version 11 will
        // look for. The previous version's snapshot stays even when keep is 0.
        if (std::sscanf(name.c_str(), "catalogue-%lld-to-%lld.update%n", &from, &to, &end) == 2 &&
            static_cast<std::size_t>(end) == name.size())
            stale = to < version - 1;
        else if (std::sscanf(name.c_str(), "catalogue-%lld.snapshot%n", &to, &end) == 1 &&
                 static_cast<std::size_t>(end) == name.size())
            stale = to < version - 1 && to <= version - keep;
        // A failed removal is ignored; the file is looked at again on the next call.
        if (stale) unlink((folder + "/" + name).c_str());
    }
}

// Makes folder and every missing folder above it (mode 0755), as mkdir -p
// does, and says on standard error which it made. Throws UsageError
// naming the folder that cannot be made.
void make_folders(const std::string &folder) {
    // The search starts at 1 so that a leading '/' does not produce an empty first part. "a/b/c"
    // is made as "a", "a/b" and "a/b/c"; the last round has no slash left and takes the whole
    // string.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        // EEXIST is accepted without asking what exists; if the last part is a plain file,
        // FolderLock refuses it.
        if (mkdir(part.c_str(), 0755) == 0)
            std::fprintf(stderr, "dbutil: made the folder %s\n", shown_name(part).c_str());
        else if (errno != EEXIST)
            throw UsageError("cannot create the channel folder " + shown_name(part) + ": " + std::strerror(errno));
        if (end == std::string::npos) return;
    }
}

std::string default_channel(const std::string &folder) {
    // Trailing slashes go first, or "www/boxes/" would give an empty name instead of "boxes".
    std::string name = folder;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Checks the command line and the key before touching the folder, then works under the lock until
// it returns. The rename of the index is the moment of publishing: every failure before it leaves
// the old index, and so the old version, in force.
int run_publish(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kPublishCommand);
    if (parsed.help) {
        print_command_help(kPublishCommand.name);
        return kExitOk;
    }
    if (parsed.positional.size() != 2) throw UsageError("publish needs a channel folder and a database");
    const std::string folder = parsed.positional[0];
    const std::string &database = database_argument(parsed.positional[1]);
    PublishRequest request;
    apply_options(parsed, kPublishCommand, request);
    const std::string &key_path = request.key_path;
    std::string channel = request.channel;
    const int keep = request.keep;
    const long long days = request.days;
    if (key_path.empty()) throw UsageError("publish needs --key SECRET");
    const std::string secret = read_secret_key_file(key_path);
    // Derived from the secret key, so the folder's index is checked against the same key that will
    // sign the next one.
    char public_key[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
    dbutil_channel_public_key(secret.c_str(), public_key);

    // Catches swapped arguments: a first argument that is an SQLite file, or the database itself,
    // is refused before any folder is made.
    refuse_output(folder, {database}, "the channel's folder comes first: publish CHANNEL_DIR NEW.db");
    make_folders(folder);
    // Declared outside the try block so that the lock lasts until the function returns, not just
    // to the end of the block.
    std::optional<FolderLock> lock;
    try {
        lock.emplace(folder);
    } catch (const FolderBusy &busy) {
        std::fprintf(stderr, "dbutil: %s\n", busy.what());
        return kExitTryLater;
    }
    // Must come after the lock: read earlier, two publishers could both arrive at the same next
    // version.
    const Published before = published_before(folder, public_key);
    if (channel.empty()) channel = before.channel.empty() ? default_channel(folder) : before.channel;
    // A channel keeps its name once published; --channel can only repeat it.
    if (!before.channel.empty() && channel != before.channel)
        throw UsageError("the folder holds channel " + before.channel + ", not " + shown_name(channel));
    const long long version = before.version + 1;
    // Called with the old version, this clears leftovers but keeps the snapshots that the loop
    // below reads.
    remove_stale(folder, before.version, keep);

    const Connection source(database, OpenMode::read_only);
    const std::string target = fingerprint_of(source.get());
    std::vector<std::string> names;
    // Runs parallel to names. An empty base marks the snapshot, which needs no earlier version,
    // and becomes a null pointer in the index entry.
    std::vector<std::string> bases;
    std::string problem;
    // The snapshot first: the files an index lists exist before it does.
    {
        // A snapshot is made as an update from an empty catalogue, so diff() serves for both kinds
        // of file.
        const MemoryDatabase empty = empty_catalogue(source.get());
        const std::string bytes = diff(empty.get(), source.get());
        names.push_back(snapshot_name(version));
        bases.emplace_back();
        problem = write_replacing(folder, names.back(), bytes);
    }
    // Starting with the target means an earlier version with an identical catalogue gets no
    // update.
    std::set<std::string> seen = {target};
    // Goes from the newest version down: for version 10 and keep 6 that is 9 to 4, stopping sooner
    // at version 1 or at the first failed write.
    for (long long from = version - 1; problem.empty() && from >= 1 && from >= version - keep; --from) {
        const MemoryDatabase earlier = earlier_catalogue(folder, from);
        if (!earlier) continue;
        const std::string base = fingerprint_of(earlier.get());
        // Versions with equal fingerprints share one update, the one from the newest of them.
        if (!seen.insert(base).second) continue;
        names.push_back(update_name(from, version));
        bases.push_back(base);
        problem = write_replacing(folder, names.back(), diff(earlier.get(), source.get()));
    }
    if (!problem.empty()) {
        // Files already written for the new version are not in the old index. The next attempt
        // takes the same version number again.
        std::fprintf(stderr, "dbutil: %s; the channel stays at version %lld\n", problem.c_str(), before.version);
        return kExitProblems;
    }
    // The entries borrow pointers into names and bases, so neither vector may change until the
    // index has been written.
    std::vector<dbutil_channel_file> files;
    for (std::size_t i = 0; i < names.size(); ++i)
        files.push_back({names[i].c_str(), bases[i].empty() ? nullptr : bases[i].c_str()});
    const long long now = static_cast<long long>(std::time(nullptr));
    dbutil_channel_release release = DBUTIL_CHANNEL_RELEASE_INIT;
    release.channel = channel.c_str();
    release.version = version;
    release.fingerprint = target.c_str();
    release.published = now;
    // Counted from the same now as the publishing time: 30 days add 2592000 seconds.
    release.expires = now + days * kSecondsPerDay;
    release.folder = folder.c_str();
    release.files = files.data();
    release.file_count = static_cast<int>(files.size());
    std::string index(DBUTIL_CHANNEL_INDEX_MAX_SIZE + 1, '\0');
    char message[DBUTIL_CHANNEL_MESSAGE_SIZE];
    const long long length = dbutil_channel_write_index(&release, secret.c_str(), index.data(), index.size(), message);
    if (length < 0) {
        std::fprintf(stderr, "dbutil: the index cannot be written: %s; the channel stays at version %lld\n", message,
                     before.version);
        return kExitProblems;
    }
    // Cuts the buffer to the bytes actually written, or its zero padding would be published too.
    index.resize(static_cast<std::size_t>(length));
    // The index last, by rename: a box sees the old channel or this one.
    problem = write_replacing(folder, DBUTIL_CHANNEL_INDEX_NAME, index);
    if (!problem.empty()) {
        std::fprintf(stderr, "dbutil: %s; the channel stays at version %lld\n", problem.c_str(), before.version);
        return kExitProblems;
    }
    // Runs only now because the old index could still list these files. Updates to the previous
    // version survive for a box that read that index just before the rename.
    remove_stale(folder, version, keep);
    const std::time_t expires = static_cast<std::time_t>(release.expires);
    std::tm parts{};
    char expiry[64] = "";
    if (gmtime_r(&expires, &parts)) std::strftime(expiry, sizeof expiry, "%Y-%m-%d %H:%M UTC", &parts);
    // The snapshot is always among the names, so subtracting it cannot go below zero.
    std::fprintf(stderr, "dbutil: published channel %s version %lld (%s): a snapshot and %s; expires %s\n",
                 channel.c_str(), version, target.c_str(), count_of(names.size() - 1, "update").c_str(), expiry);
    return kExitOk;
}

}  // namespace

// The exit statuses in this text are written out by hand and have to stay in step with what
// run_publish returns and throws.
const CommandSpec kPublishCommand = {
    "publish",
    "CHANNEL_DIR NEW.db --key SECRET [OPTIONS]",
    "publish a catalogue as a channel's next version",
    "Writes the catalogue of NEW.db into the folder CHANNEL_DIR (made, with\n"
    "the folders above it, when missing), which any web server can serve as\n"
    "static files, as the channel's next version:\n"
    "  - catalogue-N.snapshot, the whole catalogue (for boxes too far behind\n"
    "    or new);\n"
    "  - catalogue-M-to-N.update from each of the last K versions whose\n"
    "    snapshot the folder still holds (one download per box);\n"
    "  - index, signed with SECRET (Ed25519): the channel, the version (one\n"
    "    more than the folder's index, which must verify with the same key),\n"
    "    the catalogue's fingerprint, the expiry, and each file's size,\n"
    "    SHA-256, base and target fingerprints.\n"
    "Files are written under temporary names, flushed and renamed; the index\n"
    "is renamed last, so a box reading the folder meanwhile sees the old\n"
    "channel or the new one, whole. A publish that is killed leaves the old\n"
    "channel as it was (its leftovers go at the next publish). Files no box\n"
    "needs any more are removed after the index.\n",
    kPublishOptions,
    std::size(kPublishOptions),
    "Exit status: 0 published, 1 nothing published (the channel is as it was),\n"
    "75 another publish was writing to the folder (try again later), 2 a bad\n"
    "command line, a key or database that cannot be read, or an index in the\n"
    "folder that does not verify with the key.\n",
    run_publish,
};

}  // namespace dbcli
