#include "http/https.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "db/db.h"
#include "http/request.h"
#include "http/router.h"
#include "http/tls_tickets.h"
#include "json/json.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "runtime/spawn.h"
#include "text/text.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> active_connections{0};
std::atomic<bool> restart_pending{false};

// ---------------------------------------------------------------------------
// TlsIdentity

namespace {

// A member that is a JSON string decoding to a non-empty, even-length hex text.
std::optional<std::string> hex_member(std::string_view json, std::string_view key) {
  auto text = json_get_string(json, key);
  if (!text || text->empty()) return std::nullopt;
  return hex_decode(*text);
}

// A decimal floating-point text as a general parser reads it: optional sign,
// digits with an optional fraction and exponent, or inf / infinity / nan.
std::optional<double> parse_float_text(std::string_view text) {
  if (auto v = json_number_f64(text)) return v;
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero.
    double mag = std::abs(value);
    value = mag >= 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<std::int64_t> read_expira(std::string_view json) {
  auto raw = json_get(json, "expira");
  if (!raw) return std::nullopt;
  auto value = parse_float_text(trim_ascii(*raw));
  if (!value) return std::nullopt;
  return saturate_i64(*value);
}

std::optional<TlsIdentity> parse_tls_identity(std::string_view json) {
  TlsIdentity id;
  auto chave = hex_member(json, "chave");
  auto pub = hex_member(json, "pub");
  auto cert = hex_member(json, "cert");
  auto expira = read_expira(json);
  if (!chave || !pub || !cert || !expira) return std::nullopt;
  id.chave = std::move(*chave);
  id.pub = std::move(*pub);
  id.cert = std::move(*cert);
  id.expira = *expira;
  return id;
}

std::optional<TlsIdentity> load_tls_identity() {
  auto record = config_get("tls");
  if (!record) return std::nullopt;
  return parse_tls_identity(*record);
}

std::string tls_identity_json(const TlsIdentity& identity) {
  // The bare scalar: SEC 1 DER would leave a long certificate no room in the
  // record's 3072 bytes.
  const std::string chave = p256_secret_scalar(identity.chave).value_or(identity.chave);
  return fmt::format(R"({{"chave":"{}","pub":"{}","cert":"{}","expira":{}}})", hex_encode(chave),
                     hex_encode(identity.pub), hex_encode(identity.cert), identity.expira);
}

// ---------------------------------------------------------------------------
// TLS server configuration

class TlsServerConfig {
 public:
  TlsServerConfig()
      : tickets_([] {
          return static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
        }) {}
  ~TlsServerConfig() { SSL_CTX_free(ctx_); }
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_; }

 private:
  friend std::variant<TlsServerConfigPtr, std::string> build_tls_server_config(const TlsIdentity&);
  static int ticket_callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                             EVP_MAC_CTX* mac, int encrypt);

  SSL_CTX* ctx_ = nullptr;
  TicketKeys tickets_;
};

namespace {

bool set_ticket_mac_key(EVP_MAC_CTX* mac, const TicketKey& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac.data()),
                                        key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

}  // namespace

int TlsServerConfig::ticket_callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                                     EVP_MAC_CTX* mac, int encrypt) {
  auto* self = static_cast<TlsServerConfig*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr) return -1;
  if (encrypt) {
    auto key = self->tickets_.for_new_ticket();
    if (!key) return 0;  // no ticket this time
    std::memcpy(name, key->name.data(), key->name.size());
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv) != 1) return -1;
    if (!set_ticket_mac_key(mac, *key)) return -1;
    return 1;
  }
  auto found = self->tickets_.find(name);
  if (!found) return 0;  // unknown or expired key: full handshake
  if (!set_ticket_mac_key(mac, found->key)) return -1;
  if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, found->key.aes.data(), iv) != 1) return -1;
  return found->renew ? 2 : 1;
}

