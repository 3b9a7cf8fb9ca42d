/*
 * Answers the print station's requests: it checks the token, reads the body, then picks the job
 * result, the next job or the sector list by method and remaining path. A poll for the next job
 * first runs station_register(), which turns the query's sectors and address into one JSON text
 * and writes it to config only when it differs from the last one stored. That last text is shared
 * between requests and guarded by a mutex.
 */
#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "db/db.h"
#include "http/auth/peripheral.h"
#include "http/print_station/print_station.h"
#include "http/response.h"
#include "json/json.h"
#include "logger/logger.h"
#include "net/net.h"
#include "text/query.h"
#include "text/text.h"

namespace local_server {

namespace {

constexpr std::string_view kPrefix = "/api/impressora/";

struct EstacaoState {
  std::mutex mu;
  // The last text config_put() accepted in this process; unset at start, so the first poll writes
  // even if config already holds the same text.
  std::optional<std::string> stored;
};

EstacaoState& estacao_state() {
  static EstacaoState state;
  return state;
}

// These characters need no escaping, which lets station_text() put the id into JSON as it stands.
bool valid_sector_id(std::string_view id) {
  if (id.empty() || id.size() > 20) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::string station_text(std::string_view setores, std::string_view ip) {
  std::string ip_text;
  if (ip.size() <= 15) {
    if (auto addr = parse_ipv4(ip)) ip_text = ipv4_text(*addr);
  }
  std::string sectors;
  std::set<std::string_view> seen;
  std::size_t start = 0;
  // At most 16 pieces are looked at, rejected ones included. "a:58,b,a" gives a with papel 58 and
  // b with 80; the second a is dropped, as the first occurrence of an id wins.
  for (int piece_count = 0; piece_count < 16 && start <= setores.size(); ++piece_count) {
    std::size_t comma = setores.find(',', start);
    if (comma == std::string_view::npos) comma = setores.size();
    const std::string_view piece = setores.substr(start, comma - start);
    start = comma + 1;
    const std::size_t colon = piece.find(':');
    const std::string_view id = piece.substr(0, colon);
    const std::string_view papel = colon != std::string_view::npos && piece.substr(colon + 1) == "58" ? "58" : "80";
    if (!valid_sector_id(id) || !seen.insert(id).second) continue;
    if (!sectors.empty()) sectors.push_back(',');
    sectors += fmt::format(R"("{}":{{"papel":"{}"}})", id, papel);
  }
  return fmt::format(R"({{"ip":{},"setores":{{{}}}}})", json_quote(ip_text), sectors);
}

void station_register(std::string_view setores, std::string_view ip) {
  std::string text = station_text(setores, ip);
  auto& state = estacao_state();
  // Held across the write, so simultaneous polls cannot leave config and the remembered text out
  // of step.
  std::lock_guard<std::mutex> lock(state.mu);
  if (state.stored == text) return;
  log_info("[impressora] setores atendidos: {}", text);
  if (auto error = config_put("estacao", text)) {
    log_warn("[impressora] {}", *error);
    return;
  }
  // Reached only after a successful write, so a failed one is tried again at the next poll.
  state.stored = std::move(text);
}

void reset_station_state_for_tests() {
  auto& state = estacao_state();
  std::lock_guard<std::mutex> lock(state.mu);
  state.stored.reset();
}

asio::awaitable<std::error_code> handle_impressora(HttpsConnection& conn, RequestHead& head) {
  static constexpr std::string_view kScheme = "Impressora ";
  std::optional<std::string> refusal;
  const auto authorization = head.header_value("Authorization");
  std::string_view token;
  if (authorization && authorization->size() > 10 && authorization->starts_with(kScheme)) {
    token = trim_unicode(authorization->substr(kScheme.size()));
  }
  if (token.empty()) {
    refusal = "so o ESP de impressao usa esta rota";
  } else {
    refusal = check_peripheral_token(token);
  }
  if (refusal) {
    // The body stays unread: the connection cannot carry another request.
    if (head.content_length() > 0) conn.keep_alive = false;
    co_return co_await send_text(conn, HttpStatus::Unauthorized, *refusal);
  }

  // Read before the route is chosen, so a body sent to any path here is consumed and does not run
  // into the next request.
  auto body = co_await read_body(conn, head, kBodyLimitImpressora);
  if (!body) co_return co_await send_text(conn, HttpStatus::PayloadTooLarge, "corpo invalido");

  // substr() throws when the path is shorter than the prefix, so only paths under it may be routed
  // here.
  const std::string_view rest = head.request_path().substr(kPrefix.size());
  const std::string_view method = head.request_method();
  if (method == "POST" && rest.size() >= 10 && rest.starts_with("resultado/")) {
    if (!utf8_valid(*body)) co_return co_await send_text(conn, HttpStatus::BadRequest, "corpo deve ser JSON");
    if (auto error = finish_print_job(rest.substr(10), *body)) {
      co_return co_await send_text(conn, HttpStatus::BadRequest, *error);
    }
    co_return co_await send_json(conn, "{}");
  }
  if (method == "GET" && rest == "proximo") {
    station_register(head.query_value("setores").value_or(""), head.query_value("ip").value_or(""));
    StationPoll poll = next_station_job();
    if (poll.error) co_return co_await send_text(conn, HttpStatus::ServiceUnavailable, *poll.error);
    const std::string_view reply = poll.job ? std::string_view(*poll.job) : std::string_view("{}");
    co_return co_await send_json(conn, reply);
  }
  if (method == "GET" && rest == "setores") {
    StationSectors sectors = station_sectors();
    if (sectors.error) co_return co_await send_text(conn, HttpStatus::ServiceUnavailable, *sectors.error);
    co_return co_await send_json(conn, sectors.json);
  }
  co_return co_await send_text(conn, HttpStatus::NotFound, "404");
}

}  // namespace local_server
