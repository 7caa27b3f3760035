// dbutil_apply_updates: a chain of updates applied in one write
// transaction, checked before, during and after.
//
// The result's fingerprint is found without reading the catalogue again:
// while the changesets are applied, the connection's pre-update hook sees
// every row written to a catalogue table, whatever wrote it (the
// changeset, a trigger of the database, a foreign-key action), and takes
// the row's old values out of the state found at the start and puts its
// new ones in. When the rows so written are exactly those the updates
// count, the state found is that of the whole result, at a cost in
// proportion to the update; when anything more or less was written, the
// result is read again in full. The state at the start is always read in
// full, inside the write transaction: nothing stored is trusted.
#include "read/columns.h"
#include "ship/update_file.h"
#include "write/schema.h"
#include "write/transaction.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace {

using dbutil::CatalogueTables;
using dbutil::Digest;
using dbutil::hex_text;
using dbutil::TableState;

using Clock = std::chrono::steady_clock;

// What the conflict handler saw first.
struct Conflict {
    bool seen = false;
    int kind = 0;
    std::string table;
};

const char *conflict_text(int kind) {
    switch (kind) {
    case SQLITE_CHANGESET_DATA: return "a row to change or delete holds other values";
    case SQLITE_CHANGESET_NOTFOUND: return "a row to change or delete is missing";
    case SQLITE_CHANGESET_CONFLICT: return "a row to insert is there already";
    case SQLITE_CHANGESET_CONSTRAINT: return "a change breaks a constraint";
    default: return "a change breaks a foreign key";
    }
}

int filter_table(void *, const char *table) {
    for (const char *name : dbutil::kCatalogueTables) {
        if (std::strcmp(name, table) == 0) return 1;
    }
    return 0;
}

int on_conflict(void *context, int kind, sqlite3_changeset_iter *iter) {
    auto *conflict = static_cast<Conflict *>(context);
    if (!conflict->seen) {
        conflict->seen = true;
        conflict->kind = kind;
        const char *table = nullptr;
        int columns = 0, operation = 0, indirect = 0;
        if (sqlite3changeset_op(iter, &table, &columns, &operation, &indirect) == SQLITE_OK && table) {
            dbutil::without_exceptions(0, [&] {
                conflict->table = table;
                return 0;
            });
        }
    }
    return SQLITE_CHANGESET_ABORT;
}

// The rows written to the catalogue tables of db's main database while it
// lives: each is taken out of (its old values) and put into (its new
// values) the state given, and counted per table. It holds db's pre-update
// hook, and leaves none.
class WriteWatch {
public:
    WriteWatch(sqlite3 *db, CatalogueTables &state, dbutil::RowHasher &hasher)
        : db_(db), state_(state), hasher_(hasher) {
        sqlite3_preupdate_hook(db_, on_write, this);
    }
    ~WriteWatch() { sqlite3_preupdate_hook(db_, nullptr, nullptr); }
    WriteWatch(const WriteWatch &) = delete;
    WriteWatch &operator=(const WriteWatch &) = delete;

    // True when a row could not be read or hashed (no memory, or a table
    // whose columns changed): the state is then not the database's.
    bool failed() const { return failed_; }
    // The rows written, per table, in catalogue order.
    const std::vector<dbutil::TableChanges> &written() const { return written_; }
    int64_t total() const { return total_; }

private:
    static void on_write(void *self, sqlite3 *db, int operation, const char *schema, const char *table, sqlite3_int64,
                         sqlite3_int64) {
        static_cast<WriteWatch *>(self)->seen(db, operation, schema, table);
    }
    void seen(sqlite3 *db, int operation, const char *schema, const char *name) {
        if (!schema || !name || std::strcmp(schema, "main") != 0) return;
        TableState *table = state_.find(name);
        if (!table) return;
        failed_ = !dbutil::without_exceptions(false, [&] {
            ++total_;
            dbutil::TableChanges &count = dbutil::changes_of(written_, table->name);
            if (operation == SQLITE_INSERT) ++count.inserted;
            if (operation == SQLITE_UPDATE) ++count.updated;
            if (operation == SQLITE_DELETE) ++count.deleted;
            return (operation == SQLITE_INSERT || hash(db, *table, sqlite3_preupdate_old, true)) &&
                   (operation == SQLITE_DELETE || hash(db, *table, sqlite3_preupdate_new, false));
        }) || failed_;
    }
    bool hash(sqlite3 *db, TableState &table, int (*value_of)(sqlite3 *, int, sqlite3_value **), bool subtract) {
        const int count = sqlite3_preupdate_count(db);
        if (count < 0 || static_cast<std::size_t>(count) != table.columns.size()) return false;
        row_.clear();
        for (int column = 0; column < count; ++column) {
            sqlite3_value *value = nullptr;
            if (value_of(db, column, &value) != SQLITE_OK || !value) return false;
            row_.add_value(value);
        }
        if (row_.failed() || !hasher_.apply(table.name, row_, table.lanes, subtract)) return false;
        table.rows += subtract ? -1 : 1;
        return true;
    }