std::variant<TlsServerConfigPtr, std::string> build_tls_server_config(const TlsIdentity& identity) {
  auto config = std::make_shared<TlsServerConfig>();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return std::string(kTlsUnavailable);
  config->ctx_ = ctx;
  bool protocol_ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1;
  if (!protocol_ok) {
    ERR_clear_error();
    return std::string(kTlsUnavailable);
  }
  // The offer is set here, not taken from the system's OpenSSL settings:
  // TLS 1.3's three suites, and for TLS 1.2 only ECDHE with AEAD ciphers
  // (no CBC suites); key exchange with X25519, P-256 and P-384.
  bool offer_ok =
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256") == 1 &&
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256") == 1 &&
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1;
  if (!offer_ok) {
    ERR_clear_error();
    return std::string(kTlsUnavailable);
  }
  // No client certificates (the default verify mode asks for none), no ALPN.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A peer that drops TCP without close-notify is an ordinary end here.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Record buffers only while records are in flight: an idle connection
  // keeps none.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kSessionContext[] = "tulko-https";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_timeout(ctx, static_cast<long>(kTicketLifetimeMs / 1000));

  if (!config->tickets_.init()) return std::string(kTlsUnavailable);
  SSL_CTX_set_app_data(ctx, config.get());
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TlsServerConfig::ticket_callback) != 1) {
    ERR_clear_error();
    return std::string(kTlsUnavailable);
  }

  const std::string key_der = p256_secret_der(identity.chave);
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &key_bytes, static_cast<long>(key_der.size()));
  const auto* cert_bytes = reinterpret_cast<const unsigned char*>(identity.cert.data());
  X509* cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(identity.cert.size()));
  bool identity_ok = key != nullptr && cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                     SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  if (!identity_ok) return std::string(kTlsBadIdentity);
  return TlsServerConfigPtr(std::move(config));
}

// ---------------------------------------------------------------------------
// Connection: OpenSSL over a memory BIO of our own, so records collect in
// memory and go to the socket in as few writes as possible. Its two buffers
// exist only while bytes wait in them: an idle connection holds none.

namespace {

constexpr std::size_t kTlsOutBuffer = 64 * 1024;  // sealed records sent once this many wait
constexpr std::size_t kTlsInBuffer = 17 * 1024;   // most socket bytes taken in one read
constexpr std::size_t kTlsInLimit = 64 * 1024;    // socket bytes OpenSSL may leave unread

std::error_code timed_out_error() { return std::make_error_code(std::errc::timed_out); }
std::error_code tls_error() { return std::make_error_code(std::errc::protocol_error); }

}  // namespace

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
    asio::steady_timer timer;  // on the socket's strand, as its waits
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

namespace {
class ConnectionTable;
}  // namespace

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

HttpsConnection::HttpsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsConnection::~HttpsConnection() = default;
const std::string& HttpsConnection::peer_ip() const { return impl_->peer; }
const HttpsTimings& HttpsConnection::timings() const { return impl_->timings; }
void HttpsConnection::set_deadline(std::optional<TimePoint> at) { impl_->reads.deadline = at; }
std::optional<HttpsConnection::TimePoint> HttpsConnection::deadline() const { return impl_->reads.deadline; }

namespace {

using Impl = HttpsConnection::Impl;

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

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

// Returns once bytes for the connection may have arrived (or the read
// deadline passed), without reading them.
asio::awaitable<std::error_code> wait_input(Impl& c) {
  if (SSL_pending(c.ssl) > 0 || c.buffers.in_left() > 0 || c.input_ended) co_return std::error_code{};
  c.buffers.release();
  c.expect_quiet = false;
  co_return co_await c.watch.wait_ready(c.reads, tcp::socket::wait_read);
}

}  // namespace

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
      // hold the connection's strand: its reader and timers go first.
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

// ---------------------------------------------------------------------------
// Connection task and listener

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

// Close-notify, flush and shutdown of the write side, all within the close
// time; whatever is not done by then is abandoned. With `drain`, what the
// peer still sends is dropped before the socket closes.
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

// The open connections of one listener, oldest first, for the cap on them
// and on the handshakes that hold TLS state. At the cap a new connection
// closes, in this order: the oldest one still reading a request (head or
// body) begun longer ago than a request may take; else one of the address
// holding the most connections, so that no address keeps more than its
// share: its oldest that has not finished its handshake or waits for a
// request, or (when it holds at least two more than the newcomer's address)
// its oldest of any kind. A newcomer from the address holding the most only
// ever closes one of its own, never another address's. With nothing to
// close it is refused. Closing is a shutdown of the socket: its owner's
// waits end and the connection task ends as if the peer had gone.
class ConnectionTable {
 public:
  struct Address;

