// The voice relay through the real router, over real TLS on port 443 inside
// a private network namespace of this test process, with WebSocket clients
// that build their frames by hand. The clock of the relay is moved by the
// tests; its tick is shortened so the limits are seen at once.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "db/db.h"
#include "http/auth/auth.h"
#include "http/https.h"
#include "http/request.h"
#include "http/voz/voz.h"
#include "logger/logger.h"
#include "server_routes.h"
#include "test_support.h"
#include "ws_client.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WsClient;
using testing::WsFrame;

// ---------------------------------------------------------------------------
// Without sockets

RequestHead head_of(const std::string& text) {
  // The text must fit in the head's buffer, because the copy takes its length from the text alone.
  // `fill` then marks how many of those bytes count.
  RequestHead head;
  std::memcpy(head.buffer.data(), text.data(), text.size());
  head.fill = text.size();
  return head;
}

// Only a value of exactly "2" gives version 2; everything else falls back to 1. A `v` in the query
// decides even when it is empty, so "?v=" with a header of 2 yields 1, while "?x=1" leaves the
// choice to the header. Spaces around the header value do not matter, as " 2 " shows.
TEST(VozVersion, Table) {
  struct Case {
    const char* target;
    const char* header;  // X-Voz-Versao, or null
    int version;
  };
  const Case cases[] = {
      {"/api/voz", nullptr, 1},
      {"/api/voz?v=2", nullptr, 2},
      {"/api/voz?v=%202", nullptr, 1},  // no percent-decoding
      {"/api/voz?v=1", "2", 1},         // the query wins
      {"/api/voz?v=", "2", 1},
      {"/api/voz?v=3", nullptr, 1},
      {"/api/voz?x=1", "2", 2},
      {"/api/voz", " 2 ", 2},
      {"/api/voz", "2.0", 1},
      {"/api/voz", "1", 1},
      {"/api/voz?sessao=abc&v=2", "1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + (c.header ? c.header : "-"));
    std::string text = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: tulko\r\n";
    if (c.header) text += std::string("X-Voz-Versao: ") + c.header + "\r\n";
    text += "\r\n";
    EXPECT_EQ(voz_protocol_version(head_of(text)), c.version);
  }
}

TEST(VozEvents, Texts) {
  EXPECT_EQ(voz_event_ola({}), R"({"ev":"ola","taxa":16000,"falando":[]})");
  EXPECT_EQ(voz_event_ola({"ana", "b.i-a_"}), R"({"ev":"ola","taxa":16000,"falando":["ana","b.i-a_"]})");
  EXPECT_EQ(voz_event_fala("ana"), R"({"ev":"fala","de":"ana"})");
  EXPECT_EQ(voz_event_fim("ana"), R"({"ev":"fim","de":"ana"})");
}

// Lag belongs to one receiver, not to the bus. `fast` takes each message right after it is
// published and misses nothing, while `slow` takes none until the end and overruns the four
// places.
TEST(VozBusAlone, LaggingReceiverLosesTheOldest) {
  VozBus bus(4);
  auto event = [](int i) {
    VozMessage m;
    m.bytes = std::make_shared<const std::string>(std::to_string(i));
    return m;
  };
  EXPECT_EQ(bus.publish(event(0)), 0u);  // nobody listens: dropped
  int notified = 0;
  // The callback runs once per publish, also for messages that later push out older ones, so it
  // reaches 7 although only 4 can still be read.
  auto slow = bus.subscribe([&] { ++notified; });
  auto fast = bus.subscribe();
  EXPECT_EQ(bus.receiver_count(), 2u);
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(bus.publish(event(i)), 2u);
    auto got = fast->try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*std::get<VozMessage>(*got).bytes, std::to_string(i));
  }
  EXPECT_EQ(notified, 7);
  EXPECT_FALSE(fast->ready());
  // 7 published, 4 kept: the slow one is told it lost 3, then gets 4..7.
  auto lag = slow->try_receive();
  ASSERT_TRUE(lag);
  ASSERT_TRUE(std::holds_alternative<VozReceiver::Lagged>(*lag));
  // The loss is reported once, ahead of the messages that were kept. After the report and messages
  // 4 to 7, the receiver is empty again.
  EXPECT_EQ(std::get<VozReceiver::Lagged>(*lag).lost, 3u);
  for (int i = 4; i <= 7; ++i) {
    auto got = slow->try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*std::get<VozMessage>(*got).bytes, std::to_string(i));
  }
  EXPECT_FALSE(slow->try_receive());
  // Destroying the receiver is what unsubscribes it; there is no separate call.
  slow.reset();
  EXPECT_EQ(bus.receiver_count(), 1u);
}

