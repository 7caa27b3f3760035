// The tool's own SQLite connection, its write transactions and the schema
// set-up shared by init and import.
#ifndef DBUTIL_CLI_DATABASE_H
#define DBUTIL_CLI_DATABASE_H

#include "writer_turn.h"

#include "dbutil.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

namespace dbcli {

// How long a command waits for another process's lock unless --wait says
// otherwise: long enough for an operator who starts two jobs at once. The
// help of each --wait says it with DBCLI_WAIT_DEFAULT ("(default 60)").
#define DBCLI_DEFAULT_WAIT_SECONDS 60
#define DBCLI_NUMBER_TEXT(number) DBCLI_NUMBER_TEXT_OF(number)
#define DBCLI_NUMBER_TEXT_OF(number) #number
#define DBCLI_WAIT_DEFAULT "(default " DBCLI_NUMBER_TEXT(DBCLI_DEFAULT_WAIT_SECONDS) ")"
constexpr int kDefaultWaitSeconds = DBCLI_DEFAULT_WAIT_SECONDS;
// The longest --wait: its milliseconds still fit SQLite's busy timeout.
constexpr int kLongestWaitSeconds = 2000000;

enum class OpenMode {
    read_only,   // the file must exist; nothing is ever written
    read_write,  // the file must exist
    create,      // created when missing
    memory,      // a private in-memory database
};

// An open connection, closed at the end of the scope. The constructor
// checks that the file really is a database and throws DatabaseError when
// it cannot be opened or read ("X is a folder", "X: no such file" unless
// it is to be created, "X is not a catalogue database"), LockedError when
// another program kept it locked past the wait. A read-only connection to a database that a
// killed writer left with a hot journal lets SQLite roll the journal back
// and then still writes nothing.
class Connection {
public:
    Connection(const std::string &path, OpenMode mode, int wait_seconds = kDefaultWaitSeconds);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *get() const { return db_; }
    const std::string &path() const { return path_; }
    int wait_seconds() const { return wait_seconds_; }
    // The turns of dbutil's writers on this file; null when read-only.
    WriterTurns *turns() const { return turns_.get(); }
    // Executes sql; on failure error (when given) receives SQLite's text.
    bool exec(const char *sql, std::string *error = nullptr) const;
    // Runs COMMIT. Every other commit on the connection is turned into a
    // rollback: after SQLite has ended a transaction on its own, a
    // statement that would store something in autocommit stores nothing.
    int commit() const;
    // True only while commit() runs.
    bool committing() const { return committing_; }
    // For a library call that ends its own transaction: while the scope
    // returned lives, the library's COMMIT goes through.
    struct LibraryCommits {
        const Connection &db;
        ~LibraryCommits() { db.committing_ = false; }
    };
    LibraryCommits allow_library_commits() const {
        committing_ = true;
        return {*this};
    }

private:
    void open(OpenMode mode);
    // Throws the error of an open that failed with rc (os_error: the
    // system's errno, or 0; reason: SQLite's text): DatabaseError, or
    // LockedError when another program kept the file locked.
    [[noreturn]] void refuse(int rc, int os_error, const std::string &reason) const;

    std::string path_;
    int wait_seconds_;
    std::unique_ptr<WriterTurns> turns_;  // outlives db_: see WriterTurns
    sqlite3 *db_ = nullptr;
    mutable bool committing_ = false;
};

// One write transaction: the writer's turn, then BEGIN IMMEDIATE (so the
// write lock is there before the first statement, waited for within the
// connection's wait), rolled back in the destructor unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(const Connection &db) : db_(db), turn_(db.turns()) {}
    ~WriteTransaction() { rollback(); }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    // SQLITE_OK once the transaction is open; SQLITE_BUSY when the turn or
    // the lock did not come within the wait (or stop() became true), else
    // the result of BEGIN.
    int begin(bool (*stop)() = nullptr);
    // SQLITE_OK once committed; otherwise the transaction is rolled back
    // and the result of COMMIT returned.
    int commit();
    // True when SQLite has rolled the open transaction back on its own
    // (after SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM and others): whatever
    // runs on the connection now runs outside it.
    bool lost() const { return open_ && sqlite3_get_autocommit(db_.get()) != 0; }
    void rollback() noexcept;

private:
    const Connection &db_;
    WriterTurn turn_;
    bool open_ = false;
};

// What a failed transaction statement means to an operator ("disk full",
// "the database is busy", ...), from its result code.
std::string failure_text(int rc);

// True when both song_tb and singer_tb exist on db.
bool has_song_tables(sqlite3 *db);

// Makes the library's connection db and creates whatever of the schema is
// missing, as "dbutil init" does, in one write transaction: song_tb and
// singer_tb unless both exist, and the extension table of the mode. Throws
// DatabaseError, with nothing changed, when only one of song_tb and
// singer_tb exists or the tables cannot be created, LockedError when
// another program kept the database locked past the wait. The library's
// lines about the tables it creates go to standard output only when
// show_library_lines is set.
void ensure_schema(const Connection &db, bool open_song, bool show_library_lines = false);

// The connection of a dry run: the database itself, read-only, when it
// exists and holds the song tables (so the duplicate test and the singer
// lookup see what is stored; it becomes the library's connection);
// otherwise a private in-memory schema. The file is never created or
// changed.
std::unique_ptr<Connection> open_for_dry_run(const std::string &path, bool open_song, int wait_seconds);

// The manifest recorder of one library call, closed at the end of the
// scope (before the connection is).
struct ManifestCloser {
    void operator()(dbutil_manifest *manifest) const noexcept { dbutil_manifest_close(manifest); }
};
using ManifestRecorder = std::unique_ptr<dbutil_manifest, ManifestCloser>;

// Sends standard output to /dev/null for the scope (for the library's
// schema messages while a dry run builds its in-memory schema).
class StdoutSilencer {
public:
    StdoutSilencer();
    ~StdoutSilencer();
    StdoutSilencer(const StdoutSilencer &) = delete;
    StdoutSilencer &operator=(const StdoutSilencer &) = delete;

private:
    int saved_fd_ = -1;
};

}  // namespace dbcli

#endif
