// The HTTPS listener with real TLS on port 443, inside a private network
// namespace of this test process, with every deadline shortened.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "db/db.h"
#include "http/app_page_data.h"
#include "http/auth/auth.h"
#include "http/https.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "logger/logger.h"
#include "runtime/spawn.h"
#include "server_routes.h"
#include "test_support.h"
#include "../test_files.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using testing::TlsClient;
using testing::request;
using Clock = std::chrono::steady_clock;

std::string g_data_dir;
TlsIdentity g_identity;

class HttpsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(testing::enter_private_netns()) << "needs root for a private network namespace";
    testing::ignore_broken_pipe();
    g_data_dir = testing::make_temp_dir("https-test");
    setenv("TULKO_DATA", g_data_dir.c_str(), 1);
    init_logging();
    ASSERT_FALSE(open_database(g_data_dir).has_value());
    g_identity = testing::make_test_identity();
    testing::install_server_routes();
  }
  void TearDown() override { std::filesystem::remove_all(g_data_dir); }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new HttpsEnvironment);

HttpsTimings fast_timings() {
  HttpsTimings t;
  t.handshake = 400ms;
  t.first_request = 400ms;
  t.next_request = 700ms;
  t.head_rest = 400ms;
  t.body = 400ms;
  t.write = 600ms;
  t.close = 200ms;
  t.bind_retry = 200ms;
  t.accept_pause = 100ms;
  return t;
}

TlsServerConfigPtr test_config() {
  auto built = build_tls_server_config(g_identity);
  return std::get<TlsServerConfigPtr>(built);
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

asio::awaitable<std::error_code> test_handler(HttpsConnection& conn, RequestHead& head);

const std::string kListening = "[https] servidor em https://tulko.local (porta 443)";

// The listener with the test paths below on threads of its own.
class TestServer : public testing::TestListener {
 public:
  explicit TestServer(HttpsTimings timings = fast_timings(), bool wait_listening = true)
      : TestListener(test_config(), timings, &test_handler, wait_listening) {
    if (wait_listening) {
      EXPECT_TRUE(listening);
    }
  }
};

// ---- a request handler with a few test paths; the router for the rest ----

// What /test/duplex saw: a write that stalls and a read with a shorter
// deadline, waiting at the same time on one connection.
struct DuplexResult {
  std::atomic<bool> done{false};
  std::atomic<int> write_error{0};
  std::atomic<long> write_ms{0};
  std::atomic<int> read_error{0};
  std::atomic<long> read_ms{0};
  std::atomic<bool> deadline_left{true};  // a read deadline still set afterwards
};
DuplexResult g_duplex;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Writes until a write fails (the client never reads), then wakes `finished`.
asio::awaitable<void> duplex_writer(HttpsConnection& conn, Clock::time_point start, bool& writer_done,
                                    asio::steady_timer& finished) {
  const std::string block(256 * 1024, 'd');
  std::error_code ec;
  while (!ec) ec = co_await tls_write_all(conn, block);
  g_duplex.write_error = ec.value();
  g_duplex.write_ms = ms_since(start);
  writer_done = true;
  finished.cancel();
}

asio::awaitable<std::error_code> duplex(HttpsConnection& conn) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  bool writer_done = false;
  asio::steady_timer finished(ex, Clock::time_point::max());
  spawn_detached(ex, duplex_writer(conn, start, writer_done, finished));
  asio::steady_timer pause(ex, 50ms);  // the writer is stalled by now
  co_await pause.async_wait(kTuple);
  {
    DeadlineScope scope(conn, 300ms);
    char buf[16];
    auto r = co_await tls_read(conn, buf);
    g_duplex.read_error = r.error.value();
    g_duplex.read_ms = ms_since(start);
  }
  while (!writer_done) co_await finished.async_wait(kTuple);
  g_duplex.deadline_left = conn.deadline().has_value();
  g_duplex.done = true;
  co_return std::make_error_code(std::errc::timed_out);
}

asio::awaitable<std::error_code> test_handler(HttpsConnection& conn, RequestHead& head) {
  const std::string_view path = head.request_path();
  if (path == "/test/duplex") co_return co_await duplex(conn);
  if (path == "/test/busy") {
    // Work that holds its thread, as a heavy route does.
    std::this_thread::sleep_for(600ms);
    co_return co_await send_text(conn, HttpStatus::NoContent, "");
  }
  if (path == "/test/unread-body") {
    // A route that answers without taking the body it was announced.
    co_return co_await send_text(conn, HttpStatus::NoContent, "");
  }
  if (path == "/test/chunks") {
    if (auto ec = co_await send_chunked_head(conn, kJsonType)) co_return ec;
    if (auto ec = co_await send_chunk(conn, "0123456789")) co_return ec;
    if (auto ec = co_await send_chunk(conn, "")) co_return ec;
    if (auto ec = co_await send_chunk(conn, std::string(4096, 'x'))) co_return ec;
    co_return co_await send_last_chunk(conn);
  }
  if (path == "/test/big") {
    // Far more than the socket buffers hold, for a client that never reads.
    if (auto ec = co_await send_chunked_head(conn, kJsonType)) co_return ec;
    std::string block(64 * 1024, 'b');
    for (int i = 0; i < 1024; ++i) {
      if (auto ec = co_await send_chunk(conn, block)) co_return ec;
    }
    co_return co_await send_last_chunk(conn);
  }
  if (path == "/test/body") {
    auto body = co_await read_body(conn, head, 256);
    if (!body) co_return co_await send_text(conn, HttpStatus::PayloadTooLarge, "corpo invalido");
    co_return co_await send_text(conn, HttpStatus::Ok, fmt::format("body {}", body->size()));
  }
  co_return co_await route_request(conn, head);
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// ---- the suite with one server ----

class HttpsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    token_ = session_table().create("setup", 0, true);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    // Every kind of end leaves no connection counted.
    EXPECT_TRUE(wait_for([] { return active_connections.load() == 0; }, 2s))
        << "active_connections = " << active_connections.load();
  }

  static std::unique_ptr<TlsClient> client() {
    auto c = std::make_unique<TlsClient>();
    EXPECT_TRUE(c->connect());
    return c;
  }

  // One request on a new connection; the reply.
  static std::optional<testing::HttpReply> ask(const std::string& bytes) {
    auto c = client();
    EXPECT_TRUE(c->send(bytes));
    return c->read_reply();
  }

  static inline TestServer* server_ = nullptr;
  static inline std::string token_;
};