// ---------------------------------------------------------------------------
// Over TLS

std::string g_data_dir;
// Atomic because the test thread stores it while the server's threads read it through the clock
// function set in `VozEnvironment`.
std::atomic<std::int64_t> g_clock_offset_ms{0};  // added to the relay's clock

// Call this only after the process has entered its private namespace, so that the values apply
// there and not to the host.
void set_sysctl(const char* path, const char* value) {
  std::ofstream out(path);
  out << value;
}

// The order in SetUp matters: the namespace comes before the socket limits, and the relay's tick
// and clock are set before a listener exists that could read them.
class VozEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A failed ASSERT returns from SetUp at once, so without a private namespace the socket limits
    // below are never written.
    ASSERT_TRUE(testing::enter_private_netns()) << "needs root for a private network namespace";
    testing::ignore_broken_pipe();
    // Small socket buffers in this namespace, so a listener that stops
    // reading stalls the server's writes after a few pieces.
    set_sysctl("/proc/sys/net/ipv4/tcp_wmem", "4096 8192 8192");
    set_sysctl("/proc/sys/net/ipv4/tcp_rmem", "4096 8192 8192");
    g_data_dir = testing::make_temp_dir("voz-test");
    setenv("TULKO_DATA", g_data_dir.c_str(), 1);
    init_logging();
    // The returned optional holds a value only on failure, so an empty one means the database is
    // open.
    ASSERT_FALSE(open_database(g_data_dir).has_value());
    auto& s = voz_settings();
    // With a 20 ms tick, a pause of 100 ms in a test covers several looks at the clock and at the
    // limits.
    s.tick = 20ms;
    // Tests move time by storing an offset instead of waiting: 30000 makes the relay see a moment
    // 30 s later at once. The tests' own deadlines use the unshifted clock.
    s.now = [] { return Clock::now() + std::chrono::milliseconds(g_clock_offset_ms.load()); };
    testing::install_server_routes();
  }
  void TearDown() override { std::filesystem::remove_all(g_data_dir); }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new VozEnvironment);

const char* const kUsers[] = {"ana", "bia", "caio", "dani", "edu"};

