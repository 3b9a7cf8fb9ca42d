// Internal to the store: the statement cache, a statement handle that resets
// itself, and transactions that nest as savepoints.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_server::dbi {

// Prepared statements kept by SQL text, least recently used dropped first.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* conn, std::size_t capacity = 16);
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for `sql`, prepared on first use; nullptr when the prepare
  // fails (the connection's message tells why).
  sqlite3_stmt* acquire(std::string_view sql);
  std::size_t size() const { return entries_.size(); }

 private:
  sqlite3* conn_;
  std::size_t capacity_;
  std::vector<std::pair<std::string, sqlite3_stmt*>> entries_;  // most recent last
};

// A statement in use: reset with its bindings cleared when done, finalized
// when it was prepared for this one use.
class Stmt {
 public:
  Stmt(sqlite3_stmt* s, bool owned) : s_(s), owned_(owned) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }

  // Bindings keep pointers to the caller's bytes until the handle is done.
  int bind_i64(int i, std::int64_t v) { return sqlite3_bind_int64(s_, i, v); }
  int bind_text(int i, std::string_view v) {
    return sqlite3_bind_text(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
  }
  // A null pointer would bind NULL: an empty blob keeps a valid pointer.
  int bind_blob(int i, std::string_view v) {
    return sqlite3_bind_blob(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
  }
  int step() { return sqlite3_step(s_); }

 private:
  sqlite3_stmt* s_;
  bool owned_;
};

// A statement prepared for one use.
Stmt prepare_once(sqlite3* conn, std::string_view sql);

// Runs one SQL text without results; returns the SQLite code.
int exec(sqlite3* conn, const char* sql);

// Runs one statement without results through the cache; returns the SQLite code.
int exec_cached(StatementCache& cache, sqlite3* conn, std::string_view sql);

// A transaction that opens with "BEGIN DEFERRED" on a connection in
// autocommit mode, and as a named savepoint inside an open one, so the same
// write works alone or as part of a larger transaction. With a cache, the
// plain BEGIN/COMMIT statements are kept prepared.
class Txn {
 public:
  Txn(sqlite3* conn, const char* savepoint, StatementCache* cache = nullptr)
      : conn_(conn), name_(savepoint), cache_(cache) {}
  ~Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  int begin();
  int commit();
  // Undoes what this transaction wrote when one is open; errors are ignored.
  void rollback();

 private:
  int run(const char* sql);

  sqlite3* conn_;
  const char* name_;
  StatementCache* cache_;
  bool nested_ = false;
  bool begun_ = false;
};

// "Invalid column type ..." text for a value of the wrong storage type.
std::string column_type_error(sqlite3_stmt* s, int col);

}  // namespace local_server::dbi