TEST_F(HttpsServer, ReplyHeadGoldenBytes) {
  auto c = client();
  ASSERT_TRUE(c->send(request("GET", "/favicon.ico")));
  auto reply = c->read_reply();
  ASSERT_TRUE(reply);
  const std::string expected =
      "HTTP/1.1 204 No Content\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 0\r\n"
      "Cache-Control: no-store\r\n" +
      testing::expected_security_headers() +
      "Connection: keep-alive\r\n"
      "\r\n";
  EXPECT_EQ(reply->raw, expected);

  // The same reply once the router has cleared keep-alive says close.
  ASSERT_TRUE(c->send(request("GET", "/favicon.ico", "Content-Length: 0\r\nConnection: close\r\n")));
  reply = c->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Connection"), "close");
}

TEST_F(HttpsServer, KeepAliveRulesAndDeadlines) {
  const auto t = fast_timings();
  const std::string pad(1024, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;
    int status;                   // 0: no reply expected
    const char* connection_word;  // of the reply
    bool stays_open;
    std::chrono::milliseconds close_after;  // least time before the close
  };
  const Case cases[] = {
      {"plain keep-alive", request("GET", "/favicon.ico"), false, 204, "keep-alive", true, 0ms},
      {"HTTP/1.0 despite keep-alive header",
       "GET /favicon.ico HTTP/1.0\r\nHost: tulko\r\nConnection: keep-alive\r\n\r\n", false, 204, "close", false, 0ms},
      {"Connection: CLOSE", request("GET", "/favicon.ico", "Connection: CLOSE\r\n"), false, 204, "close", false, 0ms},
      {"Connection: keep-alive, close", request("GET", "/favicon.ico", "Connection: keep-alive, close\r\n"), false,
       204, "keep-alive", true, 0ms},
      {"1024-byte head without blank line",
       ("GET /x HTTP/1.1\r\nHost: tulko\r\nX-Pad: " + pad).substr(0, 1024), false, 404, "close", false, 0ms},
      {"silence after the handshake", "", false, 0, nullptr, false, t.first_request},
      {"half-sent head", "GET / HTTP/1.1\r\nHost: tu", false, 0, nullptr, false, t.head_rest},
      {"request then TCP half-close", request("GET", "/favicon.ico"), true, 204, "keep-alive", false, 0ms},
      {"head cut by TCP half-close", "GET /favicon.ico HTTP/1.1\r\nHost: tulko\r\n", true, 204, "close", false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    auto start = Clock::now();
    if (!c.bytes.empty()) { ASSERT_TRUE(cl->send(c.bytes)); }
    if (c.half_close) cl->shutdown_write();
    if (c.status != 0) {
      auto reply = cl->read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->header("Connection"), c.connection_word);
    }
    if (c.stays_open) {
      EXPECT_FALSE(cl->wait_closed(150));
      EXPECT_EQ(active_connections.load(), 1u);
    } else {
      auto closed = cl->wait_closed(2000);
      ASSERT_TRUE(closed) << "still open";
      auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      EXPECT_GE(total, c.close_after - 20ms);
      EXPECT_LT(total, c.close_after + 400ms);
    }
    cl.reset();
    EXPECT_TRUE(wait_for([] { return active_connections.load() == 0; }, 2s));
  }
}

// Connections run side by side: while one route holds its thread, another
// connection is answered on the pool's other thread, not queued behind it.
TEST_F(HttpsServer, ABusyConnectionHoldsNoOther) {
  TlsClient busy, other;
  ASSERT_TRUE(busy.connect());
  ASSERT_TRUE(other.connect());
  ASSERT_TRUE(busy.send(request("GET", "/test/busy")));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  ASSERT_TRUE(other.send(request("GET", "/test/unread-body")));
  auto reply = other.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_LT(ms_since(start), 300);
  auto slow = busy.read_reply();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 204);
}

TEST_F(HttpsServer, TwoRequestsThenSilenceClosesAfterTheLongerWait) {
  const auto t = fast_timings();
  auto c = client();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->send(request("GET", "/favicon.ico")));
    auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
  }
  // The wait between requests is the longer one, counted from the reply.
  EXPECT_FALSE(c->wait_closed(static_cast<int>(t.first_request.count()) + 100));
  auto closed = c->wait_closed(2000);
  ASSERT_TRUE(closed);
}

