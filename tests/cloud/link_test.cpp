// Connections, sessions and replies against the stand-in cloud over real TLS
// on loopback, in a private network namespace of this test process (needs
// root). Deadlines are shortened where a test waits for one.
#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "cloud/client.h"
#include "cloud/protocol.h"
#include "fake_cloud.h"
#include "logger/logger.h"
#include "text/text.h"
#include "../http/namespace_environment.h"
#include "../http/test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeCloud;
using testing::FakeCloudOptions;
using testing::run_io;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new testing::NamespaceEnvironment(testing::enter_private_netns, [] { init_logging(); }));

class CloudLink : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_timings() = CloudTimings{};
    forget_last_cloud_address();
  }
  void TearDown() override { cloud_timings() = CloudTimings{}; }
};

// The message of a connection attempt, or "ok" (then closed again).
asio::awaitable<std::string> try_connect(CloudEndpoint endpoint) {
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return conn.error();
  co_await cloud_close(std::move(*conn));
  co_return std::string("ok");
}

std::string connect_message(const CloudEndpoint& endpoint) { return run_io(try_connect(endpoint)); }

CloudEndpoint named(const FakeCloud& fake, const std::string& host) {
  return *parse_cloud_url("https://" + host + ":" + std::to_string(fake.port()), fake.options().org,
                          fake.options().token);
}

// ---- trust ----

TEST_F(CloudLink, OnlyAChainToAnAnchorWithTheRightNameConnects) {
  struct Case {
    const char* leaf;
    const char* host;  // empty: the IP literal
    const char* expected;
  };
  const Case cases[] = {
      {"normal", "", "ok"},
      {"normal", "nuvem.teste", "ok"},
      {"intermediate", "", "ok"},
      {"normal", "errado.teste", "falha no TLS (certificado não confiável?)"},
      {"expired", "", "falha no TLS (certificado não confiável?)"},
      {"unknown-ca", "", "falha no TLS (certificado não confiável?)"},
  };
  testing::LoopbackNames names({"nuvem.teste", "errado.teste"});
  for (const auto& c : cases) {
    FakeCloudOptions options;
    options.leaf = c.leaf;
    FakeCloud fake(options);
    ASSERT_TRUE(fake.running());
    const CloudEndpoint endpoint = *c.host ? named(fake, c.host) : fake.endpoint();
    EXPECT_EQ(connect_message(endpoint), c.expected) << c.leaf << " " << c.host;
  }
}

TEST_F(CloudLink, SilentPeerAndClosedPortHaveTheirOwnMessages) {
  FakeCloud fake;
  fake.script(R"({"mode":"silence"})");
  cloud_timings().handshake = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_message(fake.endpoint()), "falha no TLS (tempo esgotado)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  fake.script(R"({"mode":"drop"})");
  EXPECT_EQ(connect_message(fake.endpoint()), "falha no TLS (certificado não confiável?)");

  // Nothing listens on port 1 in this namespace.
  EXPECT_EQ(connect_message(*parse_cloud_url("https://127.0.0.1:1", "o", "t")), "não foi possível conectar");
}

TEST_F(CloudLink, HostThatIsNeitherNameNorAddressIsRefusedAfterTheLookUp) {
  FakeCloud fake;
  testing::LoopbackNames names({"nuvem-.teste", "a..b"});
  EXPECT_EQ(connect_message(named(fake, "nuvem-.teste")), "endereço da nuvem inválido");
  EXPECT_EQ(connect_message(named(fake, "a..b")), "endereço da nuvem inválido");
  // An IPv6 literal never gives an IPv4 address (and nothing is remembered).
  forget_last_cloud_address();
  cloud_timings().lookup_pause = 10ms;
  EXPECT_EQ(connect_message(*parse_cloud_url("https://[::1]:443", "o", "t")),
            "não foi possível resolver o endereço");
}

// The program's tasks run on strands, whose executor copies are counted:
// look-ups one after another from a strand must leave the count as they
// found it (a copy released twice freed the strand under the task).
TEST_F(CloudLink, LookUpsFromAStrandKeepItsExecutor) {
  cloud_timings().lookup_pause = 1ms;
  testing::LoopbackNames none({});
  asio::io_context io;
  auto strand = asio::make_strand(io);
  int failed = 0;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          auto conn = co_await cloud_connect(*parse_cloud_url("https://nuvem.teste", "o", "t"));
          if (!conn && conn.error() == "não foi possível resolver o endereço") ++failed;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(failed, 20);
  EXPECT_EQ(none.calls(), 60);
}

