#include "db/db.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>

#include <fmt/format.h>

#include "db/changes.h"
#include "db/checkpoint.h"
#include "db/record_cache.h"
#include "db/sqlite_util.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "text/text.h"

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
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

int Txn::run(const char* sql) { return cache_ ? exec_cached(*cache_, conn_, sql) : exec(conn_, sql); }

int Txn::begin() {
  nested_ = sqlite3_get_autocommit(conn_) == 0;
  int rc = nested_ ? exec(conn_, fmt::format("SAVEPOINT {}", name_).c_str()) : run("BEGIN DEFERRED");
  begun_ = rc == SQLITE_OK;
  return rc;
}

int Txn::commit() {
  int rc = nested_ ? exec(conn_, fmt::format("RELEASE {}", name_).c_str()) : run("COMMIT");
  if (rc == SQLITE_OK) begun_ = false;
  return rc;
}

void Txn::rollback() {
  if (nested_) {
    if (!begun_) return;
    exec(conn_, fmt::format("ROLLBACK TO {}", name_).c_str());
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

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A waiter spins at most this long, and only while the typical hold is no
// longer: past a few microseconds sleeping costs less than spinning.
constexpr std::int64_t kMaxSpinNs = 4000;
constexpr std::int64_t kMinSpinNs = 500;

}  // namespace

std::int64_t DbMutex::now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void DbMutex::wake_sleeper() noexcept { platform::wake_one_waiter(state_); }

void DbMutex::lock_contended() noexcept {
  const std::int64_t typical = typical_hold_ns();
  if (typical <= kMaxSpinNs) {
    const std::int64_t deadline = now_ns() + std::clamp(2 * typical, kMinSpinNs, kMaxSpinNs);
    for (unsigned i = 1;; ++i) {
      int s = state_.load(std::memory_order_relaxed);
      if (s == kFree) {
        if (state_.compare_exchange_weak(s, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
      }
      cpu_relax();
      if (i % 16 == 0 && now_ns() > deadline) break;
    }
  }
  // Marked as having sleepers, so the holder wakes one on its way out.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    platform::wait_on_word(state_, kHeldWithSleepers);
  }
}

namespace {

constexpr std::string_view kSqlGet = "SELECT json FROM registros WHERE col = ?1 AND id = ?2";
constexpr std::string_view kSqlListIds = "SELECT id FROM registros WHERE col = ?1 ORDER BY rowid";
constexpr std::string_view kSqlListRecords = "SELECT id, json FROM registros WHERE col = ?1 ORDER BY rowid";
constexpr std::string_view kSqlTotals =
    "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(id AS BLOB)) + LENGTH(json)), 0) FROM registros";
constexpr std::string_view kSqlDelete = "DELETE FROM registros WHERE col = ?1 AND id = ?2";
constexpr std::string_view kSqlReplace = "INSERT OR REPLACE INTO registros (col, id, json) VALUES (?1, ?2, ?3)";

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS registros ("
    "col INTEGER NOT NULL, id TEXT NOT NULL, json BLOB NOT NULL, UNIQUE (col, id));"
    "CREATE TABLE IF NOT EXISTS historico ("
    "n INTEGER PRIMARY KEY AUTOINCREMENT, item BLOB NOT NULL);";

DbMutex g_db_mutex;
std::unique_ptr<Db> g_db;  // filled by open_database, guarded by g_db_mutex
std::atomic<bool> g_initialized{false};

// The file the read connections open, and its store's generation.
std::mutex g_file_mu;
std::string g_file_path;  // guarded by g_file_mu
std::atomic<std::uint64_t> g_generation{0};

std::atomic<std::uint64_t> g_statements{0};

int count_statement(unsigned, void*, void*, void*) {
  g_statements.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Every connection counts the statements it starts, so a test sees what one
// request costs.
void count_statements_of(sqlite3* conn) { sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, count_statement, nullptr); }

std::int64_t col_value(Collection col) { return static_cast<std::int64_t>(col); }

// Logs the connection's current error and gives Storage.
DbError storage_error(sqlite3* conn) {
  log_db_error(sqlite3_errmsg(conn));
  return DbError::Storage;
}

std::string column_bytes(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  if (!p || n <= 0) return std::string();
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// The `id` column: UTF-8 text only; anything else is logged and gives none.
std::optional<std::string> column_id(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_TEXT) {
    const unsigned char* p = sqlite3_column_text(s, col);
    int n = sqlite3_column_bytes(s, col);
    std::string id = p && n > 0 ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    if (utf8_valid(id)) return id;
  }
  log_db_error(dbi::column_type_error(s, col));
  return std::nullopt;
}

// Runs a cached listing statement for one collection and hands every row to
// `visit`, which gives false for a value it refuses (already logged). Any
// error aborts the listing.
template <typename Visit>
DbStatus visit_rows(sqlite3* conn, dbi::StatementCache& cache, std::string_view sql, Collection col, Visit visit) {
  dbi::Stmt st(cache.acquire(sql), false);
  if (!st || st.bind_i64(1, col_value(col)) != SQLITE_OK) return storage_error(conn);
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return storage_error(conn);
    if (!visit(st.get())) return DbError::Storage;
  }
  return DbOk{};
}

// The rows read with `read_row` (none for a value it refuses); no partial
// list is returned.
template <typename Row, typename ReadRow>
DbResult<std::vector<Row>> list_rows(sqlite3* conn, dbi::StatementCache& cache, std::string_view sql,
                                     Collection col, ReadRow read_row) {
  std::vector<Row> out;
  DbStatus st = visit_rows(conn, cache, sql, col, [&](sqlite3_stmt* s) {
    std::optional<Row> row = read_row(s);
    if (!row) return false;
    out.push_back(std::move(*row));
    return true;
  });
  if (!st) return st.error();
  return out;
}

DbResult<std::optional<std::string>> read_record(sqlite3* conn, dbi::StatementCache& cache, Collection col,
                                                std::string_view id) {
  if (!valid_record_id(id)) return DbError::InvalidId;
  dbi::Stmt st(cache.acquire(kSqlGet), false);
  if (!st) return storage_error(conn);
  if (st.bind_i64(1, col_value(col)) != SQLITE_OK || st.bind_text(2, id) != SQLITE_OK) return storage_error(conn);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return storage_error(conn);
  if (sqlite3_column_type(st.get(), 0) != SQLITE_BLOB) {
    log_db_error(dbi::column_type_error(st.get(), 0));
    return DbError::Storage;
  }
  return std::optional<std::string>(column_bytes(st.get(), 0));
}

// A thread's read-only connection, for the store of one generation.
struct ReadConnection {
  sqlite3* conn = nullptr;
  std::unique_ptr<dbi::StatementCache> cache;
  std::uint64_t generation = 0;
  bool in_use = false;

  ReadConnection() = default;
  ReadConnection(const ReadConnection&) = delete;
  ReadConnection& operator=(const ReadConnection&) = delete;
  ~ReadConnection() { close(); }
  void close() {
    cache.reset();
    if (conn) sqlite3_close_v2(conn);
    conn = nullptr;
  }
};

#ifdef _WIN32
// Not thread_local: MinGW runs the destructors of thread_local objects after
// the thread's emulated TLS block is freed, so a reader's thread crashed as
// it ended. A fiber-local slot's callback closes it instead, while the
// thread still exists.
ReadConnection& thread_reader() {
  static const DWORD slot = FlsAlloc([](void* reader) { delete static_cast<ReadConnection*>(reader); });
  if (slot == FLS_OUT_OF_INDEXES) panic("sem espaço local de thread para o leitor do banco");
  auto* reader = static_cast<ReadConnection*>(FlsGetValue(slot));
  if (reader == nullptr) {
    reader = new ReadConnection;
    FlsSetValue(slot, reader);
  }
  return *reader;
}
#else
thread_local ReadConnection t_reader;
ReadConnection& thread_reader() { return t_reader; }
#endif

std::string store_file() {
  std::lock_guard<std::mutex> lock(g_file_mu);
  return g_file_path;
}

// Read-only and outside the store's lock: SQLite's own locking keeps each
// read on a committed snapshot. None when it cannot be opened (logged).
sqlite3* open_read_connection(const std::string& path) {
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(conn, 1);
    count_statements_of(conn);
    rc = sqlite3_busy_timeout(conn, 5000);
  }
  if (rc == SQLITE_OK) return conn;
  log_db_error(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
  sqlite3_close_v2(conn);
  return nullptr;
}

// Starts a read transaction and takes its snapshot at once (a deferred
// transaction takes it at its first read).
DbStatus begin_read_snapshot(sqlite3* conn, dbi::StatementCache& cache) {
  if (dbi::exec_cached(cache, conn, "BEGIN") != SQLITE_OK) return storage_error(conn);
  if (dbi::exec_cached(cache, conn, "SELECT 1 FROM registros LIMIT 1") != SQLITE_OK) {
    DbStatus failed = storage_error(conn);
    dbi::exec(conn, "ROLLBACK");
    return failed;
  }
  return DbOk{};
}

DbResult<RecordTotals> read_totals(sqlite3* conn, dbi::StatementCache& cache) {
  dbi::Stmt st(cache.acquire(kSqlTotals), false);
  if (!st || st.step() != SQLITE_ROW) return storage_error(conn);
  RecordTotals totals;
  totals.rows = static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 0));
  totals.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 1));
  return totals;
}