// One listener and one set of tokens serve the whole suite; the connected devices, the log
// position and the clock offset belong to a single test. Relay settings are global to the process,
// so TearDown has to put back what a test changed.
class VozServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* user : kUsers) {
      // The session is created with a fingerprint computed from this very record, so the stored
      // record and the session agree. The 64 letters only fill the hash field; no test here logs
      // in with a PIN.
      const std::string record = std::string(R"({"nome":")") + user + R"(","pinHash":")" + std::string(64, 'a') +
                                 R"("})";
      auto db = lock_db();
      ASSERT_TRUE(db.put_record(Collection::Usuarios, user, record).ok());
      auto fp = pin_fingerprint(record);
      ASSERT_TRUE(fp);
      tokens_[user] = session_table().create(user, *fp, false);
    }
    // This session belongs to none of the stored users. The relay shows it as "instalacao", not
    // under the name "qualquer" given here, which the log check in RelayBetweenVersions confirms.
    tokens_["instalacao"] = session_table().create("qualquer", 0, true);

    HttpsTimings timings;
    timings.write = 10000ms;  // far beyond what a listener that reads ever waits
    timings.close = 200ms;
    auto config = std::get<TlsServerConfigPtr>(build_tls_server_config(testing::make_test_identity()));
    server_ = new testing::TestListener(config, timings);
    ASSERT_TRUE(server_->listening);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A jump left over from the previous test would otherwise make new connections start in a
    // shifted time.
    g_clock_offset_ms = 0;
    // Remembers where the log stands, so `log()` returns only lines written from here on and the
    // checks that a warning is absent ignore earlier tests.
    from_ = testing::log_cursor();
  }
  void TearDown() override {
    // Destroying the clients comes first, since the counters below can only reach zero once the
    // server has noticed that its connections are gone. It does so on its own threads, hence the
    // polling for up to 3 s.
    clients_.clear();
    auto until = Clock::now() + 3s;
    while ((active_connections.load() != 0 || voz_listener_count() != 0) && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(active_connections.load(), 0u);
    EXPECT_EQ(voz_listener_count(), 0u);
    // An hour is far more than the usual 120 s limit, so a turn left behind is not passed over
    // here as expired.
    EXPECT_TRUE(voz_current_speakers(Clock::now(), 1h).empty());
    // Restored only after the wait above, so relays that are still ending keep the values their
    // test chose.
    restart_pending = false;
    voz_settings().silence = 30000ms;
    voz_settings().speaker_limit = 120000ms;
  }

  static std::string upgrade_headers() {
    // A constant key is enough, because `WsClient::open` judges the handshake by its status alone.
    return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n";
  }
  // A name without a session yields an empty token and also adds that name to the map.
  static std::string bearer(const std::string& user) { return "Authorization: Bearer " + tokens_[user] + "\r\n"; }

  // A connected device of `user`; its "ola" event is in `ola`.
  struct Device {
    WsClient ws;
    std::string ola;
  };
  // The reference stays valid when more devices connect, because the vector holds pointers and not
  // the devices themselves. A failed handshake is recorded but does not stop the test, and `ola`
  // is then empty. Taking the greeting here means that the next read in a test starts with relay
  // events.
  Device& connect(const std::string& user, const std::string& query = "", const std::string& extra = "") {
    auto d = std::make_unique<Device>();
    EXPECT_TRUE(d->ws.open("/api/voz" + query, bearer(user) + upgrade_headers() + extra)) << d->ws.reply_head();
    auto hello = d->ws.read_frame();
    EXPECT_TRUE(hello);
    if (hello) {
      // 0x81 is the final-fragment bit 0x80 plus opcode 1, text.
      EXPECT_EQ(hello->first, 0x81);
      d->ola = hello->payload;
    }
    clients_.push_back(std::move(d));
    return *clients_.back();
  }

  std::string log() const { return testing::log_since(from_); }
  // Polls because the server's threads write the log at their own pace.
  bool wait_log(const std::string& text, std::chrono::milliseconds within = 2s) const {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline catches a line written during the final sleep.
    return log().find(text) != std::string::npos;
  }

  static std::string text_of(const std::optional<WsFrame>& f) { return f && f->opcode == 1 ? f->payload : "<none>"; }

  static inline testing::TestListener* server_ = nullptr;
  static inline std::map<std::string, std::string> tokens_;

  std::uint64_t from_ = 0;
  std::vector<std::unique_ptr<Device>> clients_;
};

