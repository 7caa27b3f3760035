// The spec's info-file entries over the import core: each call builds an
// import target that mirrors the exported globals (the connection qordb,
// the settings, logdump, errMsg, standard output, the global record) and
// publishes what each file leaves back into them.
#include "dbutil.h"
#include "import_record.h"
#include "info_batch.h"
#include "info_check.h"
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
int songid_int = 0;  // song id of the file being imported; not exported
}

namespace dbutil {
namespace {

// What the last import found; read through ek_get_import_status.
dbutil_import_report last_report{};

void print_to_stdout(void *, const char *line) { std::fputs(line, stdout); }

// The import target of the spec's entries: the globals.
class GlobalTarget final : public ImportTarget {
public:
    GlobalTarget()
        : ImportTarget(qordb, WriterSinks{print_to_stdout, nullptr, &errMsg}, global_record(), &last_report) {}

    ImportSettings settings() const override { return global_settings(); }
    std::FILE *log() const override { return logdump; }

    // The song id, IsUTF8 when the file decided it, and ImportInfFail for
    // a song without a name.
    void publish_more(const FileImport &file) override {
        if (file.stage != FileImport::Stage::untouched) songid_int = file.id;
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

int ek_get_import_status(dbutil_import_report *report) {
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

int ek_db_update_recoder_files(sqlite3 *db, const char *const *paths, int count, int utf8, int force_dbtype,
                               ek_import_file_done on_done, void *context) {
    if (!dbutil::has_connection(db)) return -1;
    dbutil::set_entry_state(db, utf8, force_dbtype ? 1 : 0);
    return dbutil::import_into_globals(paths, count, {0, utf8, on_done, nullptr, context, 0});
}

int ek_import_info_files(sqlite3 *db, const char *const *paths, int count, const dbutil_import_options *options) {
    if (!dbutil::has_connection(db)) return -1;
    dbutil_import_options given{};
    if (options) std::memcpy(&given, options, std::min(sizeof given, options->size));
    dbutil::set_entry_state(db, given.encoding, given.force_dbtype ? 1 : 0);
    return dbutil::import_into_globals(paths, count,
                                       {given.workers, given.encoding, nullptr, given.on_done, given.context,
                                        given.read_ahead_bytes ? given.read_ahead_bytes : dbutil::kDefaultReadAhead});
}

int ek_check_info_file(const char *path, int encoding, ek_check_found on_found, void *context,
                       dbutil_check_file *file) {
    return dbutil::check_info_file(path, encoding, ForOpenSong != 0, on_found, context, file);
}

}  // extern "C"