// ---- look-ups (the real 1 s pauses) ----

TEST_F(CloudLink, ThreeFailedLookUpsTakeTwoSecondsThenTheLastAddressServesAnyHost) {
  FakeCloud fake;
  {
    testing::LoopbackNames none({});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_message(named(fake, "nuvem.teste")), "não foi possível resolver o endereço");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_EQ(none.calls(), 3);
  }
  {
    testing::LoopbackNames one({"nuvem.teste"});
    EXPECT_EQ(connect_message(named(fake, "nuvem.teste")), "ok");
  }
  testing::LoopbackNames none({});
  const std::uint64_t from = testing::log_cursor();
  // Another name: the remembered address (and port) still serve, and the
  // certificate is checked against the name asked for.
  EXPECT_EQ(connect_message(named(fake, "localhost")), "ok");
  EXPECT_NE(testing::log_since(from).find("WARN  [nuvem] DNS sem resposta para localhost: usando o último endereço "
                                          "(127.0.0.1:" +
                                          std::to_string(fake.port()) + ")"),
            std::string::npos)
      << testing::log_since(from);
  EXPECT_EQ(none.calls(), 3);
}

// ---- sessions and signed requests ----

struct Exchange {
  std::string error;
  CloudResponseHead head;
  std::string body;
  std::uint32_t counter = 0;
};

// Opens a session, sends `count` signed POSTs to `path` on one connection
// and reads each reply with `limit`; stops at the first failure.
asio::awaitable<Exchange> signed_posts(CloudEndpoint endpoint, std::string path, int count, std::size_t limit) {
  Exchange out;
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) {
    out.error = conn.error();
    co_return out;
  }
  auto session = co_await open_cloud_session(*conn, endpoint);
  if (!session) {
    out.error = session.error();
    co_return out;
  }
  for (int i = 0; i < count; ++i) {
    if (auto err = co_await write_cloud_request(*conn, "POST", endpoint, path, R"({"i":1})", &*session, true)) {
      out.error = *err;
      co_return out;
    }
    auto head = co_await read_cloud_head(*conn);
    if (!head) {
      out.error = head.error();
      co_return out;
    }
    out.head = *head;
    auto body = co_await read_cloud_body(*conn, *head, limit);
    if (!body) {
      out.error = body.error();
      co_return out;
    }
    out.body = *body;
  }
  out.counter = session->counter;
  co_await cloud_close(std::move(*conn));
  co_return out;
}

TEST_F(CloudLink, SessionSignsRisingCountersOverThePathWithoutThePrefix) {
  FakeCloudOptions options;
  options.prefix = "/base";
  FakeCloud fake(options);
  fake.script(R"({"routes":{"POST /api/esp/sync":[{"json":{"ok":1}}]}})");
  auto endpoint = *parse_cloud_url(fake.url() + "/", options.org, options.token);
  auto out = run_io(signed_posts(endpoint, "/api/esp/sync", 2, kLimitSync));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.body, R"({"ok":1})");
  EXPECT_FALSE(out.head.close);
  EXPECT_EQ(out.counter, 2u);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(fake.violations(), "");
  EXPECT_EQ(requests[0].target, "/base/api/esp/sessao");
  EXPECT_EQ(requests[1].target, "/base/api/esp/sync");
  EXPECT_EQ(requests[1].counter, 1);
  EXPECT_EQ(requests[2].counter, 2);
  // One connection carried the session and both rounds.
  EXPECT_EQ(requests[0].conn, requests[2].conn);
  EXPECT_EQ(requests[1].header("Host"), "127.0.0.1");
}

