#include "database.h"

#include "cli.h"
#include "dbutil.h"
#include "shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern "C" {
// Non-zero turns a commit into a rollback.
static int dbcli_allow_commit(void *connection) {
    return static_cast<const dbcli::Connection *>(connection)->committing() ? 0 : 1;
}
}

namespace dbcli {

namespace {

int open_flags(OpenMode mode) {
    // The tool's connections are used by one thread: no mutexes.
    constexpr int kCommon = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
    case OpenMode::read_only: return kCommon | SQLITE_OPEN_READONLY;
    case OpenMode::read_write: return kCommon | SQLITE_OPEN_READWRITE;
    case OpenMode::create:
    case OpenMode::memory: return kCommon | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    return kCommon | SQLITE_OPEN_READONLY;
}

// Opens name and reads the schema (opening is lazy: a file that is no
// database fails only then). SQLITE_OK or the failure, its text in reason.
int open_and_probe(const std::string &name, int flags, int wait_ms, sqlite3 *&db, std::string &reason) {
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        return rc;
    }
    sqlite3_busy_timeout(db, wait_ms);
    rc = sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
    // A commit in a rollback journal mode is the journal's unlink, which
    // is on disk only once its folder is: EXTRA flushes the folder, so
    // that a power cut after the command ended keeps what it committed.
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_READWRITE))
        rc = sqlite3_exec(db, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) reason = sqlite3_errmsg(db);
    return rc;
}

}  // namespace

Connection::Connection(const std::string &path, OpenMode mode, int wait_seconds)
    : path_(path), wait_seconds_(wait_seconds) {
    open(mode);
}

void Connection::refuse(int rc, int os_error, const std::string &reason) const {
    const std::string shown = shown_name(path_);
    switch (rc & 0xff) {
    case SQLITE_NOTADB: throw DatabaseError(shown + " is not a catalogue database");
    case SQLITE_BUSY:
    case SQLITE_LOCKED: throw LockedError("cannot open database " + shown + ": " + failure_text(rc));
    case SQLITE_CANTOPEN:
        if (os_error == ENOENT) throw DatabaseError("cannot create " + shown + ": its folder does not exist");
        if (os_error != 0) throw DatabaseError("cannot open database " + shown + ": " + std::strerror(os_error));
        break;
    default: break;
    }
    throw DatabaseError("cannot open database " + shown + ": " + shown_name(reason));
}

void Connection::open(OpenMode mode) {
    if (mode != OpenMode::memory) {
        // Said plainly before SQLite would call them an I/O error or a file
        // it cannot open.
        struct stat status {};
        if (stat(path_.c_str(), &status) == 0) {
            if (S_ISDIR(status.st_mode)) throw DatabaseError(shown_name(path_) + " is a folder");
        } else if (errno == ENOENT && mode != OpenMode::create) {
            throw DatabaseError(shown_name(path_) + ": no such file");
        }
    }
    const std::string name = mode == OpenMode::memory ? ":memory:" : path_;
    const int wait_ms = wait_seconds_ * 1000;
    std::string reason;
    int rc = open_and_probe(name, open_flags(mode), wait_ms, db_, reason);
    if (mode == OpenMode::read_only && (rc & 0xff) == SQLITE_READONLY) {
        // A hot journal that only a writable connection can roll back:
        // open read-write so that SQLite restores the file, then refuse
        // every write on the connection.
        sqlite3_close(db_);
        db_ = nullptr;
        std::string recovery_reason;
        rc = open_and_probe(name, open_flags(OpenMode::read_write), wait_ms, db_, recovery_reason);
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(db_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) reason = sqlite3_errmsg(db_);
        }
    }
    if (rc != SQLITE_OK) {
        const int os_error = db_ ? sqlite3_system_errno(db_) : 0;
        sqlite3_close(db_);
        db_ = nullptr;
        refuse(rc, os_error, reason);
    }
    if (mode == OpenMode::read_write || mode == OpenMode::create) {
        turns_ = std::make_unique<WriterTurns>(path_);
    }
    sqlite3_commit_hook(db_, dbcli_allow_commit, this);
}

int Connection::commit() const {
    committing_ = true;
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    committing_ = false;
    return rc;
}

Connection::~Connection() { sqlite3_close(db_); }

bool Connection::exec(const char *sql, std::string *error) const {
    char *text = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &text);
    if (rc != SQLITE_OK && error) *error = text ? text : sqlite3_errstr(rc);
    sqlite3_free(text);
    return rc == SQLITE_OK;
}

