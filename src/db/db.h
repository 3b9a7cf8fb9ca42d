// The record store: one SQLite connection behind one process-wide,
// non-re-entrant lock. Record operations are reachable only through the
// lock's guard (`lock_db`); the config helpers take the lock themselves and
// must be called without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/collection.h"
#include "db/db_lock.h"

struct sqlite3;

namespace local_server {

// Result of a store operation: a value or a DbError.
template <typename T>
class DbResult {
 public:
  DbResult(T v) : v_(std::move(v)) {}
  DbResult(DbError e) : v_(e) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  DbError error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DbError> v_;
};

struct DbOk {};
using DbStatus = DbResult<DbOk>;
using RecordList = std::vector<std::pair<std::string, std::string>>;  // (id, json bytes)
struct RecordTotals {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
};

// One row of the history table: the row number orders the items and selects
// them for trimming; it is never shown outside the store.
struct HistoryRow {
  std::int64_t n = 0;
  std::string item;
};

// Byte budget of the whole history; older items are dropped to stay within it.
inline constexpr std::uint32_t kHistoryBudget = 512000;

namespace dbi { class StatementCache; }

// The store handle: the connection with its statement cache and the history
// numbering. Reached through DbGuard::db().
class Db {
 public:
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Public number of the oldest kept history item (at least 1).
  std::int64_t primeiro() const { return primeiro_; }
  // Rows in the history table and the sum of their lengths.
  std::uint32_t hist_count() const { return hist_count_; }
  std::uint32_t hist_bytes() const { return hist_bytes_; }

 private:
  friend class DbGuard;
  friend std::optional<std::string> open_database(const std::string& dir);
  explicit Db(sqlite3* conn);

  sqlite3* conn_;
  std::unique_ptr<dbi::StatementCache> cache_;
  std::int64_t primeiro_ = 1;
  std::uint32_t hist_count_ = 0;
  std::uint32_t hist_bytes_ = 0;
};

// Holds the database lock; the only way to reach the record operations.
class DbGuard {
 public:
  DbGuard(DbGuard&&) = default;
  DbGuard& operator=(DbGuard&&) = delete;

  // Stored JSON bytes, none when absent.
  DbResult<std::optional<std::string>> get_record(Collection col, std::string_view id);
  // As get_record; bytes that are not valid UTF-8 read as absent.
  DbResult<std::optional<std::string>> get_record_text(Collection col, std::string_view id);
  // Stores (replacing) and posts a change; identical bytes write nothing.
  DbStatus put_record(Collection col, std::string_view id, std::string_view json);
  // put_record for a caller that has just read the record under this same
  // guard with get_record: `stored` is what that read gave, so it is not
  // read again. Same checks, identical-bytes rule and change as put_record.
  DbStatus put_record_over(Collection col, std::string_view id, std::string_view json,
                           std::optional<std::string_view> stored);
  // Removes and posts a change (also when no row existed).
  DbStatus delete_record(Collection col, std::string_view id);
  DbResult<std::vector<std::string>> list_ids(Collection col);
  DbResult<RecordList> list_records(Collection col);
  // The records of list_records handed one at a time to `visit`, straight
  // from the statement (the views end with the call).
  DbStatus for_each_record(Collection col,
                           const std::function<void(std::string_view id, std::string_view json)>& visit);
  // Rows and bytes (ids and texts) in the whole store.
  DbResult<RecordTotals> record_totals();

  // ---- history (history.cpp) ----

  // Appends one item, dropping the oldest items first when the budget would
  // be exceeded. The trim, config `historico` and the new row are written in
  // one transaction; the numbering and counters change only once it commits.
  DbStatus append_history(std::string_view item);
  // All rows in increasing row number.
  DbResult<std::vector<HistoryRow>> load_history();
  // The items alone, oldest first.
  DbResult<std::vector<std::string>> history_texts();
  // Moves one record into the history (archive item, then delete with its
  // change). An absent record is a success that writes nothing.
  DbStatus archive_record(Collection col, std::string_view id, std::int64_t now);
  // Stores config `historico` as {"primeiro":p} and, once stored, makes `p`
  // the first kept number (the cloud sync moves the numbering forward).
  DbStatus set_primeiro(std::int64_t p);
  // Reads `primeiro` and the history counters and logs the summary line.
  // Never fails: what cannot be read keeps its default.
  void load_history_counters();

  Db& db() { return *db_; }

 private:
  friend DbGuard lock_db();
  DbGuard(std::unique_lock<DbMutex> lock, Db* db) : lock_(std::move(lock)), db_(db) {}
  // put_record without posting the change: true when a row was written.
  // Works inside an open transaction too (as a savepoint).
  DbResult<bool> write_record(Collection col, std::string_view id, std::string_view json);
  // The write itself, once the stored bytes are known.
  DbResult<bool> replace_record(Collection col, std::string_view id, std::string_view json,
                                std::optional<std::string_view> stored);

  std::unique_lock<DbMutex> lock_;
  Db* db_;
};

// Takes the database lock. Using the store before it is open is fatal
// ("banco aberto no início").
DbGuard lock_db();

// Opens `dir`/tulko.db with its schema and makes it the process-wide store
// (replacing an earlier one, which tests rely on). Logs "[db] banco em {}".
// Gives the failure message "{path}: {cause}" when it cannot.
std::optional<std::string> open_database(const std::string& dir);

// Logs a store error once, where it arises: "[db] erro no banco: {}".
void log_db_error(std::string_view text);

// Take the lock themselves: never call them while holding it.
std::optional<std::string> config_get(std::string_view id);
// Found / absent / store error, for callers that create or overwrite on absence.
// A stored record whose bytes are not UTF-8 (or an invalid id) is an Error,
// never Absent, so such callers do not overwrite it.
enum class ConfigRead { Found, Absent, Error };
ConfigRead config_read(std::string_view id, std::string& out);
// Empty on success, else "falha ao gravar o banco de dados".
std::optional<std::string> config_put(std::string_view id, std::string_view json);
void delete_setup_record();
bool is_initialized();
std::optional<std::string> get_usuario(std::string_view id);

// Boot step: under the lock, loads the history numbering and counters and
// logs "[db] histórico: …"; a failure leaves the defaults.
void load_history_counters();

}  // namespace local_server
