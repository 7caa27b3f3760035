// The layer of the classic entries, the one file that reads and writes the
// exported globals: their definitions, the record and settings they make
// up, and the entries over the core, which takes everything explicitly.
// An entry that has a handle form makes a catalogue state of the globals,
// runs that form on it and copies the results back (ClassicCall).
// (ek_import_csv and the text conversion touch no global and stay in their
// files.)
#include "api/handle_state.h"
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

// What the last import found; read through dbutil_get_import_status.
dbutil_import_report last_report{};

void print_to_stdout(void *, const char *line) { std::fputs(line, stdout); }

// The sinks of the classic entries that print and keep no error text.
WriterSinks stdout_sinks() { return WriterSinks{print_to_stdout, nullptr, nullptr}; }

// One call of a classic entry: a catalogue state made from the globals
// (the connection qordb, the settings, logdump, errMsg, standard output,
// the global record, the last report), on which the entry runs the
// handle's form, and whose results go back into the globals at the end:
// errMsg, the report, IsUTF8 when a file's encoding was decided, and
// ImportInfFail for a song without a name. The record is the globals'
// own, so a file read on the caller's thread fills them in place.
class ClassicCall {
public:
    ClassicCall() {
        state.db = qordb;
        take_globals();
        state.on_message = print_to_stdout;
        state.record = global_record();
        state.mirror_workers = true;
        state.report = last_report;
    }
    ~ClassicCall() { publish(); }
    ClassicCall(const ClassicCall &) = delete;
    ClassicCall &operator=(const ClassicCall &) = delete;

    // The settings, the log and errMsg as the globals hold them now (a
    // host's callback may have changed them).
    void take_globals() noexcept {
        state.settings = global_settings();
        state.log = logdump;
        state.error = errMsg;
    }

    // The call's results so far into the globals; the files' outcomes
    // are taken once each (a host may clear ImportInfFail between files).
    void publish() noexcept {
        errMsg = state.error;
        last_report = state.report;
        if (state.decided_utf8 >= 0) IsUTF8 = state.decided_utf8;
        if (state.nameless) ImportInfFail = 1;
        state.decided_utf8 = -1;
        state.nameless = false;
    }

    HandleState state;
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

// The host's callback of a many-files call, and the call it belongs to.
struct HostCallback {
    ClassicCall &call;
    dbutil_import_file_done on_done;      // the older callback, or
    dbutil_import_report_done on_report;  // the one that also gets the report
    void *context;
};

// Between two files: the globals describe the file just done while the
// host's callback runs, and the next file is read with the settings (and
// errMsg) the callback left.
int tell_host(void *context, int index, int result, const dbutil_import_report *) {
    HostCallback &host = *static_cast<HostCallback *>(context);
    host.call.publish();
    int stop = 0;
    if (host.on_report) stop = host.on_report(host.context, index, result, &last_report);
    else if (host.on_done) stop = host.on_done(host.context, index, result);
    host.call.take_globals();
    return stop;
}

int import_into_globals(const char *const *paths, int count, int workers, int encoding, dbutil_import_file_done on_done,
                        dbutil_import_report_done on_report, void *context, std::size_t read_ahead_bytes) {
    ClassicCall call;
    HostCallback host{call, on_done, on_report, context};
    return catalogue_import_files(call.state, paths, count,
                                  {workers, encoding, nullptr, tell_host, &host, read_ahead_bytes});
}

}  // namespace
}  // namespace dbutil

extern "C" {

int import_inf(int mode, const char *path, char *song_list, char *singer_list) {
    dbutil::ClassicCall call;
    return dbutil::catalogue_import_file(call.state, mode, path, song_list, singer_list);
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
    return dbutil::import_into_globals(paths, count, 0, utf8, on_done, nullptr, context, 0);
}

int dbutil_import_info_files(sqlite3 *db, const char *const *paths, int count, const dbutil_import_options *options) {
    if (!dbutil::has_connection(db)) return -1;
    dbutil_import_options given = DBUTIL_IMPORT_OPTIONS_INIT;
    if (!dbutil::read_sized(options, given)) return -1;
    dbutil::set_entry_state(db, given.encoding, given.force_dbtype ? 1 : 0);
    return dbutil::import_into_globals(paths, count, given.workers, given.encoding, nullptr, given.on_done,
                                       given.context,
                                       given.read_ahead_bytes ? given.read_ahead_bytes : dbutil::kDefaultReadAhead);
}

int dbutil_check_info_file(const char *path, int encoding, dbutil_check_found on_found, void *context,
                           dbutil_check_file *file) {
    dbutil::HandleState state;
    state.settings = dbutil::global_settings();
    return dbutil::catalogue_check_file(state, path, encoding, on_found, context, file);
}

int create_table(void) {
    dbutil::ClassicCall call;
    return dbutil::catalogue_create_schema(call.state, AppendRecorder != 0, &CheckTableExist);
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
    dbutil::ClassicCall call;
    call.state.db = db;
    return dbutil::catalogue_sync(call.state, roots, root_count, options, summary);
}

}  // extern "C"
