// History and audit listings, audit batches and the changes feed on its own.
#include <fmt/format.h>

#include <limits>
#include <vector>

#include "db/changes.h"
#include "http/db_api/db_api.h"
#include "http/response.h"
#include "json/json.h"
#include "text/text.h"
#include "validate/validate.h"

namespace local_server {

namespace {

// The lock is held only while the texts are read. It is released on return, so a slow client
// cannot hold it during the send.
DbResult<std::vector<std::string>> read_history() {
  DbGuard db = lock_db();
  return db.history_texts();
}

// A missing parameter and one that does not parse both give none, so the caller's default applies:
// "de=abc" acts like no "de".
std::optional<std::int64_t> query_i64(const RequestHead& head, std::string_view key) {
  auto value = head.query_value(key);
  if (!value) return std::nullopt;
  return parse_i64_decimal(*value);
}

// The audit entry of a history item with its time, when it is one.
std::optional<std::pair<std::string_view, std::int64_t>> audit_entry(std::string_view item) {
  if (!utf8_valid(item)) return std::nullopt;
  // json_get hands back the raw JSON slice, which is why the comparison includes the quotes.
  auto col = json_get(item, "col");
  if (!col || *col != "\"auditoria\"") return std::nullopt;
  auto rec = json_get(item, "rec");
  if (!rec) return std::nullopt;
  auto t = json_get(*rec, "t");
  if (!t) return std::nullopt;
  auto at = json_number_i64(*t);
  if (!at) return std::nullopt;
  // The record is a view into `item`, so the history text must outlive the result.
  return std::make_pair(*rec, *at);
}

// The items as one streamed JSON array.
asio::awaitable<std::error_code> send_json_array(HttpsConnection& conn, const std::vector<std::string_view>& items) {
  // The views in `items` must stay valid across every suspension until the last append. An early
  // return leaves out the final chunk, so the client can tell the array is incomplete. No items
  // gives "[]".
  ListingBuffer listing;
  if (auto ec = co_await begin_listing(conn, listing)) co_return ec;
  if (auto ec = co_await listing_append(conn, listing, "[")) co_return ec;
  bool first = true;
  for (const std::string_view item : items) {
    if (!first) {
      if (auto ec = co_await listing_append(conn, listing, ",")) co_return ec;
    }
    first = false;
    if (auto ec = co_await listing_append(conn, listing, item)) co_return ec;
  }
  if (auto ec = co_await listing_append(conn, listing, "]")) co_return ec;
  co_return co_await end_listing(conn, listing);
}

}  // namespace

asio::awaitable<std::error_code> handle_historico(HttpsConnection& conn, RequestHead&, bool admin) {
  if (!admin) co_return co_await send_text(conn, HttpStatus::Forbidden, "sem permissao");
  auto items = read_history();
  if (!items) co_return co_await send_db_error(conn, items.error());
  // Whole history items are sent, wrapper included, while the audit listing sends only the inner
  // "rec".
  co_return co_await send_json_array(conn, std::vector<std::string_view>(items->begin(), items->end()));
}

// `by` must already be JSON text, quotes included, because it is inserted as it stands. An
// unusable element is skipped without failing the batch: of three objects, one without "t", two
// are stored and 2 is returned.
std::uint32_t stamp_entries(DbGuard& db, std::string_view array, std::string_view by) {
  std::uint32_t stored = 0;
  JsonArrayIter it(array);
  while (auto element = it.next()) {
    const std::string_view trimmed = trim_ascii(*element);
    if (trimmed.empty() || trimmed.front() != '{') continue;
    const std::string entry = json_set(trimmed, "by", by);
    // Measured after stamping, since "by" can make the entry longer than what the client sent.
    if (entry.size() > kMaxRecordBytes) continue;
    auto t = json_get(entry, "t");
    // audit_entry filters on "t", so an entry without a numeric one could not be listed by time.
    if (!t || !json_number_f64(*t)) continue;
    std::string item = "{\"col\":\"auditoria\",\"rec\":";
    item += entry;
    item += '}';
    // A failed append is not counted and the loop goes on, so the result can be lower than the
    // number of usable entries.
    if (db.append_history(item)) ++stored;
  }
  return stored;
}

asio::awaitable<std::error_code> handle_auditoria(HttpsConnection& conn, RequestHead& head,
                                                  const SessionIdentity& session, bool admin,
                                                  std::string_view body) {
  const std::string_view method = head.request_method();
  if (method == "GET") {
    if (!admin) co_return co_await send_text(conn, HttpStatus::Forbidden, "sem permissao");
    const std::int64_t de = query_i64(head, "de").value_or(0);
    const std::int64_t ate = query_i64(head, "ate").value_or(std::numeric_limits<std::int64_t>::max());
    auto items = read_history();
    if (!items) co_return co_await send_db_error(conn, items.error());
    std::vector<std::string_view> entries;
    for (const auto& item : *items) {
      auto entry = audit_entry(item);
      // The range includes `de` and excludes `ate`: with de=100 and ate=200, 100 and 199 are kept
      // and 200 is not. Adjacent ranges therefore never return an entry twice. The views point
      // into `items`, which lives until the reply is sent.
      if (entry && entry->second >= de && entry->second < ate) entries.push_back(entry->first);
    }
    co_return co_await send_json_array(conn, entries);
  }
  if (method == "POST") {
    if (body.size() > kMaxRecordBytes) co_return co_await send_text(conn, HttpStatus::PayloadTooLarge, "lote muito grande");
    if (!utf8_valid(body)) co_return co_await send_text(conn, HttpStatus::BadRequest, "corpo deve ser JSON");
    if (auto message = validate_json(body)) co_return co_await send_text(conn, HttpStatus::BadRequest, *message);
    // The name comes from the session, not from the body. A session without a user id signs as
    // "instalacao", quoted here by hand because json_quote is not used on that path.
    const std::string by = session.user_id ? json_quote(*session.user_id) : std::string("\"instalacao\"");
    std::uint32_t stored = 0;
    {
      DbGuard db = lock_db();
      std::size_t i = 0;
      while (i < body.size() && json_is_space(body[i])) ++i;
      // Valid JSON that is not an array, such as a single object, stores nothing and is answered
      // with "gravadas":0.
      if (i < body.size() && body[i] == '[') stored = stamp_entries(db, body, by);
    }
    co_return co_await send_json(conn, fmt::format("{{\"gravadas\":{}}}", stored));
  }
  co_return co_await send_text(conn, HttpStatus::MethodNotAllowed, "");
}

asio::awaitable<std::error_code> handle_eventos(HttpsConnection& conn, RequestHead& head) {
  co_return co_await send_json(conn, changes_feed_document(head.request_target()));
}

}  // namespace local_server