  // A connection's place in the table, and the owner of its socket. The
  // socket closes only after the entry has left the table (under its lock),
  // so the cap never shuts down a descriptor number that a later accept, or
  // any other part of the program, has been given since.
  class Entry {
   public:
    // Joins the table (`admitted`), making room at the cap.
    Entry(ConnectionTable& table, tcp::socket s, const std::string& peer)
        : socket(std::move(s)), table_(table), handle_(socket.native_handle()) {
      admitted = table_.add(*this, peer);
    }
    ~Entry() { table_.remove(*this); }  // before the socket member closes
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    tcp::socket socket;
    bool admitted = false;
    std::atomic<bool> idle{false};  // waiting for a request head; set by its task
    // Since when it reads a request's head or body (steady clock ticks);
    // 0 while it does neither. Set by its task.
    std::atomic<Clock::rep> reading_since{0};

   private:
    friend class ConnectionTable;
    // Only while listed, when the socket is still open.
    void cut() const { platform::shutdown_socket(handle_); }
    bool busy() const { return phase == Phase::open && !idle.load(std::memory_order_relaxed); }

    ConnectionTable& table_;
    const int handle_;
    // Under the table's lock:
    enum class Phase { silent, tls, open };  // tls: handshaking, its TLS state made
    bool listed = false;
    Phase phase = Phase::silent;
    Address* address = nullptr;
    Entry* prev = nullptr;  // in the list of its phase
    Entry* next = nullptr;
    Entry* prev_of_address = nullptr;  // in its address's list
    Entry* next_of_address = nullptr;
  };

  // `request_limit`: how long a request's head and body may take together
  // before the connection reading them is the first to close at the cap.
  ConnectionTable(std::size_t limit, std::size_t tls_limit, Clock::duration request_limit)
      : limit_(std::max<std::size_t>(limit, 1)), tls_limit_(std::max<std::size_t>(tls_limit, 1)),
        request_limit_(request_limit) {}

  // Its TLS state is about to be made. Beyond the bound on handshakes that
  // hold one, the oldest of them is closed. False when the entry was closed
  // by the cap meanwhile.
  bool tls_started(Entry& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (!e.listed) return false;
    while (tls_.size >= tls_limit_) cut(*tls_.head);
    move(e, Entry::Phase::tls);
    return true;
  }

  void handshaken(Entry& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (!e.listed) return;  // already closed by the cap
    move(e, Entry::Phase::open);
  }

  // Its request's body is being read: it reads since the request began,
  // which may be before the last look for overdue connections.
  void body_started(std::atomic<Clock::rep>& reading_since, Clock::rep request_start) {
    std::lock_guard<std::mutex> g(mu_);
    reading_since.store(request_start);
    overdue_check_at_ = std::min(overdue_check_at_, request_start + request_limit_.count());
  }

  struct Address {
    std::string ip;  // its key
    std::size_t count = 0;
    Entry* head = nullptr;  // its connections, oldest first
    Entry* tail = nullptr;
  };

