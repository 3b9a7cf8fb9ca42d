/*
 * Prepares, reuses and runs SQL statements on a connection, and groups writes into transactions.
 * The cache keeps ownership of what it hands out: a handle that does not own its statement only
 * resets it, while a one-use handle finalizes it. Transactions send plain BEGIN, COMMIT and
 * ROLLBACK through the cache when they have one, but savepoint commands always run uncached. A
 * cached statement stays valid only until later lookups evict it.
 */
#include "db/sqlite_util.h"

#include <fmt/format.h>

namespace local_server {

namespace dbi {

StatementCache::StatementCache(sqlite3* conn, std::size_t capacity) : conn_(conn), capacity_(capacity) {
  entries_.reserve(capacity);
}

StatementCache::~StatementCache() {
  for (auto& e : entries_) sqlite3_finalize(e.second);
}

sqlite3_stmt* StatementCache::acquire(std::string_view sql) {
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].first == sql) {
      // A hit moves to the back, which keeps the front the least recently used: with A, B, C held,
      // asking for A leaves B, C, A, and B is evicted next.
      if (i + 1 != entries_.size()) {
        auto e = std::move(entries_[i]);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        entries_.push_back(std::move(e));
      }
      return entries_.back().second;
    }
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  // Evicting only after a successful prepare means bad SQL costs no cached statement.
  if (entries_.size() >= capacity_) {
    sqlite3_finalize(entries_.front().second);
    entries_.erase(entries_.begin());
  }
  entries_.emplace_back(std::string(sql), s);
  return s;
}

Stmt::~Stmt() {
  if (!s_) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    sqlite3_reset(s_);
    // Text and blobs are bound without a copy, so their pointers must not outlive this use.
    sqlite3_clear_bindings(s_);
  }
}

Stmt prepare_once(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  return Stmt(s, true);
}

int exec(sqlite3* conn, const char* sql) { return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr); }

int exec_cached(StatementCache& cache, sqlite3* conn, std::string_view sql) {
  Stmt st(cache.acquire(sql), false);
  if (!st) return sqlite3_errcode(conn);
  int rc = st.step();
  // Only one step is run, so a first row counts as success and further rows are never read.
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

int Txn::run(const char* sql) { return cache_ ? exec_cached(*cache_, conn_, sql) : exec(conn_, sql); }

int Txn::begin() {
  // Autocommit is off exactly while a transaction is open.
  nested_ = sqlite3_get_autocommit(conn_) == 0;
  int rc = nested_ ? exec(conn_, fmt::format("SAVEPOINT {}", name_).c_str()) : run("BEGIN DEFERRED");
  begun_ = rc == SQLITE_OK;
  return rc;
}

int Txn::commit() {
  int rc = nested_ ? exec(conn_, fmt::format("RELEASE {}", name_).c_str()) : run("COMMIT");
  // After a failed commit the flag stays set, so a nested rollback still runs.
  if (rc == SQLITE_OK) begun_ = false;
  return rc;
}

void Txn::rollback() {
  if (nested_) {
    if (!begun_) return;
    exec(conn_, fmt::format("ROLLBACK TO {}", name_).c_str());
    // ROLLBACK TO undoes the writes but keeps the savepoint open; RELEASE removes it.
    exec(conn_, fmt::format("RELEASE {}", name_).c_str());
  } else if (sqlite3_get_autocommit(conn_) == 0) {
    run("ROLLBACK");
  }
  begun_ = false;
}

std::string column_type_error(sqlite3_stmt* s, int col) {
  const char* type = "Null";
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER: type = "Integer"; break;
    case SQLITE_FLOAT: type = "Real"; break;
    case SQLITE_TEXT: type = "Text"; break;
    case SQLITE_BLOB: type = "Blob"; break;
    default: break;
  }
  const char* name = sqlite3_column_name(s, col);
  return fmt::format("Invalid column type {} at index: {}, name: {}", type, col, name ? name : "");
}

}  // namespace dbi

}  // namespace local_server
