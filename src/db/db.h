// The record store: one SQLite connection behind one process-wide,
// non-re-entrant lock for every write and for what must see a write of its
// own transaction, reached only through the lock's guard (`lock_db`); plus a
// read-only connection per thread (`read_db`) for reads that need no lock,
// and one that copies the write-ahead log back into the file off the writes'
// path.
// The config helpers read on their thread's connection or take the lock
// themselves, and must be called without it.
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

#include "db/changes.h"
#include "db/collection.h"
#include "db/db_lock.h"

struct sqlite3;
struct sqlite3_stmt;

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

namespace dbi {
class Checkpointer;
class StatementCache;
struct GroupJob;
}  // namespace dbi
struct GroupedWrite;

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
  // Copies the log back off the writer's path; none when it could not
  // start (SQLite then copies on the write connection itself).
  std::unique_ptr<dbi::Checkpointer> checkpointer_;
  // Changes of writes inside begin_transaction, posted when it ends.
  bool in_transaction_ = false;
  std::vector<Change> held_changes_;
  std::int64_t primeiro_ = 1;
  std::uint32_t hist_count_ = 0;
  std::uint32_t hist_bytes_ = 0;
};

// The reads, on whichever connection the handle holds.
class DbReads {
 public:
  // Stored JSON bytes, none when absent.
  DbResult<std::optional<std::string>> get_record(Collection col, std::string_view id);
  // As get_record; bytes that are not valid UTF-8 read as absent.
  DbResult<std::optional<std::string>> get_record_text(Collection col, std::string_view id);
  DbResult<std::vector<std::string>> list_ids(Collection col);
  DbResult<RecordList> list_records(Collection col);
  // The records of list_records handed one at a time to `visit`, straight
  // from the statement (the views end with the call).
  DbStatus for_each_record(Collection col,
                           const std::function<void(std::string_view id, std::string_view json)>& visit);
  // Rows and bytes (ids and texts) in the whole store.
  DbResult<RecordTotals> record_totals();

 protected:
  DbReads(sqlite3* conn, dbi::StatementCache* cache, std::uint64_t cached_generation = 0)
      : conn_(conn), cache_(cache), cached_generation_(cached_generation) {}
  sqlite3* conn_;
  dbi::StatementCache* cache_;
  // A read connection's store: its reads by id outside a snapshot go through
  // the record cache. 0 for the writer, which sees its own open transaction.
  std::uint64_t cached_generation_;
};

// Holds the database lock; the only way to reach the writes.
class DbGuard : public DbReads {
 public:
  DbGuard(DbGuard&&) = default;
  DbGuard& operator=(DbGuard&&) = delete;
  // Posts the changes an unfinished transaction held back.
  ~DbGuard();

  // Stores (replacing) and posts a change; identical bytes write nothing.
  DbStatus put_record(Collection col, std::string_view id, std::string_view json);
  // put_record for a caller that has just read the record under this same
  // guard with get_record: `stored` is what that read gave, so it is not
  // read again. Same checks, identical-bytes rule and change as put_record.
  DbStatus put_record_over(Collection col, std::string_view id, std::string_view json,
                           std::optional<std::string_view> stored);
  // Removes and posts a change (also when no row existed).
  DbStatus delete_record(Collection col, std::string_view id);

