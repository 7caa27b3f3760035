// The catalogue handle and the operations on a catalogue's state (see
// api/handle_state.h): the import core and the check on a host's
// connection, with the state's settings, sinks, record and report.
#include "api/handle_state.h"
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

namespace dbutil {
namespace {

// The text in from, and zeros for the rest of to: what a reset buffer
// holds once the text is written into it. Only the text is read, which
// matters when another thread wrote from.
template <std::size_t N>
void copy_text(char (&to)[N], const char (&from)[N]) noexcept {
    const std::size_t length = strnlen(from, N);
    std::memcpy(to, from, length);
    std::memset(to + length, 0, N - length);
}

// The zero-terminated string in from (all of from when it has no zero),
// into a name buffer of the same size.
void copy_name(char *to, const char (&from)[kNameBufferSize]) noexcept {
    const std::size_t length = strnlen(from, kNameBufferSize);
    std::memcpy(to, from, length < kNameBufferSize ? length + 1 : kNameBufferSize);
}

// Copies every value, text and name of storage into the record into, and
// the stroke work buffer too when the rules have run (before that the
// import leaves into's one as it was). Each text is copied up to its
// terminator and the rest of into's buffer cleared, as a reset would leave
// it; each name up to and with its terminator. tails_clear: every text of
// into is known to be zero past its terminator (an earlier copy left them
// so), which lets an empty text over an empty one be skipped.
void copy_record(const OwnedRecord &storage, const Record &into, bool derived, bool tails_clear) noexcept {
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i) {
        into.items[i].value = storage.items[i].value;
        // An empty text over an empty one that is all zeros: nothing to do.
        if (tails_clear && !storage.items[i].text[0] && !into.items[i].text[0]) continue;
        copy_text(into.items[i].text, storage.items[i].text);
    }
    copy_name(into.song_name, storage.song_name);
    copy_name(into.singer_name, storage.singer_name);
    if (derived) copy_name(into.stroke_name, storage.stroke_name);
    *into.singer_s_val = storage.singer_s_val;
    *into.singer_cb_val = storage.singer_cb_val;
}

// The import target of a catalogue's state: everything goes to the state.
class CatalogueTarget final : public ImportTarget {
public:
    explicit CatalogueTarget(HandleState &state)
        : ImportTarget(state.db, state.sinks(), state.record, &state.report), state_(state) {}

    ImportSettings settings() const override { return state_.settings; }
    std::FILE *log() const override { return state_.log; }

    void publish_more(const FileImport &file) override {
        if (file.decided) state_.decided_utf8 = file.settings.utf8 ? 1 : 0;
        if (file.nameless) state_.nameless = true;
        auto &last = state_.last_read;
        last.recorded = file.hasher && file.hasher->complete() &&
                        entry_of_import(last.entry, file.report, file.record.items, state_.settings.open_song);
        if (!last.recorded) return;
        last.path.assign(file.path);
        last.entry.stat = file.hasher->stat();
        last.entry.hash = file.hasher->digest();
    }

    void take_record(const OwnedRecord &storage, bool derived) override {
        if (!state_.mirror_workers) return;
        copy_record(storage, state_.record, derived, state_.record_tails_clear);
        state_.record_tails_clear = true;
    }

    // The hasher of a file imported alone.
    ContentHasher *hasher() { return state_.hash_files ? &hasher_ : nullptr; }

private:
    HandleState &state_;
    ContentHasher hasher_;
};

}  // namespace

int catalogue_create_schema(HandleState &state, bool append, int *checked) {
    return create_schema({state.db, state.record.items, append, state.settings.open_song, state.sinks(), checked});
}

int catalogue_import_file(HandleState &state, int mode, const char *path, char *song_list, char *singer_list) noexcept {
    return without_exceptions(-1, [&] {
        CatalogueTarget target(state);
        ImportSession session(state.db);
        // Only a stored file's bytes are hashed for the manifest.
        return import_one(session, target, mode, path, song_list, singer_list, state.encoding, nullptr,
                          mode == 0 ? target.hasher() : nullptr);
    });
}

int catalogue_import_files(HandleState &state, const char *const *paths, int count,
                           const BatchRequest &request) noexcept {
    return without_exceptions(-1, [&] {
        CatalogueTarget target(state);
        BatchRequest hashed = request;
        hashed.hash_content = state.hash_files;
        return import_files(target, paths, count, hashed);
    });
}

int catalogue_check_file(const HandleState &state, const char *path, int encoding, dbutil_check_found on_found,
                         void *context, dbutil_check_file *file) noexcept {
    return check_info_file(path, encoding, state.settings.open_song, on_found, context, file);
}

int catalogue_sync(HandleState &state, const char *const *roots, int root_count, const dbutil_sync_options *options,
                   dbutil_sync_summary *summary) {
    return sync_info_folders(state.db, roots, root_count, options, summary,
                             SyncContext{state.settings, state.log, state.sinks()});
}

}  // namespace dbutil

