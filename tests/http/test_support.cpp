#include "test_support.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "http/app_page_data.h"
#include "logger/logger.h"
#include "runtime/spawn.h"

namespace local_server::testing {

using Clock = std::chrono::steady_clock;

std::string make_temp_dir(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

bool enter_private_netns_with_route() {
#ifdef _WIN32
  return false;
#else
  if (!enter_private_netns()) return false;
  int status = 0;
  run_command("ip link add v0 type veth peer name v1 && ip addr add 192.0.2.2/24 dev v0 && "
              "ip link set v1 up && ip link set v0 up && ip route add default via 192.0.2.1 dev v0",
              &status);
  return status == 0;
#endif
}

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

std::string expected_security_headers() {
  return "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Strict-Transport-Security: max-age=31536000\r\n"
         "Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline' blob:; "
         "manifest-src 'self' data:; style-src 'self' 'unsafe-inline' 'self'; img-src 'self' https: data: blob:; "
         "font-src 'self'; connect-src 'self' https:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n"
         "X-Versao: " +
         std::string(kBuildTag) + "\r\n";
}

TestListener::TestListener(TlsServerConfigPtr config, HttpsTimings timings, RequestHandler handler,
                           bool wait_listening) {
  const auto from = log_cursor();
  // On a strand of its own, as the program spawns it.
  spawn_detached(asio::make_strand(io_), https_listener(std::move(config), timings, handler));
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  if (!wait_listening) return;
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    listening = log_since(from).find("[https] servidor em https://tulko.local (porta 443)") != std::string::npos;
    if (listening || Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TestListener::~TestListener() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::uint64_t log_cursor() { return log_buffer().cursor(); }

std::string log_since(std::uint64_t from) {
  return log_buffer().with_lock([from](const std::vector<char>& text, std::uint64_t cursor) {
    std::string out;
    if (text.empty() || cursor <= from) return out;
    std::uint64_t start = std::max<std::uint64_t>(from, cursor > text.size() ? cursor - text.size() : 0);
    for (std::uint64_t i = start; i < cursor; ++i) out.push_back(text[i % text.size()]);
    return out;
  });
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// ---- client ----

std::optional<std::string> HttpReply::header(std::string_view name) const {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    if (end == std::string::npos) break;
    std::string_view line(head.data() + pos + 2, end - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

TlsClient::TlsClient() {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) close_socket(fd_);
}

bool TlsClient::connect_tcp(std::uint16_t port) {
  auto s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == decltype(s)(-1)) return false;
  fd_ = static_cast<int>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  set_nonblocking(fd_);
  return true;
}

namespace {

bool wait_fd(int fd, short events, Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return wait_socket(fd, events == POLLIN, static_cast<int>(left));
}

}  // namespace

bool TlsClient::handshake(int timeout_ms, SSL_SESSION* resume) {
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "tulko.local");
  if (resume) SSL_set_session(ssl_, resume);
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return true;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      if (!wait_fd(fd_, POLLIN, until)) return false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(fd_, POLLOUT, until)) return false;
    } else {
      ERR_clear_error();
      return false;
    }
  }
}

bool TlsClient::send(std::string_view bytes) {
  std::size_t done = 0;
  auto until = Clock::now() + std::chrono::seconds(5);
  while (done < bytes.size()) {
    std::size_t wrote = 0;
    int r = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &wrote);
    if (r == 1) {
      done += wrote;
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    short ev = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !wait_fd(fd_, ev, until)) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

bool TlsClient::send_raw(std::string_view bytes) {
  return ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), kSendNoSignal) ==
         static_cast<ssize_t>(bytes.size());
}

void TlsClient::shutdown_write() { shutdown_socket(fd_, false); }

int TlsClient::read_some(int timeout_ms) {
  if (ended_) return 0;
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  for (;;) {
    std::size_t got = 0;
    int r = ssl_ ? SSL_read_ex(ssl_, buf, sizeof buf, &got) : 0;
    if (r == 1) {
      pending_.append(buf, got);
      return static_cast<int>(got);
    }
    int err = ssl_ ? SSL_get_error(ssl_, r) : SSL_ERROR_WANT_READ;
    if (ssl_ == nullptr) {
      // No TLS yet: watch the raw socket for its end.
      if (!wait_fd(fd_, POLLIN, until)) return -1;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      ended_ = true;
      return 0;
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (!wait_fd(fd_, POLLIN, until)) return -1;
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(fd_, POLLOUT, until)) return -1;
      continue;
    }
    ERR_clear_error();
    ended_ = true;  // close-notify, TCP end or reset
    return err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL ? 0 : -2;
  }
}

std::optional<HttpReply> TlsClient::read_reply(int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    return static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
  };
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (read_some(left()) <= 0) return std::nullopt;
  }
  HttpReply reply;
  reply.head = pending_.substr(0, head_end + 4);
  std::size_t pos = head_end + 4;
  if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
  auto te = reply.header("Transfer-Encoding");
  if (te && *te == "chunked") {
    for (;;) {
      std::size_t line_end;
      while ((line_end = pending_.find("\r\n", pos)) == std::string::npos) {
        if (read_some(left()) <= 0) return std::nullopt;
      }
      std::size_t size = std::strtoul(pending_.substr(pos, line_end - pos).c_str(), nullptr, 16);
      std::size_t need = line_end + 2 + size + 2;
      while (pending_.size() < need) {
        if (read_some(left()) <= 0) return std::nullopt;
      }
      reply.body.append(pending_, line_end + 2, size);
      pos = need;
      if (size == 0) break;
    }
  } else {
    std::size_t length = 0;
    if (auto cl = reply.header("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
    while (pending_.size() < pos + length) {
      if (read_some(left()) <= 0) return std::nullopt;
    }
    reply.body = pending_.substr(pos, length);
    pos += length;
  }
  reply.raw = pending_.substr(0, pos);
  pending_.erase(0, pos);
  return reply;
}

std::optional<std::chrono::milliseconds> TlsClient::wait_closed(int timeout_ms) {
  auto start = Clock::now();
  auto until = start + std::chrono::milliseconds(timeout_ms);
  std::size_t before = pending_.size();
  for (;;) {
    int left = static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
    int r = read_some(left);
    if (r == 0 || r == -2) {
      if (pending_.size() != before) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    if (r == -1) return std::nullopt;
  }
}

std::string TlsClient::read_for(int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
    if (left == 0 || read_some(left) <= 0) break;
  }
  std::string out;
  out.swap(pending_);
  return out;
}

std::string request(std::string_view method, std::string_view target, std::string_view extra_headers,
                    std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: tulko\r\n");
  out.append(extra_headers);
  if (!body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace local_server::testing