TEST_F(CloudLink, SessionRefusalsAndBadSessionReplies) {
  struct Case {
    const char* reply;
    const char* expected;  // "" : opened
  };
  const std::string sessao64(64, 's');
  const std::string sessao65(65, 's');
  const std::string servidor129(129, 'v');
  const Case cases[] = {
      {R"({"status":401})", "a nuvem recusou o servidor (organização ou segredo errados?)"},
      {R"({"status":403,"body":"nao"})", "a nuvem recusou o servidor (organização ou segredo errados?)"},
      {R"({"status":500})", "a nuvem recusou a sessão"},
      {R"({"status":302})", "a nuvem recusou a sessão"},
      {R"({"json":{"sessao":"","servidor":"x"}})", "resposta inválida da nuvem"},
      {R"({"json":{"sessao":"abc"}})", "resposta inválida da nuvem"},
      {R"({"json":{"sessao":7,"servidor":"x"}})", "resposta inválida da nuvem"},
      {R"({"body":"sessao=abc"})", "resposta inválida da nuvem"},
      {R"({"body":"{\"sessao\":\"a\",\"servidor\":\"\u00ff\"}","headers":[]})", ""},
      {R"({"body":"x","headers":[["X","y"]],"no_length":true})", "resposta inválida da nuvem"},
  };
  FakeCloud fake;
  for (const auto& c : cases) {
    fake.script(std::string(R"({"routes":{"POST /api/esp/sessao":[)") + c.reply + "]}}");
    auto out = run_io(signed_posts(fake.endpoint(), "/api/nada", 0, 0));
    EXPECT_EQ(out.error, c.expected) << c.reply;
  }
  for (const auto& [sessao, servidor, expected] :
       {std::tuple{sessao64, std::string(128, 'v'), ""}, std::tuple{sessao65, std::string("v"), "resposta inválida da nuvem"},
        std::tuple{std::string("s"), servidor129, "resposta inválida da nuvem"}}) {
    fake.script(R"({"routes":{"POST /api/esp/sessao":[{"json":{"sessao":")" + sessao + R"(","servidor":")" +
                servidor + R"("}}]}})");
    EXPECT_EQ(run_io(signed_posts(fake.endpoint(), "/api/nada", 0, 0)).error, expected) << sessao.size();
  }
  // A wrong token is refused by the cloud's own check of the proof.
  fake.script("{}");
  auto wrong = fake.endpoint();
  wrong.token = "outro";
  EXPECT_EQ(run_io(signed_posts(wrong, "/api/nada", 0, 0)).error,
            "a nuvem recusou o servidor (organização ou segredo errados?)");
  EXPECT_EQ(fake.violations(), "");
}

// ---- response heads and bodies as they arrive ----

std::string padded_head(std::size_t size, bool blank_line) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  const std::size_t tail = blank_line ? 4 : 2;
  head.append(size - head.size() - tail, 'p');
  head += blank_line ? "\r\n\r\n" : "\r\n";
  return head;
}

