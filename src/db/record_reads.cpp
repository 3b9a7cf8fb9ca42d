// Reads of records: by id (through the record cache on a read connection),
// listings, totals, and a snapshot's listing kept across calls.
#include "db/db.h"

#include "db/record_cache.h"
#include "db/sqlite_util.h"
#include "db/store_internal.h"
#include "logger/logger.h"
#include "text/text.h"

namespace local_server {

namespace {

using dbi::col_value;
using dbi::storage_error;

constexpr std::string_view kSqlGet = "SELECT json FROM registros WHERE col = ?1 AND id = ?2";
constexpr std::string_view kSqlListIds = "SELECT id FROM registros WHERE col = ?1 ORDER BY rowid";
constexpr std::string_view kSqlListRecords = "SELECT id, json FROM registros WHERE col = ?1 ORDER BY rowid";
constexpr std::string_view kSqlTotals =
    "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(id AS BLOB)) + LENGTH(json)), 0) FROM registros";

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
DbStatus DbReader::begin_snapshot() {
  if (!conn_) return DbError::Storage;  // logged when the open failed
  return begin_read_snapshot(conn_, *cache_);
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

}  // namespace local_server
