// dbutil_diff_catalogues: the update between two catalogues, made with the
// session extension on a connection of the library's own, to which both
// databases are attached.
#include "ship/update_file.h"

#include <cstdlib>
#include <cstring>

namespace {

// sqlite3_close refuses to close while a statement or another object of the connection is still
// open, so everything made on the connection must end before its owner does.
struct ConnectionCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// A session has to be deleted before its connection is closed. In diff the session is declared
// after the connection and is therefore destroyed first.
struct SessionDeleter {
    void operator()(sqlite3_session *session) const noexcept { sqlite3session_delete(session); }
};

// A file name as a read-only URI: every byte that is not plainly safe in
// a URI path is percent-encoded.
std::string read_only_uri(const char *path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // The bytes are read as unsigned, so that one above 0x7F shifts to a digit index from 8 to 15
    // and not to a negative one. "a b?.db" becomes "file:a%20b%3F.db?mode=ro"; left as it is, the
    // "?" in the name would start the query part early.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("/-_.~", c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kDigits[c >> 4];
            uri += kDigits[c & 0x0F];
        }
    }
    return uri + "?mode=ro";
}

// Attaches the main database of db to connection as schema: its file read
// only, or, for a database without a file, a copy of it in memory.
int attach(sqlite3 *connection, sqlite3 *db, const char *schema) {
    const char *file = sqlite3_db_filename(db, "main");
    int rc = SQLITE_OK;
    dbutil::Statement attach = dbutil::prepare(connection, "ATTACH ?1 AS ?2", rc);
    if (rc != SQLITE_OK) return rc;
    // The URI is understood only because diff opens the connection with SQLITE_OPEN_URI. A
    // database with a file is read through this second connection, so changes that db has not yet
    // committed are not part of the update.
    const std::string uri = file && *file ? read_only_uri(file) : std::string(":memory:");
    sqlite3_bind_text(attach.get(), 1, uri.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(attach.get(), 2, schema, -1, SQLITE_STATIC);
    rc = sqlite3_step(attach.get());
    if (rc != SQLITE_DONE) return rc;
    if (file && *file) return SQLITE_OK;
    // A database without a page (nothing ever written) has no image to
    // copy: the attached one is as empty.
    dbutil::Statement pages = dbutil::prepare(db, "pragma main.page_count", rc);
    if (rc != SQLITE_OK) return rc;
    if (sqlite3_step(pages.get()) == SQLITE_ROW && sqlite3_column_int64(pages.get(), 0) == 0) return SQLITE_OK;
    pages.reset();
    sqlite3_int64 size = 0;
    unsigned char *copy = sqlite3_serialize(db, "main", &size, 0);
    if (!copy) return SQLITE_NOMEM;
    // FREEONCLOSE hands the copy over to SQLite, which frees it on close and also when this call
    // fails, so it must not be freed here. Both sizes are equal because the read-only image never
    // grows.
    return sqlite3_deserialize(connection, schema, copy, size, size,
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
}

// "" when both catalogues have the same tables with the same columns.
std::string compare_tables(const dbutil::CatalogueTables &old_state, const dbutil::CatalogueTables &new_state) {
    // The lists are compared position by position. That works because read_catalogue_tables fills
    // both in the order of kCatalogueTables, whatever the order in the databases.
    if (old_state.tables.size() != new_state.tables.size()) return "the two catalogues have different tables";
    for (std::size_t i = 0; i < old_state.tables.size(); ++i) {
        const dbutil::TableState &a = old_state.tables[i], &b = new_state.tables[i];
        if (std::strcmp(a.name, b.name) != 0) return "the two catalogues have different tables";
        if (a.columns != b.columns || a.key_columns != b.key_columns)
            return std::string("the two catalogues have different columns in ") + a.name;
        // The session extension passes over a table without a primary key and reports no error, so
        // its changes would be missing from the update unnoticed.
        if (a.key_columns.empty()) return std::string("no primary key in ") + a.name;
    }
    return {};
}

// Makes the update of old_db to new_db; on failure, why says why.
int diff(sqlite3 *old_db, sqlite3 *new_db, void **update, size_t *size, std::string &why) {
    // Sets the text and passes the code through, so that each failure below is a single return.
    const auto fail = [&why](int rc, const std::string &text) {
        why = text;
        return rc;
    };
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    // Owned before rc is looked at, since a failed open usually still yields a handle that has to
    // be closed. Closing also ends the read transaction begun below, which has no commit or
    // rollback of its own.
    Connection connection(raw);
    if (rc != SQLITE_OK) return fail(rc, "cannot open a connection");
    if ((rc = attach(connection.get(), old_db, "old")) != SQLITE_OK ||
        (rc = attach(connection.get(), new_db, "new")) != SQLITE_OK)
        return fail(rc, std::string("cannot read a catalogue: ") + sqlite3_errmsg(connection.get()));
    // One read transaction over both: the fingerprints and the changes are
    // of the same states.
    if ((rc = sqlite3_exec(connection.get(), dbutil::sql::kBegin, nullptr, nullptr, nullptr)) != SQLITE_OK)
        return fail(rc, sqlite3_errmsg(connection.get()));
    dbutil::CatalogueTables old_state, new_state;
    if ((rc = dbutil::read_catalogue_state(connection.get(), "old", old_state)) != SQLITE_OK ||
        (rc = dbutil::read_catalogue_state(connection.get(), "new", new_state)) != SQLITE_OK)
        return fail(rc, std::string("cannot read a catalogue: ") + sqlite3_errmsg(connection.get()));
    // Looking in the new catalogue is enough: compare_tables, which runs next, refuses two
    // catalogues whose tables differ.
    if (!new_state.find(dbutil::sql::kSongTable)) return fail(SQLITE_NOTFOUND, "no song_tb in the catalogues");
    const std::string mismatch = compare_tables(old_state, new_state);
    if (!mismatch.empty()) return fail(SQLITE_SCHEMA, mismatch);

    sqlite3_session *raw_session = nullptr;
    if ((rc = sqlite3session_create(connection.get(), "new", &raw_session)) != SQLITE_OK)
        return fail(rc, "cannot start a session");
    std::unique_ptr<sqlite3_session, SessionDeleter> session(raw_session);
    dbutil::UpdateHeader header;
    // The session stands on "new" and is compared against "old", so the changes lead from old to
    // new: a row found only in new is an insert, one found only in old a delete, and one with the
    // same key but other values an update. Swapping the two names would turn the update round.
    for (const dbutil::TableState &table : new_state.tables) {
        char *error = nullptr;
        rc = sqlite3session_attach(session.get(), table.name);
        if (rc == SQLITE_OK) rc = sqlite3session_diff(session.get(), "old", table.name, &error);
        dbutil::SqliteText owned(error);
        // The session's own text is preferred, with the connection's as fallback. fail copies it
        // into why before owned frees it.
        if (rc != SQLITE_OK) return fail(rc, error ? error : sqlite3_errmsg(connection.get()));
        // Called for its effect on header.tables, so that each table is entered there in catalogue
        // order, even one without changes.
        dbutil::changes_of(header.tables, table.name);
    }
    dbutil::ChangesetSink sink;
    rc = sqlite3session_changeset_strm(session.get(), dbutil::ChangesetSink::output, &sink);
    if (rc != SQLITE_OK || !sink.finish()) return fail(rc != SQLITE_OK ? rc : SQLITE_NOMEM, "cannot write the changes");
    header.base = old_state.fingerprint();
    header.target = new_state.fingerprint();
    header.changeset_size = sink.consumed();
    std::vector<dbutil::TableChanges> counted;
    // The changes are read back from the very bytes that go into the update. This yields the
    // counts for the header and stops an update that could not be read again.
    const std::string unread =
        dbutil::count_changes(sink.bytes().data(), sink.bytes().size(), header.changeset_size, counted);
    if (!unread.empty()) return fail(SQLITE_CORRUPT, "the changes made cannot be read back: " + unread);
    for (const dbutil::TableChanges &table : counted) dbutil::changes_of(header.tables, table.name) = table;

    const std::vector<unsigned char> bytes = dbutil::write_update(header, sink.bytes());
    // The caller owns this block, and as it comes from malloc it is released with free. The two
    // outputs are set only after the last step that can fail, so a failure leaves them null and 0
    // as the entry point set them.
    void *out = std::malloc(bytes.size());
    if (!out) return fail(SQLITE_NOMEM, "out of memory");
    std::memcpy(out, bytes.data(), bytes.size());
    *update = out;
    *size = bytes.size();
    return SQLITE_OK;
}

}  // namespace

extern "C" {

int dbutil_diff_catalogues_text(sqlite3 *old_db, sqlite3 *new_db, void **update, size_t *size, char *message,
                                size_t message_size) {
    // The outputs are cleared before the arguments are checked, so even a refused call leaves no
    // stale pointer or size behind. Each of them may itself be null here.
    if (update) *update = nullptr;
    if (size) *size = 0;
    if (message && message_size > 0) message[0] = '\0';
    const auto tell = [&](int rc, const std::string &why) {
        if (message) dbutil::copy_utf8(message, message_size, why);
        return rc;
    };
    if (!old_db || !new_db || !update || !size) {
        // Names the first null argument in the order of the parameters, even when several are
        // null.
        return tell(SQLITE_MISUSE, std::string("dbutil_diff_catalogues: bad call (") +
                                       (!old_db   ? "old_db"
                                        : !new_db ? "new_db"
                                        : !update ? "update"
                                                  : "size") +
                                       " is null)");
    }
    // The first argument is evaluated before the lambda runs, so the text for a lack of memory is
    // already in message if an exception ends the work. Otherwise the inner tell replaces it, on
    // success with the empty why.
    return dbutil::without_exceptions(tell(SQLITE_NOMEM, "out of memory"), [&] {
        std::string why;
        const int rc = diff(old_db, new_db, update, size, why);
        return tell(rc, why);
    });
}

int dbutil_diff_catalogues(sqlite3 *old_db, sqlite3 *new_db, void **update, size_t *size) {
    return dbutil_diff_catalogues_text(old_db, new_db, update, size, nullptr, 0);
}

}  // extern "C"