std::string json_text(const std::string& raw) {
  std::string out = "\"";
  for (char c : raw) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TEST_F(CloudLink, RepliesAreReadWithinTheirLimits) {
  struct Case {
    std::string reply;  // a scripted reply object
    std::size_t limit;
    std::string expected;  // the body, or the message
    bool ok;
  };
  const std::string big(5000, 'b');
  const Case cases[] = {
      {R"({"raw":)" + json_text(padded_head(2048, true) + "ok") + "}", 100, "ok", true},
      {R"({"raw":)" + json_text(padded_head(2049, false) + "\r\nok") + "}", 100, "cabeçalho da resposta muito grande",
       false},
      {R"({"raw":)" + json_text("HTTP/1.1 200 OK\r\n\r\ncorpo ate o fim") + "}", 100, "corpo ate o fim", true},
      {R"({"raw":)" + json_text("HTTP/1.1 200 OK\r\nContent-Length: nove\r\n\r\nate o fim") + "}", 100, "ate o fim",
       true},
      {R"({"raw":)" + json_text("HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabcdef") + "}", 100, "abc", true},
      {R"({"body":"0123456789"})", 10, "0123456789", true},
      {R"({"body":"0123456789"})", 9, "resposta muito grande", false},
      {R"({"body":")" + big + R"(","no_length":true})", 4999, "resposta muito grande", false},
      {R"({"body":")" + big + R"(","no_length":true})", 5000, big, true},
      {R"({"body":"abc","chunked":true})", 100, "resposta chunked não suportada", false},
      {R"({"body":"0123456789","cut":true})", 100, "conexão perdida durante a resposta", false},
      {R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncurto"})", 100, "conexão perdida durante a resposta",
       false},
      {R"({"raw":"HTTP/1.1 200 OK\r\nContent-Le"})", 100, "conexão perdida durante a resposta", false},
      {R"({"raw":"SEM-STATUS\r\n\r\n"})", 100, "resposta inválida do servidor", false},
  };
  FakeCloud fake;
  for (const auto& c : cases) {
    fake.script(R"({"routes":{"POST /api/esp/sync":[)" + c.reply + "]}}");
    auto out = run_io(signed_posts(fake.endpoint(), "/api/esp/sync", 1, c.limit));
    if (c.ok) {
      EXPECT_EQ(out.error, "") << c.reply.substr(0, 80);
      EXPECT_EQ(out.body, c.expected) << c.reply.substr(0, 80);
    } else {
      EXPECT_EQ(out.error, c.expected) << c.reply.substr(0, 80);
    }
  }
  EXPECT_EQ(fake.violations(), "");
}

TEST_F(CloudLink, StalledReplyTimesOutAsALostReply) {
  FakeCloud fake;
  fake.script(R"({"routes":{"POST /api/esp/sync":[{"stall":true}]}})");
  cloud_timings().read = 300ms;
  EXPECT_EQ(run_io(signed_posts(fake.endpoint(), "/api/esp/sync", 1, 100)).error, "conexão perdida durante a resposta");
}

// Traffic to and from `port` at `rate` each way, as on a restaurant's slow
// line, while it lives; each direction has its own queue, so the
// acknowledgements of one never wait behind the data of the other.
class SlowLoopback {
 public:
  SlowLoopback(std::uint16_t port, const std::string& rate, const std::string& queue = "10s") {
    std::string command = "ip link set lo mtu 1500 && tc qdisc add dev lo root handle 1: htb default 30";
    const std::string p = std::to_string(port);
    for (const auto& [band, match] : {std::pair{"10", "dport"}, std::pair{"20", "sport"}}) {
      command += fmt::format(
          " && tc class add dev lo parent 1: classid 1:{0} htb rate {1} ceil {1} burst 3200 cburst 3200"
          " && tc qdisc add dev lo parent 1:{0} handle {0}: tbf rate {1} burst 3200 latency {4}"
          " && tc filter add dev lo parent 1: protocol ip u32 match ip {2} {3} 0xffff flowid 1:{0}",
          band, rate, match, p, queue);
    }
    int status = -1;
    testing::run_command(command, &status);
    ok_ = status == 0;
  }
  ~SlowLoopback() { testing::run_command("tc qdisc del dev lo root; ip link set lo mtu 65536"); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A signed POST of `body`, then the whole reply body, on one connection: the
// body's size or the failure's message.
asio::awaitable<std::string> upload(CloudEndpoint endpoint, std::string body) {
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return conn.error();
  std::string out;
  auto session = co_await open_cloud_session(*conn, endpoint);
  if (!session) {
    out = session.error();
  } else if (auto err = co_await write_cloud_request(*conn, "POST", endpoint, "/api/esp/backup", body, &*session,
                                                     false)) {
    out = *err;
  } else if (auto head = co_await read_cloud_head(*conn); !head) {
    out = head.error();
  } else if (auto reply = co_await read_cloud_body(*conn, *head, 1 << 20); !reply) {
    out = reply.error();
  } else {
    out = std::to_string(reply->size());
  }
  co_await cloud_close(std::move(*conn));
  co_return out;
}

// Waits are counted from the last byte that moved, not from the start: on a
// slow link a large upload and a reply of many TLS records still finish,
// while a peer that goes quiet is given up after the wait.
TEST_F(CloudLink, SlowLinkFinishesWhileBytesMove) {
  FakeCloud fake;
  const std::string reply_file = fake.dir() + "/resposta";
  {
    std::ofstream out(reply_file, std::ios::binary);
    out << "{\"x\":\"" << std::string(60000, 'r') << "\"}";
  }
  fake.script(R"({"routes":{"POST /api/esp/backup":[{"status":200,"json":{"ok":true}},{"file":")" + reply_file +
              R"("},{"stall":true}]}})");
  {
    // 400 kB up at 100 kB/s: some 4 s against a wait of 1 s; most of it is
    // still leaving the socket's buffer while the reply is awaited.
    SlowLoopback slow(fake.port(), "800kbit");
    ASSERT_TRUE(slow.ok()) << "tc could not shape the loopback";
    cloud_timings().write = 1s;
    cloud_timings().read = 1s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_io(upload(fake.endpoint(), "{\"x\":\"" + std::string(400000, 'b') + "\"}")), "11");
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    // 60 kB down at 20 kB/s in TLS records of 16 kB, each longer in coming
    // than the wait.
    SlowLoopback slow(fake.port(), "160kbit");
    ASSERT_TRUE(slow.ok());
    cloud_timings().read = 400ms;
    cloud_timings().write = 30s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_io(upload(fake.endpoint(), "{}")), "60008");
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
  }
  // Nothing moves once the upload is through: the wait ends it.
  cloud_timings().read = 1s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_io(upload(fake.endpoint(), "{}")), "conexão perdida durante a resposta");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(fake.violations(), "");
}