// When an Authorization header is present it alone decides, whether the query token is good or
// bad; the query token counts only without that header.
TEST_F(VozServer, SessionAndHandshakeChecks) {
  // Has the 32 characters of a real token, so it is refused for being unknown and not for its
  // length. The 31-byte case cuts one character off a valid token instead.
  const std::string bad = std::string(32, 'f');
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"no session at all", "/api/voz", upgrade_headers(), 401, "entre com seu usuario e PIN"},
      {"unknown bearer token", "/api/voz", "Authorization: Bearer " + bad + "\r\n" + upgrade_headers(), 401,
       "sessao invalida: entre novamente"},
      {"bearer in lower case", "/api/voz", "Authorization: bearer " + tokens_["ana"] + "\r\n" + upgrade_headers(),
       401, "sessao invalida: entre novamente"},
      {"query token", "/api/voz?sessao=" + tokens_["ana"], upgrade_headers(), 101, ""},
      {"query token of 31 bytes", "/api/voz?sessao=" + tokens_["ana"].substr(1), upgrade_headers(), 401,
       "sessao invalida: entre novamente"},
      {"unknown query token", "/api/voz?sessao=" + bad, upgrade_headers(), 401, "sessao invalida: entre novamente"},
      {"the header decides over the query",
       "/api/voz?sessao=" + tokens_["ana"], "Authorization: Bearer " + bad + "\r\n" + upgrade_headers(), 401,
       "sessao invalida: entre novamente"},
      {"header with a bad query", "/api/voz?sessao=x", bearer("ana") + upgrade_headers(), 101, ""},
      {"not a WebSocket request", "/api/voz", bearer("ana"), 400, "esperado WebSocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws;
    // The result is ignored on purpose: `open` returns false for each refused case, and the status
    // tells more.
    ws.open(c.target, c.headers);
    EXPECT_EQ(ws.status(), c.status);
    if (c.status == 101) {
      EXPECT_EQ(text_of(ws.read_frame()), R"({"ev":"ola","taxa":16000,"falando":[]})");
      // The client's close frame makes the server end the accepted connection; a refused one ends
      // by itself. Both paths therefore meet at the same wait below.
      ws.send_frame(8, "");
    } else {
      EXPECT_EQ(ws.reply_body(), c.body);
      EXPECT_NE(ws.reply_head().find("Connection: close\r\n"), std::string::npos);
    }
    EXPECT_TRUE(ws.wait_closed(2000));
  }
  EXPECT_TRUE(wait_log("INFO  [voz] ana conectou (1 no rádio)"));
}

