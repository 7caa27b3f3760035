// dbutil_apply_updates: a chain of updates applied in one write
// transaction, checked before, during and after.
//
// The result's fingerprint is found without reading the catalogue again:
// before each changeset is applied, the rows it names (by primary key)
// are read and taken out of the state found at the start, and afterwards
// the same rows are read again and put back in. Only the rows a changeset
// names can change, so the state found is that of the whole result, at a
// cost in proportion to the update. The state at the start is always read
// in full, inside the write transaction: nothing stored is trusted.
#include "read/columns.h"
#include "ship/update_file.h"
#include "write/schema.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using dbutil::CatalogueState;
using dbutil::Digest;
using dbutil::hex_text;
using dbutil::TableState;

struct ValueFree {
    void operator()(sqlite3_value *value) const noexcept { sqlite3_value_free(value); }
};
using Value = std::unique_ptr<sqlite3_value, ValueFree>;
using Key = std::vector<Value>;  // in the order of TableState::key_columns

struct IteratorFinalizer {
    void operator()(sqlite3_changeset_iter *iter) const noexcept { sqlite3changeset_finalize(iter); }
};
using Iterator = std::unique_ptr<sqlite3_changeset_iter, IteratorFinalizer>;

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

class Apply {
public:
    Apply(sqlite3 *db, const dbutil_apply_options &options, dbutil_apply_result &result)
        : db_(db), options_(options), result_(result) {}
    ~Apply() { rollback(); }
    Apply(const Apply &) = delete;
    Apply &operator=(const Apply &) = delete;

    int run(const void *const *updates, const size_t *sizes, int count);

private:
    int finish(int status, const std::string &message, int sqlite_code = 0, int update = -1);
    int sqlite_failure(int rc, const std::string &what, int update = -1);
    int begin();
    int commit();
    void rollback() noexcept;
    int keys_of(const dbutil::UpdateHeader &update, std::vector<std::pair<TableState *, Key>> &keys);
    int hash_keyed_rows(const std::vector<std::pair<TableState *, Key>> &keys, bool subtract);
    int snapshot_start(const dbutil::UpdateHeader &first);
    int apply_one(const dbutil::UpdateHeader &update, int index, bool incremental);

    sqlite3 *db_;
    const dbutil_apply_options &options_;
    dbutil_apply_result &result_;
    Clock::time_point deadline_;
    bool open_ = false;
    CatalogueState state_;
    dbutil::RowHasher hasher_;
    dbutil::RowEncoder row_;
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
    for (;;) {
        const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            open_ = true;
            return rc;
        }
        if ((rc & 0xFF) != SQLITE_BUSY || Clock::now() >= deadline_) return rc;
        sqlite3_sleep(10);
    }
}

int Apply::commit() {
    for (;;) {
        const int rc = sqlite3_exec(db_, dbutil::sql::kCommit, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            open_ = false;
            return rc;
        }
        if ((rc & 0xFF) != SQLITE_BUSY || Clock::now() >= deadline_ || sqlite3_get_autocommit(db_)) return rc;
        sqlite3_sleep(10);
    }
}

void Apply::rollback() noexcept {
    if (open_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, dbutil::sql::kRollback, nullptr, nullptr, nullptr);
    open_ = false;
}

