// The receiver link through the real router, over real TLS on port 443
// inside a private network namespace of this test process, with frames
// built by hand and the link's timings shortened to milliseconds.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "db/db.h"
#include "http/https.h"
#include "http/receptor/receptor_http.h"
#include "logger/logger.h"
#include "receptor/receptor.h"
#include "test_support.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "ws_client.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WsClient;

// Sent in clear in the Authorization header; the store is given only its SHA-256 in hex.
constexpr std::string_view kToken = "perifericos-de-teste";
std::string g_data_dir;

// Prepares the process once for all tests: the namespace comes first so that port 443 is private,
// then logging, the store with the token's hash, and the routes, all before the suite's listener
// starts.
class LinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(testing::enter_private_netns()) << "needs root for a private network namespace";
    testing::ignore_broken_pipe();
    g_data_dir = testing::make_temp_dir("receptor-link");
    setenv("TULKO_DATA", g_data_dir.c_str(), 1);
    init_logging();
    // open_database returns an error when it fails, so an empty result is the good case.
    ASSERT_FALSE(open_database(g_data_dir).has_value());
    const Digest32 digest = sha256(kToken);
    ASSERT_FALSE(config_put("impressora", "{\"hash\":\"" +
                                              hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) +
                                              "\"}"));
    install_receptor_routes();
  }
  void TearDown() override {
    std::error_code ec;  // on Windows the store's file stays open until the process ends
    std::filesystem::remove_all(g_data_dir, ec);
  }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LinkEnvironment);

class ReceptorLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto config = std::get<TlsServerConfigPtr>(build_tls_server_config(testing::make_test_identity()));
    HttpsTimings timings;
    timings.close = 200ms;
    // One listener serves the whole suite and is deleted in TearDownTestSuite, so no link may
    // outlive its test.
    server_ = new testing::TestListener(config, timings);
    ASSERT_TRUE(server_->listening);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // These settings are shared by the process and are set before a test opens its link. Silence
    // is shorter than the resend interval, so a link must receive something to live long enough
    // for a resend.
    auto& s = receptor_settings();
    s.tick = 20ms;
    s.silence = 400ms;
    s.freq_resend = 600ms;
    from_ = testing::log_cursor();
  }
  void TearDown() override {
    // Every link has ended before the next test (or the listener's end).
    const auto until = Clock::now() + 3s;
    while (active_connections.load() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(active_connections.load(), 0u);
    // Left true, this would end the links of the next test as well. It is cleared, and the
    // settings restored, after the wait for the connections to finish.
    restart_pending = false;
    receptor_settings() = ReceptorSettings{};
  }

  // A linked receiver, its first message read.
  void open(WsClient& ws, std::string_view id) {
    ASSERT_TRUE(ws.open("/api/receptor",
                        "Authorization: Receptor " + std::string(kToken) + "\r\nX-Receptor-Id: " + std::string(id) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"))
        << ws.reply_head();
    auto first = ws.read_frame();
    // The frequency is the first message on a link. Reading it here keeps it from being counted as
    // a resend later.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, R"({"freq":433920000})");
  }
  // The server logs from its own threads, so the text is looked for every 5 ms until the limit.
  // Only lines since from_ count.
  bool wait_log(const std::string& text, std::chrono::milliseconds within = 2s) const {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (testing::log_since(from_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string log() const { return testing::log_since(from_); }

  static inline testing::TestListener* server_ = nullptr;
  std::uint64_t from_ = 0;
};

TEST_F(ReceptorLink, RestartPendingEndsTheLinkQuietly) {
  WsClient ws;
  open(ws, "reinicio");
  ASSERT_TRUE(ws.send_text(R"({"cc1101":20})"));
  restart_pending = true;
  auto close = ws.read_until(8, 2000);
  ASSERT_TRUE(close);
  // The close frame carries no status code or reason.
  EXPECT_EQ(close->payload, "");
  EXPECT_TRUE(wait_log("INFO  [receptor] receptor reinicio (reinicio) desconectado; 0 conectado(s)"));
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

TEST_F(ReceptorLink, EndsWithTheirErrors) {
  struct Case {
    const char* what;
    std::function<void(WsClient&)> act;
    const char* warning;
  };
  // The first case does nothing and lets the 400 ms of silence run out. The second sends a text
  // frame without the mask that WebSocket requires of clients, and the third a byte that never
  // occurs in UTF-8.
  const Case cases[] = {
      {"silence", [](WsClient&) {}, "WARN  [receptor] conexão encerrada: receptor em silêncio"},
      {"unmasked frame",
       [](WsClient& ws) { ws.send_raw(testing::client_frame(0x81, "{}", false)); },
       "WARN  [receptor] conexão encerrada: quadro do cliente sem máscara"},
      {"invalid text", [](WsClient& ws) { ws.send_text("\xff"); },
       "WARN  [receptor] conexão encerrada: texto inválido"},
  };
  for (const auto& c : cases) {
    // Starts the log afresh for each case; otherwise the disconnect line of the case before would
    // satisfy the check.
    from_ = testing::log_cursor();
    WsClient ws;
    open(ws, "erro");
    c.act(ws);
    EXPECT_TRUE(ws.read_until(8, 2000)) << c.what;
    EXPECT_TRUE(wait_log(c.warning)) << c.what << "\n" << log();
    EXPECT_TRUE(wait_log("INFO  [receptor] receptor erro (erro) desconectado; 0 conectado(s)")) << c.what;
  }
}

TEST_F(ReceptorLink, FrequencyResentWhilePingsKeepTheLink) {
  WsClient ws;
  open(ws, "vivo");
  const auto start = Clock::now();
  std::vector<Clock::duration> resends;
  while (Clock::now() - start < 1500ms) {
    // A ping goes out at each turn and the reads wait 50 ms for a frame, so the link stays well
    // inside its 400 ms of silence.
    ASSERT_TRUE(ws.send_frame(9, "x"));
    while (auto f = ws.read_frame(50)) {
      if (f->opcode == 1) {
        EXPECT_EQ(f->payload, R"({"freq":433920000})");
        resends.push_back(Clock::now() - start);
      } else {
        EXPECT_EQ(f->opcode, 10);
        EXPECT_EQ(f->payload, "x");
      }
    }
  }
  // With 600 ms between resends they fall near 600 and 1200 ms, and the third, at 1800, is past
  // the 1500 ms loop. Pings must not put the resend off.
  ASSERT_EQ(resends.size(), 2u);
  // A little under 600 ms is allowed because the clock here starts after the first message was
  // read, later than the server's own count.
  EXPECT_GE(resends[0], 550ms);
  EXPECT_LE(resends[0], 800ms);
  EXPECT_GE(resends[1] - resends[0], 550ms);
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

}  // namespace
}  // namespace local_server
