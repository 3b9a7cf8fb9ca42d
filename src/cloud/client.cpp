#include "cloud/client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cloud/builtin.h"
#include "logger/logger.h"
#include "net/net.h"
#include "runtime/spawn.h"
#include "text/text.h"

namespace local_server {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// Endpoint

std::optional<CloudEndpoint> parse_cloud_url(std::string url, std::string org, std::string token) {
  static constexpr std::string_view kScheme = "https://";
  std::string_view rest(url);
  if (!rest.starts_with(kScheme)) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  std::string_view host = authority;
  std::uint16_t port = 443;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto value = parse_u64_decimal(authority.substr(colon + 1));
    if (!value || *value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*value);
  }
  if (host.empty()) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);

  CloudEndpoint endpoint;
  endpoint.host = std::string(host);
  endpoint.prefix = std::string(path);
  endpoint.port = port;
  endpoint.url = std::move(url);
  endpoint.org = std::move(org);
  endpoint.token = std::move(token);
  return endpoint;
}

// ---------------------------------------------------------------------------
// Timings, look-up seam and the remembered address

CloudTimings& cloud_timings() {
  static CloudTimings timings;
  return timings;
}

namespace {

struct AddressSlot {
  std::mutex mu;
  std::optional<std::pair<Ipv4Address, std::uint16_t>> last;
  CloudLookup lookup;  // empty: the system resolver
};

AddressSlot& address_slot() {
  static AddressSlot slot;
  return slot;
}

std::optional<Ipv4Address> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return std::nullopt;
  std::optional<Ipv4Address> found;
  for (addrinfo* a = list; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    Ipv4Address ip;
    std::memcpy(ip.data(), &sin->sin_addr, 4);
    found = ip;
  }
  ::freeaddrinfo(list);
  return found;
}