TEST_F(HttpsServer, PipelinedRequestsInOneWriteAreBothAnsweredPromptly) {
  auto c = client();
  std::string two = request("GET", "/favicon.ico") + request("GET", "/nada");
  auto start = Clock::now();
  ASSERT_TRUE(c->send(two));
  auto first = c->read_reply(1000);
  auto second = c->read_reply(1000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->status, 204);
  EXPECT_EQ(second->status, 404);
  EXPECT_LT(Clock::now() - start, 300ms);

  // With a body in between, and a third request cut in two writes.
  std::string three = request("POST", "/test/body", "", "{\"a\":1}") + request("GET", "/favicon.ico") +
                      "GET /x HTTP/1.1\r\nHo";
  ASSERT_TRUE(c->send(three));
  auto put = c->read_reply(1000);
  auto get = c->read_reply(1000);
  ASSERT_TRUE(put);
  ASSERT_TRUE(get);
  EXPECT_EQ(put->body, "body 7");
  EXPECT_EQ(get->status, 204);
  ASSERT_TRUE(c->send("st: tulko\r\n\r\n"));
  auto last = c->read_reply(1000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 404);
}

TEST_F(HttpsServer, BodyLeftUnreadByTheRouteIsNotTakenForTheNextRequest) {
  struct Case {
    const char* name;
    std::string bytes;
    bool second_answered;
  };
  const std::string next = request("GET", "/favicon.ico");
  const Case cases[] = {
      {"short body in the buffer", request("GET", "/test/unread-body", "Content-Length: 5\r\n") + "abcde" + next,
       true},
      {"length near 2^64", request("GET", "/test/unread-body", "Content-Length: 18446744073709551615\r\n") + next,
       false},
      {"length past the buffer", request("GET", "/test/unread-body", "Content-Length: 4000\r\n") + next, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    ASSERT_TRUE(cl->send(c.bytes));
    auto first = cl->read_reply(1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 204);
    auto second = cl->read_reply(300);
    if (c.second_answered) {
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status, 204);
    } else {
      // What follows is the body's: no reply comes for it.
      EXPECT_FALSE(second) << second->raw;
    }
  }
}

TEST_F(HttpsServer, ReadAndWriteDeadlinesAreApart) {
  // A write stalled on a client that never reads and a read with a shorter
  // deadline wait together: each ends at its own time, with its own error.
  const auto t = fast_timings();
  auto c = client();
  ASSERT_TRUE(c->send(request("GET", "/test/duplex")));
  ASSERT_TRUE(wait_for([] { return g_duplex.done.load(); }, 3s));
  const int timed_out = static_cast<int>(std::errc::timed_out);
  EXPECT_EQ(g_duplex.read_error.load(), timed_out);
  EXPECT_GE(g_duplex.read_ms.load(), 330);
  EXPECT_LT(g_duplex.read_ms.load(), 550);
  EXPECT_EQ(g_duplex.write_error.load(), timed_out);
  EXPECT_GE(g_duplex.write_ms.load(), t.write.count() - 20);
  EXPECT_FALSE(g_duplex.deadline_left.load());
}

TEST_F(HttpsServer, HandshakeDeadlineAndGarbage) {
  const auto t = fast_timings();
  {
    TlsClient raw;
    ASSERT_TRUE(raw.connect_tcp());
    auto closed = raw.wait_closed(2000);
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, t.handshake - 20ms);
  }
  EXPECT_TRUE(wait_for([] { return active_connections.load() == 0; }, 1s));
  {
    TlsClient raw;
    ASSERT_TRUE(raw.connect_tcp());
    ASSERT_TRUE(raw.send_raw("GET / HTTP/1.1\r\nHost: tulko\r\n\r\n"));
    auto closed = raw.wait_closed(2000);
    ASSERT_TRUE(closed);
    EXPECT_LT(*closed, t.handshake);
  }
}

TEST_F(HttpsServer, BodyDeadlineAndEarlyEnd) {
  // A body announced and never sent in full: the read fails once the body's
  // time is up, and the connection closes after the reply.
  const auto t = fast_timings();
  auto c = client();
  auto start = Clock::now();
  ASSERT_TRUE(c->send("POST /test/body HTTP/1.1\r\nHost: tulko\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto reply = c->read_reply(3000);
  ASSERT_TRUE(reply);
  EXPECT_GE(Clock::now() - start, t.body - 20ms);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(c->wait_closed(1000));

  // A client that closes after part of the body gets its answer at once.
  c = client();
  ASSERT_TRUE(c->send("POST /test/body HTTP/1.1\r\nHost: tulko\r\nContent-Length: 100\r\n\r\n0123456789"));
  c->shutdown_write();
  start = Clock::now();
  reply = c->read_reply(3000);
  ASSERT_TRUE(reply);
  EXPECT_LT(Clock::now() - start, t.body);
  EXPECT_EQ(reply->status, 413);

  // A body in two writes within the time; one beyond the limit; exactly at it.
  c = client();
  ASSERT_TRUE(c->send("POST /test/body HTTP/1.1\r\nHost: tulko\r\nContent-Length: 20\r\n\r\n0123456789"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c->send("0123456789"));
  reply = c->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "body 20");
  EXPECT_EQ(reply->header("Connection"), "keep-alive");
  ASSERT_TRUE(c->send(request("POST", "/test/body", "", std::string(256, 'x'))));
  reply = c->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "body 256");
  ASSERT_TRUE(c->send(request("POST", "/test/body", "", std::string(257, 'x'))));
  reply = c->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->header("Connection"), "close");
}