// On a line slower than the socket's buffer drains, the socket takes our
// writes in bursts many seconds apart (once a third of its 192 kB is
// through, some 25 s at 24 kbit), while the peer acknowledges bytes all
// along: that is progress, and the upload goes on. A wait of 16 s stands
// for the 30 s wait against a larger upload and a larger buffer. The line's
// queue is kept at 2 s: a lost last packet is sent again only after some
// two round trips, and with a queue of 8 s that gap alone reached the wait.
TEST_F(CloudLink, UploadOnAVerySlowLineGoesOnWhileThePeerAcknowledges) {
  FakeCloud fake;
  fake.script(R"({"routes":{"POST /api/esp/backup":[{"status":200,"json":{"ok":true}}]}})");
  int status = -1;
  const std::string buffers = testing::run_command("sysctl -n net.ipv4.tcp_wmem");
  testing::run_command("sysctl -q -w net.ipv4.tcp_wmem='4096 196608 196608'", &status);
  ASSERT_EQ(status, 0);
  {
    SlowLoopback slow(fake.port(), "24kbit", "2s");
    ASSERT_TRUE(slow.ok()) << "tc could not shape the loopback";
    cloud_timings().write = 16s;
    cloud_timings().read = 16s;
    cloud_timings().progress_look = 100ms;
    const auto start = Clock::now();
    EXPECT_EQ(run_io(upload(fake.endpoint(), "{\"x\":\"" + std::string(230000, 'b') + "\"}")), "11");
    // 230 kB at under 3 kB/s: many times the wait.
    EXPECT_GT(Clock::now() - start, 70s);
  }
  testing::run_command("sysctl -q -w net.ipv4.tcp_wmem='" + std::string(trim_ascii(buffers)) + "'");
  EXPECT_EQ(fake.violations(), "");
}

// A cloud silent before its reply head is given the wait once, counted from
// the moment our request was wholly acknowledged: the acknowledgement of its
// last bytes does not start a second wait.
TEST_F(CloudLink, SilentCloudIsWaitedForOnceFromTheRequestsAcknowledgement) {
  FakeCloud fake;
  fake.script(R"({"routes":{"POST /api/esp/sync":[{"stall":true}]}})");
  // A small request's bytes take some 0.2 s on the line before the peer
  // acknowledges them.
  SlowLoopback slow(fake.port(), "24kbit", "2s");
  ASSERT_TRUE(slow.ok()) << "tc could not shape the loopback";
  cloud_timings().read = 2s;
  cloud_timings().progress_look = 50ms;
  Clock::time_point sent{};
  Clock::time_point given_up{};
  run_io([&]() -> asio::awaitable<void> {
    const CloudEndpoint endpoint = fake.endpoint();
    auto conn = co_await cloud_connect(endpoint);
    EXPECT_TRUE(conn.ok());
    if (!conn) co_return;
    auto session = co_await open_cloud_session(*conn, endpoint);
    EXPECT_TRUE(session.ok());
    if (session) {
      auto err = co_await write_cloud_request(*conn, "POST", endpoint, "/api/esp/sync", R"({"i":1})", &*session, true);
      EXPECT_FALSE(err);
      sent = Clock::now();
      auto head = co_await read_cloud_head(*conn);
      given_up = Clock::now();
      EXPECT_EQ(head.ok() ? std::string("head") : head.error(), "conexão perdida durante a resposta");
    }
    co_await cloud_close(std::move(*conn));
  }());
  const auto waited = given_up - sent;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 3s);
}

asio::awaitable<std::string> get_status(CloudEndpoint endpoint, std::string path) {
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return conn.error();
  auto head = co_await cloud_get(*conn, endpoint, path);
  std::string out = head ? std::to_string(head->status) + (head->close ? " close" : "") : head.error();
  co_await cloud_close(std::move(*conn));
  co_return out;
}

TEST_F(CloudLink, SignedGetLeavesEveryStatusButRefusalsToTheCaller) {
  FakeCloud fake;
  fake.script(R"({"routes":{"GET /api/desktop/windows":[{"status":404},{"status":403},{"status":500}]}})");
  EXPECT_EQ(run_io(get_status(fake.endpoint(), "/api/desktop/windows")), "404 close");
  EXPECT_EQ(run_io(get_status(fake.endpoint(), "/api/desktop/windows")),
            "a nuvem recusou o servidor (organização ou segredo errados?)");
  EXPECT_EQ(run_io(get_status(fake.endpoint(), "/api/desktop/windows")), "500 close");
  EXPECT_EQ(fake.violations(), "");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].header("Connection"), "close");
  EXPECT_FALSE(requests[1].header("Content-Length"));
}

}  // namespace
}  // namespace local_server