std::string address_text(const Ipv4Address& ip, std::uint16_t port) {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::optional<Ipv4Address> ipv4_literal(const std::string& host) {
  Ipv4Address ip;
  if (::inet_pton(AF_INET, host.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool ipv6_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One attempt: an IPv4 literal as it is, an IPv6 literal never, a name
// through the look-up on the blocking pool.
asio::awaitable<std::optional<Ipv4Address>> look_up_once(const std::string& host, std::uint16_t port) {
  if (auto ip = ipv4_literal(host)) co_return ip;
  if (ipv6_literal(host)) co_return std::nullopt;
  CloudLookup lookup;
  {
    std::lock_guard<std::mutex> lock(address_slot().mu);
    lookup = address_slot().lookup;
  }
  if (!lookup) lookup = &system_lookup;
  std::function<std::optional<Ipv4Address>()> work = [lookup, host, port] { return lookup(host, port); };
  co_return co_await on_blocking_pool(std::move(work));
}

// Labels of 1 to 63 letters, digits, '-' or '_', none starting or ending with
// '-', the last not all digits, 253 bytes at most.
bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

}  // namespace

void set_cloud_lookup(CloudLookup lookup) {
  std::lock_guard<std::mutex> lock(address_slot().mu);
  address_slot().lookup = std::move(lookup);
}

void forget_last_cloud_address() {
  std::lock_guard<std::mutex> lock(address_slot().mu);
  address_slot().last.reset();
}

// ---------------------------------------------------------------------------
// TLS client configuration

class CloudTlsConfig {
 public:
  ~CloudTlsConfig() {
    SSL_CTX_free(ctx_);
    for (X509* a : anchors_) X509_free(a);
  }
  SSL_CTX* ctx() const { return ctx_; }
  bool is_anchor(X509* cert) const {
    for (X509* a : anchors_) {
      if (X509_cmp(a, cert) == 0) return true;
    }
    return false;
  }

 private:
  friend CloudTlsConfigPtr build_cloud_tls_config();
  SSL_CTX* ctx_ = nullptr;
  std::vector<X509*> anchors_;
};

namespace {

std::atomic<std::uint64_t> g_config_builds{0};

// An anchor is its subject, key and constraints: its own expiry is not held
// against it. Every other failure stands.
int verify_callback(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  if (X509_STORE_CTX_get_error(store) != X509_V_ERR_CERT_HAS_EXPIRED) return 0;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  if (cert == nullptr || chain == nullptr) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != sk_X509_num(chain) - 1) return 0;
  if (X509_check_issued(cert, cert) != X509_V_OK) return 0;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  const auto* config = static_cast<const CloudTlsConfig*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (config == nullptr || !config->is_anchor(cert)) return 0;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

// Versions, suites and groups are set here rather than taken from the
// library's defaults, which a system configuration file can move.
CloudTlsConfigPtr build_cloud_tls_config() {
  auto config = std::shared_ptr<CloudTlsConfig>(new CloudTlsConfig());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) panic("configuração TLS da nuvem");
  config->ctx_ = ctx;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256") ==
                1 &&
            SSL_CTX_set_cipher_list(ctx,
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
            SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1;
  if (!ok) panic("configuração TLS da nuvem");
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);

  // Our own store: the operating system's anchors are never consulted.
  X509_STORE* store = X509_STORE_new();
  const std::string_view pem = builtin_values().trust_anchors_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    config->anchors_.push_back(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &verify_callback);
  SSL_CTX_set_app_data(ctx, config.get());
  g_config_builds.fetch_add(1, std::memory_order_relaxed);
  return config;
}

CloudTlsConfigPtr cloud_tls_config() {
  static const CloudTlsConfigPtr config = build_cloud_tls_config();
  return config;
}

std::uint64_t cloud_tls_config_builds() { return g_config_builds.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Connection: OpenSSL over two memory buffers; the coroutines move bytes
// between them and the socket, each wait bounded by a deadline.

struct CloudConnection::Impl {
  Impl(tcp::socket s, CloudTlsConfigPtr cfg) : socket(std::move(s)), timer(socket.get_executor()), config(std::move(cfg)) {}
  ~Impl() { SSL_free(ssl); }  // frees both memory buffers

  tcp::socket socket;
  asio::steady_timer timer;
  CloudTlsConfigPtr config;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // socket bytes for OpenSSL
  BIO* out = nullptr;  // sealed records for the socket
  bool shut = false;
  // Of our stream, the bytes the peer acknowledged when last looked at.
  std::uint64_t acked = 0;
  std::array<char, 16 * 1024> buffer{};
};

CloudConnection::CloudConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CloudConnection::CloudConnection(CloudConnection&&) noexcept = default;
CloudConnection& CloudConnection::operator=(CloudConnection&&) noexcept = default;
CloudConnection::~CloudConnection() = default;

namespace {

using Impl = CloudConnection::Impl;

std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// When a wait gives up: at a fixed instant (handshake, close), or, with
// `idle`, that long after the last sign of progress: a byte received, a
// write taken by the socket, or more of our bytes acknowledged by the peer.
// On a slow link the socket takes writes in bursts many seconds apart while
// its queue drains, and the last bytes of a request are acknowledged well
// after they were written: the acknowledgements are what moves.
struct Deadline {
  Clock::time_point at;
  Clock::duration idle = Clock::duration::zero();

  static Deadline fixed(Clock::duration d) { return {Clock::now() + d}; }
  static Deadline after_progress(Clock::duration d) { return {Clock::now() + d, d}; }
  void moved() {
    if (idle != Clock::duration::zero()) at = Clock::now() + idle;
  }
  // When to look for acknowledgements next.
  Clock::time_point next_look() const {
    if (idle == Clock::duration::zero()) return at;
    return std::min(at, Clock::now() + std::chrono::duration_cast<Clock::duration>(cloud_timings().progress_look));
  }
};

// Whether the peer acknowledged more of our bytes since the last look.
bool acknowledged_more(Impl& c) {
  const std::optional<std::uint64_t> acked = tcp_bytes_acked(static_cast<std::uintptr_t>(c.socket.native_handle()));
  if (!acked || *acked <= c.acked) return false;
  c.acked = *acked;
  return true;
}

// Waits until the socket is ready for `what` or the deadline passes; the
// readiness, not the transfer, races the timer, so no byte is ever taken by
// an operation the timer cancelled.
asio::awaitable<std::error_code> wait_ready(Impl& c, tcp::socket::wait_type what, Deadline& deadline) {
  for (;;) {
    if (Clock::now() >= deadline.at) co_return timed_out();
    c.timer.expires_at(deadline.next_look());
    auto result = co_await (c.socket.async_wait(what, kTuple) || c.timer.async_wait(kTuple));
    if (result.index() == 0) co_return std::get<0>(std::get<0>(result));
    if (deadline.idle != Clock::duration::zero() && acknowledged_more(c)) deadline.moved();
  }
}

// Sends every sealed record.
asio::awaitable<std::error_code> send_sealed(Impl& c, Deadline& deadline) {
  while (BIO_pending(c.out) > 0) {
    const int n = BIO_read(c.out, c.buffer.data(), static_cast<int>(c.buffer.size()));
    if (n <= 0) co_return std::make_error_code(std::errc::protocol_error);
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(n)) {
      std::error_code ec;
      const std::size_t wrote =
          c.socket.write_some(asio::buffer(c.buffer.data() + sent, static_cast<std::size_t>(n) - sent), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (auto waited = co_await wait_ready(c, tcp::socket::wait_write, deadline)) co_return waited;
        continue;
      }
      if (ec) co_return ec;
      sent += wrote;
      deadline.moved();
    }
  }
  co_return std::error_code{};
}

// Moves what the socket has next into OpenSSL (the end of the stream too).
asio::awaitable<std::error_code> receive(Impl& c, Deadline& deadline) {
  for (;;) {
    std::error_code ec;
    const std::size_t n = c.socket.read_some(asio::buffer(c.buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (auto waited = co_await wait_ready(c, tcp::socket::wait_read, deadline)) co_return waited;
      continue;
    }
    if (ec == asio::error::eof) {
      BIO_set_mem_eof_return(c.in, 0);
      co_return std::error_code{};
    }
    if (ec) co_return ec;
    BIO_write(c.in, c.buffer.data(), static_cast<int>(n));
    deadline.moved();
    co_return std::error_code{};
  }
}

enum class Handshake { Done, TimedOut, Failed };

asio::awaitable<Handshake> handshake(Impl& c, Deadline deadline) {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, r);
    // Our flight (or the alert of a failure) goes out first.
    std::error_code ec = co_await send_sealed(c, deadline);
    if (ec == std::errc::timed_out) co_return Handshake::TimedOut;
    if (r == 1) co_return ec ? Handshake::Failed : Handshake::Done;
    if (err != SSL_ERROR_WANT_READ || ec) co_return Handshake::Failed;
    ec = co_await receive(c, deadline);
    if (ec == std::errc::timed_out) co_return Handshake::TimedOut;
    if (ec) co_return Handshake::Failed;
  }
}

}  // namespace

asio::awaitable<CloudResult<CloudConnection>> cloud_connect(const CloudEndpoint& endpoint) {
  using Result = CloudResult<CloudConnection>;
  const CloudTimings timings = cloud_timings();
  auto executor = co_await asio::this_coro::executor;

  // 1-2: name look-up, then the remembered address.
  std::optional<std::pair<Ipv4Address, std::uint16_t>> target;
  for (int attempt = 0; attempt < 3 && !target; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer pause(executor, timings.lookup_pause);
      co_await pause.async_wait(kTuple);
    }
    if (auto ip = co_await look_up_once(endpoint.host, endpoint.port)) {
      target.emplace(*ip, endpoint.port);
      std::lock_guard<std::mutex> lock(address_slot().mu);
      address_slot().last = target;
    }
  }
  if (!target) {
    {
      std::lock_guard<std::mutex> lock(address_slot().mu);
      target = address_slot().last;
    }
    if (!target) co_return Result::failure(std::string(kMsgNoAddress));
    log_warn("[nuvem] DNS sem resposta para {}: usando o último endereço ({})", endpoint.host,
             address_text(target->first, target->second));
  }

  // 3: TCP.
  tcp::socket socket(executor);
  {
    asio::ip::address_v4 address(target->first);
    asio::steady_timer timer(executor, timings.connect);
    auto result = co_await (socket.async_connect(tcp::endpoint(address, target->second), kTuple) ||
                            timer.async_wait(kTuple));
    if (result.index() == 1 || std::get<0>(std::get<0>(result))) co_return Result::failure(std::string(kMsgNoConnect));
  }
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Reads and writes are tried at once and waited for only when the socket
  // has nothing to give or no room.
  std::error_code blocking;
  socket.non_blocking(true, blocking);
  if (blocking) co_return Result::failure(std::string(kMsgNoConnect));

  // 4: the name the certificate must carry.
  const bool is_ip = ipv4_literal(endpoint.host) || ipv6_literal(endpoint.host);
  if (!is_ip && !valid_dns_name(endpoint.host)) co_return Result::failure(std::string(kMsgBadHost));

  // 5: TLS.
  auto impl = std::make_unique<Impl>(std::move(socket), cloud_tls_config());
  impl->ssl = SSL_new(impl->config->ctx());
  impl->in = BIO_new(BIO_s_mem());
  impl->out = BIO_new(BIO_s_mem());
  if (impl->ssl == nullptr || impl->in == nullptr || impl->out == nullptr) {
    BIO_free(impl->in);
    BIO_free(impl->out);
    impl->in = impl->out = nullptr;
    co_return Result::failure(std::string(kMsgTlsFailed));
  }
  BIO_set_mem_eof_return(impl->in, -1);  // no data yet means "wait", not "ended"
  SSL_set_bio(impl->ssl, impl->in, impl->out);
  SSL_set_connect_state(impl->ssl);
  bool named = true;
  if (is_ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), endpoint.host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(impl->ssl, endpoint.host.c_str()) == 1 &&
            SSL_set1_host(impl->ssl, endpoint.host.c_str()) == 1;
  }
  if (!named) {
    ERR_clear_error();
    co_return Result::failure(std::string(kMsgBadHost));
  }
  const Handshake outcome = co_await handshake(*impl, Deadline::fixed(timings.handshake));
  ERR_clear_error();
  if (outcome == Handshake::TimedOut) co_return Result::failure(std::string(kMsgTlsTimeout));
  if (outcome == Handshake::Failed) co_return Result::failure(std::string(kMsgTlsFailed));
  // Acknowledgements count as progress from here on.
  acknowledged_more(*impl);
  co_return Result(CloudConnection(std::move(impl)));
}

