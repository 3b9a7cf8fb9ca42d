// The TLS stream of one HTTPS connection, for the files of the HTTPS side:
// the connection's state (`HttpsConnection::Impl`), OpenSSL over a memory BIO
// of our own, so records collect in memory and go to the socket in as few
// writes as possible (its two buffers exist only while bytes wait in them: an
// idle connection holds none), and the deadlines of its reads and writes,
// enforced by one timer per socket. The listener's connection task drives it:
// handshake, waits for a request, close.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/https.h"
#include "http/tls_server_config.h"

namespace local_server {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kTlsOutBuffer = 64 * 1024;  // sealed records sent once this many wait
constexpr std::size_t kTlsInBuffer = 17 * 1024;   // most socket bytes taken in one read
constexpr std::size_t kTlsInLimit = 64 * 1024;    // socket bytes OpenSSL may leave unread

inline std::error_code timed_out_error() { return std::make_error_code(std::errc::timed_out); }
inline std::error_code tls_error() { return std::make_error_code(std::errc::protocol_error); }

// The deadline of one side of the connection. Reads (with the handshake and
// the close) and writes have one each, so a read and a write may wait at the
// same time without disturbing each other.
struct SocketBound {
  std::optional<Clock::time_point> deadline;
  bool waiting = false;  // a socket wait of this side is pending
};

// One timer enforces the deadlines of a socket's sides. It is armed only
// while a side waits, and moved only when a wait needs it sooner: a deadline
// that each request pushes later costs nothing until the timer fires, which
// re-arms it. A side whose deadline passed has its wait cancelled; a side
// cancelled with it waits again.
class DeadlineWatch {
 public:
  DeadlineWatch(tcp::socket& socket, SocketBound* first, SocketBound* second)
      : state_(std::make_shared<State>(socket, first, second)) {}
  ~DeadlineWatch() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Waits until the socket is ready for `what`, bounded by the deadline of `b`.
  asio::awaitable<std::error_code> wait_ready(SocketBound& b, tcp::socket::wait_type what) {
    for (;;) {
      if (b.deadline) {
        if (Clock::now() >= *b.deadline) co_return timed_out_error();
        arm(state_, *b.deadline);
      }
      b.waiting = true;
      auto [ec] = co_await state_->socket->async_wait(what, kTuple);
      b.waiting = false;
      if (ec != asio::error::operation_aborted) co_return ec;
    }
  }

 private:
  struct State {
    State(tcp::socket& s, SocketBound* first, SocketBound* second)
        : timer(s.get_executor()), socket(&s), sides{first, second} {}
    asio::steady_timer timer;  // on the socket's executor, as its waits
    std::optional<Clock::time_point> armed;
    tcp::socket* socket;  // null once the owner is gone
    std::array<SocketBound*, 2> sides;
  };

  static void arm(const std::shared_ptr<State>& s, Clock::time_point at) {
    if (s->armed && *s->armed <= at) return;
    s->armed = at;
    s->timer.expires_at(at);
    s->timer.async_wait([s](const std::error_code& ec) {
      if (!ec) fired(s);
    });
  }

  static void fired(const std::shared_ptr<State>& s) {
    if (s->socket == nullptr) return;
    s->armed.reset();
    const auto now = Clock::now();
    bool expired = false;
    std::optional<Clock::time_point> next;
    for (SocketBound* side : s->sides) {
      if (side == nullptr || !side->waiting || !side->deadline) continue;
      if (now >= *side->deadline) {
        expired = true;
      } else if (!next || *side->deadline < *next) {
        next = side->deadline;
      }
    }
    if (expired) {
      std::error_code ignored;
      s->socket->cancel(ignored);
    }
    if (next) arm(s, *next);
  }

  std::shared_ptr<State> state_;
};

// Bytes on their way between the socket and OpenSSL. The buffers keep their
// room while the connection is busy and give it back when it waits for a
// request (`release`).
struct TlsBuffers {
  std::string in;  // from the socket, not yet taken by OpenSSL
  std::size_t in_taken = 0;
  std::string out;  // sealed records not yet written to the socket
  std::size_t out_sent = 0;

  std::size_t in_left() const { return in.size() - in_taken; }
  std::size_t out_left() const { return out.size() - out_sent; }
  void take_in(std::size_t n) {
    in_taken += n;
    if (in_taken == in.size()) {
      in.clear();
      in_taken = 0;
    }
  }
  void sent_out(std::size_t n) {
    out_sent += n;
    if (out_sent == out.size()) {
      out.clear();
      out_sent = 0;
    }
  }
  void release() {
    if (in.empty()) std::string().swap(in);
    if (out.empty()) std::string().swap(out);
  }
};

// The BIO method over `TlsBuffers` (made once).
const BIO_METHOD* buffers_method();

class ConnectionTable;

struct HttpsConnection::Impl {
  Impl(tcp::socket& s, std::string peer_ip, TlsServerConfigPtr cfg, const HttpsTimings& t)
      : socket(s), watch(socket, &reads, &writes), config(std::move(cfg)), timings(t),
        peer(std::move(peer_ip)) {
    const BIO_METHOD* method = buffers_method();
    ssl = SSL_new(config->ctx());
    BIO* bio = method != nullptr && ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
      return;
    }
    BIO_set_data(bio, &buffers);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
  }
  ~Impl() { SSL_free(ssl); }  // frees the BIO

  // Owned by the connection's entry in the table, which outlives this.
  tcp::socket& socket;
  SocketBound reads;   // set by the connection's owner (DeadlineScope)
  SocketBound writes;  // set by each tls_write_all / tls_flush
  DeadlineWatch watch;
  TlsServerConfigPtr config;
  HttpsTimings timings;
  std::string peer;
  SSL* ssl = nullptr;
  TlsBuffers buffers;
  bool input_ended = false;
  // Right after a reply went out the peer has rarely sent more yet: wait for
  // readiness before reading instead of trying a read that would block.
  bool expect_quiet = false;
  // Plaintext of small writes, sealed into one record at the next flush.
  std::string plain;
  // The table's mark of a request being read, and when the current one began.
  ConnectionTable* table = nullptr;
  std::atomic<Clock::rep>* reading_since = nullptr;
  Clock::rep request_start = 0;
};

bool would_block(const std::error_code& ec);
// The server side of the handshake, within the read deadline. Whether it
// completed.
asio::awaitable<bool> tls_handshake(HttpsConnection::Impl& c);
// Returns once bytes for the connection may have arrived (or the read
// deadline passed), without reading them.
asio::awaitable<std::error_code> wait_input(HttpsConnection::Impl& c);
// Close-notify, flush and shutdown of the write side, all within the close
// time; whatever is not done by then is abandoned. With `drain`, what the
// peer still sends is dropped before the socket closes.
asio::awaitable<void> close_connection(HttpsConnection& conn, bool drain);

}  // namespace local_server
