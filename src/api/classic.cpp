// The layer of the classic entries, the one file that reads and writes the
// exported globals: their definitions, the record and settings they make
// up, and the entries over the core, which takes everything explicitly.
// The info-file entries run with an import target that mirrors the globals
// (the connection qordb, the settings, logdump, errMsg, standard output,
// the global record) and publishes what each file leaves back into them.
// (ek_import_csv and the text conversion touch no global and stay in their
// files.)
#include "dbutil.h"
#include "import/batch.h"
#include "internal.h"
#include "keep/manifest.h"
#include "keep/sync.h"
#include "read/check.h"
#include "read/columns.h"
#include "read/record.h"
#include "read/strokes.h"
#include "write/queries.h"
#include "write/schema.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

extern "C" {

sqlite3 *qordb = nullptr;
FILE *logdump = nullptr;
int AppendRecorder = 0;
int ForOpenSong = 0;
int ForceDbType = 0;
int ImportInfFail = 0;
int installation_type = 0;
int IsUTF8 = 0;
int CheckTableExist = 0;
char *errMsg = nullptr;
char song_name[DBUTIL_NAME_CAPACITY] = {};
char singer_name[DBUTIL_NAME_CAPACITY] = {};
char stroke_name[DBUTIL_NAME_CAPACITY] = {};
int singer_s_val = -1;
int singer_cb_val = -1;

TableItem table_item[DBUTIL_TABLE_ITEMS] = DBUTIL_COLUMN_TABLE;

void construct_reset(TableItem *columns) {
    dbutil::Record record = dbutil::global_record();
    record.items = columns;
    dbutil::reset_record(record);
}

}  // extern "C"

namespace dbutil {

Record global_record() noexcept {
    return {table_item, song_name, singer_name, stroke_name, &singer_s_val, &singer_cb_val};
}

ImportSettings global_settings() noexcept {
    return {IsUTF8 != 0, ForOpenSong != 0, ForceDbType != 0, installation_type};
}

namespace {

// Replaces errMsg, releasing the previous text first.
void set_error_text(char *text) {
    sqlite3_free(errMsg);
    errMsg = text;
}

// The text in from, and zeros for the rest of to: what a reset buffer
// holds once the text is written into it. Only the text is read, which
// matters when another thread wrote from.
template <std::size_t N>
void copy_text(char (&to)[N], const char (&from)[N]) noexcept {
    const std::size_t length = strnlen(from, N);
    std::memcpy(to, from, length);
    std::memset(to + length, 0, N - length);
}

// The zero-terminated string in from (all of from when it has no zero).
template <std::size_t N>
void copy_string(char (&to)[N], const char (&from)[N]) noexcept {
    const std::size_t length = strnlen(from, N);
    std::memcpy(to, from, length < N ? length + 1 : N);
}

}  // namespace

void OwnedRecord::copy_to_globals(bool derived, bool tails_clear) const noexcept {
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i) {
        table_item[i].value = items[i].value;
        // An empty text over an empty one that is all zeros: nothing to do.
        if (tails_clear && !items[i].text[0] && !table_item[i].text[0]) continue;
        copy_text(table_item[i].text, items[i].text);
    }
    copy_string(::song_name, song_name);
    copy_string(::singer_name, singer_name);
    if (derived) copy_string(::stroke_name, stroke_name);
    ::singer_s_val = singer_s_val;
    ::singer_cb_val = singer_cb_val;
}

namespace {

// What the last import found; read through dbutil_get_import_status.
dbutil_import_report last_report{};

void print_to_stdout(void *, const char *line) { std::fputs(line, stdout); }

// The sinks of the classic entries that print and keep no error text.
WriterSinks stdout_sinks() { return WriterSinks{print_to_stdout, nullptr, nullptr}; }

// The import target of the classic entries: the globals.
class GlobalTarget final : public ImportTarget {
public:
    GlobalTarget()
        : ImportTarget(qordb, WriterSinks{print_to_stdout, nullptr, &errMsg}, global_record(), &last_report) {}