// Hands one listing row's id and json to `visit`; none for a value it
// refuses (logged).
template <typename Visit>
std::optional<bool> visit_record_row(sqlite3_stmt* s, int first_col, Visit&& visit) {
  auto id = column_id(s, first_col);
  if (!id) return std::nullopt;
  if (sqlite3_column_type(s, first_col + 1) != SQLITE_BLOB) {
    log_db_error(dbi::column_type_error(s, first_col + 1));
    return std::nullopt;
  }
  const void* p = sqlite3_column_blob(s, first_col + 1);
  const int n = sqlite3_column_bytes(s, first_col + 1);
  return visit(*id, p && n > 0 ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
                               : std::string_view{});
}

}  // namespace

Db::Db(sqlite3* conn) : conn_(conn), cache_(std::make_unique<dbi::StatementCache>(conn, 16)) {}

Db::~Db() {
  cache_.reset();  // statements first, then the connection
  // The log hook points into the checkpointer: unhook before it goes.
  sqlite3_wal_hook(conn_, nullptr, nullptr);
  checkpointer_.reset();
  sqlite3_close_v2(conn_);
}

void log_db_error(std::string_view text) { log_warn("[db] erro no banco: {}", text); }

DbGuard lock_db() {
  std::unique_lock<DbMutex> lock(g_db_mutex);
  if (!g_db) {
    lock.unlock();
    panic("banco aberto no início");
  }
  Db* db = g_db.get();
  return DbGuard(std::move(lock), db);
}