// A body refused while the client is still sending it: the client gets to
// send the rest and read the reply instead of a reset connection.
TEST_F(HttpsServer, RefusedBodyStillBeingSentGetsTheReply) {
  const std::string body(1000 * 1000, 'x');
  struct Case {
    std::string head;
    std::string text;
  } cases[] = {
      {request("POST", "/test/body", fmt::format("Content-Length: {}\r\n", body.size())), "corpo invalido"},
      {request("PUT", "/api/db/produtos/1", bearer(token_) + fmt::format("Content-Length: {}\r\n", body.size())),
       "corpo muito grande ou incompleto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto client = HttpsServer::client();
    ASSERT_TRUE(client->send(c.head));
    std::this_thread::sleep_for(50ms);  // the reply is on its way before the body is
    EXPECT_TRUE(client->send(body));
    auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, c.text);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client->wait_closed(3000));
  }
}

TEST_F(HttpsServer, GeneralBodyLimitBehindTheSession) {
  const std::string over = "corpo muito grande ou incompleto";
  // 4096 bytes pass the router (what the record API then says is its own).
  auto reply = ask(request("PUT", "/api/db/produtos/1", bearer(token_), std::string(4096, 'x')));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body, over);
  EXPECT_NE(reply->status, 401);

  reply = ask(request("PUT", "/api/db/produtos/1", bearer(token_), std::string(4097, 'x')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, over);
  EXPECT_EQ(reply->header("Connection"), "close");

  reply = ask(request("POST", "/api/nada", bearer(token_), std::string(4097, 'x')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, over);
}

TEST_F(HttpsServer, SessionGate) {
  const std::string invalid = "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n";
  const std::string missing_text = "entre com seu usuario e PIN";
  const std::string invalid_text = "sessao invalida: entre novamente";
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: past the gate (anything but its replies)
    std::string body;
    std::string connection;
  };
  const Case cases[] = {
      {"no session", request("GET", "/api/atualizacoes"), 401, missing_text, "keep-alive"},
      {"unknown token", request("GET", "/api/atualizacoes", invalid), 401, invalid_text, "keep-alive"},
      {"lower-case scheme", request("GET", "/api/atualizacoes", "Authorization: bearer " + token_ + "\r\n"), 401,
       invalid_text, "keep-alive"},
      {"token one short", request("GET", "/api/atualizacoes", bearer(token_.substr(1))), 401, invalid_text,
       "keep-alive"},
      {"refused with a body", request("PUT", "/api/db/produtos/1", invalid, "{}"), 401, invalid_text, "close"},
      {"no session with a body", request("POST", "/api/backup/agora", "", "{}"), 401, missing_text, "close"},
      {"user listing, bad token", request("GET", "/api/db/usuarios", invalid), 401, invalid_text, "keep-alive"},
      {"user listing is GET only", request("DELETE", "/api/db/usuarios/ana"), 401, missing_text, "keep-alive"},
      {"body on DELETE", request("DELETE", "/api/db/produtos/1", bearer(token_), "{}"), 400, "corpo inesperado",
       "close"},
      {"body on GET", request("GET", "/api/atualizacoes", bearer(token_), "{}"), 400, "corpo inesperado", "close"},
      {"unknown route with a session", request("GET", "/api/nada", bearer(token_)), 404, "404", "keep-alive"},
      {"public user listing", request("GET", "/api/db/usuarios"), 0, "", ""},
      {"public user record", request("GET", "/api/db/usuarios/ana"), 0, "", ""},
      {"records with a session", request("GET", "/api/db/produtos", bearer(token_)), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ask(c.bytes);
    ASSERT_TRUE(reply);
    if (c.status == 0) {
      EXPECT_NE(reply->status, 401);
      EXPECT_NE(reply->status, 400);
      continue;
    }
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Connection"), c.connection);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(HttpsServer, HostCheck) {
  struct Case {
    std::string bytes;
    int status;
    const char* connection;
  };
  const Case cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", 400, "close"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: tulko.local:8443\r\n\r\n", 400, "close"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: example.com\r\n\r\n", 400, "close"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: TULKO.LOCAL.\r\n\r\n", 204, "keep-alive"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: 127.5.6.7:443\r\n\r\n", 204, "keep-alive"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: 192.168.4.1\r\n\r\n", 204, "keep-alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto cl = client();
    ASSERT_TRUE(cl->send(c.bytes));
    auto reply = cl->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Connection"), c.connection);
    if (c.status == 400) {
      EXPECT_EQ(reply->body, "host desconhecido");
      EXPECT_TRUE(cl->wait_closed(1000));
    }
  }
}

TEST_F(HttpsServer, HostOfAnInterfaceAddress) {
  int status = 0;
  testing::run_command("ip link add hostchk0 type veth peer name hostchk1 && "
                       "ip addr add 192.0.2.77/24 dev hostchk0 && ip link set hostchk0 up && "
                       "ip link set hostchk1 up",
                       &status);
  ASSERT_EQ(status, 0);
  auto reply = ask("GET /favicon.ico HTTP/1.1\r\nHost: 192.0.2.77\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  reply = ask("GET /favicon.ico HTTP/1.1\r\nHost: 192.0.2.78\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  testing::run_command("ip link del hostchk0");
}

TEST_F(HttpsServer, AppPage) {
  auto c = client();
  ASSERT_TRUE(c->send(request("GET", "/")));
  auto page = c->read_reply();
  ASSERT_TRUE(page);
  const std::string tag(kBuildTag);
  const std::string expected_head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Encoding: br\r\nContent-Length: {}\r\n"
      "ETag: \"{}\"\r\nCache-Control: max-age=31536000\r\n{}Connection: keep-alive\r\n\r\n",
      kAppPageSize, tag, security_headers());
  EXPECT_EQ(page->head, expected_head);
  EXPECT_EQ(page->body, app_page_bytes());

  // The stored bytes decode to the page source.
  std::string br = testing::make_temp_dir("app-page") + "/page.br";
  {
    std::ofstream out(br, std::ios::binary);
    out << page->body;
  }
  int status = 0;
  std::string decoded = testing::run_command("brotli -d -c " + br, &status);
  EXPECT_EQ(status, 0);
  std::string source = testing::read_file(TULKO_BINARY_DIR "/src/http/app_page/index.html");
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(decoded, source);
  EXPECT_NE(decoded.find("local-server 0.2.151"), std::string::npos);
  std::filesystem::remove_all(std::filesystem::path(br).parent_path());

  // Revalidation with the tag.
  struct Case {
    std::string if_none_match;
    int status;
  };
  const Case cases[] = {
      {"W/\"" + tag + "\"", 304}, {"\"" + tag + "\"", 304},        {tag, 304},
      {"W/W/\"" + tag + "\"", 304}, {"\"\"" + tag + "\"\"", 304},  {"\"" + tag + "\", \"abc\"", 200},
      {"\"304cc36bb6997405\"", 200}, {"w/\"" + tag + "\"", 200},   {"", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.if_none_match);
    ASSERT_TRUE(c->send(request("GET", "/", "If-None-Match: " + k.if_none_match + "\r\n")));
    auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status);
    EXPECT_EQ(reply->header("ETag"), "\"" + tag + "\"");
    EXPECT_EQ(reply->header("Content-Encoding"), "br");
    EXPECT_EQ(reply->header("Content-Length"), k.status == 304 ? "0" : std::to_string(kAppPageSize));
    EXPECT_EQ(reply->header("X-Versao"), tag);
  }

  // Other paths outside the API.
  struct Path {
    std::string bytes;
    int status;
    std::string body;
    const char* connection;
  };
  const Path paths[] = {
      {request("GET", "/?x=1"), 200, std::string(app_page_bytes()), "keep-alive"},
      {request("GET", "/favicon.ico"), 204, "", "keep-alive"},
      {request("GET", "/index.html"), 404, "404", "keep-alive"},
      {request("GET", "/api"), 404, "404", "keep-alive"},
      {request("POST", "/"), 405, "", "close"},
      {request("GET", "/", "", "x"), 405, "", "close"},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.bytes);
    auto reply = ask(p.bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, p.status);
    EXPECT_EQ(reply->body, p.body);
    EXPECT_EQ(reply->header("Connection"), p.connection);
  }

  // HEAD gets 405 and the connection closes.
  c = client();
  ASSERT_TRUE(c->send(request("HEAD", "/")));
  auto head = c->read_reply();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->header("Content-Length"), "0");
  EXPECT_TRUE(c->wait_closed(1000));
}