    ImportSettings settings() const override { return global_settings(); }
    std::FILE *log() const override { return logdump; }

    // IsUTF8 when the file decided it, and ImportInfFail for a song without
    // a name.
    void publish_more(const FileImport &file) override {
        if (file.decided) IsUTF8 = file.settings.utf8 ? 1 : 0;
        if (file.nameless) ImportInfFail = 1;
    }

    void take_record(const OwnedRecord &storage, bool derived) override {
        storage.copy_to_globals(derived, copied_);
        copied_ = true;
    }

private:
    bool copied_ = false;  // a record was copied into the globals by this call
};

// The many-files entries run on db, or on qordb when db is null; with
// neither they refuse at once, errMsg saying why.
bool has_connection(sqlite3 *db) {
    if (db || qordb) return true;
    set_error_text(sqlite3_mprintf("no database connection: db and qordb are both null"));
    last_report = dbutil_import_report{};
    last_report.status = DBUTIL_IMPORT_INSERT_FAILED;
    last_report.sqlite_code = SQLITE_MISUSE;
    return false;
}

void set_entry_state(sqlite3 *db, int utf8, int force_type) {
    if (!qordb) qordb = db;
    IsUTF8 = utf8 == 1 ? 1 : 0;
    ForceDbType = force_type;
}

int import_into_globals(const char *const *paths, int count, const BatchRequest &request) {
    return without_exceptions(-1, [&] {
        GlobalTarget target;
        return import_files(target, paths, count, request);
    });
}

}  // namespace
}  // namespace dbutil