std::optional<std::string> open_database(const std::string& dir) {
  std::string path = platform::path_utf8(platform::fs_path(dir) / "tulko.db");
  sqlite3* conn = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &conn, flags, nullptr);
  auto fail = [&](int code) {
    std::string msg = fmt::format("{}: {}", path, conn ? sqlite3_errmsg(conn) : sqlite3_errstr(code));
    sqlite3_close_v2(conn);
    return msg;
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_extended_result_codes(conn, 1);
  count_statements_of(conn);
  if ((rc = sqlite3_busy_timeout(conn, 5000)) != SQLITE_OK) return fail(rc);
  if ((rc = dbi::exec(conn, kSchema)) != SQLITE_OK) return fail(rc);
  if ((rc = dbi::set_log_limit(conn)) != SQLITE_OK) return fail(rc);
  // SQLite gives the files it creates mode 0644 whatever the umask, and the
  // store holds private keys: keep the file and its WAL companions private
  // (the companions take the file's mode when they are created again).
  for (const char* suffix : {"", "-wal", "-shm"}) platform::restrict_file(path + suffix);
  log_info("[db] banco em {}", path);

  record_cache();  // listening before any reader can fill it
  std::unique_ptr<Db> fresh(new Db(conn));
  fresh->checkpointer_ = dbi::Checkpointer::start(path, g_db_mutex);
  if (fresh->checkpointer_) fresh->checkpointer_->watch(conn);
  {
    std::lock_guard<DbMutex> lock(g_db_mutex);
    g_db.swap(fresh);
    g_initialized.store(false);
    std::lock_guard<std::mutex> file_lock(g_file_mu);
    g_file_path = path;
    g_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  return std::nullopt;  // the replaced store, if any, closes here
}

std::uint64_t store_statement_count() { return g_statements.load(std::memory_order_relaxed); }

std::uint64_t store_generation() { return g_generation.load(std::memory_order_acquire); }

DbReader read_db() {
  ReadConnection& r = thread_reader();
  if (r.in_use) panic("leitura do banco dentro de outra na mesma thread");
  const std::uint64_t generation = store_generation();
  if (generation == 0) panic("banco aberto no início");
  if (!r.conn || r.generation != generation) {
    r.close();
    const std::string path = store_file();
    r.conn = open_read_connection(path);
    r.generation = generation;
    if (r.conn) r.cache = std::make_unique<dbi::StatementCache>(r.conn, 16);
  }
  r.in_use = true;
  return DbReader(r.conn, r.cache.get(), &r.in_use, r.generation);
}

DbReader::DbReader(DbReader&& other) noexcept
    : DbReads(other.conn_, other.cache_, other.cached_generation_), in_use_(other.in_use_) {
  other.in_use_ = nullptr;
}

DbReader::~DbReader() {
  if (!in_use_) return;
  if (conn_ && sqlite3_get_autocommit(conn_) == 0) dbi::exec(conn_, "COMMIT");
  *in_use_ = false;
}

DbStatus DbReader::begin_snapshot() {
  if (!conn_) return DbError::Storage;  // logged when the open failed
  return begin_read_snapshot(conn_, *cache_);
}

std::unique_ptr<DbSnapshot> DbSnapshot::open() {
  if (store_generation() == 0) panic("banco aberto no início");
  sqlite3* conn = open_read_connection(store_file());
  if (!conn) return nullptr;
  return std::unique_ptr<DbSnapshot>(new DbSnapshot(conn));
}

DbSnapshot::DbSnapshot(sqlite3* conn) : conn_(conn), cache_(std::make_unique<dbi::StatementCache>(conn, 8)) {}

DbSnapshot::~DbSnapshot() {
  restart();
  cache_.reset();  // statements first, then the connection
  sqlite3_close_v2(conn_);
}

DbStatus DbSnapshot::begin() { return begin_read_snapshot(conn_, *cache_); }

DbResult<bool> DbSnapshot::read_records(
    Collection col, const std::function<bool(std::string_view id, std::string_view json)>& visit) {
  if (listing_ && listing_col_ != col) restart();
  if (!listing_) {
    // Never dropped from the cache while it runs: the snapshot runs no
    // other statement then.
    listing_ = cache_->acquire(kSqlListRecords);
    if (!listing_ || sqlite3_bind_int64(listing_, 1, col_value(col)) != SQLITE_OK) {
      restart();
      return storage_error(conn_);
    }
    listing_col_ = col;
  }
  for (;;) {
    const int rc = sqlite3_step(listing_);
    if (rc == SQLITE_DONE) {
      restart();
      return true;
    }
    if (rc != SQLITE_ROW) {
      DbStatus failed = storage_error(conn_);
      restart();
      return failed.error();
    }
    const std::optional<bool> more = visit_record_row(listing_, 0, visit);
    if (!more) {
      restart();
      return DbError::Storage;
    }
    if (!*more) return false;
  }
}

void DbSnapshot::restart() {
  if (!listing_) return;
  sqlite3_reset(listing_);
  sqlite3_clear_bindings(listing_);
  listing_ = nullptr;
}

void DbSnapshot::end() {
  restart();
  if (sqlite3_get_autocommit(conn_) == 0) dbi::exec(conn_, "COMMIT");
}

DbResult<RecordTotals> DbSnapshot::record_totals() { return read_totals(conn_, *cache_); }

// ---- locked record operations ----

DbResult<std::optional<std::string>> DbReads::get_record(Collection col, std::string_view id) {
  // A reader whose connection did not open (already logged) fails every read.
  if (!conn_) return valid_record_id(id) ? DbError::Storage : DbError::InvalidId;
  // Inside a snapshot the read must see that snapshot, not the latest bytes;
  // outside one the statement takes its snapshot after the look-up, which is
  // what lets the cache refuse a value a change overtook. Config records
  // (keys, credentials) are never copied into it.
  if (cached_generation_ == 0 || sqlite3_get_autocommit(conn_) == 0 || col == Collection::Config)
    return read_record(conn_, *cache_, col, id);
  if (!valid_record_id(id)) return DbError::InvalidId;
  RecordCache& records = record_cache();
  RecordCache::Lookup found = records.find(cached_generation_, col, id);
  if (found.bytes) return std::optional<std::string>(std::move(found.bytes));
  auto read = read_record(conn_, *cache_, col, id);
  if (read && *read) records.keep(found.epoch, cached_generation_, col, id, **read);
  return read;
}

DbResult<std::optional<std::string>> DbReads::get_record_text(Collection col, std::string_view id) {
  auto r = get_record(col, id);
  if (r && *r && !utf8_valid(**r)) return std::optional<std::string>();
  return r;
}

DbResult<bool> DbGuard::write_record(Collection col, std::string_view id, std::string_view json) {
  if (json.size() > kMaxRecordBytes) return DbError::TooLarge;
  auto old = get_record(col, id);
  if (!old) return old.error();
  return replace_record(col, id, json, *old ? std::optional<std::string_view>(**old) : std::nullopt);
}

DbResult<bool> DbGuard::replace_record(Collection col, std::string_view id, std::string_view json,
                                       std::optional<std::string_view> stored) {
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

DbStatus DbGuard::put_record_over(Collection col, std::string_view id, std::string_view json,
                                  std::optional<std::string_view> stored) {
  if (json.size() > kMaxRecordBytes) return DbError::TooLarge;
  if (!valid_record_id(id)) return DbError::InvalidId;
  auto written = replace_record(col, id, json, stored);
  if (!written) return written.error();
  if (*written) post_change(col, id, false);
  return DbOk{};
}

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
  if (dbi::exec(db_->conn_, "BEGIN IMMEDIATE") != SQLITE_OK) return storage_error(db_->conn_);
  db_->in_transaction_ = true;
  return DbOk{};
}

DbStatus DbGuard::commit_transaction() {
  if (dbi::exec(db_->conn_, "COMMIT") != SQLITE_OK) {
    DbStatus failed = storage_error(db_->conn_);
    rollback_transaction();
    return failed;
  }
  post_held_changes();
  return DbOk{};
}

void DbGuard::rollback_transaction() {
  if (sqlite3_get_autocommit(db_->conn_) == 0) dbi::exec(db_->conn_, "ROLLBACK");
  post_held_changes();
}

// ---- group commit ----

namespace dbi {

struct GroupJob {
  enum class State { Queued, Lead, Done };
  GroupedWrite write;
  State state = State::Queued;  // guarded by g_group_mu
  // Set by the group's runner before the job is Done.
  DbStatus committed = DbOk{};
  bool settled = false;
};

}  // namespace dbi

namespace {

std::mutex g_group_mu;
std::condition_variable g_group_cv;
std::vector<dbi::GroupJob*> g_group_queue;  // guarded by g_group_mu
bool g_group_running = false;               // guarded by g_group_mu
// The runner's batch: one runner at a time, and it keeps its capacity.
std::vector<dbi::GroupJob*> g_group_batch;

constexpr std::string_view kSqlBeginGroup = "BEGIN IMMEDIATE";
constexpr std::string_view kSqlCommitGroup = "COMMIT";
constexpr std::string_view kSqlRollbackGroup = "ROLLBACK";
constexpr std::string_view kSqlSavepoint = "SAVEPOINT escrita";
constexpr std::string_view kSqlRelease = "RELEASE escrita";
constexpr std::string_view kSqlRollbackTo = "ROLLBACK TO escrita";

}  // namespace

DbStatus write_grouped(GroupedWrite write) {
  dbi::GroupJob job{write};
  std::unique_lock<std::mutex> lock(g_group_mu);
  g_group_queue.push_back(&job);
  if (g_group_running) {
    g_group_cv.wait(lock, [&] { return job.state != dbi::GroupJob::State::Queued; });
    if (job.state == dbi::GroupJob::State::Done) return job.committed;
  }
  // This caller runs the queue, its own write among it.
  g_group_running = true;
  g_group_batch.swap(g_group_queue);
  lock.unlock();
  lock_db().run_group(g_group_batch);
  lock.lock();
  for (dbi::GroupJob* j : g_group_batch) j->state = dbi::GroupJob::State::Done;
  g_group_batch.clear();
  // What queued meanwhile is run by its first write's caller.
  if (g_group_queue.empty()) {
    g_group_running = false;
  } else {
    g_group_queue.front()->state = dbi::GroupJob::State::Lead;
  }
  lock.unlock();
  g_group_cv.notify_all();
  return job.committed;
}

std::size_t queued_grouped_writes() {
  std::lock_guard<std::mutex> lock(g_group_mu);
  return g_group_queue.size();
}

void DbGuard::run_group(const std::vector<dbi::GroupJob*>& batch) {
  sqlite3* conn = db_->conn_;
  dbi::StatementCache& cache = *db_->cache_;
  auto settle_rest = [&](DbStatus status) {
    for (dbi::GroupJob* j : batch) {
      if (j->settled) continue;
      j->committed = status;
      j->settled = true;
    }
  };
  // A write alone needs no savepoint: undoing it is undoing the transaction.
  const bool alone = batch.size() == 1;
  for (;;) {
    if (dbi::exec_cached(cache, conn, kSqlBeginGroup) != SQLITE_OK) return settle_rest(storage_error(conn));
    db_->in_transaction_ = true;
    bool lost = false;
    for (dbi::GroupJob* j : batch) {
      if (j->settled) continue;
      const std::size_t held = db_->held_changes_.size();
      if (!alone && dbi::exec_cached(cache, conn, kSqlSavepoint) != SQLITE_OK) {
        j->committed = storage_error(conn);
        j->settled = true;
        continue;
      }
      const bool keep = j->write.run(j->write.context, *this);
      if (sqlite3_get_autocommit(conn) != 0) {
        // SQLite ended the whole transaction (it does on a full disk or an
        // I/O error): the writes before this one are gone with it and run
        // again in a new one, without this one.
        if (keep) j->committed = DbError::Storage;
        j->settled = true;
        lost = true;
        break;
      }
      if (alone) {
        if (keep) break;
        db_->held_changes_.clear();
        dbi::exec_cached(cache, conn, kSqlRollbackGroup);
        db_->in_transaction_ = false;
        j->settled = true;
        return;
      }
      if (!keep) db_->held_changes_.resize(held);
      const bool closed = keep ? dbi::exec_cached(cache, conn, kSqlRelease) == SQLITE_OK
                               : dbi::exec_cached(cache, conn, kSqlRollbackTo) == SQLITE_OK &&
                                     dbi::exec_cached(cache, conn, kSqlRelease) == SQLITE_OK;
      if (!closed) {
        // Its savepoint cannot be closed: the group starts again without it.
        const DbStatus failed = storage_error(conn);
        if (sqlite3_get_autocommit(conn) == 0) dbi::exec_cached(cache, conn, kSqlRollbackGroup);
        if (keep) j->committed = failed;
        j->settled = true;
        lost = true;
        break;
      }
    }
    if (lost) {
      db_->held_changes_.clear();
      db_->in_transaction_ = false;
      continue;
    }
    if (dbi::exec_cached(cache, conn, kSqlCommitGroup) != SQLITE_OK) {
      const DbStatus failed = storage_error(conn);
      if (sqlite3_get_autocommit(conn) == 0) dbi::exec_cached(cache, conn, kSqlRollbackGroup);
      db_->held_changes_.clear();
      db_->in_transaction_ = false;
      return settle_rest(failed);
    }
    post_held_changes();
    return settle_rest(DbOk{});
  }
}

DbGuard::DbGuard(std::unique_lock<DbMutex> lock, Db* db)
    : DbReads(db->conn_, db->cache_.get()), lock_(std::move(lock)), db_(db) {}

DbGuard::~DbGuard() {
  if (lock_.owns_lock() && db_->in_transaction_) post_held_changes();
}

void DbGuard::post_change(Collection col, std::string_view id, bool deleted) {
  if (db_->in_transaction_) {
    db_->held_changes_.push_back(Change{std::string(id), 0, deleted, col});
    return;
  }
  record_change(col, id, deleted);
}

void DbGuard::post_held_changes() {
  db_->in_transaction_ = false;
  std::vector<Change> held;
  held.swap(db_->held_changes_);
  for (const Change& c : held) record_change(c.col, c.id, c.deleted);
}

DbResult<std::vector<std::string>> DbReads::list_ids(Collection col) {
  if (!conn_) return DbError::Storage;
  return list_rows<std::string>(conn_, *cache_, kSqlListIds, col,
                                [](sqlite3_stmt* s) { return column_id(s, 0); });
}

DbResult<RecordList> DbReads::list_records(Collection col) {
  if (!conn_) return DbError::Storage;
  return list_rows<std::pair<std::string, std::string>>(
      conn_, *cache_, kSqlListRecords, col,
      [](sqlite3_stmt* s) -> std::optional<std::pair<std::string, std::string>> {
        auto id = column_id(s, 0);
        if (!id) return std::nullopt;
        if (sqlite3_column_type(s, 1) != SQLITE_BLOB) {
          log_db_error(dbi::column_type_error(s, 1));
          return std::nullopt;
        }
        return std::make_pair(std::move(*id), column_bytes(s, 1));
      });
}

DbStatus DbReads::for_each_record(Collection col,
                                  const std::function<void(std::string_view id, std::string_view json)>& visit) {
  if (!conn_) return DbError::Storage;
  return visit_rows(conn_, *cache_, kSqlListRecords, col, [&](sqlite3_stmt* s) {
    return visit_record_row(s, 0, [&](std::string_view id, std::string_view json) {
             visit(id, json);
             return true;
           })
        .has_value();
  });
}

DbResult<RecordTotals> DbReads::record_totals() {
  if (!conn_) return DbError::Storage;
  return read_totals(conn_, *cache_);
}

// ---- operations that read on the thread's connection or take the lock themselves ----

std::optional<std::string> config_get(std::string_view id) {
  std::string out;
  if (config_read(id, out) != ConfigRead::Found) return std::nullopt;
  return out;
}

ConfigRead config_read(std::string_view id, std::string& out) {
  auto r = read_db().get_record(Collection::Config, id);
  if (!r) return ConfigRead::Error;
  if (!*r) return ConfigRead::Absent;
  if (!utf8_valid(**r)) return ConfigRead::Error;
  out = std::move(**r);
  return ConfigRead::Found;
}

std::optional<std::string> config_put(std::string_view id, std::string_view json) {
  DbGuard g = lock_db();
  if (!g.put_record(Collection::Config, id, json)) return std::string("falha ao gravar o banco de dados");
  return std::nullopt;
}

void delete_setup_record() {
  DbGuard g = lock_db();
  (void)g.delete_record(Collection::Config, "setup");
}

bool is_initialized() {
  if (g_initialized.load(std::memory_order_acquire)) return true;
  auto r = read_db().get_record(Collection::Config, "init");
  // A damaged store counts as installed: it must not fall back to the
  // installation log-in.
  if (!r || *r) {
    g_initialized.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

std::optional<std::string> get_usuario(std::string_view id) {
  auto r = read_db().get_record(Collection::Usuarios, id);
  if (!r || !*r || !utf8_valid(**r)) return std::nullopt;
  return std::move(**r);
}

}  // namespace local_server
