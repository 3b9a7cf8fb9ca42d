#include "http/https.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "http/connection_table.h"
#include "http/request.h"
#include "http/router.h"
#include "http/tls_server_config.h"
#include "http/tls_stream.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "runtime/spawn.h"

namespace local_server {

std::atomic<std::uint64_t> active_connections{0};
std::atomic<bool> restart_pending{false};

// ---------------------------------------------------------------------------
// Connection task and listener

namespace {

using Impl = HttpsConnection::Impl;

// Whether a complete head's Connection header or request line ends
// keep-alive.
bool head_asks_close(const RequestHead& head) {
  if (auto value = head.header_value("Connection")) {
    static constexpr std::string_view kClose = "close";
    if (value->size() == kClose.size()) {
      bool same = true;
      for (std::size_t i = 0; i < kClose.size(); ++i) {
        char ch = (*value)[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != kClose[i]) same = false;
      }
      if (same) return true;
    }
  }
  return head.request_line().ends_with("HTTP/1.0");
}

}  // namespace

void HttpsConnection::reading_body(bool on) {
  if (impl_->reading_since == nullptr) return;
  if (on) {
    impl_->table->body_started(*impl_->reading_since, impl_->request_start);
  } else {
    impl_->reading_since->store(0);
  }
}

namespace {

// The most connections open at once, and the connections ended, since
// memory was last given back.
std::atomic<std::uint64_t> g_connection_peak{0};
std::atomic<std::uint64_t> g_ended_since_trim{0};
constexpr std::uint64_t kTrimAfterEnded = 16;
std::atomic<bool> g_trim_queued{false};

void connection_started() {
  const std::uint64_t now = active_connections.fetch_add(1) + 1;
  std::uint64_t peak = g_connection_peak.load();
  while (now > peak && !g_connection_peak.compare_exchange_weak(peak, now)) {
  }
}

bool trim_due() {
  return g_ended_since_trim.load() >= kTrimAfterEnded && active_connections.load() <= g_connection_peak.load() / 4;
}

// Trims until no trim is due, then lets the next end ask again: the ends
// that came while a trim ran are not lost.
void trim_while_due() {
  do {
    do {
      g_connection_peak.store(active_connections.load());
      g_ended_since_trim.store(0);
      platform::return_free_memory();
    } while (trim_due());
    g_trim_queued.store(false);
  } while (trim_due() && !g_trim_queued.exchange(true));
}

// Each time the open connections fall to a quarter of their peak, the memory
// the ended ones left free goes back to the system; otherwise the heap keeps
// it, in holes too scattered to be released on their own. A handful of ended
// connections is not worth it. Never on an I/O thread: a trim walks the heap
// under the allocator's locks, and the I/O threads that wait for them must
// not wait for it too. One trim at a time.
void connection_ended() {
  active_connections.fetch_sub(1);
  g_ended_since_trim.fetch_add(1);
  if (!trim_due() || g_trim_queued.exchange(true)) return;
  run_blocking(&trim_while_due);
}

// Whether `bytes` hold a whole first TLS record, or are no handshake record
// worth waiting for (OpenSSL then refuses them).
bool first_record_whole(std::string_view bytes) {
  constexpr std::size_t kHeader = 5;
  constexpr std::size_t kMaxRecord = 16384;
  if (bytes.empty() || bytes[0] != 0x16) return true;
  if (bytes.size() < kHeader) return false;
  const std::size_t length = (static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]);
  return length > kMaxRecord || bytes.size() >= kHeader + length;
}

// The first record of a new connection (its ClientHello, as a rule), read
// before any TLS state exists for it: a client that stops short of it costs
// its socket and these bytes. Empty when the peer ends, fails or has not sent
// it by `by`.
asio::awaitable<std::string> first_bytes(tcp::socket& socket, Clock::time_point by) {
  SocketBound bound;
  bound.deadline = by;
  DeadlineWatch watch(socket, &bound, nullptr);
  std::string first;
  for (;;) {
    thread_local std::array<char, kTlsInBuffer> scratch;
    std::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(scratch), ec);
    if (!ec) {
      if (n == 0) co_return std::string();
      first.append(scratch.data(), n);
      if (first_record_whole(first)) co_return first;
      continue;
    }
    if (!would_block(ec)) co_return std::string();
    if (co_await watch.wait_ready(bound, tcp::socket::wait_read)) co_return std::string();
  }
}