extern "C" {

int import_inf(int mode, const char *path, char *song_list, char *singer_list) {
    dbutil::GlobalTarget target;
    dbutil::ImportSession session(qordb);
    return dbutil::import_one(session, target, mode, path, song_list, singer_list);
}

int dbutil_get_import_status(dbutil_import_report *report) {
    if (report) *report = dbutil::last_report;
    return dbutil::last_report.status;
}

int ek_import_inf(sqlite3 *db, const char *path, char *song_list, char *singer_list, int utf8) {
    dbutil::set_entry_state(db, utf8, 0);
    return import_inf(1, path, song_list, singer_list);
}

int ek_db_update_recoder(sqlite3 *db, const char *path, int utf8) {
    dbutil::set_entry_state(db, utf8, 0);
    return import_inf(0, path, nullptr, nullptr);
}

int ek_import_inf_force_dbtype(sqlite3 *db, const char *path, int utf8) {
    dbutil::set_entry_state(db, utf8, 1);
    return import_inf(0, path, nullptr, nullptr);
}

int dbutil_db_update_recoder_files(sqlite3 *db, const char *const *paths, int count, int utf8, int force_dbtype,
                                   dbutil_import_file_done on_done, void *context) {
    if (!dbutil::has_connection(db)) return -1;
    dbutil::set_entry_state(db, utf8, force_dbtype ? 1 : 0);
    return dbutil::import_into_globals(paths, count, {0, utf8, on_done, nullptr, context, 0});
}

int dbutil_import_info_files(sqlite3 *db, const char *const *paths, int count, const dbutil_import_options *options) {
    if (!dbutil::has_connection(db)) return -1;
    dbutil_import_options given = DBUTIL_IMPORT_OPTIONS_INIT;
    if (!dbutil::read_sized(options, given)) return -1;
    dbutil::set_entry_state(db, given.encoding, given.force_dbtype ? 1 : 0);
    return dbutil::import_into_globals(paths, count,
                                       {given.workers, given.encoding, nullptr, given.on_done, given.context,
                                        given.read_ahead_bytes ? given.read_ahead_bytes : dbutil::kDefaultReadAhead});
}

int dbutil_check_info_file(const char *path, int encoding, dbutil_check_found on_found, void *context,
                           dbutil_check_file *file) {
    return dbutil::check_info_file(path, encoding, ForOpenSong != 0, on_found, context, file);
}

int create_table(void) {
    return dbutil::create_schema({qordb, table_item, AppendRecorder != 0, ForOpenSong != 0,
                                  dbutil::WriterSinks{dbutil::print_to_stdout, nullptr, &errMsg}, &CheckTableExist});
}

int ek_check_table_exit(sqlite3 *db, const char *table) {
    CheckTableExist = 0;
    CheckTableExist = dbutil::table_exists(db, table, dbutil::WriterSinks{nullptr, nullptr, &errMsg});
    return CheckTableExist;
}

int find_exist(const char *sql) { return dbutil::first_integer(qordb, sql, dbutil::stdout_sinks()); }

void update_exist_singer(const char *singer) {
    dbutil::stored_singer_values(qordb, singer, singer_s_val, singer_cb_val, dbutil::stdout_sinks());
}

int ek_get_db_member_value(sqlite3 *db, const char *table, int sid, const char *column, char *out) {
    return dbutil::without_exceptions(-1, [&] {
        const dbutil::MemberValue value = dbutil::read_member_value(db, table, sid, column, dbutil::stdout_sinks());
        if (value.status < 0) return -1;
        if (value.status > 0 && out) std::memcpy(out, value.text.c_str(), value.text.size() + 1);
        return 0;
    });
}

int dbutil_get_db_member_value_n(sqlite3 *db, const char *table, int sid, const char *column, char *out,
                                 size_t out_size) {
    return dbutil::without_exceptions(-1, [&] {
        const dbutil::MemberValue value = dbutil::read_member_value(db, table, sid, column, dbutil::stdout_sinks());
        if (value.status <= 0) return value.status;
        if (!out || out_size == 0) return 2;
        return dbutil::copy_utf8(out, out_size, value.text) ? 1 : 2;
    });
}

const StrokeRange big5_table[DBUTIL_STROKE_RANGES] = {DBUTIL_STROKE_ROWS};

int get_stroke_from_table(int code) { return dbutil::strokes_of_code(code); }

int get_stroke(int index, char *buf) {
    if (!buf) return 0;
    return dbutil::stroke_digits(dbutil::stroke_count(stroke_name, IsUTF8 != 0, index), buf);
}

void patch_val(int col) {
    const dbutil::ImportSettings settings = dbutil::global_settings();
    dbutil::derive_column(dbutil::global_record(), settings, col);
    // The rule of S reads the stored singer's S and CB.
    if (col == dbutil::column_S) update_exist_singer(table_item[dbutil::column_A].text);
}

void TOUPPER(char *str) { dbutil::to_upper(str); }

}  // extern "C"

extern "C" {

int dbutil_manifest_record(dbutil_manifest *manifest, const char *path) {
    if (!manifest || !path) return SQLITE_MISUSE;
    return dbutil::without_exceptions(SQLITE_NOMEM, [&] {
        dbutil::ManifestEntry entry;
        if (!dbutil::entry_of_import(entry, dbutil::last_report, table_item, ForOpenSong != 0)) return SQLITE_OK;
        int error = 0;
        if (!dbutil::hash_file(path, entry.stat, entry.hash, error)) return SQLITE_OK;
        return dbutil::record_import(manifest->statements, path, entry);
    });
}

int dbutil_sync_info_folders(sqlite3 *db, const char *const *roots, int root_count, const dbutil_sync_options *options,
                             dbutil_sync_summary *summary) {
    if (db && !qordb) qordb = db;
    const dbutil::SyncContext context{dbutil::global_settings(), logdump,
                                      dbutil::WriterSinks{dbutil::print_to_stdout, nullptr, &errMsg}};
    return dbutil::sync_info_folders(db, roots, root_count, options, summary, context);
}

}  // extern "C"