TEST_F(HttpsServer, ChunkFraming) {
  auto c = client();
  ASSERT_TRUE(c->send(request("GET", "/test/chunks")));
  auto reply = c->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reply->header("Content-Length"), std::nullopt);
  std::string framed = reply->raw.substr(reply->head.size());
  EXPECT_EQ(framed, "a\r\n0123456789\r\n1000\r\n" + std::string(4096, 'x') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                                      "Transfer-Encoding: chunked\r\nCache-Control: no-store\r\n"));

  // A real HTTP client reads the body and then the next reply on the same
  // connection.
  const std::string script =
      "import http.client, ssl, hashlib, sys\n"
      "c = http.client.HTTPSConnection('127.0.0.1', 443, context=ssl._create_unverified_context(), timeout=5)\n"
      "c.request('GET', '/test/chunks')\n"
      "r = c.getresponse(); b = r.read()\n"
      "c.request('GET', '/favicon.ico'); r2 = c.getresponse(); r2.read()\n"
      "print(r.status, r.getheader('Transfer-Encoding'), len(b), hashlib.sha256(b).hexdigest(), r2.status)\n";
  std::string path = testing::make_temp_dir("chunks") + "/client.py";
  {
    std::ofstream out(path);
    out << script;
  }
  int status = 0;
  std::string out = testing::run_command("/usr/bin/python3 " + path, &status);
  EXPECT_EQ(status, 0);
  std::string body = "0123456789" + std::string(4096, 'x');
  std::string digest = testing::run_command("printf '%s' '" + body + "' | sha256sum | cut -d' ' -f1");
  digest.erase(digest.find_last_not_of("\n") + 1);
  EXPECT_EQ(out, fmt::format("200 chunked {} {} 204\n", body.size(), digest));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST_F(HttpsServer, WriteDeadlineEndsAReaderThatNeverReads) {
  auto c = client();
  ASSERT_TRUE(c->send(request("GET", "/test/big")));
  // The client never reads: the server's write stalls and its time runs out.
  EXPECT_TRUE(wait_for([] { return active_connections.load() == 0; }, 3s));
}