// Handshake, requests and close of a connection whose first bytes are in.
asio::awaitable<void> serve_tls(ConnectionTable::Entry& entry, std::string peer, std::string first,
                                TlsServerConfigPtr config, HttpsTimings timings, RequestHandler handler,
                                Clock::time_point handshake_by, ConnectionTable& table) {
  if (!table.tls_started(entry)) co_return;
  auto impl = std::make_unique<Impl>(entry.socket, std::move(peer), std::move(config), timings);
  if (impl->ssl == nullptr) co_return;
  impl->table = &table;
  impl->reading_since = &entry.reading_since;
  impl->buffers.in = std::move(first);
  HttpsConnection conn(std::move(impl));

  bool handshaken;
  {
    DeadlineScope scope(conn, handshake_by);
    handshaken = co_await tls_handshake(conn.impl());
  }
  if (!handshaken) co_return;  // no reply, no close-notify
  table.handshaken(entry);

  conn.keep_alive = true;
  auto wait = timings.first_request;
  // The next request's first bytes, when they came after the previous
  // request (a pipelining client).
  std::unique_ptr<RequestHead> carried;
  bool unread_input = false;

  for (;;) {
    std::unique_ptr<RequestHead> next = std::move(carried);
    if (!next) {
      // A waiting connection holds no head buffer: it is made when bytes
      // arrive.
      DeadlineScope scope(conn, wait);
      table.request_done(entry);  // the first time, it is still waiting since it came
      auto waited = co_await wait_input(conn.impl());
      table.request_started(entry);
      if (waited) break;
      next = std::make_unique<RequestHead>();
      auto r = co_await read_head_more(conn, *next);
      if (r.count == 0) break;
    }
    // From the head's first bytes to the end of its body (`read_body`).
    conn.impl().request_start = Clock::now().time_since_epoch().count();
    entry.reading_since = conn.impl().request_start;
    RequestHead& head = *next;
    bool head_timed_out = false;
    {
      DeadlineScope scope(conn, timings.head_rest);
      while (head.fill < kHeadSize && !head.head_end()) {
        auto r = co_await read_head_more(conn, head);
        if (r.count == 0) {
          head_timed_out = r.error == std::errc::timed_out;
          break;  // stream ended or failed: handle what arrived
        }
      }
    }
    entry.reading_since = 0;
    if (head_timed_out) break;

    if (!head.complete()) {
      conn.keep_alive = false;
    } else if (head_asks_close(head)) {
      conn.keep_alive = false;
    }
    auto ec = co_await handler(conn, head);
    if (ec) break;
    if (!conn.keep_alive) {
      // The client may still be sending a body the route refused or left.
      unread_input = head.content_length() != 0 || !head.complete();
      break;
    }

    // keep_alive still set means the head is complete and its body was
    // taken in full; what follows belongs to the next request. The length is
    // compared with what is there, never added to the offset: a length the
    // route left unread may be near 2^64.
    const std::size_t body_start = *head.head_end();
    const std::uint64_t body_length = head.content_length();
    if (body_length < head.fill - body_start) {
      const std::size_t end = body_start + static_cast<std::size_t>(body_length);
      carried = std::make_unique<RequestHead>();
      carried->fill = head.fill - end;
      std::memcpy(carried->buffer.data(), head.buffer.data() + end, carried->fill);
    }
    wait = timings.next_request;
  }
  co_await close_connection(conn, unread_input);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::string peer, TlsServerConfigPtr config,
                                       HttpsTimings timings, RequestHandler handler,
                                       std::shared_ptr<ConnectionTable> table) {
  connection_started();
  struct Release {
    ~Release() { connection_ended(); }
  } release;
  const Clock::time_point handshake_by = Clock::now() + timings.handshake;

  // Registered before anything else; the socket is the entry's from here.
  ConnectionTable::Entry entry(*table, std::move(socket), peer);
  if (!entry.admitted) co_return;  // at the cap with nothing to close

  std::error_code ignored;
  entry.socket.set_option(tcp::no_delay(true), ignored);
  entry.socket.non_blocking(true, ignored);
  // A connection that sends nothing costs its socket and this wait only.
  std::string first = co_await first_bytes(entry.socket, handshake_by);
  if (first.empty()) co_return;
  co_await serve_tls(entry, std::move(peer), std::move(first), std::move(config), timings, handler, handshake_by,
                     *table);
}

}  // namespace

