// The tool's own SQLite connection and the schema set-up shared by init
// and import.
#ifndef DBUTIL_CLI_DATABASE_H
#define DBUTIL_CLI_DATABASE_H

#include <sqlite3.h>

#include <string>

namespace dbcli {

enum class OpenMode {
    read_only,   // the file must exist; nothing is ever written
    read_write,  // the file must exist
    create,      // created when missing
    memory,      // a private in-memory database
};

// An open connection, closed at the end of the scope. The constructor
// checks that the file really is a database and throws DatabaseError when
// it cannot be opened or read.
class Connection {
public:
    Connection(const std::string &path, OpenMode mode);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *get() const { return db_; }
    // Executes sql; on failure error (when given) receives SQLite's text.
    bool exec(const char *sql, std::string *error = nullptr) const;

private:
    sqlite3 *db_ = nullptr;
};

// True when both song_tb and singer_tb exist on db.
bool has_song_tables(sqlite3 *db);

// Makes the library's connection db and creates whatever of the schema is
// missing, as "dbutil init" does: song_tb and singer_tb unless both exist,
// and the extension table of the mode. False when create_table failed.
bool ensure_schema(sqlite3 *db, bool open_song);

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