TEST_F(HttpsServer, TlsVersionsTicketsAndNoAlpn) {
  // TLS 1.3 resumption with a ticket.
  SSL_SESSION* session = nullptr;
  {
    auto c = client();
    ASSERT_TRUE(c->send(request("GET", "/favicon.ico")));
    ASSERT_TRUE(c->read_reply());  // tickets arrive with the first records
    EXPECT_EQ(SSL_version(c->ssl()), TLS1_3_VERSION);
    session = SSL_get1_session(c->ssl());
    SSL_shutdown(c->ssl());  // an unclean end would spoil the session on the client's side
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(SSL_SESSION_is_resumable(session));
  }
  {
    TlsClient c;
    ASSERT_TRUE(c.connect_tcp());
    ASSERT_TRUE(c.handshake(3000, session));
    EXPECT_TRUE(SSL_session_reused(c.ssl()));
  }
  SSL_SESSION_free(session);

  // TLS 1.2 is served; ALPN offered by the client is not taken up.
  {
    SSL_CTX* ctx12 = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx12, TLS1_2_VERSION);
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx12, alpn, sizeof(alpn) - 1);
    SSL* ssl = SSL_new(ctx12);
    // Blocking socket for a simple handshake.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(443);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_EQ(SSL_version(ssl), TLS1_2_VERSION);
    const unsigned char* chosen = nullptr;
    unsigned int chosen_len = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &chosen_len);
    EXPECT_EQ(chosen_len, 0u);
    std::string req = request("GET", "/favicon.ico", "Connection: close\r\n");
    ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    char buf[2048];
    int n = SSL_read(ssl, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 204 No Content\r\n"));
    SSL_free(ssl);
    SSL_CTX_free(ctx12);
    close(fd);
  }
}

// The offer is the program's own whatever the system's OpenSSL settings say:
// what Debian's openssl client manages to agree on, option by option.
TEST_F(HttpsServer, TlsOfferIsPinned) {
  // In TLS 1.2 the client's groups also bound the curve of the server's
  // P-256 certificate, so those offers keep P-256 beside the group tried.
  struct Case {
    std::string options;
    bool agreed;
    std::string key;  // the key exchange agreed on, when it matters
  } cases[] = {
      {"-tls1_3", true, ""},
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", true, ""},
      {"-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", true, ""},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", true, ""},
      {"-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", false, ""},
      {"-tls1_2", true, ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true, ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true, ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true, ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false, ""},     // CBC
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", false, ""},  // CBC
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-CCM", false, ""},
      {"-tls1_2 -cipher AES128-GCM-SHA256", false, ""},          // no forward secrecy
      {"-tls1_2 -groups X25519:P-256", true, "X25519"},
      {"-tls1_2 -groups P-384:P-256", true, "ECDH, secp384r1"},
      {"-tls1_2 -groups P-256", true, "ECDH, prime256v1"},
      {"-tls1_2 -groups P-521:P-256", true, "ECDH, prime256v1"},
      {"-tls1_2 -groups X448:P-256", true, "ECDH, prime256v1"},
      {"-tls1_3 -groups X25519", true, "X25519"},
      {"-tls1_3 -groups P-256", true, "ECDH, prime256v1"},
      {"-tls1_3 -groups P-384", true, "ECDH, secp384r1"},
      {"-tls1_3 -groups P-521", false, ""},
      {"-tls1_3 -groups X448", false, ""},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, ""},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string out = testing::run_command(
        "timeout 10 openssl s_client -connect 127.0.0.1:443 -servername tulko.local -brief " + c.options +
            " </dev/null 2>&1",
        &status);
    const bool agreed = status == 0 && out.find("CONNECTION ESTABLISHED") != std::string::npos;
    EXPECT_EQ(agreed, c.agreed) << c.options << "\n" << out;
    if (agreed && !c.key.empty()) {
      EXPECT_NE(out.find("Temp Key: " + c.key), std::string::npos) << c.options << "\n" << out;
    }
  }
}

// A GET of the favicon on the connection gets its 204.
bool favicon_answered(TlsClient& c) {
  if (!c.send(request("GET", "/favicon.ico"))) return false;
  auto reply = c.read_reply();
  return reply && reply->status == 204;
}

// ---- listener lifecycle, each with a server of its own ----

