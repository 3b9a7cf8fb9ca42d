// Shared by the HTTPS tests: a private network namespace for the process, a
// fresh key and certificate, the listener on threads of its own, a small
// blocking TLS client that reads HTTP replies byte for byte, and the log
// lines. The namespace and the key are inline here so that the benchmarks,
// which are built without the tests, use them too.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "http/https.h"

namespace local_server::testing {

// Moves the calling thread (and every thread it starts later) into a new
// network namespace with the loopback interface up. Needs root. Under Wine
// the sockets are the wineserver's, which scripts/test starts in a namespace
// of its own for the whole run: nothing is left to do here.
inline bool enter_private_netns() {
#ifdef _WIN32
  return true;
#else
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
#endif
}

// A new P-256 key with a self-signed certificate for tulko.local.
inline TlsIdentity make_test_identity() {
  auto der = [](int len, unsigned char* data) {
    std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(data);
    return out;
  };
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tulko.local"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());

  TlsIdentity id;
  unsigned char* buf = nullptr;
  int len = i2d_PrivateKey(key, &buf);  // EC: the SEC 1 ECPrivateKey form
  id.chave = der(len, buf);
  buf = nullptr;
  len = i2d_PUBKEY(key, &buf);
  id.pub = der(len, buf);
  buf = nullptr;
  len = i2d_X509(cert, &buf);
  id.cert = der(len, buf);
  id.expira = 1900000000000;
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// The block of security headers every reply carries, written out.
std::string expected_security_headers();

// `https_listener` on a strand of an io_context of its own run by two
// threads, as the program runs it; stopped
// with the object. With `wait_listening` the constructor waits (up to 5 s)
// for the listener's INFO line and `listening` says whether it came.
class TestListener {
 public:
  TestListener(TlsServerConfigPtr config, HttpsTimings timings, RequestHandler handler = nullptr,
               bool wait_listening = true);
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  bool listening = false;

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// A new empty folder under the system's temporary folder.
std::string make_temp_dir(const char* tag);

// Runs a shell command; its standard output.
std::string run_command(const std::string& command, int* status = nullptr);

// enter_private_netns, then a veth pair (Linux only: false on Windows) that gives the namespace an address
// (192.0.2.2/24) and a default route whose traffic never leaves it, for the
// parts that wait for an address or ask for the default route.
bool enter_private_netns_with_route();

// ---- log ----

std::uint64_t log_cursor();
// The log text written since `from`.
std::string log_since(std::uint64_t from);
std::size_t count_occurrences(std::string_view text, std::string_view needle);

// ---- client ----

// The socket calls the clients and peers share, on Winsock as on POSIX; a
// socket is kept in an int, as OpenSSL's SSL_set_fd takes it.
#ifdef _WIN32
inline constexpr int kSendNoSignal = 0;  // Winsock raises no signal
inline void close_socket(int fd) { closesocket(static_cast<SOCKET>(fd)); }
inline void set_nonblocking(int fd) {
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
}
// TCP shutdown of the sending side, or of both.
inline void shutdown_socket(int fd, bool both) { ::shutdown(static_cast<SOCKET>(fd), both ? SD_BOTH : SD_SEND); }
#else
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
inline void close_socket(int fd) { close(fd); }
inline void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
inline void shutdown_socket(int fd, bool both) { ::shutdown(fd, both ? SHUT_RDWR : SHUT_WR); }
#endif

// Whether the socket became readable (else writable) within the time.
inline bool wait_socket(int fd, bool readable, int timeout_ms) {
  pollfd p{};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = readable ? POLLIN : POLLOUT;
#ifdef _WIN32
  return WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) > 0;
#else
  return poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) > 0;
#endif
}

inline void set_receive_buffer(int fd, int bytes) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// A write to a connection the peer ended fails instead of ending the process.
inline void ignore_broken_pipe() {
#ifndef _WIN32
  signal(SIGPIPE, SIG_IGN);
#endif
}

struct HttpReply {
  std::string raw;   // every byte of the reply as it came
  std::string head;  // up to and including the blank line
  std::string body;  // chunked bodies decoded
  int status = 0;
  std::optional<std::string> header(std::string_view name) const;
};

class TlsClient {
 public:
  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connect_tcp(std::uint16_t port = 443);
  bool handshake(int timeout_ms = 3000, SSL_SESSION* resume = nullptr);
  bool connect(std::uint16_t port = 443) { return connect_tcp(port) && handshake(); }

  bool send(std::string_view bytes);
  // Raw bytes on the TCP socket, outside TLS.
  bool send_raw(std::string_view bytes);
  // TCP half-close of the sending side.
  void shutdown_write();

  // One reply; leftover bytes stay for the next call. Nothing on time-out
  // or when the stream ends first.
  std::optional<HttpReply> read_reply(int timeout_ms = 3000);
  // Waits for the end of the stream (close-notify or TCP end). The time it
  // took, or nothing when the connection is still open after `timeout_ms`
  // or data arrives instead.
  std::optional<std::chrono::milliseconds> wait_closed(int timeout_ms);
  // Whatever arrives within the time.
  std::string read_for(int timeout_ms);

  SSL* ssl() { return ssl_; }
  bool ended() const { return ended_; }

 private:
  // Reads once into pending_: >0 bytes, 0 end of stream, -1 time-out, -2 error.
  int read_some(int timeout_ms);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool ended_ = false;
};

// GET-style request bytes with Host tulko and optional extra header lines.
std::string request(std::string_view method, std::string_view target, std::string_view extra_headers = "",
                    std::string_view body = "");

}  // namespace local_server::testing
