// Writes of records under the lock, the transactions that group them, and
// the changes they post.
#include "db/db.h"

#include "db/changes.h"
#include "db/sqlite_util.h"
#include "db/store_internal.h"

namespace local_server {

namespace {

using dbi::col_value;
using dbi::storage_error;

constexpr std::string_view kSqlDelete = "DELETE FROM registros WHERE col = ?1 AND id = ?2";
constexpr std::string_view kSqlReplace = "INSERT OR REPLACE INTO registros (col, id, json) VALUES (?1, ?2, ?3)";

}  // namespace

// The read of the old bytes also rejects an invalid id, so only the size is checked here. True
// means a row was written; posting the change is left to the caller.
DbResult<bool> DbGuard::write_record(Collection col, std::string_view id, std::string_view json) {
  if (json.size() > kMaxRecordBytes) return DbError::TooLarge;
  auto old = get_record(col, id);
  if (!old) return old.error();
  return replace_record(col, id, json, *old ? std::optional<std::string_view>(**old) : std::nullopt);
}

DbResult<bool> DbGuard::replace_record(Collection col, std::string_view id, std::string_view json,
                                       std::optional<std::string_view> stored) {
  // Equal bytes leave the row, its rowid and its place in listings untouched, and the callers then
  // post no change. An absent record is nullopt, not an empty view, so a new record with empty
  // json is still inserted.
  if (stored && *stored == json) return false;

  // One statement is atomic by itself (alone or inside an open transaction),
  // and REPLACE gives the row a new rowid as a delete and insert would, so the
  // record still moves to the end of its collection's listing.
  sqlite3* conn = db_->conn_;
  dbi::Stmt put(db_->cache_->acquire(kSqlReplace), false);
  if (!put || put.bind_i64(1, col_value(col)) != SQLITE_OK || put.bind_text(2, id) != SQLITE_OK ||
      put.bind_blob(3, json) != SQLITE_OK || put.step() != SQLITE_DONE)
    return storage_error(conn);
  return true;
}

DbStatus DbGuard::put_record(Collection col, std::string_view id, std::string_view json) {
  auto written = write_record(col, id, json);
  if (!written) return written.error();
  if (*written) post_change(col, id, false);
  return DbOk{};
}

// Saves the read when the caller already holds the record: `stored` must be its current bytes, or
// none if it is absent, because it alone decides whether the write is skipped. Without that read,
// the id has to be checked here.
DbStatus DbGuard::put_record_over(Collection col, std::string_view id, std::string_view json,
                                  std::optional<std::string_view> stored) {
  if (json.size() > kMaxRecordBytes) return DbError::TooLarge;
  if (!valid_record_id(id)) return DbError::InvalidId;
  auto written = replace_record(col, id, json, stored);
  if (!written) return written.error();
  if (*written) post_change(col, id, false);
  return DbOk{};
}

// Deleting an id that has no row also succeeds and posts a change, since the number of rows
// removed is not looked at.
DbStatus DbGuard::delete_record(Collection col, std::string_view id) {
  if (!valid_record_id(id)) return DbError::InvalidId;
  sqlite3* conn = db_->conn_;
  {
    dbi::Stmt del(db_->cache_->acquire(kSqlDelete), false);
    if (!del || del.bind_i64(1, col_value(col)) != SQLITE_OK || del.bind_text(2, id) != SQLITE_OK ||
        del.step() != SQLITE_DONE)
      return storage_error(conn);
  }
  post_change(col, id, true);
  return DbOk{};
}

DbStatus DbGuard::begin_transaction() {
  // IMMEDIATE takes SQLite's write lock now, so a busy database fails here and not at a later
  // write of the group.
  if (dbi::exec(db_->conn_, "BEGIN IMMEDIATE") != SQLITE_OK) return storage_error(db_->conn_);
  db_->in_transaction_ = true;
  return DbOk{};
}

DbStatus DbGuard::commit_transaction() {
  if (dbi::exec(db_->conn_, "COMMIT") != SQLITE_OK) {
    // The error is read first because the ROLLBACK would replace the connection's message.
    DbStatus failed = storage_error(db_->conn_);
    rollback_transaction();
    return failed;
  }
  post_held_changes();
  return DbOk{};
}

void DbGuard::rollback_transaction() {
  // SQLite ends the transaction itself on some errors; autocommit is then back on and a ROLLBACK
  // would only fail.
  if (sqlite3_get_autocommit(db_->conn_) == 0) dbi::exec(db_->conn_, "ROLLBACK");
  post_held_changes();
}

DbGuard::DbGuard(std::unique_lock<DbMutex> lock, Db* db)
    : DbReads(db->conn_, db->cache_.get()), lock_(std::move(lock)), db_(db) {}

DbGuard::~DbGuard() {
  // A guard that no longer owns the lock must not touch the shared transaction state.
  if (lock_.owns_lock() && db_->in_transaction_) post_held_changes();
}

void DbGuard::post_change(Collection col, std::string_view id, bool deleted) {
  if (db_->in_transaction_) {
    // The id is copied because the caller's view may be gone by the time the transaction ends.
    db_->held_changes_.push_back(Change{std::string(id), 0, deleted, col});
    return;
  }
  record_change(col, id, deleted);
}

void DbGuard::post_held_changes() {
  // The flag is cleared and the list swapped out before the loop, so it walks a vector nothing
  // else can add to. Changes go out in the order of their writes, repeats included.
  db_->in_transaction_ = false;
  std::vector<Change> held;
  held.swap(db_->held_changes_);
  for (const Change& c : held) record_change(c.col, c.id, c.deleted);
}

}  // namespace local_server
