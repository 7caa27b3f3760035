// The catalogue handle: the import core and the check on a host's
// connection, with the handle's own settings, sinks, record and report in
// place of the globals.
#include "dbutil.h"
#include "import/batch.h"
#include "internal.h"
#include "keep/manifest.h"
#include "keep/sync.h"
#include "read/check.h"
#include "read/columns.h"
#include "read/content_hash.h"
#include "read/record.h"
#include "write/schema.h"

#include <algorithm>
#include <cstring>
#include <new>

struct dbutil_catalogue {
    sqlite3 *db;
    dbutil_catalogue_settings settings;
    dbutil::OwnedRecord record;
    dbutil_import_report report{};
    char *error = nullptr;  // sqlite3_malloc'ed, as errMsg
    // With hash_files: what the manifest records of the last imported file
    // (its facts, and the stat and hash of its read); recorded: it has any.
    struct {
        bool recorded = false;
        std::string path;
        dbutil::ManifestEntry entry;
    } last_read;
};

namespace dbutil {
namespace {

// The import target of a handle: everything stays in the handle.
class HandleTarget final : public ImportTarget {
public:
    explicit HandleTarget(dbutil_catalogue &catalogue)
        : ImportTarget(catalogue.db,
                       WriterSinks{catalogue.settings.on_message, catalogue.settings.message_context, &catalogue.error},
                       catalogue.record.record(), &catalogue.report),
          catalogue_(catalogue), settings_{catalogue.settings.encoding == DBUTIL_ENCODING_UTF8,
                                           catalogue.settings.open_song != 0, catalogue.settings.force_dbtype != 0,
                                           catalogue.settings.installation_type},
          log_(catalogue.settings.log) {}

    ImportSettings settings() const override { return settings_; }
    std::FILE *log() const override { return log_; }

    void publish_more(const FileImport &file) override {
        auto &last = catalogue_.last_read;
        last.recorded = file.hasher && file.hasher->complete() &&
                        entry_of_import(last.entry, file.report, file.record.items, settings_.open_song);
        if (!last.recorded) return;
        last.path.assign(file.path);
        last.entry.stat = file.hasher->stat();
        last.entry.hash = file.hasher->digest();
    }

    // The hasher of a file imported alone.
    ContentHasher *hasher() { return catalogue_.settings.hash_files ? &hasher_ : nullptr; }

private:
    dbutil_catalogue &catalogue_;
    const ImportSettings settings_;
    std::FILE *const log_;
    ContentHasher hasher_;
};

}  // namespace
}  // namespace dbutil