std::size_t connection_limit(std::optional<std::uint64_t> descriptors) {
  constexpr std::size_t kDefault = 8192;
  // Descriptors for everything else: the database, log files, printers,
  // multicast DNS, the cloud link.
  constexpr std::uint64_t kReserve = 256;
  if (!descriptors) return kDefault;
  if (*descriptors > 2 * kReserve) return static_cast<std::size_t>(std::min<std::uint64_t>(kDefault, *descriptors - kReserve));
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, *descriptors / 2));
}

namespace {

bool per_connection_accept_error(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
#ifdef _WIN32
    // Winsock's codes for a connection that went before it was taken.
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENETRESET:
#else
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ECONNRESET:
#endif
      return true;
    default:
      return false;
  }
}

std::error_code open_listener(tcp::acceptor& acceptor) {
  std::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return ec;
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let a second listener share the port; the
  // exclusive use keeps it ours (and a restart binds past TIME_WAIT anyway).
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  // Lets a restart bind while sockets of the previous run sit in TIME_WAIT;
  // a second live listener still cannot bind.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (ec) return ec;
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), kHttpsPort), ec);
  if (ec) return ec;
  acceptor.listen(kListenBacklog, ec);
  return ec;
}

}  // namespace

asio::awaitable<void> https_listener(TlsServerConfigPtr config, HttpsTimings timings, RequestHandler handler,
                                     ConnectionContext place) {
  if (handler == nullptr) handler = &route_request;
  auto table = std::make_shared<ConnectionTable>(
      timings.max_connections != 0 ? timings.max_connections : connection_limit(platform::open_file_limit()),
      timings.max_tls_handshakes, timings.head_rest);
  auto ex = co_await asio::this_coro::executor;
  // The io_context under this task's executor: a connection's strand made
  // from the executor itself would nest inside the listener's own strand
  // and run every connection through it, one at a time.
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  asio::steady_timer pause(ex);
  for (;;) {
    tcp::acceptor acceptor(ex);
    if (auto ec = open_listener(acceptor)) {
      log_warn("[https] porta {}: {}", kHttpsPort, ec.message());
      pause.expires_after(timings.bind_retry);
      co_await pause.async_wait(kTuple);
      continue;
    }
    log_info("[https] servidor em https://{}.local (porta {})", "tulko", kHttpsPort);
    for (;;) {
      // Each connection runs on one thread or on a strand of its own: its
      // socket waits and deadline timer never race each other.
      asio::any_io_executor conn_ex;
      if (place != nullptr) {
        conn_ex = place().get_executor();
      } else {
        conn_ex = asio::make_strand(io);
      }
      tcp::endpoint peer;
      auto [ec, socket] = co_await acceptor.async_accept(conn_ex, peer, kTuple);
      if (!ec) {
        spawn_detached(conn_ex, serve_connection(std::move(socket), peer.address().to_string(), config, timings,
                                                   handler, table));
        continue;
      }
      log_warn("[https] erro no accept: {}", ec.message());
      if (per_connection_accept_error(ec)) continue;
      // Out of descriptors or memory: accepting again at once would only spin.
      pause.expires_after(timings.accept_pause);
      co_await pause.async_wait(kTuple);
    }
  }
}

bool start_https() {
  auto identity = load_tls_identity();
  if (!identity) {
    log_warn("[https] sem certificado: o app só volta depois de a nuvem emitir um");
    return false;
  }
  auto built = build_tls_server_config(*identity);
  if (auto* reason = std::get_if<std::string>(&built)) {
    log_warn("[https] {}", *reason);
    return false;
  }
  spawn_detached(listener_io().get_executor(),
                 https_listener(std::get<TlsServerConfigPtr>(std::move(built)), {}, nullptr, &connection_io));
  return true;
}

}  // namespace local_server