 private:
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
    std::size_t size = 0;
    void push_back(Entry& e) {
      e.prev = tail;
      e.next = nullptr;
      (tail ? tail->next : head) = &e;
      tail = &e;
      ++size;
    }
    void erase(Entry& e) {
      (e.prev ? e.prev->next : head) = e.next;
      (e.next ? e.next->prev : tail) = e.prev;
      e.prev = e.next = nullptr;
      --size;
    }
  };

  List& list_of(Entry::Phase phase) {
    switch (phase) {
      case Entry::Phase::silent:
        return silent_;
      case Entry::Phase::tls:
        return tls_;
      default:
        return open_;
    }
  }

  void move(Entry& e, Entry::Phase to) {
    list_of(e.phase).erase(e);
    e.phase = to;
    list_of(to).push_back(e);
  }

  bool add(Entry& e, const std::string& peer) {
    std::lock_guard<std::mutex> g(mu_);
    while (count_ >= limit_) {
      auto mine = addresses_.find(peer);
      Entry* victim = choose_victim(mine != addresses_.end() ? &mine->second : nullptr);
      if (victim == nullptr) return false;
      cut(*victim);
    }
    Address& mine = addresses_.try_emplace(peer).first->second;
    mine.ip = peer;
    e.address = &mine;
    e.prev_of_address = mine.tail;
    e.next_of_address = nullptr;
    (mine.tail ? mine.tail->next_of_address : mine.head) = &e;
    mine.tail = &e;
    ++mine.count;
    e.phase = Entry::Phase::silent;
    silent_.push_back(e);
    e.listed = true;
    ++count_;
    return true;
  }

  // `newcomer`: the new connection's address, when it holds others.
  Entry* choose_victim(const Address* newcomer) {
    if (Entry* overdue = first_overdue()) return overdue;
    // The address holding the most; the newcomer's own on a tie.
    const std::size_t newcomer_count = newcomer != nullptr ? newcomer->count : 0;
    const Address* most = newcomer;
    std::size_t most_count = newcomer_count;
    for (const auto& [ip, a] : addresses_) {
      if (a.count > most_count) {
        most = &a;
        most_count = a.count;
      }
    }
    if (most == nullptr) return nullptr;
    for (Entry* o = most->head; o != nullptr; o = o->next_of_address) {
      if (!o->busy()) return o;
    }
    if (most != newcomer && most_count >= newcomer_count + 2) return most->head;
    return nullptr;
  }

  // The first open connection reading a request begun longer ago than a
  // request may take. A look that finds none also tells until when none can
  // be, and the next looks wait for that instant: at the cap, a storm of
  // arrivals would otherwise walk every open connection under the lock for
  // each one. Heads begin after the look (the slack covers a start stamped
  // just before it and stored just after); a body read that sets an earlier
  // start brings the instant forward under the lock (`body_started`).
  Entry* first_overdue() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (now < overdue_check_at_) return nullptr;
    constexpr Clock::rep kStampSlack =
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(50)).count();
    const Clock::rep limit = request_limit_.count();
    Clock::rep earliest = now;
    for (Entry* o = open_.head; o != nullptr; o = o->next) {
      const Clock::rep since = o->reading_since.load(std::memory_order_relaxed);
      if (since == 0) continue;
      if (since <= now - limit) return o;
      earliest = std::min(earliest, since);
    }
    overdue_check_at_ = earliest + limit - kStampSlack;
    return nullptr;
  }

  void cut(Entry& victim) {
    unlist(victim);
    victim.cut();
  }

  void remove(Entry& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (e.listed) unlist(e);
  }

  void unlist(Entry& e) {
    list_of(e.phase).erase(e);
    Address& a = *e.address;
    (e.prev_of_address ? e.prev_of_address->next_of_address : a.head) = e.next_of_address;
    (e.next_of_address ? e.next_of_address->prev_of_address : a.tail) = e.prev_of_address;
    e.prev_of_address = e.next_of_address = nullptr;
    if (--a.count == 0) addresses_.erase(addresses_.find(a.ip));
    e.listed = false;
    --count_;
  }

  std::mutex mu_;
  const std::size_t limit_;
  const std::size_t tls_limit_;
  const Clock::duration request_limit_;
  // No open connection is overdue before this instant (steady clock ticks).
  Clock::rep overdue_check_at_ = 0;
  std::size_t count_ = 0;
  std::unordered_map<std::string, Address> addresses_;  // those holding a connection
  List silent_;  // no byte yet, no TLS state
  List tls_;
  List open_;
};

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
      entry.idle = true;
      auto waited = co_await wait_input(conn.impl());
      entry.idle = false;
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

asio::awaitable<void> https_listener(TlsServerConfigPtr config, HttpsTimings timings, RequestHandler handler) {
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
      // Each connection runs on a strand of its own: its socket waits and
      // deadline timer never race each other.
      tcp::socket socket(asio::make_strand(io));
      tcp::endpoint peer;
      auto [ec] = co_await acceptor.async_accept(socket, peer, kTuple);
      if (!ec) {
        auto conn_ex = socket.get_executor();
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
  spawn_detached(https_listener(std::get<TlsServerConfigPtr>(std::move(built))));
  return true;
}

}  // namespace local_server
