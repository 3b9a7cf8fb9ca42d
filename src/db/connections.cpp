// The store's connections and their settings: the write connection behind
// the lock, each thread's read-only connection, a snapshot's own connection,
// and what every one of them is opened with.
#include "db/db.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "db/checkpoint.h"
#include "db/record_cache.h"
#include "db/sqlite_util.h"
#include "db/store_internal.h"
#include "logger/logger.h"
#include "platform/platform.h"

namespace local_server {

namespace dbi {
std::atomic<bool> g_initialized{false};
}  // namespace dbi

namespace {

using dbi::g_initialized;

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS registros ("
    "col INTEGER NOT NULL, id TEXT NOT NULL, json BLOB NOT NULL, UNIQUE (col, id));"
    "CREATE TABLE IF NOT EXISTS historico ("
    "n INTEGER PRIMARY KEY AUTOINCREMENT, item BLOB NOT NULL);";

DbMutex g_db_mutex;
std::unique_ptr<Db> g_db;  // filled by open_database, guarded by g_db_mutex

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

}  // namespace local_server