// Version 1 listeners receive the audio bytes as sent, while version 2 listeners get them behind
// the speaker's name.
TEST_F(VozServer, RelayBetweenVersions) {
  Device& ana = connect("ana");
  EXPECT_EQ(ana.ola, R"({"ev":"ola","taxa":16000,"falando":[]})");
  ASSERT_TRUE(ana.ws.send_text(R"({"fala":true})"));
  // Speakers receive their own "fala" too. Waiting for it proves the turn has begun before the
  // others connect, so their greetings must list ana.
  EXPECT_EQ(text_of(ana.ws.read_frame()), R"({"ev":"fala","de":"ana"})");

  Device& bia = connect("bia", "?v=2");
  // The query asks for 1 and the header for 2; the query wins, so caio must get plain audio.
  Device& caio = connect("caio", "?v=1", "X-Voz-Versao: 2\r\n");
  Device& dani = connect("dani", "", "X-Voz-Versao: 2\r\n");
  Device& inst = connect("instalacao", "?sessao=" + tokens_["instalacao"]);
  for (Device* d : {&bia, &caio, &dani, &inst}) {
    EXPECT_EQ(d->ola, R"({"ev":"ola","taxa":16000,"falando":["ana"]})");
  }
  EXPECT_TRUE(wait_log("INFO  [voz] bia conectou (2 no rádio)"));
  EXPECT_TRUE(wait_log("INFO  [voz] instalacao conectou (5 no rádio)"));

  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  const std::string audio = std::string("\x00\x01\xfe\xff", 4) + std::string(600, 'p');
  ASSERT_TRUE(ana.ws.send_binary(audio));
  ASSERT_TRUE(ana.ws.send_binary(""));  // ignored
  // One byte of name length, the name, then the audio: 1 + 3 + 604 = 608 bytes. The length byte is
  // a separate literal because the "a" of "ana" is a hex digit and would join the escape.
  const std::string v2 = std::string("\x03", 1) + "ana" + audio;
  struct Expect {
    Device* device;
    std::string bytes;
  };
  for (const auto& e : {Expect{&bia, v2}, Expect{&caio, audio}, Expect{&dani, v2}, Expect{&inst, audio}}) {
    auto f = e.device->ws.read_frame();
    ASSERT_TRUE(f);
    // 0x82 is a final frame with opcode 2, binary.
    EXPECT_EQ(f->first, 0x82);
    EXPECT_EQ(f->payload, e.bytes);
  }

  // The speaker gets no audio back but does get its own "fim".
  ASSERT_TRUE(ana.ws.send_text(R"({"fala":false})"));
  // For ana this is the next frame after her "fala", which proves that her audio was not sent back
  // to her.
  for (Device* d : {&ana, &bia, &caio, &dani, &inst}) {
    EXPECT_EQ(text_of(d->ws.read_frame()), R"({"ev":"fim","de":"ana"})");
  }

  // Audio without "fala": true is dropped; other texts only count as activity.
  ASSERT_TRUE(ana.ws.send_binary("sem turno"));
  ASSERT_TRUE(bia.ws.send_text("keep-alive"));
  // The value is the string "true" and not the boolean, so no turn starts and the binary frame
  // after it is dropped as well.
  ASSERT_TRUE(bia.ws.send_text(R"({"fala":"true"})"));
  ASSERT_TRUE(bia.ws.send_binary("nem assim"));
  ASSERT_TRUE(bia.ws.send_text(R"({"fala":false})"));  // not speaking: no "fim"
  // Nothing may arrive from any of the five frames above. The wait on caio has already given them
  // time, so a short look is enough for ana.
  EXPECT_FALSE(caio.ws.read_frame(300));
  EXPECT_FALSE(ana.ws.read_frame(50));

  // A newcomer sees nobody speaking now.
  Device& edu = connect("edu");
  EXPECT_EQ(edu.ola, R"({"ev":"ola","taxa":16000,"falando":[]})");
}

// However the speaker goes, the listeners must be told that the turn is over. bia stays connected
// and watches three endings: a cut connection, a proper close, and a protocol error, the only one
// logged as a warning.
TEST_F(VozServer, SpeakerLeavingSendsFim) {
  Device& bia = connect("bia");
  struct Case {
    const char* user;
    std::function<void(WsClient&)> leave;
    const char* log_line;
  };
  const Case cases[] = {
      {"ana", [](WsClient& ws) { ws.drop(); }, "INFO  [voz] ana saiu\n"},
      {"caio",
       [](WsClient& ws) {
         ASSERT_TRUE(ws.send_frame(9, "eco"));
         // Skips caio's own "fala" event, which is still unread at this point.
         auto pong = ws.read_until(10);
         ASSERT_TRUE(pong);
         EXPECT_EQ(pong->payload, "eco");
         // The two bytes are status code 1000, 0x03e8, high byte first. The server's own close
         // frame comes back without a payload.
         ASSERT_TRUE(ws.send_frame(8, std::string("\x03\xe8", 2)));
         auto close = ws.read_until(8);
         ASSERT_TRUE(close);
         EXPECT_EQ(close->payload, "");
         EXPECT_TRUE(ws.wait_closed(2000));
       },
       "INFO  [voz] caio saiu\n"},
      {"dani",
       [](WsClient& ws) {
         // Client frames must be masked; this one is not, so the server ends the connection and
         // logs the reason.
         ASSERT_TRUE(ws.send_raw(testing::client_frame(0x82, "x", false)));
         EXPECT_TRUE(ws.wait_closed(2000));
       },
       "WARN  [voz] dani saiu: quadro do cliente sem máscara"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_line);
    Device& speaker = connect(c.user);
    ASSERT_TRUE(speaker.ws.send_text(R"({"fala":true})"));
    EXPECT_EQ(text_of(bia.ws.read_frame()), fmt::format(R"({{"ev":"fala","de":"{}"}})", c.user));
    c.leave(speaker.ws);
    EXPECT_EQ(text_of(bia.ws.read_frame()), fmt::format(R"({{"ev":"fim","de":"{}"}})", c.user));
    EXPECT_TRUE(wait_log(c.log_line));
  }
  EXPECT_EQ(log().find("WARN  [voz] ana"), std::string::npos);
}