asio::awaitable<CloudReadResult> cloud_read(CloudConnection& conn, std::span<char> buffer) {
  Impl& c = conn.impl();
  if (buffer.empty()) co_return CloudReadResult{};
  // A TLS record arrives whole before any of it can be read: on a slow link
  // that may take longer than the wait, as long as its bytes keep coming.
  Deadline deadline = Deadline::after_progress(cloud_timings().read);
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int r = SSL_read_ex(c.ssl, buffer.data(), buffer.size(), &got);
    if (r == 1) co_return CloudReadResult{got, {}};
    const int err = SSL_get_error(c.ssl, r);
    if (err == SSL_ERROR_ZERO_RETURN) co_return CloudReadResult{};
    if (err != SSL_ERROR_WANT_READ) {
      // Includes a TCP end without close-notify: a cut body is not an end.
      ERR_clear_error();
      co_return CloudReadResult{0, std::make_error_code(std::errc::connection_aborted)};
    }
    if (auto ec = co_await send_sealed(c, deadline)) co_return CloudReadResult{0, ec};
    if (auto ec = co_await receive(c, deadline)) co_return CloudReadResult{0, ec};
  }
}

asio::awaitable<bool> cloud_write(CloudConnection& conn, std::string_view bytes) {
  Impl& c = conn.impl();
  Deadline deadline = Deadline::after_progress(cloud_timings().write);
  // Sealed a piece at a time, so a large body never sits in TLS buffers whole.
  static constexpr std::size_t kPiece = 16 * 1024;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kPiece);
    ERR_clear_error();
    std::size_t wrote = 0;
    if (SSL_write_ex(c.ssl, bytes.data(), n, &wrote) != 1) {
      ERR_clear_error();
      co_return false;
    }
    bytes.remove_prefix(wrote);
    if (co_await send_sealed(c, deadline)) co_return false;
  }
  co_return true;
}

asio::awaitable<void> cloud_close(CloudConnection conn) {
  Impl& c = conn.impl();
  Deadline deadline = Deadline::fixed(cloud_timings().close);
  ERR_clear_error();
  if (!c.shut && SSL_is_init_finished(c.ssl)) {
    c.shut = true;
    SSL_shutdown(c.ssl);
  }
  ERR_clear_error();
  co_await send_sealed(c, deadline);
  std::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.socket.close(ignored);
}

}  // namespace local_server
