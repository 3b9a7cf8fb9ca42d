// Voice relay delivery latency: the HTTPS listener with the real router in
// this process, one speaker sending 640-byte pieces 50 times a second (20 ms
// of 16 kHz audio each) and 5, 20 or 50 listeners over TLS on loopback, each
// a thread of its own. Every piece carries its send instant; the figures are
// the p50 and p99 of (arrival - send) over every listener and piece, after a
// short warm-up. Needs root: the process moves into a private network
// namespace with only a loopback interface, where it listens on port 443.
// TULKO_BENCH_SECONDS sets how long each case streams (default 5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "db/db.h"
#include "http/auth/auth.h"
#include "http/https.h"
#include "runtime/spawn.h"
#include "../tests/http/server_routes.h"
#include "../tests/http/test_support.h"

namespace {

using namespace local_server;
using Clock = std::chrono::steady_clock;

// One in-process server, built on first use, serves all the cases from its own io threads, while
// the clients are blocking sockets driven by benchmark threads. In a case the listeners connect
// first, then the speaker, which sends a text frame and streams binary pieces holding an index and
// a send time in their first 12 bytes. Readers gather samples privately and merge them under a
// mutex, and percentiles are taken once all readers are joined. Both instants come from the same
// steady clock in one process, so they can be subtracted directly.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_voz: %s\n", what);
  std::exit(1);
}

// The server, its store and one session shared by every device.
struct Server {
  std::string dir;
  std::string token;
  asio::io_context io;
  // Keeps io.run() from returning while no work is pending. It is optional so that the destructor
  // can release it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;

  Server() {
    // Linux keeps the network namespace per thread, so this comes before the io threads are
    // created; they inherit it.
    if (!testing::enter_private_netns()) fail("a private network namespace needs root");
    std::string tmpl = (std::filesystem::temp_directory_path() / "tulko-bench-voz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    dir = tmpl;
    if (open_database(dir)) fail("open_database");
    token = session_table().create("bench", 0, true);  // the installation session
    testing::install_server_routes();
    auto built = build_tls_server_config(testing::make_test_identity());
    if (!std::holds_alternative<TlsServerConfigPtr>(built)) fail("TLS configuration");
    // This only queues the listener; it starts once a thread below runs io. A client can therefore
    // arrive before the port is open, which is why Device::open retries.
    spawn_detached(io.get_executor(), https_listener(std::get<TlsServerConfigPtr>(built)));
    // hardware_concurrency may return 0 when the count is unknown, so at least two threads are
    // forced.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The listener would keep run() busy even without the guard, so io is stopped as well. The
  // threads are joined before the folder goes, as they may still be using the store.
  ~Server() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Server& server() {
  static Server s;
  return s;
}

// A blocking WebSocket client over TLS.
class Device {
 public:
  // An OpenSSL client context does not verify the peer's certificate by default, so the test
  // identity is accepted without loading its issuer.
  Device() { ctx_ = SSL_CTX_new(TLS_client_method()); }
  // SSL_set_fd leaves ownership of the descriptor with the caller, so it is closed here
  // separately, after the SSL object that uses it.
  ~Device() {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  void open(const std::string& token) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(443);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Tries for about 2 seconds, 200 waits of 10 ms. Each try takes a new socket, because the
    // state of one whose connect failed is not portable to reuse.
    for (int i = 0; ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i) {
      if (i == 200) fail("connect");
      close(fd_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
    }
    // Without this, Nagle's algorithm could hold back a small frame until earlier data is
    // acknowledged, and that delay would show up in the latency.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) fail("TLS handshake");
    write("GET /api/voz HTTP/1.1\r\nHost: tulko\r\nAuthorization: Bearer " + token +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n\r\n");
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!read_more()) fail("upgrade reply");
    }
    if (pending_.rfind("HTTP/1.1 101", 0) != 0) fail("upgrade refused");
    // Removes just the reply head and its 4-byte terminator. Frames that came in the same read
    // stay in pending_ for read_frame.
    pending_.erase(0, pending_.find("\r\n\r\n") + 4);
  }

  void write(std::string_view bytes) {
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
      fail("write");
    }
  }

  // Writes one final, masked frame, as WebSocket requires of clients. A 640-byte piece takes the
  // 16-bit length form: marker 126, then bytes 2 and 128 (2 × 256 + 128), then 4 mask bytes, 648
  // in all. The payload must stay below 65536 bytes, as there is no longer form here.
  void send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xff));
    }
    out.append(4, '\0');  // mask key 0: the payload goes as it is
    out.append(payload);
    write(out);
  }

  // The next frame's opcode and payload; false at the end of the stream.
  bool read_frame(std::uint8_t& opcode, std::string& payload) {
    // Parses what is buffered and reads more only when no whole frame is there, so several frames
    // in one read and one frame spread over several reads both work.
    for (;;) {
      if (pending_.size() >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
        std::size_t header = 2, length = p[1] & 0x7f;
        if (length == 126 && pending_.size() >= 4) {
          length = (std::size_t{p[2]} << 8) | p[3];
          header = 4;
        }
        // With marker 126 and fewer than 4 bytes buffered, length still holds the marker and not a
        // size, so the frame must wait for more bytes.
        if ((p[1] & 0x7f) != 126 || pending_.size() >= 4) {
          if (pending_.size() >= header + length) {
            opcode = p[0] & 0x0f;
            payload.assign(pending_, header, length);
            // Drops exactly one frame, 4 + 640 bytes for a relayed piece, and keeps the start of
            // the next.
            pending_.erase(0, header + length);
            return true;
          }
        }
      }
      if (!read_more()) return false;
    }
  }

  // Ends the connection under a reader blocked in SSL_read.
  void cut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool read_more() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    // Covers an orderly close, an error and a cut() from another thread alike; for the reader each
    // is the end of the stream.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string pending_;
};