TEST_F(VozServer, TurnEndsAtTheLimit) {
  voz_settings().silence = std::chrono::hours(1);  // the clock jumps by minutes here
  Device& bia = connect("bia");
  Device& ana = connect("ana");
  ASSERT_TRUE(ana.ws.send_text(R"({"fala":true})"));
  EXPECT_EQ(text_of(bia.ws.read_frame()), R"({"ev":"fala","de":"ana"})");

  // A start that lies after now still counts as speaking.
  g_clock_offset_ms = -5000;
  EXPECT_EQ(connect("dani").ola, R"({"ev":"ola","taxa":16000,"falando":["ana"]})");

  // 119 s into the turn is just below the 120 s limit, so audio still passes and a newcomer still
  // sees ana speaking.
  g_clock_offset_ms = 119000;
  ASSERT_TRUE(ana.ws.send_binary("ainda"));
  auto f = bia.ws.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "ainda");
  EXPECT_EQ(connect("caio").ola, R"({"ev":"ola","taxa":16000,"falando":["ana"]})");

  g_clock_offset_ms = 120000;
  // The list of speakers is checked against the limit when edu connects: ana is left out although
  // bia has not yet read a "fim".
  EXPECT_EQ(connect("edu").ola, R"({"ev":"ola","taxa":16000,"falando":[]})");
  ASSERT_TRUE(ana.ws.send_binary("tarde demais"));
  // bia's next frame is the "fim", so the late audio was not relayed. The turn stays over, and the
  // piece after it is dropped too.
  EXPECT_EQ(text_of(bia.ws.read_frame()), R"({"ev":"fim","de":"ana"})");
  ASSERT_TRUE(ana.ws.send_binary("depois"));
  EXPECT_FALSE(bia.ws.read_frame(300));
}

// The limit runs from each device's own last message. bia writes at 20 s, so at 30 s she has been
// quiet for 10 s and stays, while ana reaches 30 s and is cut off.
TEST_F(VozServer, SilenceEndsTheConnection) {
  Device& ana = connect("ana");
  Device& bia = connect("bia");
  ASSERT_TRUE(ana.ws.send_text(R"({"fala":true})"));
  EXPECT_EQ(text_of(bia.ws.read_frame()), R"({"ev":"fala","de":"ana"})");

  g_clock_offset_ms = 20000;
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(bia.ws.send_text("keep-alive"));
  // Gives the server time to handle bia's text while its clock still shows 20 s. Handled after the
  // jump, it could come too late to save her connection.
  std::this_thread::sleep_for(100ms);
  g_clock_offset_ms = 30000;
  // ana has been silent for 30 s, bia for 10 s.
  EXPECT_TRUE(ana.ws.wait_closed(2000));
  EXPECT_EQ(text_of(bia.ws.read_frame()), R"({"ev":"fim","de":"ana"})");
  EXPECT_TRUE(wait_log("WARN  [voz] ana saiu: aparelho em silêncio"));
  EXPECT_FALSE(bia.ws.read_frame(200));
  // A timeout and a closed connection both give no frame, so this tells them apart.
  EXPECT_FALSE(bia.ws.ended());
}

