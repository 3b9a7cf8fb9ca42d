#include "http/receptor/receptor_http.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/auth/peripheral.h"
#include "http/response.h"
#include "http/router.h"
#include "http/staff/routes.h"
#include "http/websocket.h"
#include "logger/logger.h"
#include "receptor/receptor.h"
#include "text/text.h"

namespace local_server {

namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

std::string receptor_token(const RequestHead& head) {
  static constexpr std::string_view kScheme = "Receptor ";
  auto value = head.header_value("Authorization");
  if (!value || value->size() < kScheme.size() || !value->starts_with(kScheme)) return {};
  return std::string(trim_unicode(value->substr(kScheme.size())));
}

// Waits for a wake-up or `within`, whichever comes first.
asio::awaitable<void> wait_wake(WakeChannel& wake, asio::steady_timer& timer, RadioClock::duration within) {
  timer.expires_after(within);
  co_await asio::experimental::make_parallel_group(wake.async_receive(asio::experimental::deferred),
                                                   timer.async_wait(asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// Takes the link's entry out of the registry on every way out of the loop.
class Unregister {
 public:
  explicit Unregister(std::uint64_t connection) : connection_(connection) {}
  ~Unregister() { now(); }
  void now() {
    if (connection_ != 0) unregister_receptor(connection_);
    connection_ = 0;
  }

 private:
  std::uint64_t connection_;
};

// The exchange with one registered receiver once its link runs: queued
// commands and the frequency go out, its reports come in, until it closes,
// falls silent, is replaced by a newer link or the server restarts.
class ReceptorExchange {
 public:
  ReceptorExchange(const ReceptorSettings& settings, const Registration& reg, WsLink& link, WakeChannel& wake,
                   const asio::any_io_executor& ex)
      : settings_(settings), reg_(reg), link_(link), wake_(wake), ex_(ex), tick_(ex) {}

  // Why the exchange ended: nothing for an orderly end (close, replaced,
  // restart), else the text of the WARN line.
  asio::awaitable<std::optional<std::string>> run(std::uint32_t freq);

 private:
  asio::awaitable<void> send_queued();
  asio::awaitable<void> resend_frequency();
  asio::awaitable<bool> receiver_silent();
  // Handles the receiver's next message; false when the link ends.
  asio::awaitable<bool> take_message();

  const ReceptorSettings& settings_;
  const Registration& reg_;
  WsLink& link_;
  WakeChannel& wake_;
  asio::any_io_executor ex_;
  asio::steady_timer tick_;
  std::optional<std::string> failure_;
  RadioClock::time_point last_message_;
  RadioClock::time_point last_freq_;
};

asio::awaitable<std::optional<std::string>> ReceptorExchange::run(std::uint32_t freq) {
  last_message_ = settings_.now();
  last_freq_ = last_message_;
  if (auto ec = co_await link_.send_text(freq_command(freq))) failure_ = ec.message();

  while (!failure_) {
    co_await send_queued();
    if (failure_) break;
    if (reg_.queue->closed_and_empty()) break;  // replaced by a newer link with the same id
    co_await resend_frequency();
    if (failure_) break;
    const bool silent = co_await receiver_silent();
    if (silent) {
      failure_ = "receptor em silêncio";
      break;
    }
    if (restart_pending.load(std::memory_order_relaxed)) break;
    // One message, or the tick.
    if (!link_.has_message()) {
      co_await wait_wake(wake_, tick_, settings_.tick);
      continue;
    }
    const bool open = co_await take_message();
    if (!open) break;
  }
  co_return failure_;
}

asio::awaitable<void> ReceptorExchange::send_queued() {
  while (auto command = reg_.queue->take()) {
    if (auto ec = co_await link_.send_text(*command)) {
      failure_ = ec.message();
      co_return;
    }
  }
}

asio::awaitable<void> ReceptorExchange::resend_frequency() {
  if (settings_.now() - last_freq_ < settings_.freq_resend) co_return;
  const std::uint32_t freq = radio_frequency();
  if (auto ec = co_await link_.send_text(freq_command(freq))) {
    failure_ = ec.message();
    co_return;
  }
  last_freq_ = settings_.now();
}

// Messages that came while this task was writing may still sit with the
// reader, so it runs once before the receiver counts as silent.
asio::awaitable<bool> ReceptorExchange::receiver_silent() {
  if (settings_.now() - last_message_ < settings_.silence) co_return false;
  if (!link_.has_message()) co_await asio::post(ex_, asio::use_awaitable);
  co_return !link_.has_message();
}

asio::awaitable<bool> ReceptorExchange::take_message() {
  WsReadResult result = std::move(*link_.take());
  last_message_ = settings_.now();
  if (const auto* error = std::get_if<WsError>(&result)) {
    failure_ = error->kind == WsError::Kind::EndOfStream ? std::string("fim da conexão") : error->text();
    co_return false;
  }
  WsMessage& message = std::get<WsMessage>(result);
  switch (message.kind) {
    case WsMessage::Kind::Text: {
      const std::vector<NovaPressao> presses = receptor_message(reg_.connection, message.payload);
      if (!presses.empty()) raise_bell_calls(presses);
      // A receiver that keeps sending must not hold a thread for a queue
      // of reports: other connections' turns come between them.
      if (link_.has_message()) co_await asio::post(ex_, asio::use_awaitable);
      break;
    }
    case WsMessage::Kind::Ping:
      if (auto ec = co_await link_.send_pong(message.payload)) failure_ = ec.message();
      break;
    case WsMessage::Kind::Close:
      co_return false;
    case WsMessage::Kind::Binary:
    case WsMessage::Kind::Pong:
      break;
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::error_code> handle_receptor(HttpsConnection& conn, RequestHead& head) {
  conn.keep_alive = false;
  if (auto refusal = check_peripheral_token(receptor_token(head))) {
    co_return co_await send_text(conn, HttpStatus::Unauthorized, *refusal);
  }
  auto accepted = co_await ws_accept(conn, head);
  if (const auto* ec = std::get_if<std::error_code>(&accepted)) co_return *ec;
  if (std::get<WsAccept>(accepted) == WsAccept::Refused) co_return std::error_code{};

  const std::string peer = conn.peer_ip();
  const ReceptorSettings settings = receptor_settings();
  auto ex = co_await asio::this_coro::executor;
  // One wake-up for the command queue (other threads) and the WebSocket
  // reader; a pending one is enough, so a full channel drops the extras.
  WakeChannel wake(ex, 1);
  auto notify = [&wake] { wake.try_send(std::error_code{}, true); };

  const ReceptorHeaders headers{head.header_value("X-Receptor-Id").value_or(""),
                                head.header_value("X-Receptor-Nome").value_or(""),
                                head.header_value("X-Receptor-Versao").value_or("")};
  const std::uint32_t freq = radio_frequency();  // the store, before the registry's mutex
  Registration reg = register_receptor(headers, peer, freq, notify);
  if (reg.connection == 0) {
    log_warn("[receptor] conexão de {} recusada: {}", peer, kTooManyReceptores);
    (void)co_await ws_send_close(conn);
    co_return std::error_code{};
  }
  Unregister unregister(reg.connection);

  WsLink link(conn, notify);
  link.start(ex);
  ReceptorExchange exchange(settings, reg, link, wake, ex);
  const std::optional<std::string> failure = co_await exchange.run(freq);

  unregister.now();
  if (failure) log_warn("[receptor] conexão encerrada: {}", *failure);
  (void)co_await link.send_close();
  co_await link.stop();
  co_return std::error_code{};
}

// ---- administrator routes ----

namespace {

asio::awaitable<std::error_code> admin_radio(HttpsConnection& conn, RequestHead&, std::string_view) {
  co_return co_await send_json(conn, radio_status_json());
}

asio::awaitable<std::error_code> admin_radio_teste(HttpsConnection& conn, RequestHead&, std::string_view) {
  co_return co_await send_json(conn, radio_diagnostics_json());
}

asio::awaitable<std::error_code> admin_frequencia(HttpsConnection& conn, RequestHead& head, std::string_view) {
  std::variant<std::uint32_t, std::string> hz = std::string("informe hz");
  if (auto n = head.query_u32("hz")) hz = *n;
  if (auto error = set_radio_frequency(hz)) co_return co_await send_text(conn, HttpStatus::BadRequest, *error);
  co_return co_await send_text(conn, HttpStatus::NoContent, "");
}

asio::awaitable<std::error_code> admin_sinal(HttpsConnection& conn, RequestHead&, std::string_view) {
  auto code = latest_signal_report();
  if (!code) co_return co_await send_text(conn, HttpStatus::NoContent, "");
  const std::string body = "{\"id\":\"" + *code + "\"}";
  co_return co_await send_json(conn, body);
}

}  // namespace

asio::awaitable<std::error_code> handle_radio_sweep(HttpsConnection& conn, RequestHead&, std::string_view) {
  auto ex = co_await asio::this_coro::executor;
  WakeChannel wake(ex, 1);
  auto channel = std::make_shared<SweepChannel>(kSweepChannelCapacity, [&wake] { wake.try_send(std::error_code{}, true); });
  SweepStart start = start_radio_sweep(channel);
  if (!start.error.empty()) co_return co_await send_text(conn, HttpStatus::ServiceUnavailable, start.error);

  std::vector<std::pair<std::uint32_t, std::int16_t>> results;
  {
    // The pending sweep goes on every way out, so the next one can start.
    struct EndSweep {
      const std::shared_ptr<SweepChannel>& channel;
      ~EndSweep() { end_radio_sweep(channel); }
    } end{channel};
    const ReceptorSettings settings = receptor_settings();
    const auto deadline = settings.now() + settings.sweep_wait;
    asio::steady_timer timer(ex);
    std::vector<std::uint64_t>& awaited = start.awaited;
    while (!awaited.empty()) {
      while (auto reply = channel->take()) {
        std::erase(awaited, reply->first);
        merge_sweep_reply(results, reply->second);
      }
      if (awaited.empty()) break;
      const auto now = settings.now();
      if (now >= deadline) break;
      co_await wait_wake(wake, timer, deadline - now);
    }
  }
  if (results.empty()) co_return co_await send_text(conn, HttpStatus::ServiceUnavailable, kSweepNoReply);
  co_return co_await send_json(conn, sweep_result_json(radio_frequency(), std::move(results)));
}

void install_receptor_routes() {
  api_routes().receptor = &handle_receptor;
  add_admin_route("GET", "/api/radio", &admin_radio);
  add_admin_route("GET", "/api/campainhas/sinal", &admin_sinal);
  add_admin_route("POST", "/api/radio/teste", &admin_radio_teste);
  add_admin_route("POST", "/api/radio/varredura", &handle_radio_sweep);
  add_admin_route("POST", "/api/radio/frequencia", &admin_frequencia);
  status_sources().radio = &radio_status_json;
  status_sources().radio_linked = &radio_linked;
}

}  // namespace local_server
