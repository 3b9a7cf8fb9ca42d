#include "http/tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <asio/post.hpp>

namespace local_server {

int buffers_write(BIO* bio, const char* data, int len) {
  auto* b = static_cast<TlsBuffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  b->out.append(data, static_cast<std::size_t>(len));
  return len;
}

int buffers_read(BIO* bio, char* data, int len) {
  auto* b = static_cast<TlsBuffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (b->in_left() == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(b->in_left(), static_cast<std::size_t>(len));
  std::memcpy(data, b->in.data() + b->in_taken, n);
  b->take_in(n);
  return static_cast<int>(n);
}

long buffers_ctrl(BIO* bio, int cmd, long, void*) {
  auto* b = static_cast<TlsBuffers*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the connection sends what waits
    case BIO_CTRL_PENDING:
      return static_cast<long>(b->in_left());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(b->out_left());
    default:
      return 0;
  }
}

const BIO_METHOD* buffers_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tulko connection buffers");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, buffers_write);
    BIO_meth_set_read(m, buffers_read);
    BIO_meth_set_ctrl(m, buffers_ctrl);
    return m;
  }();
  return method;
}

HttpsConnection::HttpsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsConnection::~HttpsConnection() = default;
const std::string& HttpsConnection::peer_ip() const { return impl_->peer; }
const HttpsTimings& HttpsConnection::timings() const { return impl_->timings; }
void HttpsConnection::set_deadline(std::optional<TimePoint> at) { impl_->reads.deadline = at; }
std::optional<HttpsConnection::TimePoint> HttpsConnection::deadline() const { return impl_->reads.deadline; }

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

namespace {

using Impl = HttpsConnection::Impl;

// Moves what the socket has into OpenSSL's input; waits when it has nothing.
asio::awaitable<std::error_code> fill_input(Impl& c, SocketBound& b) {
  if (c.input_ended) co_return asio::error::eof;
  if (c.expect_quiet) {
    c.expect_quiet = false;
    if (auto ec = co_await c.watch.wait_ready(b, tcp::socket::wait_read)) co_return ec;
  }
  if (c.buffers.in_left() >= kTlsInLimit) co_return tls_error();  // OpenSSL left its input unread
  for (;;) {
    // One scratch buffer per thread: only what arrived is kept, and nothing
    // is kept while the connection waits.
    thread_local std::array<char, kTlsInBuffer> scratch;
    std::error_code ec;
    std::size_t n = c.socket.read_some(asio::buffer(scratch), ec);
    if (!ec) {
      c.buffers.in.append(scratch.data(), n);
      co_return std::error_code{};
    }
    if (would_block(ec)) {
      ec = co_await c.watch.wait_ready(b, tcp::socket::wait_read);
      if (ec) co_return ec;
      continue;
    }
    if (ec == asio::error::eof) c.input_ended = true;
    co_return ec;
  }
}

// Sends every sealed record that waits in the BIO pair.
asio::awaitable<std::error_code> drain_output(Impl& c, SocketBound& b) {
  for (;;) {
    const std::size_t pending = c.buffers.out_left();
    if (pending == 0) co_return std::error_code{};
    std::error_code ec;
    std::size_t n = c.socket.write_some(asio::buffer(c.buffers.out.data() + c.buffers.out_sent, pending), ec);
    if (!ec) {
      c.buffers.sent_out(n);
      c.expect_quiet = true;
      continue;
    }
    if (would_block(ec)) {
      ec = co_await c.watch.wait_ready(b, tcp::socket::wait_write);
      if (ec) co_return ec;
      continue;
    }
    co_return ec;
  }
}

// One attempt to push pending records without waiting (alerts after a failure).
void try_send_pending(Impl& c) {
  const std::size_t pending = c.buffers.out_left();
  if (pending == 0) return;
  std::error_code ec;
  std::size_t n = c.socket.write_some(asio::buffer(c.buffers.out.data() + c.buffers.out_sent, pending), ec);
  if (!ec) c.buffers.sent_out(n);
}
}  // namespace

asio::awaitable<bool> tls_handshake(Impl& c) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
      auto ec = co_await drain_output(c, c.reads);
      co_return !ec;
    }
    int err = SSL_get_error(c.ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto ec = co_await drain_output(c, c.reads);
      if (!ec && err == SSL_ERROR_WANT_READ) ec = co_await fill_input(c, c.reads);
      if (ec) co_return false;
      continue;
    }
    ERR_clear_error();
    try_send_pending(c);
    co_return false;
  }
}

asio::awaitable<std::error_code> wait_input(Impl& c) {
  if (SSL_pending(c.ssl) > 0 || c.buffers.in_left() > 0 || c.input_ended) co_return std::error_code{};
  c.buffers.release();
  c.expect_quiet = false;
  co_return co_await c.watch.wait_ready(c.reads, tcp::socket::wait_read);
}