    sqlite3 *db_;
    CatalogueTables &state_;
    dbutil::RowHasher &hasher_;
    dbutil::RowEncoder row_;
    std::vector<dbutil::TableChanges> written_;
    int64_t total_ = 0;
    bool failed_ = false;
};

// True when a and b count the same changes in every table.
bool same_changes(const std::vector<dbutil::TableChanges> &a, const std::vector<dbutil::TableChanges> &b) {
    auto find = [](const std::vector<dbutil::TableChanges> &tables, const char *name) {
        for (const dbutil::TableChanges &t : tables) {
            if (std::strcmp(t.name, name) == 0) return t;
        }
        return dbutil::TableChanges{name};
    };
    for (const char *name : dbutil::kCatalogueTables) {
        const dbutil::TableChanges x = find(a, name), y = find(b, name);
        if (x.inserted != y.inserted || x.updated != y.updated || x.deleted != y.deleted) return false;
    }
    return true;
}

int64_t change_count(const std::vector<dbutil::TableChanges> &tables) {
    int64_t sum = 0;
    for (const dbutil::TableChanges &t : tables) sum += t.inserted + t.updated + t.deleted;
    return sum;
}

// True when a catalogue table of db has no rowid: the pre-update hook never
// sees its rows.
bool has_table_without_rowid(sqlite3 *db, const CatalogueTables &state) {
    for (const TableState &table : state.tables) {
        dbutil::SqliteText sql(sqlite3_mprintf("select rowid from main.\"%w\" limit 0", table.name));
        if (!sql) return true;
        sqlite3_stmt *raw = nullptr;
        const int rc = sqlite3_prepare_v2(db, sql.get(), -1, &raw, nullptr);
        sqlite3_finalize(raw);
        if (rc != SQLITE_OK) return true;
    }
    return false;
}

class Apply {
public:
    Apply(sqlite3 *db, const dbutil_apply_options &options, dbutil_apply_result &result)
        : db_(db), options_(options), result_(result) {}
    ~Apply() { rollback(); }
    Apply(const Apply &) = delete;
    Apply &operator=(const Apply &) = delete;

    int run(const std::vector<dbutil::UpdateInput> &inputs);

private:
    // The chain's target into the result, once headers [0, read) were read
    // and checked and, when read < the count, the one at read was refused
    // or was the last read (refused: wrong base).
    void note_target(const std::vector<dbutil::UpdateInput> &inputs, const std::vector<dbutil::UpdateHeader> &chain,
                     int read, bool last_refused);
    int finish(int status, const std::string &message, int sqlite_code = 0, int update = -1);
    int sqlite_failure(int rc, const std::string &what, int update = -1);
    int begin();
    int commit();
    void rollback() noexcept;
    int snapshot_start(const dbutil::UpdateHeader &first);
    int apply_one(const dbutil::UpdateHeader &update, int index);

    sqlite3 *db_;
    const dbutil_apply_options &options_;
    dbutil_apply_result &result_;
    dbutil::TransactionStatements statements_{"dbutil_apply"};
    std::optional<dbutil::Transaction> guard_;  // the one write transaction, from begin()
    CatalogueTables state_;
    dbutil::RowHasher hasher_;
};

int Apply::finish(int status, const std::string &message, int sqlite_code, int update) {
    result_.status = status;
    result_.sqlite_code = sqlite_code;
    result_.update = update;
    dbutil::copy_utf8(result_.message, sizeof result_.message, message);
    return status;
}

