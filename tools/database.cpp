#include "database.h"

#include "cli.h"
#include "dbutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace dbcli {

namespace {
// How long a statement waits for another process's lock (a reader of the
// same file, for instance) before it fails.
constexpr int kBusyTimeoutMs = 10000;

int open_flags(OpenMode mode) {
    switch (mode) {
    case OpenMode::read_only: return SQLITE_OPEN_READONLY;
    case OpenMode::read_write: return SQLITE_OPEN_READWRITE;
    case OpenMode::create:
    case OpenMode::memory: return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    return SQLITE_OPEN_READONLY;
}
}  // namespace

Connection::Connection(const std::string &path, OpenMode mode) {
    const std::string name = mode == OpenMode::memory ? ":memory:" : path;
    const int rc = sqlite3_open_v2(name.c_str(), &db_, open_flags(mode), nullptr);
    std::string reason;
    if (rc != SQLITE_OK) {
        reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    } else {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        // Opening is lazy: a file that is no database fails only here.
        exec("select count(*) from sqlite_master", &reason);
    }
    if (!reason.empty()) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open database " + path + ": " + reason);
    }
}

Connection::~Connection() {
    if (qordb == db_) qordb = nullptr;
    sqlite3_close(db_);
}

bool Connection::exec(const char *sql, std::string *error) const {
    char *text = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &text);
    if (rc != SQLITE_OK && error) *error = text ? text : sqlite3_errstr(rc);
    sqlite3_free(text);
    return rc == SQLITE_OK;
}

bool has_song_tables(sqlite3 *db) {
    return ek_check_table_exit(db, "song_tb") == 1 && ek_check_table_exit(db, "singer_tb") == 1;
}

bool ensure_schema(sqlite3 *db, bool open_song) {
    qordb = db;
    ForOpenSong = open_song ? 1 : 0;
    AppendRecorder = has_song_tables(db) ? 1 : 0;
    return create_table() == 1;
}

StdoutSilencer::StdoutSilencer() {
    std::fflush(stdout);
    saved_fd_ = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
}

StdoutSilencer::~StdoutSilencer() {
    std::fflush(stdout);
    if (saved_fd_ >= 0) {
        dup2(saved_fd_, STDOUT_FILENO);
        close(saved_fd_);
    }
}

}  // namespace dbcli