TEST_F(VozServer, RestartPendingEndsEveryRelay) {
  Device& ana = connect("ana");
  Device& bia = connect("bia");
  Device& caio = connect("caio", "?v=2");
  ASSERT_TRUE(ana.ws.send_text(R"({"fala":true})"));
  EXPECT_EQ(text_of(bia.ws.read_frame()), R"({"ev":"fala","de":"ana"})");
  const auto start = Clock::now();
  restart_pending = true;
  for (Device* d : {&ana, &bia, &caio}) EXPECT_TRUE(d->ws.wait_closed(2000));
  // A relay notices the flag without any traffic from its device; the short tick keeps that well
  // below a second.
  EXPECT_LT(Clock::now() - start, 1s);
  for (const char* user : {"ana", "bia", "caio"}) {
    EXPECT_TRUE(wait_log(std::string("INFO  [voz] ") + user + " saiu\n")) << user;
  }
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

// A listener that stops reading loses pieces beyond the bus's 64 and is told
// so in the log; a listener that reads gets every piece meanwhile.
TEST_F(VozServer, StalledListenerLagsAlone) {
  // This device reads nothing until all pieces are sent, so its socket buffers fill up and its
  // relay gets stuck writing.
  Device& stalled = connect("edu", "", "");
  Device& fast = connect("bia");
  Device& ana = connect("ana");
  ASSERT_TRUE(ana.ws.send_text(R"({"fala":true})"));
  EXPECT_EQ(text_of(fast.ws.read_frame()), R"({"ev":"fala","de":"ana"})");

  constexpr int kPieces = 300;
  std::atomic<bool> fast_ok{true};
  std::atomic<int> fast_got{0};
  std::thread reader([&] {
    while (fast_got < kPieces) {
      auto f = fast.ws.read_frame(3000);
      // Each piece starts with its number in four digits. After 12 pieces the next must begin with
      // "0012", so a lost, repeated or reordered piece shows at once.
      if (!f || f->opcode != 2 || f->payload.substr(0, 4) != fmt::format("{:04}", fast_got.load())) {
        fast_ok = false;
        return;
      }
      ++fast_got;
    }
  });
  // With the number in front, a piece has 4004 bytes, about 1.2 MB for all 300. That is far more
  // than the 8 KB socket buffers and the bus's 64 places can hold for a stalled listener.
  const std::string body(4000, 'v');
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(ana.ws.send_binary(fmt::format("{:04}", i) + body));
    // Paces the speaker so that a listener that reads can stay within the bus's 64 places.
    std::this_thread::sleep_for(1ms);
  }
  const auto sent = Clock::now();
  reader.join();
  EXPECT_TRUE(fast_ok);
  EXPECT_EQ(fast_got, kPieces);
  // The write timeout is 10 s, so a relay that made everyone wait for the stalled device would
  // overrun these 3 s.
  EXPECT_LT(Clock::now() - sent, 3000ms) << "the reading listener waited for the stalled one";

  // The stalled one now reads what it can: together with what it lost, that
  // is every message of the bus ("fala" and the pieces).
  int received = 0;
  while (stalled.ws.read_frame(300)) ++received;
  // Reading frees the stalled relay, which only then gets to find and log its loss.
  ASSERT_TRUE(wait_log("[voz] edu: "));
  const std::string text = log();
  const std::string prefix = "WARN  [voz] edu: ";
  int lost = 0;
  // The loss may be spread over several warnings, so their numbers are added up.
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const int n = std::atoi(text.c_str() + at + prefix.size());
    EXPECT_GT(n, 0);
    EXPECT_NE(text.find(fmt::format("{}{} pedaços de voz perdidos (rede lenta)\n", prefix, n), at), std::string::npos);
    lost += n;
  }
  EXPECT_GT(lost, 0);
  // For instance, 90 frames received and 211 reported lost make 301: the 300 pieces and the one
  // "fala".
  EXPECT_EQ(received + lost, kPieces + 1);
  EXPECT_EQ(text.find("[voz] bia: "), std::string::npos);
}

}  // namespace
}  // namespace local_server