// The primary keys of every row the update's changeset names.
int Apply::keys_of(const dbutil::UpdateHeader &update, std::vector<std::pair<TableState *, Key>> &keys) {
    dbutil::ChangesetSource source(update.payload, update.payload_size);
    sqlite3_changeset_iter *raw = nullptr;
    int rc = sqlite3changeset_start_strm(&raw, dbutil::ChangesetSource::input, &source);
    Iterator iter(raw);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3changeset_next(iter.get())) == SQLITE_ROW) {
        const char *name = nullptr;
        int columns = 0, operation = 0, indirect = 0;
        unsigned char *key_flags = nullptr;
        int key_count = 0;
        if ((rc = sqlite3changeset_op(iter.get(), &name, &columns, &operation, &indirect)) != SQLITE_OK ||
            (rc = sqlite3changeset_pk(iter.get(), &key_flags, &key_count)) != SQLITE_OK)
            return rc;
        TableState *table = state_.find(name);
        if (!table || static_cast<std::size_t>(columns) != table->columns.size()) return SQLITE_SCHEMA;
        Key key;
        for (int column : table->key_columns) {
            if (column >= key_count || !key_flags[column]) return SQLITE_SCHEMA;
            sqlite3_value *value = nullptr;
            rc = operation == SQLITE_INSERT ? sqlite3changeset_new(iter.get(), column, &value)
                                            : sqlite3changeset_old(iter.get(), column, &value);
            if (rc != SQLITE_OK) return rc;
            Value copy(sqlite3_value_dup(value));
            if (!copy) return SQLITE_NOMEM;
            key.push_back(std::move(copy));
        }
        keys.emplace_back(table, std::move(key));
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Takes the rows of keys out of the state, or puts them in.
int Apply::hash_keyed_rows(const std::vector<std::pair<TableState *, Key>> &keys, bool subtract) {
    std::vector<std::pair<TableState *, dbutil::Statement>> lookups;
    for (const auto &entry : keys) {
        sqlite3_stmt *lookup = nullptr;
        for (auto &prepared : lookups) {
            if (prepared.first == entry.first) lookup = prepared.second.get();
        }
        int rc = SQLITE_OK;
        if (!lookup) {
            const std::string select = entry.first->select_text("main", true);
            if (select.empty()) return SQLITE_NOMEM;
            lookups.emplace_back(entry.first, dbutil::prepare(db_, select, rc));
            if (rc != SQLITE_OK) return rc;
            lookup = lookups.back().second.get();
        }
        sqlite3_reset(lookup);
        for (std::size_t k = 0; k < entry.second.size(); ++k) {
            if ((rc = sqlite3_bind_value(lookup, static_cast<int>(k + 1), entry.second[k].get())) != SQLITE_OK)
                return rc;
        }
        if ((rc = dbutil::hash_rows(lookup, *entry.first, hasher_, row_, subtract)) != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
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

int Apply::apply_one(const dbutil::UpdateHeader &update, int index, bool incremental) {
    std::vector<std::pair<TableState *, Key>> keys;
    int rc = SQLITE_OK;
    if (incremental) {
        if ((rc = keys_of(update, keys)) != SQLITE_OK) return sqlite_failure(rc, "cannot read the changes", index);
        if ((rc = hash_keyed_rows(keys, true)) != SQLITE_OK) return sqlite_failure(rc, "cannot read the catalogue");
    }
    dbutil::ChangesetSource source(update.payload, update.payload_size);
    Conflict conflict;
    rc = sqlite3changeset_apply_v2_strm(db_, dbutil::ChangesetSource::input, &source, filter_table, on_conflict,
                                        &conflict, nullptr, nullptr, SQLITE_CHANGESETAPPLY_NOSAVEPOINT);
    if (conflict.seen) {
        rollback();
        return finish(DBUTIL_UPDATE_CONFLICT,
                      "update " + std::to_string(index + 1) + " does not fit the catalogue (" +
                          conflict_text(conflict.kind) + " in " + conflict.table + "); nothing was changed",
                      rc, index);
    }
    if (rc != SQLITE_OK) return sqlite_failure(rc, "the update could not be applied", index);
    if (incremental && (rc = hash_keyed_rows(keys, false)) != SQLITE_OK)
        return sqlite_failure(rc, "cannot read the catalogue");
    return DBUTIL_UPDATE_DONE;
}

int Apply::run(const void *const *updates, const size_t *sizes, int count) {
    std::vector<dbutil::UpdateHeader> chain(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string why = dbutil::read_update(updates[i], sizes[i], chain[static_cast<std::size_t>(i)]);
        if (!why.empty())
            return finish(DBUTIL_UPDATE_MALFORMED, "update " + std::to_string(i + 1) + " refused: " + why, 0, i);
        if (i > 0 && chain[static_cast<std::size_t>(i)].base != chain[static_cast<std::size_t>(i) - 1].target) {
            return finish(DBUTIL_UPDATE_WRONG_BASE,
                          "update " + std::to_string(i + 1) + " goes from " +
                              hex_text(chain[static_cast<std::size_t>(i)].base) + ", not from " +
                              hex_text(chain[static_cast<std::size_t>(i) - 1].target) + " where update " +
                              std::to_string(i) + " ends",
                          0, i);
        }
    }
    const dbutil::UpdateHeader &first = chain.front();
    const Digest &target = chain.back().target;
    if (!hasher_.ok()) return finish(DBUTIL_UPDATE_SQLITE_ERROR, "out of memory", SQLITE_NOMEM);

    deadline_ = Clock::now() + std::chrono::milliseconds(options_.wait_ms > 0 ? options_.wait_ms : 0);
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
    if (snapshot && (rc = snapshot_start(first)) != SQLITE_OK) return sqlite_failure(rc, "cannot empty the catalogue");
    const Digest start = snapshot ? state_.fingerprint() : from;
    if (start != first.base) {
        rollback();
        return finish(DBUTIL_UPDATE_WRONG_BASE,
                      std::string(count > 1 ? "these updates go" : "this update goes") + " from " +
                          hex_text(first.base) + " to " + hex_text(target) + "; the catalogue is at " +
                          hex_text(start) + (snapshot ? " once emptied" : "") + "; nothing was changed",
                      0, 0);
    }
    std::vector<dbutil::TableChanges> changed;
    for (int i = 0; i < count; ++i) {
        const dbutil::UpdateHeader &update = chain[static_cast<std::size_t>(i)];
        rc = apply_one(update, i, !snapshot);
        if (rc != DBUTIL_UPDATE_DONE) return rc;
        for (const dbutil::TableChanges &table : update.tables) {
            dbutil::TableChanges &sum = dbutil::changes_of(changed, table.name);
            sum.inserted += table.inserted;
            sum.updated += table.updated;
            sum.deleted += table.deleted;
        }
    }
    if (snapshot && (rc = dbutil::read_catalogue_state(db_, "main", state_)) != SQLITE_OK)
        return sqlite_failure(rc, "cannot read the catalogue");
    const Digest reached = state_.fingerprint();
    if (reached != target) {
        rollback();
        return finish(DBUTIL_UPDATE_TARGET_MISMATCH,
                      "the result is at " + hex_text(reached) + ", not at " + hex_text(target) +
                          " as the update says; nothing was changed",
                      0, count - 1);
    }
    result_.table_count = dbutil::write_changes(changed, result_.tables);
    if (options_.dry_run) {
        rollback();
        return finish(DBUTIL_UPDATE_DONE, "would go from " + hex_text(from) + " to " + hex_text(target) +
                                              " (dry run: nothing was changed)");
    }
    if (options_.before_commit) {
        if (options_.before_commit(options_.context, db_) != 0) {
            rollback();
            return finish(DBUTIL_UPDATE_REFUSED_BY_HOST, "refused before the commit; nothing was changed");
        }
        if (sqlite3_get_autocommit(db_)) {
            open_ = false;
            return finish(DBUTIL_UPDATE_SQLITE_ERROR, "the transaction was ended before the commit", SQLITE_MISUSE);
        }
    }
    if ((rc = commit()) != SQLITE_OK) return sqlite_failure(rc, "the commit failed");
    dbutil::write_hex(target, result_.to);
    return finish(DBUTIL_UPDATE_DONE, "updated from " + hex_text(from) + " to " + hex_text(target));
}

}  // namespace

extern "C" {

int dbutil_apply_updates(sqlite3 *db, const void *const *updates, const size_t *sizes, int count,
                         const dbutil_apply_options *options, dbutil_apply_result *result) {
    dbutil_apply_result own = DBUTIL_APPLY_RESULT_INIT;
    if (result && result->size < sizeof(dbutil_apply_result)) return DBUTIL_UPDATE_BAD_CALL;
    dbutil_apply_result &out = result ? *result : own;
    const std::size_t size_field = out.size;
    std::memset(&out, 0, sizeof out);
    out.size = size_field;
    out.update = -1;
    bool bad = !db || !updates || !sizes || count < 1 || (options && options->size < sizeof(size_t));
    for (int i = 0; !bad && i < count; ++i) bad = !updates[i] && sizes[i] > 0;
    if (bad) {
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
        return apply.run(updates, sizes, count);
    });
}

}  // extern "C"