constexpr int kPiecesPerSecond = 50;
constexpr std::size_t kPieceSize = 640;
constexpr int kWarmupPieces = 10;

void BM_VozRelay(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  const char* seconds_env = std::getenv("TULKO_BENCH_SECONDS");
  // atoi gives 0 for text that is not a number, and the max raises that to 1 second.
  const int seconds = seconds_env ? std::max(1, std::atoi(seconds_env)) : 5;
  // With the default 5 seconds this is 10 + 5 × 50 = 260 pieces, of which 250 are measured.
  const int pieces = kWarmupPieces + seconds * kPiecesPerSecond;
  Server& srv = server();

  for (auto _ : state) {
    // Held by pointer because the readers keep raw Device pointers, and because copying a Device
    // would leave two owners of the same socket and SSL handles.
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < listeners; ++i) {
      devices.push_back(std::make_unique<Device>());
      devices.back()->open(srv.token);
    }
    Device speaker;
    speaker.open(srv.token);

    std::mutex mu;
    std::vector<double> samples;  // milliseconds
    samples.reserve(static_cast<std::size_t>(listeners) * pieces);
    std::atomic<int> finished{0};
    std::vector<std::thread> readers;
    for (auto& d : devices) {
      // dev is captured by value, since d refers to a different element on the next pass. The rest
      // is by reference and outlives the threads, which are joined below.
      readers.emplace_back([&, dev = d.get()] {
        std::vector<double> mine;
        std::uint8_t opcode = 0;
        std::string payload;
        int got = 0;
        // A listener that misses a piece never reaches the count, and stays blocked in the read
        // until its connection is cut.
        while (got < pieces && dev->read_frame(opcode, payload)) {
          // Text and control frames are not counted, and the size check keeps the two copies below
          // inside the payload.
          if (opcode != 2 || payload.size() < 12) continue;
          const auto now = Clock::now().time_since_epoch().count();
          std::int64_t sent = 0;
          std::uint32_t index = 0;
          std::memcpy(&index, payload.data(), 4);
          std::memcpy(&sent, payload.data() + 4, 8);
          ++got;
          // Warm-up is judged by the index carried in the piece, not by the number received, so a
          // lost early piece does not shift the boundary. The clock counts nanoseconds; dividing
          // by 1e6 gives milliseconds.
          if (index >= static_cast<std::uint32_t>(kWarmupPieces)) mine.push_back(static_cast<double>(now - sent) / 1e6);
        }
        // Merged once at the end, so the readers do not contend for the lock while pieces are
        // arriving. The count rises only after the samples are in.
        std::lock_guard<std::mutex> g(mu);
        samples.insert(samples.end(), mine.begin(), mine.end());
        ++finished;
      });
    }

    speaker.send_frame(1, R"({"fala":true})");
    std::string piece(kPieceSize, '\0');
    const auto start = Clock::now();
    for (int i = 0; i < pieces; ++i) {
      // Each instant is computed from start and not from the previous send, so delays do not add
      // up: piece 50 is due at 1000 ms.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 / kPiecesPerSecond) * i);
      const std::uint32_t index = static_cast<std::uint32_t>(i);
      // Taken after the sleep, so a late wake-up of the speaker is not charged to the relay.
      const std::int64_t sent = Clock::now().time_since_epoch().count();
      std::memcpy(piece.data(), &index, 4);
      std::memcpy(piece.data() + 4, &sent, 8);
      speaker.send_frame(2, piece);
    }
    // Give the last pieces time to arrive, then cut whoever is still waiting.
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (finished.load() < listeners && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Finished listeners are cut too; for the others this ends the blocked read, without which the
    // join would not return.
    for (auto& d : devices) d->cut();
    for (auto& t : readers) t.join();
    speaker.cut();

    std::sort(samples.begin(), samples.end());
    const std::size_t expected = static_cast<std::size_t>(listeners) * (pieces - kWarmupPieces);
    auto pct = [&](double q) {
      if (samples.empty()) return 0.0;
      // Takes the sample at q × n, rounded down and clamped to the last. With 1250 samples, p50 is
      // index 625 and p99 is index 1237.
      return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
    };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = samples.empty() ? 0.0 : samples.back();
    // The share of measured pieces that arrived: with 20 listeners and 250 pieces, 5000 samples
    // give 1.0. A value below 1 means the percentiles leave out pieces that were never received.
    state.counters["delivered"] = expected ? static_cast<double>(samples.size()) / static_cast<double>(expected) : 0.0;
    // Manual timing uses this value. It starts after the connections are made and includes the
    // wait for the last pieces, so latency is read from the counters instead.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Let the server see every connection end before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
// One iteration is one whole stream, whose length is set in seconds, so the library must not
// choose a repeat count itself.
BENCHMARK(BM_VozRelay)->ArgName("listeners")->Arg(5)->Arg(20)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