int WriteTransaction::begin(bool (*stop)()) {
    const auto deadline = WriterTurns::Clock::now() + std::chrono::seconds(db_.wait_seconds());
    if (!turn_.take(deadline, stop)) return SQLITE_BUSY;
    // What is left of the wait goes to SQLite's busy handler.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WriterTurns::Clock::now());
    sqlite3_busy_timeout(db_.get(), static_cast<int>(std::max<long long>(left.count(), 1)));
    const int rc = sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_.get(), db_.wait_seconds() * 1000);
    open_ = rc == SQLITE_OK;
    return rc;
}

int WriteTransaction::commit() {
    if (!open_) return SQLITE_MISUSE;
    // A reader holding its read transaction makes COMMIT wait (busy
    // handler), not fail, within the connection's wait.
    const int rc = db_.commit();
    if (rc == SQLITE_OK) {
        open_ = false;
        return rc;
    }
    rollback();
    return rc;
}

void WriteTransaction::rollback() noexcept {
    if (open_ && !sqlite3_get_autocommit(db_.get())) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    open_ = false;
}

std::string failure_text(int rc) {
    switch (rc & 0xff) {
    case SQLITE_FULL: return "disk full";
    case SQLITE_IOERR: return "I/O error";
    case SQLITE_NOMEM: return "out of memory";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "the database stayed locked by another program";
    default: return sqlite3_errstr(rc);
    }
}

bool has_song_tables(sqlite3 *db) {
    return ek_check_table_exit(db, "song_tb") == 1 && ek_check_table_exit(db, "singer_tb") == 1;
}

namespace {

void print_library_line(void *, const char *line) { std::fputs(line, stdout); }

}  // namespace

void ensure_schema(const Connection &db, bool open_song, bool show_library_lines) {
    const char *extension = open_song ? DBUTIL_OPEN_SONG_EXTENSION_TABLE : DBUTIL_NORMAL_EXTENSION_TABLE;
    if (has_song_tables(db.get()) && ek_check_table_exit(db.get(), extension) == 1) return;  // nothing to write
    const std::string shown = shown_name(db.path());
    WriteTransaction transaction(db);
    if (const int rc = transaction.begin(); rc != SQLITE_OK) {
        const std::string message = "cannot create the tables in " + shown + ": " + failure_text(rc);
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) throw LockedError(message);
        throw DatabaseError(message);
    }
    const bool song = ek_check_table_exit(db.get(), "song_tb") == 1;
    const bool singer = ek_check_table_exit(db.get(), "singer_tb") == 1;
    if (song != singer) {
        const std::string present = song ? "song_tb" : "singer_tb";
        const std::string missing = song ? "singer_tb" : "song_tb";
        throw DatabaseError(shown + " has " + present + " but no " + missing +
                            ", so it is no whole catalogue; nothing was changed (restore " + missing +
                            " from a backup, or use a new database)");
    }
    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.open_song = open_song ? 1 : 0;
    settings.on_message = show_library_lines ? print_library_line : nullptr;
    dbutil_catalogue *catalogue = dbutil_catalogue_open(db.get(), &settings);
    const int created = catalogue ? dbutil_catalogue_create_schema(catalogue, song && singer ? 1 : 0) : -1;
    dbutil_catalogue_close(catalogue);
    if (created != 1) throw DatabaseError("cannot create the tables in " + shown);
    if (const int rc = transaction.commit(); rc != SQLITE_OK) {
        throw DatabaseError("cannot create the tables in " + shown + ": " + failure_text(rc));
    }
}

StdoutSilencer::StdoutSilencer() {
    std::fflush(nullptr);  // standard output and any stream written to it
    saved_fd_ = dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
}

StdoutSilencer::~StdoutSilencer() {
    std::fflush(nullptr);
    if (saved_fd_ >= 0) {
        dup2(saved_fd_, STDOUT_FILENO);
        close(saved_fd_);
    }
}

std::unique_ptr<Connection> open_for_dry_run(const std::string &path, bool open_song, int wait_seconds) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        auto db = std::make_unique<Connection>(path, OpenMode::read_only, wait_seconds);
        if (has_song_tables(db->get())) return db;
    }
    auto memory = std::make_unique<Connection>(path, OpenMode::memory);
    const StdoutSilencer quiet;  // the schema messages are not part of the listing
    ensure_schema(*memory, open_song);
    return memory;
}

}  // namespace dbcli