extern "C" {

dbutil_catalogue *dbutil_catalogue_open(sqlite3 *db, const dbutil_catalogue_settings *settings) {
    dbutil_catalogue_settings given = DBUTIL_CATALOGUE_SETTINGS_INIT;
    if (!dbutil::read_sized(settings, given)) return nullptr;
    auto *catalogue = new (std::nothrow) dbutil_catalogue{db, given, {}, {}, nullptr, {}};
    return catalogue;
}

void dbutil_catalogue_close(dbutil_catalogue *catalogue) {
    if (!catalogue) return;
    sqlite3_free(catalogue->error);
    delete catalogue;
}

namespace {

// A handle without a connection checks but imports nothing.
bool can_import(dbutil_catalogue *catalogue) {
    if (!catalogue) return false;
    if (catalogue->db) return true;
    catalogue->report = dbutil_import_report{};
    catalogue->report.status = DBUTIL_IMPORT_INSERT_FAILED;
    catalogue->report.sqlite_code = SQLITE_MISUSE;
    return false;
}

}  // namespace

int dbutil_catalogue_create_schema(dbutil_catalogue *catalogue, int append) {
    if (!can_import(catalogue)) return -1;
    int checked = 0;
    const dbutil_catalogue_settings &settings = catalogue->settings;
    return dbutil::create_schema({catalogue->db, dbutil::kColumnTable, append != 0, settings.open_song != 0,
                                  dbutil::WriterSinks{settings.on_message, settings.message_context, &catalogue->error},
                                  &checked});
}

namespace {

// One file through the handle: inserted (mode 0) or its lists handed back.
int import_through(dbutil_catalogue *catalogue, int mode, const char *path, char *song_list, char *singer_list) {
    if (!can_import(catalogue)) return -1;
    return dbutil::without_exceptions(-1, [&] {
        dbutil::HandleTarget target(*catalogue);
        dbutil::ImportSession session(catalogue->db);
        // Only a stored file's bytes are hashed for the manifest.
        return dbutil::import_one(session, target, mode, path, song_list, singer_list, catalogue->settings.encoding,
                                  nullptr, mode == 0 ? target.hasher() : nullptr);
    });
}

}  // namespace

int dbutil_catalogue_import_file(dbutil_catalogue *catalogue, const char *path) {
    return import_through(catalogue, 0, path, nullptr, nullptr);
}

int dbutil_catalogue_list_file(dbutil_catalogue *catalogue, const char *path, char *song_list, char *singer_list) {
    return import_through(catalogue, 1, path, song_list, singer_list);
}

int dbutil_catalogue_import_files(dbutil_catalogue *catalogue, const char *const *paths, int count, int workers,
                                  dbutil_import_report_done on_done, void *context) {
    if (!can_import(catalogue)) return -1;
    return dbutil::without_exceptions(-1, [&] {
        dbutil::HandleTarget target(*catalogue);
        return dbutil::import_files(target, paths, count,
                                    {workers, catalogue->settings.encoding, nullptr, on_done, context,
                                     dbutil::kDefaultReadAhead, catalogue->settings.hash_files != 0});
    });
}

int dbutil_catalogue_check_file(dbutil_catalogue *catalogue, const char *path, dbutil_check_found on_found,
                                void *context, dbutil_check_file *file) {
    if (!catalogue) return -1;
    return dbutil::check_info_file(path, catalogue->settings.encoding, catalogue->settings.open_song != 0, on_found,
                                   context, file);
}

int dbutil_catalogue_last_report(const dbutil_catalogue *catalogue, dbutil_import_report *report) {
    if (!catalogue) return -1;
    if (report) *report = catalogue->report;
    return catalogue->report.status;
}

int dbutil_catalogue_record_file(dbutil_catalogue *catalogue, dbutil_manifest *manifest, const char *path) {
    if (!catalogue || !manifest || !path) return SQLITE_MISUSE;
    auto &last = catalogue->last_read;
    if (!last.recorded || last.path != path) return SQLITE_OK;
    return dbutil::without_exceptions(SQLITE_NOMEM,
                                      [&] { return dbutil::record_import(manifest->statements, path, last.entry); });
}

const char *dbutil_catalogue_error(const dbutil_catalogue *catalogue) { return catalogue ? catalogue->error : nullptr; }

int dbutil_catalogue_sync(dbutil_catalogue *catalogue, const char *const *roots, int root_count,
                          const dbutil_sync_options *options, dbutil_sync_summary *summary) {
    if (!catalogue) return SQLITE_MISUSE;
    const dbutil_catalogue_settings &settings = catalogue->settings;
    // The encoding comes from the options, as each import of the sync
    // takes it; the TYPE rules always run.
    const dbutil::SyncContext context{
        dbutil::ImportSettings{false, settings.open_song != 0, false, settings.installation_type}, settings.log,
        dbutil::WriterSinks{settings.on_message, settings.message_context, &catalogue->error}};
    const int rc = dbutil::sync_info_folders(catalogue->db, roots, root_count, options, summary, context);
    if (rc != SQLITE_OK && rc != SQLITE_MISUSE && rc != SQLITE_ABORT && catalogue->db) {
        sqlite3_free(catalogue->error);
        catalogue->error = sqlite3_mprintf("%s", sqlite3_errstr(rc));
    }
    return rc;
}

}  // extern "C"