// A handle: its settings as given, the record its files are read into,
// and its state over both.
struct dbutil_catalogue {
    dbutil_catalogue_settings settings;
    dbutil::OwnedRecord record;
    dbutil::HandleState state;
};

namespace {

// A handle without a connection checks but imports nothing: false, with
// its report INSERT_FAILED and SQLITE_MISUSE.
bool can_import(dbutil_catalogue *catalogue) {
    if (!catalogue) return false;
    if (catalogue->state.db) return true;
    dbutil_import_report &report = catalogue->state.report;
    report = dbutil_import_report{};
    report.status = DBUTIL_IMPORT_INSERT_FAILED;
    report.sqlite_code = SQLITE_MISUSE;
    return false;
}

}  // namespace

extern "C" {

dbutil_catalogue *dbutil_catalogue_open(sqlite3 *db, const dbutil_catalogue_settings *settings) {
    dbutil_catalogue_settings given = DBUTIL_CATALOGUE_SETTINGS_INIT;
    if (!dbutil::read_sized(settings, given)) return nullptr;
    auto *catalogue = new (std::nothrow) dbutil_catalogue{given, {}, {}};
    if (!catalogue) return nullptr;
    dbutil::HandleState &state = catalogue->state;
    state.db = db;
    state.settings = {given.encoding == DBUTIL_ENCODING_UTF8, given.open_song != 0, given.force_dbtype != 0,
                      given.installation_type};
    state.encoding = given.encoding;
    state.log = given.log;
    state.on_message = given.on_message;
    state.message_context = given.message_context;
    state.record = catalogue->record.record();
    state.hash_files = given.hash_files != 0;
    return catalogue;
}

void dbutil_catalogue_close(dbutil_catalogue *catalogue) {
    if (!catalogue) return;
    sqlite3_free(catalogue->state.error);
    delete catalogue;
}

int dbutil_catalogue_create_schema(dbutil_catalogue *catalogue, int append) {
    if (!can_import(catalogue)) return -1;
    int checked = 0;
    return dbutil::catalogue_create_schema(catalogue->state, append != 0, &checked);
}

int dbutil_catalogue_import_file(dbutil_catalogue *catalogue, const char *path) {
    if (!can_import(catalogue)) return -1;
    return dbutil::catalogue_import_file(catalogue->state, 0, path, nullptr, nullptr);
}

int dbutil_catalogue_list_file(dbutil_catalogue *catalogue, const char *path, char *song_list, char *singer_list) {
    if (!can_import(catalogue)) return -1;
    return dbutil::catalogue_import_file(catalogue->state, 1, path, song_list, singer_list);
}

int dbutil_catalogue_import_files(dbutil_catalogue *catalogue, const char *const *paths, int count, int workers,
                                  dbutil_import_report_done on_done, void *context) {
    if (!can_import(catalogue)) return -1;
    return dbutil::catalogue_import_files(
        catalogue->state, paths, count,
        {workers, catalogue->settings.encoding, nullptr, on_done, context, dbutil::kDefaultReadAhead});
}

int dbutil_catalogue_check_file(dbutil_catalogue *catalogue, const char *path, dbutil_check_found on_found,
                                void *context, dbutil_check_file *file) {
    if (!catalogue) return -1;
    return dbutil::catalogue_check_file(catalogue->state, path, catalogue->settings.encoding, on_found, context, file);
}

int dbutil_catalogue_last_report(const dbutil_catalogue *catalogue, dbutil_import_report *report) {
    if (!catalogue) return -1;
    if (report) *report = catalogue->state.report;
    return catalogue->state.report.status;
}

int dbutil_catalogue_record_file(dbutil_catalogue *catalogue, dbutil_manifest *manifest, const char *path) {
    if (!catalogue || !manifest || !path) return SQLITE_MISUSE;
    auto &last = catalogue->state.last_read;
    if (!last.recorded || last.path != path) return SQLITE_OK;
    return dbutil::without_exceptions(SQLITE_NOMEM,
                                      [&] { return dbutil::record_import(manifest->statements, path, last.entry); });
}

const char *dbutil_catalogue_error(const dbutil_catalogue *catalogue) {
    return catalogue ? catalogue->state.error : nullptr;
}

int dbutil_catalogue_sync(dbutil_catalogue *catalogue, const char *const *roots, int root_count,
                          const dbutil_sync_options *options, dbutil_sync_summary *summary) {
    if (!catalogue) return SQLITE_MISUSE;
    dbutil::HandleState &state = catalogue->state;
    const int rc = dbutil::catalogue_sync(state, roots, root_count, options, summary);
    if (rc != SQLITE_OK && rc != SQLITE_MISUSE && rc != SQLITE_ABORT && state.db) {
        sqlite3_free(state.error);
        state.error = sqlite3_mprintf("%s", sqlite3_errstr(rc));
    }
    return rc;
}

}  // extern "C"
