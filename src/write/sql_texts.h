// The SQL texts of the import, the schema, the queries, the CSV load, the
// transaction guard, the catalogue tables and the channel's bookkeeping.
// The texts that depend on the column table are built from it where they
// are used (schema.cpp, statements.cpp) out of the pieces named here. The
// texts of the file manifest (keep/manifest.cpp), of the sync's pruning
// (keep/sync.cpp), of the apply's and the diff's work on the catalogue
// tables they read (ship/apply.cpp, ship/diff.cpp) and of the search index
// (search/) stand beside the one piece of code that runs each, as the
// tables of their own concern. Nothing here is exported.
#ifndef DBUTIL_SQL_TEXTS_H
#define DBUTIL_SQL_TEXTS_H

#include "dbutil.h"

namespace dbutil {
namespace sql {

// The tables: the songs, the singers, and the extension table of each mode.
constexpr const char kSongTable[] = DBUTIL_SONG_TABLE;
constexpr const char kSingerTable[] = DBUTIL_SINGER_TABLE;
constexpr const char kNormalExtensionTable[] = DBUTIL_NORMAL_EXTENSION_TABLE;
constexpr const char kOpenSongExtensionTable[] = DBUTIL_OPEN_SONG_EXTENSION_TABLE;

// Schema: "create table NAME (COLUMNS)", the key declarations, and the
// extension table (its name, then kExtensionColumns).
constexpr const char kCreateTable[] = "create table ";
constexpr const char kSongKey[] = " INTERGER PRIMARY KEY ON CONFLICT REPLACE";  // after the name of entry 0
constexpr const char kSingerKey[] = "A VARCHAR(128) PRIMARY KEY ON CONFLICT REPLACE";
constexpr const char kIntegerColumn[] = " INTEGER";
constexpr const char kTextColumn[] = " VARCHAR(";  // then the length and ")"
constexpr const char kExtensionColumns[] = "(SID INTERGER PRIMARY KEY ON CONFLICT REPLACE,K INTERGER)";
// Any object of exactly this name (a %q literal).
constexpr const char kObjectNamed[] = "select * from sqlite_master where name='%q'";

// Import: the inserts ("INSERT INTO TABLE VALUES(?,...)", one parameter a
// column), the duplicate count (then the open-song TYPE base), the stored
// singer.
constexpr const char kInsertInto[] = "INSERT INTO ";
constexpr const char kValues[] = " VALUES(?";
constexpr const char kNormalSongsWithId[] = "select count(*) from song_tb where SID=? and TYPE<";
constexpr const char kSingerValues[] = "select S,CB from singer_tb where A=?";

// Member values: "select COLUMN from TABLE where SID=N", and the databases
// a SCHEMA.TABLE name may name.
constexpr const char kSelect[] = "select ";
constexpr const char kFrom[] = " from ";
constexpr const char kWhereSid[] = " where SID=";
constexpr const char kDatabaseList[] = "PRAGMA database_list";

// Whether ?1 (a schema: main, temp or an attached database) holds an
// ordinary table named ?2: of exactly that name, or with ?3 non-zero in any
// letter case. (Any object of a name, as the classic entry asks, is
// kObjectNamed.)
constexpr const char kTableExists[] =
    "SELECT 1 FROM pragma_table_list WHERE schema = ?1 AND type = 'table'"
    " AND (name = ?2 OR (?3 AND name = ?2 COLLATE NOCASE))";

// CSV load: the table's columns (a SELECT prepared, never stepped), and
// the head of the insert ("?" for the first
// column; ",?" a further column and ")" follow). The table name is a %q
// literal.
constexpr const char kCsvSelectAll[] = "SELECT * FROM '%q'";
constexpr const char kCsvInsertHead[] = "INSERT INTO '%q' VALUES(?";

// The catalogue tables: a table's columns with their place in the primary
// key (?1 the name, ?2 the schema).
constexpr const char kCatalogueTableColumns[] = "SELECT name, pk FROM pragma_table_info(?1, ?2) ORDER BY cid";

// The transaction guard (a savepoint name follows the last three).
constexpr const char kBegin[] = "BEGIN";
constexpr const char kCommit[] = "COMMIT";
constexpr const char kRollback[] = "ROLLBACK";
constexpr const char kSavepoint[] = "SAVEPOINT ";
constexpr const char kRelease[] = "RELEASE ";
constexpr const char kRollbackTo[] = "ROLLBACK TO ";

// The update channel's bookkeeping: one row, the channel and the version
// a box accepted last and the SHA-256 of that index.
constexpr const char kChannelStateCreate[] =
    "CREATE TABLE IF NOT EXISTS dbutil_channel_state(channel TEXT NOT NULL, version INTEGER NOT NULL,"
    " index_sha256 TEXT NOT NULL, accepted_at INTEGER NOT NULL)";
constexpr const char kChannelStateRead[] = "SELECT channel, version, index_sha256 FROM dbutil_channel_state";
constexpr const char kChannelStateClear[] = "DELETE FROM dbutil_channel_state";
constexpr const char kChannelStateWrite[] = "INSERT INTO dbutil_channel_state VALUES(?1, ?2, ?3, ?4)";
// The latest expiry of an index the box saw pass by its clock.
constexpr const char kChannelClockCreate[] =
    "CREATE TABLE IF NOT EXISTS dbutil_channel_clock(expired_through INTEGER NOT NULL)";
constexpr const char kChannelClockRead[] = "SELECT max(expired_through) FROM dbutil_channel_clock";
constexpr const char kChannelClockClear[] = "DELETE FROM dbutil_channel_clock";
constexpr const char kChannelClockWrite[] = "INSERT INTO dbutil_channel_clock VALUES(?1)";
constexpr const char kBeginImmediate[] = "BEGIN IMMEDIATE";

}  // namespace sql
}  // namespace dbutil

#endif
