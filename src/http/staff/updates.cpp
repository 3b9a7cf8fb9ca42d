#include "http/staff/updates.h"

#include <fmt/format.h>

#include "clock/clock.h"
#include "db/db.h"
#include "http/db_api/db_api.h"
#include "http/staff/logs.h"
#include "http/response.h"
#include "http/staff/routes.h"
#include "json/json.h"
#include "system/version.h"
#include "text/text.h"
#include "validate/view.h"

namespace local_server {

namespace {

// Every change listed was committed before it was posted, so this read
// (begun after the feed was built) sees it.
DbResult<std::optional<std::string>> read_stored(Collection col, std::string_view id) {
  return read_db().get_record(col, id);
}

// The cloud link does not run in this server yet: its status is the one of
// a process whose cloud loop has not had its first cycle.
std::string cloud_status_document() {
  return fmt::format(
      "{{\"configured\":false,\"running\":false,\"lastAttemptAgo\":null,\"lastSuccessAgo\":null,\"nextIn\":null,"
      "\"httpStatus\":null,\"syncAgo\":null,\"bytes\":0,\"received\":0,\"redePropria\":false,\"version\":\"{}\","
      "\"error\":null,\"syncError\":null,\"firmware\":null,\"latencia\":{{}}}}",
      kVersion);
}

constexpr std::uint32_t kDefaultRadioHz = 433920000;

// The receivers' frequency as config `receptor` sets it (its default when
// absent or out of the 433 MHz band).
std::uint32_t configured_radio_frequency() {
  auto record = config_get("receptor");
  if (!record) return kDefaultRadioHz;
  auto freq = json_get(*record, "freq");
  if (!freq) return kDefaultRadioHz;
  auto hz = json_number_i64(*freq);
  if (!hz || *hz < 430000000 || *hz > 438000000) return kDefaultRadioHz;
  return static_cast<std::uint32_t>(*hz);
}

// No radio receiver can link to this server yet: the radio status is the one
// with none connected and no code heard.
std::string radio_status_document() {
  return fmt::format(
      "{{\"connected\":false,\"present\":false,\"receiving\":false,\"freq\":{},\"version\":0,\"dataPin\":\"\","
      "\"rssi\":null,\"rssiPeak\":null,\"noiseFloor\":null,\"edgesPerSec\":0,\"fails\":0,\"receptores\":[],"
      "\"codes\":[]}}",
      configured_radio_frequency());
}

// Chosen outside the coroutine: with the pointer test inside the co_await
// expression, the g++ 12 build called the null pointer.
std::string backup_status_document() {
  const auto source = status_sources().backup;
  return source ? source() : cloud_status_document();
}

std::string radio_document() {
  const auto source = status_sources().radio;
  return source ? source() : radio_status_document();
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t good = utf8_valid_prefix(text.substr(i));
    out.append(text.substr(i, good));
    i += good;
    if (i >= text.size()) break;
    // The maximal part of a sequence that could still have been valid is
    // replaced as one; a byte that can begin none alone.
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t bad = 1;
    if (b0 >= 0xC2 && b0 <= 0xF4) {
      const std::size_t need = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
      while (bad < need && i + bad < text.size()) {
        const auto b = static_cast<unsigned char>(text[i + bad]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (bad == 1) {
          if (b0 == 0xE0) lo = 0xA0;
          if (b0 == 0xED) hi = 0x9F;
          if (b0 == 0xF0) lo = 0x90;
          if (b0 == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) break;
        ++bad;
      }
    }
    out += "\xEF\xBF\xBD";
    i += bad;
  }
  return out;
}

DbResult<std::string> feed_entries(const std::vector<Change>& changes, bool may_read_clientes, RecordReader read) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    bool later = false;
    for (std::size_t j = i + 1; j < changes.size() && !later; ++j) {
      later = changes[j].col == c.col && changes[j].id == c.id;
    }
    if (later) continue;
    if (c.col == Collection::Clientes && !may_read_clientes) continue;

    std::string rec;
    if (c.deleted) {
      rec = "null";
    } else {
      auto stored = read(c.col, c.id);
      if (!stored) return stored.error();
      if (!*stored) {
        rec = "null";
      } else {
        const std::string& bytes = **stored;
        const Sanitized view = sanitize_record(c.col, c.id, bytes, true);
        if (view.is_hidden()) continue;
        rec = view.kind == Sanitized::Kind::Replaced ? view.text : utf8_lossy(bytes);
      }
    }
    if (!first) out += ',';
    first = false;
    // Record ids hold only letters, digits, '.', '_' and '-': no escaping.
    fmt::format_to(std::back_inserter(out), "{{\"col\":\"{}\",\"id\":\"{}\",\"rec\":", collection_name(c.col), c.id);
    out += rec;
    out += '}';
  }
  return out;
}

asio::awaitable<std::error_code> handle_atualizacoes(HttpsConnection& conn, RequestHead& head,
                                                     const SessionIdentity& identity) {
  if (auto agora = head.query_value("agora")) {
    if (auto ms = parse_i64_decimal(*agora)) set_clock_from_client(*ms);
  }
  const bool admin = is_administrator(identity);

  if (auto ec = co_await send_chunked_head(conn, kJsonType)) co_return ec;
  ChangesFeed feed = changes_feed(head.request_target());
  auto entries = feed_entries(feed.changes, may_read_clientes(MaybeIdentity(identity)), &read_stored);
  if (!entries) {
    // The 200 head is out and the body cannot be completed: end the
    // connection, so the client sees a cut reply instead of waiting for a
    // last chunk that never comes. The store has logged its error.
    conn.keep_alive = false;
    co_return co_await tls_flush(conn);
  }
  std::string body;
  body.reserve(feed.document.size() + entries->size() + 32);
  body += "{\"eventos\":";
  body += feed.document;
  body += ",\"registros\":[";
  body += *entries;
  body += ']';
  if (auto ec = co_await send_chunk(conn, body)) co_return ec;

  if (admin && head.query_value("servidor") == "1") {
    if (auto ec = co_await send_chunk(conn, ",\"specs\":")) co_return ec;
    if (auto ec = co_await send_chunk(conn, system_status_json())) co_return ec;
    if (auto ec = co_await send_chunk(conn, ",\"backup\":")) co_return ec;
    const std::string backup = backup_status_document();
    if (auto ec = co_await send_chunk(conn, backup)) co_return ec;
  }
  if (admin && head.query_value("radio") == "1") {
    if (auto ec = co_await send_chunk(conn, ",\"radio\":")) co_return ec;
    const std::string radio = radio_document();
    if (auto ec = co_await send_chunk(conn, radio)) co_return ec;
  }
  if (admin) {
    if (auto logs = head.query_u64("logs")) {
      if (auto ec = co_await send_chunk(conn, ",\"logs\":")) co_return ec;
      if (auto ec = co_await handle_logs(conn, *logs)) co_return ec;
    }
  }
  if (auto ec = co_await send_chunk(conn, "}")) co_return ec;
  co_return co_await send_last_chunk(conn);
}

}  // namespace local_server