TEST(HttpsListener, BindRetriesWhilePortIsTakenThenListensOnce) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  // Address reuse only to get past TIME_WAIT of earlier tests: a listening
  // socket still keeps every other listener off the port.
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  auto from = testing::log_cursor();
  TestServer server(fast_timings(), false);
  std::this_thread::sleep_for(700ms);
  std::string log = testing::log_since(from);
  std::size_t warns = testing::count_occurrences(log, "WARN  [https] porta 443: ");
  EXPECT_GE(warns, 3u);
  EXPECT_LE(warns, 5u);
  EXPECT_EQ(testing::count_occurrences(log, kListening), 0u);

  close(blocker);
  EXPECT_TRUE(wait_for([&] { return testing::log_since(from).find(kListening) != std::string::npos; }, 1s));
  std::this_thread::sleep_for(300ms);
  log = testing::log_since(from);
  EXPECT_EQ(testing::count_occurrences(log, kListening), 1u);
  EXPECT_EQ(testing::count_occurrences(log, "INFO  " + kListening), 1u);
  // Serving now.
  TlsClient c;
  ASSERT_TRUE(c.connect());
  EXPECT_TRUE(favicon_answered(c));
}

TEST(HttpsListener, RestartBindsDespiteTimeWait) {
  {
    TestServer first;
    TlsClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send(request("GET", "/favicon.ico", "Connection: close\r\n")));
    ASSERT_TRUE(c.read_reply());
    ASSERT_TRUE(c.wait_closed(1000));  // the server closed first: its side waits in TIME_WAIT
  }
  auto from = testing::log_cursor();
  TestServer second;
  EXPECT_EQ(testing::count_occurrences(testing::log_since(from), "[https] porta 443"), 0u);
}

TEST(HttpsListener, ResourceErrorsOnAcceptPauseInsteadOfSpinning) {
  TestServer server;
  // The sanitizers need descriptors of their own the first time they check
  // a type: take every path once while descriptors are plentiful.
  {
    TlsClient warm;
    ASSERT_TRUE(warm.connect());
    ASSERT_TRUE(warm.send(request("GET", "/favicon.ico")));
    ASSERT_TRUE(warm.read_reply());
    log_warn("[teste] {}", std::error_code(EMFILE, std::system_category()).message());
  }
  EXPECT_TRUE(wait_for([] { return active_connections.load() == 0; }, 2s));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Leave a handful of descriptors, then use them up but one for the client.
  rlimit low = saved;
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  low.rlim_cur = static_cast<rlim_t>(highest + 40);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  int base = open("/dev/null", O_RDONLY);
  ASSERT_GE(base, 0);
  hogs.push_back(base);
  for (;;) {
    int fd = dup(base);
    if (fd < 0) break;
    hogs.push_back(fd);
  }
  ASSERT_FALSE(hogs.empty());
  close(hogs.back());  // one for the client's socket
  hogs.pop_back();

  auto from = testing::log_cursor();
  int client_fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client_fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // the backlog takes it
  std::this_thread::sleep_for(600ms);
  std::string log = testing::log_since(from);
  std::size_t warns = testing::count_occurrences(log, "WARN  [https] erro no accept: ");
  EXPECT_GE(warns, 2u);
  EXPECT_LE(warns, 8u);  // about one per 100 ms pause, not a flood

  for (int fd : hogs) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The waiting connection is taken once descriptors are back.
  EXPECT_TRUE(wait_for([] { return active_connections.load() == 1; }, 1s));
  close(client_fd);
  EXPECT_TRUE(wait_for([] { return active_connections.load() == 0; }, 2s));
}

// ---- the cap on open connections ----

HttpsTimings capped_timings(std::size_t cap) {
  HttpsTimings t = fast_timings();
  t.handshake = 5s;  // the silent connections stay until the cap closes them
  t.first_request = 5s;
  t.next_request = 5s;
  t.head_rest = 5s;
  t.max_connections = cap;
  return t;
}

bool connected_until(std::size_t count) {
  return wait_for([count] { return active_connections.load() == count; }, 2s);
}

TEST(HttpsConnectionCap, AClientAtTheCapClosesTheOldestSilentConnection) {
  TestServer server(capped_timings(3));
  std::vector<std::unique_ptr<TlsClient>> silent;
  for (std::size_t i = 1; i <= 3; ++i) {
    silent.push_back(std::make_unique<TlsClient>());
    ASSERT_TRUE(silent.back()->connect_tcp());
    ASSERT_TRUE(connected_until(i));
  }
  TlsClient c;
  ASSERT_TRUE(c.connect());
  EXPECT_TRUE(favicon_answered(c));
  EXPECT_TRUE(silent[0]->wait_closed(1000));
  EXPECT_FALSE(silent[1]->wait_closed(100));
  EXPECT_FALSE(silent[2]->wait_closed(100));
}

TEST(HttpsConnectionCap, ThenTheOldestWaitingForARequestAndOtherwiseTheNewOneIsRefused) {
  TestServer server(capped_timings(2));
  // A: served and waiting for its next request. B: in the middle of a head.
  TlsClient a;
  ASSERT_TRUE(a.connect());
  ASSERT_TRUE(a.send(request("GET", "/favicon.ico")));
  ASSERT_TRUE(a.read_reply());
  TlsClient b;
  ASSERT_TRUE(b.connect());
  ASSERT_TRUE(b.send("GET /favicon.ico HTTP/1.1\r\nHost: tu"));
  ASSERT_TRUE(connected_until(2));
  std::this_thread::sleep_for(200ms);  // B's bytes are taken

  // C takes A's place; B is left alone.
  TlsClient c;
  ASSERT_TRUE(c.connect());
  EXPECT_TRUE(a.wait_closed(1000));
  ASSERT_TRUE(c.send("GET /favicon.ico HTTP/1.1\r\nHost: tu"));
  ASSERT_TRUE(connected_until(2));
  std::this_thread::sleep_for(200ms);

  // Both busy: D is closed at once, before any handshake.
  TlsClient d;
  ASSERT_TRUE(d.connect_tcp());
  auto closed = d.wait_closed(1000);
  ASSERT_TRUE(closed);
  EXPECT_LT(*closed, 500ms);

  // B and C were never disturbed.
  for (TlsClient* busy : {&b, &c}) {
    ASSERT_TRUE(busy->send("lko\r\n\r\n"));
    auto reply = busy->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
  }
}

