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
  std::uint32_t freq = radio_frequency();  // the store, before the registry's mutex
  Registration reg = register_receptor(headers, peer, freq, notify);
  if (reg.connection == 0) {
    log_warn("[receptor] conexão de {} recusada: {}", peer, kTooManyReceptores);
    (void)co_await ws_send_close(conn);
    co_return std::error_code{};
  }
  Unregister unregister(reg.connection);

  WsLink link(conn, notify);
  link.start(ex);
  std::optional<std::string> failure;
  auto last_message = settings.now();
  auto last_freq = last_message;
  if (auto ec = co_await link.send_text(freq_command(freq))) failure = ec.message();

  asio::steady_timer tick(ex);
  while (!failure) {
    // 1. queued commands
    while (auto command = reg.queue->take()) {
      if (auto ec = co_await link.send_text(*command)) {
        failure = ec.message();
        break;
      }
    }
    if (failure) break;
    if (reg.queue->closed_and_empty()) break;  // replaced by a newer link with the same id
    // 2. the frequency again
    if (settings.now() - last_freq >= settings.freq_resend) {
      freq = radio_frequency();
      if (auto ec = co_await link.send_text(freq_command(freq))) {
        failure = ec.message();
        break;
      }
      last_freq = settings.now();
    }
    // 3. silence; messages that came while this task was writing may still
    // sit with the reader, so let it run once first.
    if (settings.now() - last_message >= settings.silence) {
      if (!link.has_message()) co_await asio::post(ex, asio::use_awaitable);
      if (!link.has_message()) {
        failure = "receptor em silêncio";
        break;
      }
    }
    // 4. restart
    if (restart_pending.load(std::memory_order_relaxed)) break;
    // 5. one message, or the tick
    if (!link.has_message()) {
      co_await wait_wake(wake, tick, settings.tick);
      continue;
    }
    WsReadResult result = std::move(*link.take());
    last_message = settings.now();
    if (const auto* error = std::get_if<WsError>(&result)) {
      failure = error->kind == WsError::Kind::EndOfStream ? std::string("fim da conexão") : error->text();
      break;
    }
    WsMessage& message = std::get<WsMessage>(result);
    bool closed = false;
    switch (message.kind) {
      case WsMessage::Kind::Text: {
        const std::vector<NovaPressao> presses = receptor_message(reg.connection, message.payload);
        if (!presses.empty()) raise_bell_calls(presses);
        // A receiver that keeps sending must not hold a thread for a queue
        // of reports: other connections' turns come between them.
        if (link.has_message()) co_await asio::post(ex, asio::use_awaitable);
        break;
      }
      case WsMessage::Kind::Ping:
        if (auto ec = co_await link.send_pong(message.payload)) failure = ec.message();
        break;
      case WsMessage::Kind::Close:
        closed = true;
        break;
      case WsMessage::Kind::Binary:
      case WsMessage::Kind::Pong:
        break;
    }
    if (closed) break;
  }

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