  // Several writes as one: the writes inside become savepoints of it and a
  // rollback undoes them all. Their changes are posted once it ends (also
  // after a rollback, which only makes readers look again): a reader on
  // another connection must not learn of a change before it can read it.
  DbStatus begin_transaction();
  DbStatus commit_transaction();
  void rollback_transaction();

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
  friend DbStatus write_grouped(GroupedWrite write);
  // Runs a group of queued writes in one transaction (see write_grouped).
  void run_group(const std::vector<dbi::GroupJob*>& batch);
  DbGuard(std::unique_lock<DbMutex> lock, Db* db);
  // Posts a change now, or at the end of the open transaction.
  void post_change(Collection col, std::string_view id, bool deleted);
  void post_held_changes();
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

// A write handed to write_grouped: gives true to keep what it wrote, false
// to have it undone.
struct GroupedWrite {
  void* context;
  bool (*run)(void* context, DbGuard& db);
};

// Group commit: the write runs under the lock in one transaction with every
// write queued at the same moment, each as a savepoint of it, and the group
// commits once. The first caller to find no group at work runs the queue;
// the others wait for their write's turn. A write that gives false is undone
// alone and its neighbours keep theirs; changes are posted in the order the
// writes ran, once the group committed. Storage when what the write kept
// could not be committed. Call without the lock or a reader; the write must
// not begin or end a transaction itself.
DbStatus write_grouped(GroupedWrite write);
template <typename F>
DbStatus write_grouped(F& write) {
  return write_grouped(
      GroupedWrite{&write, [](void* context, DbGuard& db) -> bool { return (*static_cast<F*>(context))(db); }});
}

// Writes waiting for their group to run (tests wait on it to line writes up).
std::size_t queued_grouped_writes();

// Statements started on every connection of the store, since the process
// began: tests count what one request costs.
std::uint64_t store_statement_count();

// The calling thread's read-only connection, opened at its first use: every
// read starts after the writes acknowledged before it and sees them (a
// snapshot sees the store as it was when it began). One reader at a time per
// thread, and never held across a co_await: the connection is the thread's.
class DbReader : public DbReads {
 public:
  DbReader(DbReader&& other) noexcept;
  DbReader& operator=(DbReader&&) = delete;
  // Ends the snapshot, if any, and frees the thread's connection.
  ~DbReader();
  // Every read until the reader ends sees the store as it is now.
  DbStatus begin_snapshot();

 private:
  friend DbReader read_db();
  DbReader(sqlite3* conn, dbi::StatementCache* cache, bool* in_use, std::uint64_t generation)
      : DbReads(conn, cache, generation), in_use_(in_use) {}
  bool* in_use_;
};

// Fatal before the store is open, as lock_db, and while the thread holds a
// reader already.
DbReader read_db();

// A snapshot of the store on a connection of its own, for a long read that
// goes on across co_awaits (a backup or a full sync sent while it is read):
// any thread may use it, one at a time. Local writes go on meanwhile.
class DbSnapshot {
 public:
  // A connection to the store as it is open now; none when it cannot be
  // opened (logged). Fatal before the store is open.
  static std::unique_ptr<DbSnapshot> open();
  ~DbSnapshot();
  DbSnapshot(const DbSnapshot&) = delete;
  DbSnapshot& operator=(const DbSnapshot&) = delete;

  // Every read until the snapshot ends sees the store as it is now.
  DbStatus begin();
  // Hands `visit` the records of `col` in listing order until `visit` gives
  // false; the next call for the same collection goes on after the last
  // record handed over. True once the collection's end was reached (a call
  // after that starts it again). The views end with each call to `visit`.
  DbResult<bool> read_records(Collection col,
                              const std::function<bool(std::string_view id, std::string_view json)>& visit);
  // The next read_records starts its collection from the first record.
  void restart();
  // Lets the snapshot go: the log frames it kept can be copied back. Reads
  // after it see the store as it is then.
  void end();
  // Rows and bytes (ids and texts) in the whole store.
  DbResult<RecordTotals> record_totals();

 private:
  explicit DbSnapshot(sqlite3* conn);
  sqlite3* conn_;
  std::unique_ptr<dbi::StatementCache> cache_;
  // The listing under way, kept between calls; none between collections.
  sqlite3_stmt* listing_ = nullptr;
  Collection listing_col_ = Collection::Usuarios;
};

// Changes each time a store is opened, so what is kept from one store is not
// taken for the next.
std::uint64_t store_generation();

// Opens `dir`/tulko.db with its schema and makes it the process-wide store
// (replacing an earlier one, which tests rely on). Logs "[db] banco em {}".
// Gives the failure message "{path}: {cause}" when it cannot.
std::optional<std::string> open_database(const std::string& dir);

// Logs a store error once, where it arises: "[db] erro no banco: {}".
void log_db_error(std::string_view text);

// Read on the thread's connection or take the lock themselves: never call
// them while holding the lock or a reader.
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