asio::awaitable<TlsReadResult> tls_read(HttpsConnection& conn, std::span<char> buffer) {
  Impl& c = conn.impl();
  if (buffer.empty()) co_return TlsReadResult{};
  // Nothing taken in and nothing inside OpenSSL: a read could only ask for
  // more, so fetch it first (the usual case at the start of a request).
  if (SSL_has_pending(c.ssl) == 0 && c.buffers.in_left() == 0 && !c.input_ended && SSL_is_init_finished(c.ssl)) {
    auto ec = co_await drain_output(c, c.reads);
    if (!ec) ec = co_await fill_input(c, c.reads);
    if (ec == asio::error::eof) co_return TlsReadResult{};
    if (ec) co_return TlsReadResult{0, ec};
  }
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    int r = SSL_read_ex(c.ssl, buffer.data(), buffer.size(), &got);
    if (r == 1) co_return TlsReadResult{got, {}};
    int err = SSL_get_error(c.ssl, r);
    if (err == SSL_ERROR_ZERO_RETURN) co_return TlsReadResult{};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Records OpenSSL wants to send first (key updates, alerts).
      auto ec = co_await drain_output(c, c.reads);
      if (!ec && err == SSL_ERROR_WANT_READ) {
        ec = co_await fill_input(c, c.reads);
        if (ec == asio::error::eof) co_return TlsReadResult{};
      }
      if (ec) co_return TlsReadResult{0, ec};
      continue;
    }
    ERR_clear_error();
    co_return TlsReadResult{0, tls_error()};
  }
}

namespace {

constexpr std::size_t kRecordPlaintext = 16 * 1024;  // the most one TLS record carries

// Seals bytes into records, sending whenever kTlsOutBuffer bytes wait.
asio::awaitable<std::error_code> seal(Impl& c, SocketBound& b, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    std::size_t wrote = 0;
    const std::size_t piece = std::min(bytes.size() - done, kRecordPlaintext);
    if (SSL_write_ex(c.ssl, bytes.data() + done, piece, &wrote) != 1) {
      ERR_clear_error();
      co_return tls_error();
    }
    done += wrote;
    if (c.buffers.out_left() >= kTlsOutBuffer) {
      auto ec = co_await drain_output(c, b);
      if (ec) co_return ec;
      // A long reply into a socket that keeps taking it would otherwise
      // hold the connection's executor: its reader and timers, and the other
      // connections of its thread, go first.
      co_await asio::post(c.socket.get_executor(), asio::use_awaitable);
    }
  }
  co_return std::error_code{};
}

// Seals the small writes collected so far.
asio::awaitable<std::error_code> seal_pending(Impl& c, SocketBound& b) {
  if (c.plain.empty()) co_return std::error_code{};
  auto ec = co_await seal(c, b, c.plain);
  c.plain.clear();
  co_return ec;
}

}  // namespace

asio::awaitable<std::error_code> tls_write_all(HttpsConnection& conn, std::string_view bytes) {
  Impl& c = conn.impl();
  // Small pieces (a reply head, then its body) travel in one record.
  if (c.plain.size() + bytes.size() <= kRecordPlaintext) {
    c.plain.append(bytes);
    co_return std::error_code{};
  }
  c.writes.deadline = Clock::now() + c.timings.write;
  if (auto ec = co_await seal_pending(c, c.writes)) co_return ec;
  co_return co_await seal(c, c.writes, bytes);
}

asio::awaitable<std::error_code> tls_flush(HttpsConnection& conn) {
  Impl& c = conn.impl();
  c.writes.deadline = Clock::now() + c.timings.write;
  if (auto ec = co_await seal_pending(c, c.writes)) co_return ec;
  co_return co_await drain_output(c, c.writes);
}

namespace {

// Reads and drops raw bytes (never decrypted) until the peer ends, the
// drain time passes or drain_bytes are dropped.
asio::awaitable<void> discard_input(HttpsConnection& conn) {
  Impl& c = conn.impl();
  DeadlineScope scope(conn, c.timings.drain);
  std::vector<char> sink(16 * 1024);
  std::size_t dropped = 0;
  while (dropped < c.timings.drain_bytes) {
    std::error_code ec;
    std::size_t n = c.socket.read_some(asio::buffer(sink), ec);
    if (!ec) {
      dropped += n;
      continue;
    }
    if (!would_block(ec)) break;
    auto waited = co_await c.watch.wait_ready(c.reads, tcp::socket::wait_read);
    if (waited) break;
  }
}

}  // namespace

asio::awaitable<void> close_connection(HttpsConnection& conn, bool drain) {
  Impl& c = conn.impl();
  std::error_code ec;
  {
    DeadlineScope scope(conn, c.timings.close);
    ec = co_await seal_pending(c, c.reads);
    ERR_clear_error();
    if (!ec && SSL_is_init_finished(c.ssl)) SSL_shutdown(c.ssl);
    ERR_clear_error();
    if (!ec) ec = co_await drain_output(c, c.reads);
    if (!ec) c.socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  if (!ec && drain && !c.input_ended) co_await discard_input(conn);
}

}  // namespace local_server
