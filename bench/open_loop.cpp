// Open-loop HTTPS client for the record PUT: every connection sends on a
// fixed schedule (together `rate` requests a second), and a request's latency
// runs from the moment it was due, so a server that falls behind shows its
// queue in the figures instead of slowing the client down.
// Usage: open_loop PORT RATE SECONDS CONNECTIONS TOKEN
// Prints "sent ok p50_us p99_us p999_us max_us".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

// Each connection is a thread that follows its own share of one schedule, worked out from a start
// instant common to all. A thread has one request in flight, and when it falls behind it sends the
// overdue ones back to back, still timed from their due instants. Anything but a 2xx reply counts
// as failed and drops the connection, and the next request opens another. Each thread fills its
// own Result, and main merges them after the joins, so no lock is needed.
struct Options {
  int port = 443;
  double rate = 2000;
  double seconds = 10;
  int connections = 64;
  std::string token;
};

// Only successful requests leave a latency; failures are just counted, so the percentiles do not
// include them.
struct Result {
  std::vector<std::int64_t> latencies_us;
  long failed = 0;
};

// Returns null on failure with the socket already closed. On success the caller owns both the SSL
// object and its descriptor, and releases them through close_tls.
SSL* connect_tls(SSL_CTX* ctx, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "tulko.local");
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  return ssl;
}

void close_tls(SSL* ssl) {
  // Fetched before SSL_free, because the descriptor cannot be asked for afterwards and SSL_free
  // does not close it.
  const int fd = SSL_get_fd(ssl);
  SSL_free(ssl);
  ::close(fd);
}

// Reads one reply (head and a Content-Length body); its status, or 0.
int read_reply(SSL* ssl, std::string& buf) {
  // Nothing of value is lost here: requests are not pipelined, so no bytes of a later reply can be
  // waiting.
  buf.clear();
  char chunk[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  for (const char* key : {"Content-Length: ", "content-length: "}) {
    const auto at = buf.find(key);
    // The position must lie before the end of the head, so the same words in a body are not taken
    // for the header. With no such header the length stays 0.
    if (at != std::string::npos && at < head_end) length = std::strtoul(buf.c_str() + at + std::strlen(key), nullptr, 10);
  }
  while (buf.size() < head_end + 4 + length) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // In "HTTP/1.1 200 OK" the status begins at index 9, right after the version and a space.
  return buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
}

void run_connection(SSL_CTX* ctx, const Options& o, int index, Clock::time_point start, Result& out) {
  SSL* ssl = connect_tls(ctx, o.port);
  // With 2000 requests a second over 64 connections, each one sends every 32 ms, and connection 3
  // starts 1.5 ms in, so the sends are evenly spread.
  const auto interval = std::chrono::duration<double>(o.connections / o.rate);
  const auto offset = std::chrono::duration<double>(index / o.rate);
  const auto end = start + std::chrono::duration<double>(o.seconds);
  std::string reply;
  for (long k = 0;; ++k) {
    // Multiplied out from k and not added up step by step, so a slow reply does not move later due
    // times. sleep_until returns at once for an instant already past.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(offset + k * interval);
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    // Unique across all connections: k = 2 on connection 3 of 64 gives 131, and the quantity in
    // the body is then 131 % 9 + 1 = 6.
    const long n = k * o.connections + index;
    const std::string body =
        fmt::format(R"({{"cmd":1,"items":[{{"p":"p1","q":{}}}],"status":"novo","waiter":"bench","n":{}}})", n % 9 + 1, n);
    // The path depends on the connection alone, so each connection keeps rewriting one record of
    // its own.
    const std::string request = fmt::format(
        "PUT /api/db/pedidos/o{} HTTP/1.1\r\nHost: tulko.local\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        index, o.token, body.size(), body);
    // A reconnect happens after the due instant, so its handshake counts in this request's
    // latency.
    if (!ssl) ssl = connect_tls(ctx, o.port);
    int status = 0;
    if (ssl && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) status = read_reply(ssl, reply);
    // Integer division accepts 200 to 299; the 0 that stands for a failed connect, write or read
    // falls out here as well.
    if (status / 100 != 2) {
      ++out.failed;
      if (ssl) close_tls(ssl);
      ssl = nullptr;
      continue;
    }
    out.latencies_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count());
  }
  if (ssl) close_tls(ssl);
}

// Expects ascending input. With 1000 values, p = 0.99 gives 0.99 × 999 = 989.01, so index 989.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: open_loop PORT RATE SECONDS CONNECTIONS TOKEN\n");
    return 2;
  }
  Options o;
  o.port = std::atoi(argv[1]);
  o.rate = std::atof(argv[2]);
  o.seconds = std::atof(argv[3]);
  o.connections = std::atoi(argv[4]);
  o.token = argv[5];
  // atof and atoi return 0 for text that is not a number, so this refuses it too. rate is also a
  // divisor in the schedule.
  if (o.rate <= 0 || o.seconds <= 0 || o.connections <= 0) return 2;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Sized before the threads start and never resized, since each thread holds a reference to its
  // element.
  std::vector<Result> results(static_cast<std::size_t>(o.connections));
  std::vector<std::thread> threads;
  // A moment for every connection's handshake before the schedule starts.
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  for (int i = 0; i < o.connections; ++i) {
    threads.emplace_back(run_connection, ctx, std::cref(o), i, start, std::ref(results[static_cast<std::size_t>(i)]));
  }
  for (auto& t : threads) t.join();
  // Freed only after the joins, because the threads open new connections from it during the run.
  SSL_CTX_free(ctx);

  std::vector<std::int64_t> all;
  long failed = 0;
  for (const auto& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    failed += r.failed;
  }
  std::sort(all.begin(), all.end());
  // The first figure is successes plus failures. Every due request ends as one or the other, so it
  // equals the number of requests scheduled.
  std::printf("%ld %zu %lld %lld %lld %lld\n", static_cast<long>(all.size()) + failed, all.size(),
              static_cast<long long>(percentile(all, 0.5)), static_cast<long long>(percentile(all, 0.99)),
              static_cast<long long>(percentile(all, 0.999)), static_cast<long long>(all.empty() ? 0 : all.back()));
  return 0;
}