// Among those not in a request, the one waiting longest goes: a connection
// just served is kept over a silent one that came after it.
TEST(HttpsConnectionCap, TheConnectionWaitingLongestGoesNotTheOldest) {
  TestServer server(capped_timings(2));
  TlsClient a;
  ASSERT_TRUE(a.connect());
  ASSERT_TRUE(a.send(request("GET", "/favicon.ico")));
  ASSERT_TRUE(a.read_reply());
  TlsClient b;
  ASSERT_TRUE(b.connect_tcp());
  ASSERT_TRUE(connected_until(2));
  // A asks again: it now waits since after B came.
  ASSERT_TRUE(a.send(request("GET", "/favicon.ico")));
  ASSERT_TRUE(a.read_reply());

  TlsClient c;
  ASSERT_TRUE(c.connect());
  EXPECT_TRUE(b.wait_closed(1000));
  EXPECT_FALSE(a.wait_closed(100));
  ASSERT_TRUE(a.send(request("GET", "/favicon.ico")));
  auto reply = a.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
}

// An arrival at the cap that finds no request overdue must not keep the next
// ones from finding one once its time has come.
TEST(HttpsConnectionCap, AConnectionStillReadingARequestPastItsTimeGoesFirst) {
  HttpsTimings t = capped_timings(2);
  t.head_rest = 2s;  // what a request may take before it is overdue
  t.body = 5s;
  TestServer server(t);
  // B: reading a body that does not come. W: waiting for its next request.
  TlsClient b;
  ASSERT_TRUE(b.connect());
  ASSERT_TRUE(b.send("POST /test/body HTTP/1.1\r\nHost: tulko\r\nContent-Length: 10\r\n\r\nab"));
  const auto b_began = Clock::now();
  TlsClient w;
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.send(request("GET", "/favicon.ico")));
  ASSERT_TRUE(w.read_reply());
  ASSERT_TRUE(connected_until(2));

  // B is not overdue yet: the waiting one goes.
  std::this_thread::sleep_for(100ms);
  TlsClient n1;
  ASSERT_TRUE(n1.connect());
  EXPECT_TRUE(w.wait_closed(1000));
  ASSERT_TRUE(n1.send(request("GET", "/favicon.ico")));
  ASSERT_TRUE(n1.read_reply());
  EXPECT_FALSE(b.wait_closed(50));
  ASSERT_LT(Clock::now(), b_began + 1500ms) << "too slow a machine for this test's timings";

  // Now it is: B goes, not N1 that waits for a request.
  std::this_thread::sleep_until(b_began + 2200ms);
  TlsClient n2;
  ASSERT_TRUE(n2.connect());
  EXPECT_TRUE(b.wait_closed(1000));
  EXPECT_FALSE(n1.wait_closed(100));
  ASSERT_TRUE(n2.send(request("GET", "/favicon.ico")));
  auto reply = n2.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
}

TEST(HttpsConnectionCap, ACloseFreesItsPlace) {
  TestServer server(capped_timings(1));
  for (int i = 0; i < 3; ++i) {
    TlsClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send(request("GET", "/favicon.ico", "Connection: close\r\n")));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
    EXPECT_TRUE(c.wait_closed(1000));
    ASSERT_TRUE(connected_until(0));
  }
}

TEST(HttpsBoot, NoListenerWithoutAUsableIdentity) {
  ASSERT_FALSE(open_database(g_data_dir).has_value());
  auto from = testing::log_cursor();
  EXPECT_FALSE(start_https());
  EXPECT_NE(testing::log_since(from).find(
                "WARN  [https] sem certificado: o app só volta depois de a nuvem emitir um"),
            std::string::npos);

  TlsIdentity bad = g_identity;
  bad.chave = testing::make_test_identity().chave;
  ASSERT_FALSE(config_put("tls", tls_identity_json(bad)).has_value());
  from = testing::log_cursor();
  EXPECT_FALSE(start_https());
  EXPECT_NE(testing::log_since(from).find("WARN  [https] certificado ou chave do HTTPS inválidos"),
            std::string::npos);

  ASSERT_FALSE(config_put("tls", R"({"chave":"zz","pub":"00","cert":"00","expira":1})").has_value());
  from = testing::log_cursor();
  EXPECT_FALSE(start_https());
  EXPECT_NE(testing::log_since(from).find("[https] sem certificado"), std::string::npos);

  // Nothing listens.
  TlsClient c;
  EXPECT_FALSE(c.connect_tcp());

  auto stored = load_tls_identity();
  EXPECT_FALSE(stored);
  ASSERT_FALSE(config_put("tls", tls_identity_json(g_identity)).has_value());
  stored = load_tls_identity();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cert, g_identity.cert);
}

}  // namespace
}  // namespace local_server