int Apply::sqlite_failure(int rc, const std::string &what, int update) {
    const int primary = rc & 0xFF;
    const bool busy = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
    std::string text = what + ": " + (rc == SQLITE_NOMEM ? "out of memory" : sqlite3_errstr(rc));
    if (!busy && rc != SQLITE_NOMEM && sqlite3_errcode(db_) == rc)
        text += std::string(" (") + sqlite3_errmsg(db_) + ")";
    rollback();
    return finish(busy ? DBUTIL_UPDATE_BUSY : DBUTIL_UPDATE_SQLITE_ERROR, text + "; nothing was changed", rc, update);
}

int Apply::begin() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.wait_ms > 0 ? options_.wait_ms : 0);
    guard_.emplace(db_, statements_, dbutil::WriteLock{deadline});
    return guard_->rc();
}

int Apply::commit() { return guard_ ? guard_->commit() : SQLITE_MISUSE; }

void Apply::rollback() noexcept {
    if (guard_) guard_->rollback();
}

// Snapshot mode: the tables the first update names are created where
// missing, and every catalogue row is deleted.
int Apply::snapshot_start(const dbutil::UpdateHeader &first) {
    int rc = SQLITE_OK;
    for (const dbutil::TableChanges &table : first.tables) {
        if (state_.find(table.name)) continue;
        rc = sqlite3_exec(db_, dbutil::create_table_statement(dbutil::kColumnTable, table.name).c_str(), nullptr,
                          nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
    }
    if ((rc = dbutil::read_catalogue_tables(db_, "main", state_)) != SQLITE_OK) return rc;
    for (const TableState &table : state_.tables) {
        dbutil::SqliteText sql(sqlite3_mprintf("delete from main.\"%w\"", table.name));
        if (!sql) return SQLITE_NOMEM;
        if ((rc = sqlite3_exec(db_, sql.get(), nullptr, nullptr, nullptr)) != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int Apply::apply_one(const dbutil::UpdateHeader &update, int index) {
    dbutil::ChangesetSource source(update);
    Conflict conflict;
    const int rc =
        sqlite3changeset_apply_v2_strm(db_, dbutil::ChangesetSource::input, &source, filter_table, on_conflict,
                                       &conflict, nullptr, nullptr, SQLITE_CHANGESETAPPLY_NOSAVEPOINT);
    if (conflict.seen) {
        rollback();
        return finish(DBUTIL_UPDATE_CONFLICT,
                      "update " + std::to_string(index + 1) + " does not fit the catalogue (" +
                          conflict_text(conflict.kind) + " in " + conflict.table + "); nothing was changed",
                      rc, index);
    }
    if (rc != SQLITE_OK) return sqlite_failure(rc, "the update could not be applied", index);
    return DBUTIL_UPDATE_DONE;
}

void Apply::note_target(const std::vector<dbutil::UpdateInput> &inputs, const std::vector<dbutil::UpdateHeader> &chain,
                        int read, bool last_refused) {
    const int count = static_cast<int>(inputs.size());
    if (read == count) {
        dbutil::write_hex(chain.back().target, result_.target);
        return;
    }
    if (last_refused) return;
    dbutil::UpdateHeader last;
    if (dbutil::read_update_header(inputs.back(), last).empty()) dbutil::write_hex(last.target, result_.target);
}

int Apply::run(const std::vector<dbutil::UpdateInput> &inputs) {
    const int count = static_cast<int>(inputs.size());
    // The headers and checksums first: no changeset is read before the
    // catalogue is found at the chain's base.
    std::vector<dbutil::UpdateHeader> chain(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string why =
            dbutil::read_update_header(inputs[static_cast<std::size_t>(i)], chain[static_cast<std::size_t>(i)]);
        if (!why.empty()) {
            note_target(inputs, chain, i, i == count - 1);
            return finish(DBUTIL_UPDATE_MALFORMED, "update " + std::to_string(i + 1) + " refused: " + why, 0, i);
        }
        if (i > 0 && chain[static_cast<std::size_t>(i)].base != chain[static_cast<std::size_t>(i) - 1].target) {
            note_target(inputs, chain, i + 1, false);
            return finish(DBUTIL_UPDATE_WRONG_BASE,
                          "update " + std::to_string(i + 1) + " goes from " +
                              hex_text(chain[static_cast<std::size_t>(i)].base) + ", not from " +
                              hex_text(chain[static_cast<std::size_t>(i) - 1].target) + " where update " +
                              std::to_string(i) + " ends",
                          0, i);
        }
    }
    note_target(inputs, chain, count, false);
    const dbutil::UpdateHeader &first = chain.front();
    const Digest &target = chain.back().target;
    if (!hasher_.ok()) return finish(DBUTIL_UPDATE_SQLITE_ERROR, "out of memory", SQLITE_NOMEM);

    int rc = begin();
    if (rc != SQLITE_OK) return sqlite_failure(rc, "the database cannot be written now");

    if ((rc = dbutil::read_catalogue_state(db_, "main", state_)) != SQLITE_OK)
        return sqlite_failure(rc, "cannot read the catalogue");
    const Digest from = state_.fingerprint();
    dbutil::write_hex(from, result_.from);
    dbutil::write_hex(from, result_.to);
    if (from == target) {
        rollback();
        return finish(DBUTIL_UPDATE_ALREADY_AT_TARGET, "already at " + hex_text(target));
    }
    const bool snapshot = options_.snapshot != 0;
    if (!snapshot && from != first.base) {
        rollback();
        return finish(DBUTIL_UPDATE_WRONG_BASE,
                      std::string(count > 1 ? "these updates go" : "this update goes") + " from " +
                          hex_text(first.base) + " to " + hex_text(target) + "; the catalogue is at " + hex_text(from) +
                          "; nothing was changed",
                      0, 0);
    }
    const dbutil::ChangeLimits limits = dbutil::ChangeLimits::of(db_);
    std::vector<dbutil::TableChanges> changed;
    for (int i = 0; i < count; ++i) {
        const dbutil::UpdateHeader &update = chain[static_cast<std::size_t>(i)];
        const std::string why = dbutil::check_changes(update, limits);
        if (!why.empty()) {
            rollback();
            return finish(DBUTIL_UPDATE_MALFORMED,
                          "update " + std::to_string(i + 1) + " refused: " + why + "; nothing was changed", 0, i);
        }
        for (const dbutil::TableChanges &table : update.tables) {
            dbutil::TableChanges &sum = dbutil::changes_of(changed, table.name);
            sum.inserted += table.inserted;
            sum.updated += table.updated;
            sum.deleted += table.deleted;
        }
    }
    if (snapshot && (rc = snapshot_start(first)) != SQLITE_OK) return sqlite_failure(rc, "cannot empty the catalogue");
    const Digest start = snapshot ? state_.fingerprint() : from;
    if (start != first.base) {
        rollback();
        return finish(DBUTIL_UPDATE_WRONG_BASE,
                      std::string(count > 1 ? "these updates go" : "this update goes") + " from " +
                          hex_text(first.base) + " to " + hex_text(target) + "; the catalogue is at " +
                          hex_text(start) + " once emptied; nothing was changed",
                      0, 0);
    }
    WriteWatch watch(db_, state_, hasher_);
    for (int i = 0; i < count; ++i) {
        rc = apply_one(chain[static_cast<std::size_t>(i)], i);
        if (rc != DBUTIL_UPDATE_DONE) return rc;
    }
    if (watch.failed()) return sqlite_failure(SQLITE_NOMEM, "cannot read the catalogue");
    // Rows written beyond (or short of) the updates' own changes: the
    // database's triggers or foreign-key actions, or a table the hook does
    // not see. The result is then read in full.
    const int64_t beyond = watch.total() - change_count(changed);
    const bool exact = !snapshot && same_changes(watch.written(), changed) && !has_table_without_rowid(db_, state_);
    if (!exact && (rc = dbutil::read_catalogue_state(db_, "main", state_)) != SQLITE_OK)
        return sqlite_failure(rc, "cannot read the catalogue");
    const Digest reached = state_.fingerprint();
    if (reached != target) {
        rollback();
        std::string why;
        if (!snapshot && beyond > 0) {
            why = "; the database's own triggers or foreign-key actions wrote " + std::to_string(beyond) +
                  " catalogue row" + (beyond == 1 ? "" : "s") + " beyond the update's changes";
        }
        return finish(DBUTIL_UPDATE_TARGET_MISMATCH,
                      "the result is at " + hex_text(reached) + ", not at " + hex_text(target) + " as the update says" +
                          why + "; nothing was changed",
                      0, count - 1);
    }
    result_.table_count = dbutil::write_changes(changed, result_.tables);
    if (options_.dry_run) {
        rollback();
        return finish(DBUTIL_UPDATE_DONE, "would go from " + hex_text(from) + " to " + hex_text(target) +
                                              " (dry run: nothing was changed)");
    }
    if (options_.before_commit) {
        const int64_t written = watch.total();
        if (options_.before_commit(options_.context, db_) != 0) {
            rollback();
            return finish(DBUTIL_UPDATE_REFUSED_BY_HOST, "refused before the commit; nothing was changed");
        }
        if (sqlite3_get_autocommit(db_)) {
            rollback();  // nothing is left to undo
            return finish(DBUTIL_UPDATE_SQLITE_ERROR, "the transaction was ended before the commit", SQLITE_MISUSE);
        }
        if (watch.total() != written) {
            rollback();
            return finish(DBUTIL_UPDATE_TARGET_MISMATCH,
                          "before_commit wrote to the catalogue tables, which would leave them off the target; "
                          "nothing was changed",
                          0, count - 1);
        }
    }
    if ((rc = commit()) != SQLITE_OK) return sqlite_failure(rc, "the commit failed");
    dbutil::write_hex(target, result_.to);
    return finish(DBUTIL_UPDATE_DONE, "updated from " + hex_text(from) + " to " + hex_text(target));
}

// The calls' common part: the result reset, the connection and options
// checked, and the apply run over the inputs that make_inputs gives
// (false: a bad call).
template <typename MakeInputs>
int apply_inputs(sqlite3 *db, int count, const dbutil_apply_options *options, dbutil_apply_result *result,
                 MakeInputs make_inputs) {
    if (result && result->size < dbutil::kFirstReleaseSize<dbutil_apply_result>) return DBUTIL_UPDATE_BAD_CALL;
    // Filled whole here, handed back as far as the host's size goes.
    dbutil_apply_result out{};
    out.size = sizeof out;
    out.update = -1;
    struct HandBack {
        dbutil_apply_result *result;
        const dbutil_apply_result &out;
        ~HandBack() {
            if (result) dbutil::write_sized(result, out);
        }
    } hand_back{result, out};
    std::vector<dbutil::UpdateInput> inputs;
    const bool made = dbutil::without_exceptions(false, [&] { return make_inputs(inputs); });
    if (!db || count < 1 || (options && options->size < sizeof(size_t)) || !made) {
        out.status = DBUTIL_UPDATE_BAD_CALL;
        dbutil::copy_utf8(out.message, sizeof out.message, "bad call: a null pointer or no update");
        return out.status;
    }
    if (!sqlite3_get_autocommit(db)) {
        out.status = DBUTIL_UPDATE_BAD_CALL;
        dbutil::copy_utf8(out.message, sizeof out.message, "bad call: a transaction is open on the connection");
        return out.status;
    }
    // Fields past the size the host was built with keep their defaults.
    dbutil_apply_options full = DBUTIL_APPLY_OPTIONS_INIT;
    if (options) std::memcpy(&full, options, std::min(options->size, sizeof full));
    full.size = sizeof full;
    // Whatever ends the call early (no memory) is never taken for success.
    out.status = DBUTIL_UPDATE_SQLITE_ERROR;
    out.sqlite_code = SQLITE_NOMEM;
    dbutil::copy_utf8(out.message, sizeof out.message, "out of memory; nothing was changed");
    return dbutil::without_exceptions(static_cast<int>(DBUTIL_UPDATE_SQLITE_ERROR), [&] {
        Apply apply(db, full, out);
        return apply.run(inputs);
    });
}

}  // namespace

extern "C" {

int dbutil_apply_updates(sqlite3 *db, const void *const *updates, const size_t *sizes, int count,
                         const dbutil_apply_options *options, dbutil_apply_result *result) {
    return apply_inputs(db, count, options, result, [&](std::vector<dbutil::UpdateInput> &inputs) {
        if (!updates || !sizes) return false;
        for (int i = 0; i < count; ++i) {
            if (!updates[i] && sizes[i] > 0) return false;
            inputs.push_back(dbutil::UpdateInput::memory(updates[i], sizes[i]));
        }
        return true;
    });
}

int dbutil_apply_update_sources(sqlite3 *db, const dbutil_update_source *sources, int count,
                                const dbutil_apply_options *options, dbutil_apply_result *result) {
    return apply_inputs(db, count, options, result, [&](std::vector<dbutil::UpdateInput> &inputs) {
        if (!sources) return false;
        for (int i = 0; i < count; ++i) {
            const dbutil_update_source &source = sources[i];
            if (source.size < sizeof(dbutil_update_source) || (!source.read_at && source.fd < 0)) return false;
            inputs.push_back(dbutil::UpdateInput::source(source));
        }
        return true;
    });
}

}  // extern "C"
