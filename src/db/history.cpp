/*
 * Keeps the `historico` table as a queue bounded by bytes: new items are inserted and, once the
 * budget would be passed, the rows with the lowest `n` are trimmed. Counters in memory
 * (`hist_count_`, `hist_bytes_`, `primeiro_`) let append_history() choose its path without
 * scanning the table, so load_history_counters() has to run first. `primeiro` numbers the oldest
 * row kept and rises by the rows dropped, so a surviving item keeps its number. The counters move
 * only after the database accepted the write.
 */
#include "db/history.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "db/changes.h"
#include "db/sqlite_util.h"
#include "json/json.h"
#include "logger/logger.h"
#include "text/text.h"

namespace local_server {

namespace {

constexpr std::string_view kSqlLoad = "SELECT n, item FROM historico ORDER BY n";
constexpr std::string_view kSqlInsert = "INSERT INTO historico (item) VALUES (?1)";
constexpr std::string_view kSqlTrim = "DELETE FROM historico WHERE n <= ?1";
// SUM over no rows is NULL, hence the COALESCE. LENGTH of a blob counts bytes, the same measure as
// item.size() in append_history().
constexpr std::string_view kSqlCounters = "SELECT COUNT(*), COALESCE(SUM(LENGTH(item)), 0) FROM historico";

std::uint32_t sub_floor0(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Overflow needs both operands of the same sign, so the sign of `b` alone tells which limit to
// return.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                      : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

std::string archive_item(Collection col, std::string_view id, std::int64_t at,
                         std::optional<std::string_view> rec) {
  // Collection names and record ids never need escaping.
  std::string out;
  out.reserve(64 + id.size() + (rec ? rec->size() : 4));
  out += "{\"col\":\"";
  out += collection_name(col);
  out += "\",\"id\":\"";
  out += id;
  out += "\",\"arquivado\":";
  out += fmt::format("{}", at);
  out += ",\"rec\":";
  // Inserted unquoted because the record is itself JSON: the item parses only if the record does.
  out += rec ? *rec : std::string_view("null");
  out += '}';
  return out;
}

std::string primeiro_record(std::int64_t primeiro) { return fmt::format("{{\"primeiro\":{}}}", primeiro); }

DbResult<std::vector<HistoryRow>> DbGuard::load_history() {
  sqlite3* conn = db_->conn_;
  dbi::Stmt st(db_->cache_->acquire(kSqlLoad), false);
  if (!st) {
    log_db_error(sqlite3_errmsg(conn));
    return DbError::Storage;
  }
  std::vector<HistoryRow> rows;
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      log_db_error(sqlite3_errmsg(conn));
      return DbError::Storage;
    }
    // SQLite's column readers convert other types silently, so the types are checked first. One
    // row of the wrong type fails the whole load, and with it any append that has to trim.
    for (int c : {0, 1}) {
      if (sqlite3_column_type(st.get(), c) != (c == 0 ? SQLITE_INTEGER : SQLITE_BLOB)) {
        log_db_error(dbi::column_type_error(st.get(), c));
        return DbError::Storage;
      }
    }
    HistoryRow row;
    row.n = sqlite3_column_int64(st.get(), 0);
    const void* p = sqlite3_column_blob(st.get(), 1);
    int len = sqlite3_column_bytes(st.get(), 1);
    // SQLite gives a null pointer for an empty blob; such a row stays in the list with an empty
    // item, so positions still match the numbering.
    if (p && len > 0) row.item.assign(static_cast<const char*>(p), static_cast<std::size_t>(len));
    rows.push_back(std::move(row));
  }
  return rows;
}

DbResult<std::vector<std::string>> DbGuard::history_texts() {
  auto rows = load_history();
  if (!rows) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(std::move(r.item));
  return out;
}

DbStatus DbGuard::append_history(std::string_view item) {
  Db& d = *db_;
  sqlite3* conn = d.conn_;
  const auto len = static_cast<std::uint32_t>(item.size());
  const std::uint32_t total = d.hist_bytes_ + len;

  // Bound as a blob, since load_history() rejects an item of any other type.
  auto insert = [&]() -> bool {
    dbi::Stmt ins = dbi::prepare_once(conn, kSqlInsert);
    return ins && ins.bind_blob(1, item) == SQLITE_OK && ins.step() == SQLITE_DONE;
  };

  // A total exactly equal to the budget still fits. This path is a single INSERT and leaves
  // `primeiro` alone.
  if (total <= kHistoryBudget) {
    if (!insert()) {
      log_db_error(sqlite3_errmsg(conn));
      return DbError::Storage;
    }
    d.hist_count_ += 1;
    d.hist_bytes_ += len;
    return DbOk{};
  }

  // Drop the shortest prefix of the oldest rows whose lengths reach the
  // excess (always at least the first row), or every row.
  const std::uint32_t excess = total - kHistoryBudget;
  auto rows = load_history();
  if (!rows) return rows.error();
  std::size_t dropped = 0;
  std::uint32_t dropped_bytes = 0;
  if (!rows->empty()) {
    dropped_bytes = static_cast<std::uint32_t>((*rows)[0].item.size());
    dropped = 1;
    // With rows of 300, 500 and 400 bytes and an excess of 600, the first gives 300, the second
    // brings it to 800 and the loop stops: two rows go, and a `primeiro` of 41 becomes 43. An item
    // larger than the whole budget drops every row and is still inserted.
    while (dropped < rows->size() && dropped_bytes < excess) {
      dropped_bytes += static_cast<std::uint32_t>((*rows)[dropped].item.size());
      ++dropped;
    }
  }
  const std::int64_t p = add_sat(d.primeiro_, static_cast<std::int64_t>(dropped));

  // The new numbering, the trim and the new item land together or not at all.
  dbi::Txn txn(conn, "historico_append", d.cache_.get());
  auto fail = [&]() {
    log_db_error(sqlite3_errmsg(conn));
    txn.rollback();
    return DbError::Storage;
  };
  if (txn.begin() != SQLITE_OK) return fail();
  auto written = write_record(Collection::Config, "historico", primeiro_record(p));
  if (!written) {
    txn.rollback();  // write_record logged its own error
    return written.error();
  }
  if (dropped > 0) {
    dbi::Stmt del = dbi::prepare_once(conn, kSqlTrim);
    // Rows were loaded in order of `n`, so deleting up to the last dropped row's `n` removes
    // exactly that prefix, even where `n` has gaps.
    if (!del || del.bind_i64(1, (*rows)[dropped - 1].n) != SQLITE_OK || del.step() != SQLITE_DONE) return fail();
  }
  if (!insert()) return fail();
  if (txn.commit() != SQLITE_OK) return fail();

  // Announced only after the commit, so listeners never hear of a number that was rolled back. The
  // counters below wait for the same reason: after a failure they still describe the table.
  if (*written) post_change(Collection::Config, "historico", false);
  d.primeiro_ = p;
  d.hist_count_ = sub_floor0(d.hist_count_, static_cast<std::uint32_t>(dropped)) + 1;
  d.hist_bytes_ = sub_floor0(d.hist_bytes_, dropped_bytes) + len;
  return DbOk{};
}

// Appends before deleting: a failure between the two leaves the record both live and in the
// history rather than in neither. A record that does not exist counts as success and adds no item.
DbStatus DbGuard::archive_record(Collection col, std::string_view id, std::int64_t now) {
  auto rec = get_record(col, id);
  if (!rec) return rec.error();
  if (!*rec) return DbOk{};
  std::optional<std::string_view> text;
  if (utf8_valid(**rec)) text = std::string_view(**rec);
  auto appended = append_history(archive_item(col, id, now, text));
  if (!appended) return appended.error();
  return delete_record(col, id);
}

// Changes the numbering only, not the rows; memory follows once the store has taken the new value.
DbStatus DbGuard::set_primeiro(std::int64_t p) {
  auto r = put_record(Collection::Config, "historico", primeiro_record(p));
  if (!r) return r;
  db_->primeiro_ = p;
  return DbOk{};
}

// A record that is absent, unreadable or without a usable number gives 1, and smaller numbers are
// raised to 1.
void DbGuard::load_history_counters() {
  Db& d = *db_;
  std::int64_t primeiro = 1;
  auto rec = get_record(Collection::Config, "historico");
  if (rec && *rec && utf8_valid(**rec)) {
    if (auto v = json_get(**rec, "primeiro")) {
      if (auto n = json_number_i64(*v)) primeiro = std::max<std::int64_t>(1, *n);
    }
  }
  d.primeiro_ = primeiro;

  std::uint32_t count = 0, bytes = 0;
  {
    dbi::Stmt st = dbi::prepare_once(d.conn_, kSqlCounters);
    if (st && st.step() == SQLITE_ROW) {
      std::int64_t c = sqlite3_column_int64(st.get(), 0);
      std::int64_t b = sqlite3_column_int64(st.get(), 1);
      constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
      // Both values are taken or neither: a failed query or a value beyond 32 bits leaves both at
      // 0.
      if (c >= 0 && c <= kMax && b >= 0 && b <= kMax) {
        count = static_cast<std::uint32_t>(c);
        bytes = static_cast<std::uint32_t>(b);
      }
    }
  }
  d.hist_count_ = count;
  d.hist_bytes_ = bytes;
  // The count is widened to signed before subtracting, so an empty history starting at 1 logs 1..0
  // instead of wrapping.
  log_info("[db] histórico: {} itens, {} KiB, números {}..{}", count, bytes / 1024, primeiro,
           add_sat(primeiro, static_cast<std::int64_t>(count) - 1));
}

// Takes the database lock itself, so a caller already holding it would deadlock.
void load_history_counters() { lock_db().load_history_counters(); }

}  // namespace local_server
