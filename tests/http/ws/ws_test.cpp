// WebSocket: the frame reader on bytes alone, the frame writer, and the
// handshake, reader task and writers over real TLS on port 443 inside a
// private network namespace of this test process.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/https.h"
#include "http/request.h"
#include "http/websocket.h"
#include "logger/logger.h"
#include "test_support.h"
#include "ws_client.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::client_frame;
using testing::WsClient;

// ---------------------------------------------------------------------------
// Bytes alone

WsMessage take_message(WsReader& reader) {
  // take() gives nothing while no whole frame is buffered, otherwise a message or an error.
  // Callers use this helper where a message must be ready, so both other outcomes fail the test.
  auto got = reader.take();
  EXPECT_TRUE(got.has_value());
  if (!got) return {};
  // The text after << is evaluated only when the expectation fails. That matters here, because
  // std::get<WsError> would throw on a variant that holds a message.
  EXPECT_TRUE(std::holds_alternative<WsMessage>(*got)) << std::get<WsError>(*got).text();
  // After a failed expectation an empty message goes back, so the calling test runs on and reports
  // its own comparisons too.
  if (!std::holds_alternative<WsMessage>(*got)) return {};
  return std::get<WsMessage>(*got);
}

TEST(WsFrames, AcceptValueOfTheRfcSample) {
  EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key is trimmed first.
  EXPECT_EQ(ws_accept_value("  dGhlIHNhbXBsZSBub25jZQ==\t"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Each case feeds its bytes in one piece to a fresh reader and takes once, so no case depends on
// what an earlier one left buffered. Where `error` is set, it must come back as both the protocol
// text and text().
TEST(WsFrames, ReaderOutcomes) {
  const std::string big8192(8192, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string_view> error;  // none: a message
    WsMessage::Kind kind = WsMessage::Kind::Text;
    std::string payload{};
  };
  // 16-bit form announcing 8193 bytes: refused on the header alone.
  const std::string len8193 = std::string("\x82\xfe\x20\x01", 4);
  // Second byte 0xff is the mask bit plus 127, which selects the 64-bit length; the eight bytes
  // after it announce length 0. The refusal therefore rests on the form and not on the size, and
  // it comes before any mask key has arrived.
  const std::string len64 = std::string("\x82\xff", 2) + std::string(8, '\0');
  // The first argument of client_frame is FIN (0x80) plus the opcode: 0x81 is a whole text frame,
  // 0x01 the same without FIN, 0x80 a continuation. 0xf1 sets the three reserved bits on top of
  // 0x81 and still has to read as text.
  const Case cases[] = {
      {"text", client_frame(0x81, "olá"), std::nullopt, WsMessage::Kind::Text, "olá"},
      {"binary", client_frame(0x82, std::string("\x00\xff\x10", 3)), std::nullopt, WsMessage::Kind::Binary,
       std::string("\x00\xff\x10", 3)},
      {"empty binary", client_frame(0x82, ""), std::nullopt, WsMessage::Kind::Binary, ""},
      {"ping keeps its payload", client_frame(0x89, "p1"), std::nullopt, WsMessage::Kind::Ping, "p1"},
      {"pong drops its payload", client_frame(0x8a, "x"), std::nullopt, WsMessage::Kind::Pong, ""},
      {"close drops its status", client_frame(0x88, "\x03\xe8"), std::nullopt, WsMessage::Kind::Close, ""},
      {"reserved bits are not looked at", client_frame(0xf1, "r"), std::nullopt, WsMessage::Kind::Text, "r"},
      {"8192 bytes in the 16-bit form", client_frame(0x82, big8192), std::nullopt, WsMessage::Kind::Binary, big8192},
      {"without mask", client_frame(0x81, "a", false), kWsUnmasked},
      {"8193 bytes", len8193, kWsTooLarge},
      {"64-bit length form", len64, kWsTooLarge},
      {"64-bit length form even when small", std::string("\x82\xff\0\0\0\0\0\0\0\x01", 10), kWsTooLarge},
      {"without FIN", client_frame(0x01, "a"), kWsFragmented},
      {"continuation", client_frame(0x80, "a"), kWsBadOpcode},
      {"opcode 3", client_frame(0x83, "a"), kWsBadOpcode},
      {"opcode 11", client_frame(0x8b, "a"), kWsBadOpcode},
      {"invalid UTF-8", client_frame(0x81, "\xc3\x28"), kWsBadText},
      {"UTF-8 cut short", client_frame(0x81, "ol\xc3"), kWsBadText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsReader reader;
    reader.feed(c.bytes);
    auto got = reader.take();
    ASSERT_TRUE(got.has_value());
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<WsError>(*got));
      const auto& e = std::get<WsError>(*got);
      EXPECT_EQ(e.kind, WsError::Kind::Protocol);
      EXPECT_EQ(e.protocol, *c.error);
      EXPECT_EQ(e.text(), std::string(*c.error));
    } else {
      ASSERT_TRUE(std::holds_alternative<WsMessage>(*got));
      const auto& m = std::get<WsMessage>(*got);
      EXPECT_EQ(m.kind, c.kind);
      EXPECT_EQ(m.payload, c.payload);
      // Nothing may stay buffered after a message, even where the payload is dropped as for pong
      // and close; leftover bytes would be read as the header of the next frame.
      EXPECT_EQ(reader.pending(), 0u);
    }
  }
}

// The mask key repeats every four bytes, so code that unmasks several bytes at a time has to treat
// the tail apart. Lengths 0 to 40 give every remainder for 4-, 8- and 16-byte steps, the empty
// payload included.
TEST(WsFrames, UnmasksEveryLengthAroundAWord) {
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string payload(length, '\0');
    // Neighbouring bytes differ, so a key applied at the wrong offset shows up. For length 3 the
    // payload is 3, 40, 77.
    for (std::size_t k = 0; k < length; ++k) payload[k] = static_cast<char>((k * 37 + length) & 0xff);
    WsReader reader;
    reader.feed(client_frame(0x82, payload));
    EXPECT_EQ(take_message(reader).payload, payload) << length;
  }
}

TEST(WsFrames, TwoFramesInOneReadThenTheRestOfAThird) {
  WsReader reader;
  // With 300 bytes of payload this frame has an 8-byte header: two fixed bytes, two of length and
  // four of mask key. The 5 bytes fed first stop after one byte of the key.
  const std::string third = client_frame(0x82, std::string(300, 'z'));
  reader.feed(client_frame(0x81, "um") + client_frame(0x89, "dois") + third.substr(0, 5));
  EXPECT_EQ(take_message(reader).payload, "um");
  auto second = take_message(reader);
  EXPECT_EQ(second.kind, WsMessage::Kind::Ping);
  EXPECT_EQ(second.payload, "dois");
  // An incomplete frame gives nothing and must leave its 5 bytes in place, since the next feed
  // carries only the remainder.
  EXPECT_FALSE(reader.take().has_value());
  EXPECT_EQ(reader.pending(), 5u);
  reader.feed(third.substr(5));
  EXPECT_EQ(take_message(reader).payload, std::string(300, 'z'));
  EXPECT_FALSE(reader.take().has_value());
}

// The first frame takes 211 bytes (8 of header, 203 of payload) and the second 7. Feeding single
// bytes must yield the first message exactly at byte 211, neither earlier nor later, and the
// second only with byte 218.
TEST(WsFrames, FrameFedOneByteAtATime) {
  WsReader reader;
  const std::string payload = std::string(200, 'x') + "fim";
  const std::string bytes = client_frame(0x81, payload) + client_frame(0x81, "b");
  // The loop stops one byte short of the end; the last byte is fed below, where the second message
  // is due.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    reader.feed(bytes.substr(i, 1));
    if (i + 1 == bytes.size() - client_frame(0x81, "b").size()) {
      EXPECT_EQ(take_message(reader).payload, payload);
    } else {
      EXPECT_FALSE(reader.take().has_value()) << "at byte " << i;
    }
  }
  reader.feed(bytes.substr(bytes.size() - 1));
  EXPECT_EQ(take_message(reader).payload, "b");
}

// The length sits in the second byte up to 125 (0x7d). From 126 on that byte is 0x7e and two
// big-endian bytes follow, so 126 becomes 00 7e. The mask bit stays clear, as these are server
// frames.
TEST(WsFrames, WriterLengthForms) {
  struct Case {
    std::size_t n;
    std::string header;
  };
  const Case cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {70000, "\x82\x7e\xff\xff"},  // cut to 65535
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string payload(c.n, '\0');
    for (std::size_t i = 0; i < c.n; ++i) payload[i] = static_cast<char>(i * 7);
    const std::string frame = ws_frame_bytes(WsOpcode::Binary, payload);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
    // substr stops at the end of a shorter payload, so this one comparison covers both the whole
    // payloads and the one that is cut.
    EXPECT_EQ(frame.substr(c.header.size()), payload.substr(0, 65535));
  }
  EXPECT_EQ(ws_frame_bytes(WsOpcode::Close, ""), std::string("\x88\x00", 2));
  EXPECT_EQ(ws_frame_bytes(WsOpcode::Text, "oi"), "\x81\x02oi");
  EXPECT_EQ(ws_frame_bytes(WsOpcode::Pong, "p"), "\x8a\x01p");
}

// ---------------------------------------------------------------------------
// Over TLS

std::string g_data_dir;

// Sets up the process once for all tests. GoogleTest runs this SetUp before any SetUpTestSuite, so
// the network namespace and TULKO_DATA are in place before WsServer creates its listener.
class WsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(testing::enter_private_netns()) << "needs root for a private network namespace";
    testing::ignore_broken_pipe();
    g_data_dir = testing::make_temp_dir("ws-test");
    setenv("TULKO_DATA", g_data_dir.c_str(), 1);
    init_logging();
  }
  void TearDown() override { std::filesystem::remove_all(g_data_dir); }
};
// Registration happens during static initialisation, before the tests start. GoogleTest takes
// ownership of the environment and deletes it, so the pointer must not be deleted here.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new WsEnvironment);

// With this token co_await returns the error code in a tuple instead of throwing it. A cancelled
// timer is an ordinary wake-up in echo, not an exception.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Echoes every message through a WsLink; on /ws/ticker it also sends a text
// frame "tick" every 2 ms whatever the client does, so the reader is
// interrupted again and again in the middle of frames.
asio::awaitable<void> echo(HttpsConnection& conn, bool ticker) {
  auto ex = co_await asio::this_coro::executor;
  // The timer serves as an event: the link's callback cancels it, which ends a pending wait early.
  // It is declared before the link and so outlives it, as the callback holds a reference to it.
  asio::steady_timer event(ex);
  WsLink link(conn, [&event] { event.cancel(); });
  link.start(ex);
  for (;;) {
    // cancel() only reaches a wait that is already pending, so a message that comes in during a
    // send leaves no trace in the timer. The loop therefore asks take() first each time round and
    // waits only when there is nothing to handle.
    if (auto got = link.take()) {
      if (const auto* error = std::get_if<WsError>(&*got)) {
        // The reader's error goes to the client as a text frame, which is how
        // ReaderErrorsReachTheRoute sees it: "fim" for the end of the stream, "erro:" and the text
        // for the rest. Then the loop ends and the close frame follows.
        const std::string report =
            error->kind == WsError::Kind::EndOfStream ? std::string("fim") : "erro:" + error->text();
        (void)co_await link.send_text(report);
        break;
      }
      const auto& m = std::get<WsMessage>(*got);
      std::error_code ec;
      if (m.kind == WsMessage::Kind::Close) break;
      // At most one of these sends runs, as a message has one kind. A pong matches none of them,
      // so ec stays clear and the loop goes on.
      if (m.kind == WsMessage::Kind::Text) ec = co_await link.send_text(m.payload);
      if (m.kind == WsMessage::Kind::Binary) ec = co_await link.send_frame(WsOpcode::Binary, m.payload);
      if (m.kind == WsMessage::Kind::Ping) ec = co_await link.send_pong(m.payload);
      if (ec) break;
      continue;
    }
    event.expires_after(ticker ? 2ms : 10s);
    auto [ec] = co_await event.async_wait(kTuple);
    // An error here means the wait was cancelled, so there may be something to take. Without the
    // ticker, running out the 10 s merely starts another round; only an undisturbed 2 ms wait goes
    // on to send "tick".
    if (ec || !ticker) continue;
    const std::error_code sent = co_await link.send_text("tick");
    if (sent) break;
  }
  (void)co_await link.send_close();
  // The link is stopped before it and the timer go out of scope, because its callback still refers
  // to the timer.
  co_await link.stop();
}

// The route under test. A failed handshake hands its error code to the caller, while a refused one
// counts as success, because the client has had its 400 reply. /ws/big writes a single frame and a
// close without a WsLink; other paths run echo.
asio::awaitable<std::error_code> ws_handler(HttpsConnection& conn, RequestHead& head) {
  conn.keep_alive = false;
  auto accepted = co_await ws_accept(conn, head);
  if (const auto* ec = std::get_if<std::error_code>(&accepted)) co_return *ec;
  if (std::get<WsAccept>(accepted) == WsAccept::Refused) co_return std::error_code{};
  const std::string_view path = head.request_path();
  if (path == "/ws/big") {
    std::string payload(70000, '\0');
    // Taking i modulo 251 gives a pattern that does not line up with powers of two, so a block
    // that is repeated or shifted by such a size is noticed.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
    if (auto ec = co_await ws_send_frame(conn, WsOpcode::Binary, payload)) co_return ec;
    co_return co_await ws_send_close(conn);
  }
  co_await echo(conn, path == "/ws/ticker");
  co_return std::error_code{};
}

// No limit here is longer than the 2000 ms that the tests give wait_closed and that TearDown gives
// to open connections.
HttpsTimings test_timings() {
  HttpsTimings t;
  t.handshake = 2000ms;
  t.first_request = 2000ms;
  t.write = 2000ms;
  t.close = 200ms;
  t.bind_retry = 100ms;
  return t;
}

// One listener serves the whole suite. It is held in a static pointer because GoogleTest makes a
// new fixture object for each test, and it is deleted after the last one.
class WsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto config = std::get<TlsServerConfigPtr>(build_tls_server_config(testing::make_test_identity()));
    server_ = new testing::TestListener(config, test_timings(), &ws_handler);
    ASSERT_TRUE(server_->listening);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    // The clients are locals of the test body and gone by now, but the server notices the end of a
    // connection on its own time. Polling for up to 2 s lets it finish; a count still above zero
    // then fails this test and not a later one.
    auto until = Clock::now() + 2s;
    while (active_connections.load() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(active_connections.load(), 0u) << "a connection was left open";
  }

  static constexpr std::string_view kUpgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";

  static inline testing::TestListener* server_ = nullptr;
};

// The request has no Connection header, an upgrade value in mixed case and spaces round the key.
// The reply head must still match byte for byte, with the accept value that belongs to the trimmed
// key.
TEST_F(WsServer, HandshakeReplyBytes) {
  WsClient c;
  ASSERT_TRUE(c.open("/ws/echo",
                     "Upgrade: WebSocket\r\nSec-WebSocket-Key:  dGhlIHNhbXBsZSBub25jZQ== \r\n"
                     "Sec-WebSocket-Version: 13\r\n"));
  EXPECT_EQ(c.reply_head(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ASSERT_TRUE(c.send_text("olá"));
  auto echo = c.read_frame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, 0x81);
  EXPECT_EQ(echo->payload, "olá");
  ASSERT_TRUE(c.send_frame(8, ""));
  auto close = c.read_until(8);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, "");
  EXPECT_TRUE(c.wait_closed(2000));
}

// The key is measured after trimming and may have 1 to 64 bytes: "a" passes, so it need not decode
// to anything, while a lone space counts as empty. The upgrade value must match as a whole,
// without regard to case, and the version must be 13.
TEST_F(WsServer, HandshakeTable) {
  const std::string key64(64, 'k');
  struct Case {
    const char* name;
    std::string headers;
    bool upgraded;
  };
  const Case cases[] = {
      {"Upgrade in capitals, no Connection header",
       "Upgrade: WEBSOCKET\r\nSec-WebSocket-Key: a\r\nSec-WebSocket-Version: 13\r\n", true},
      {"64-byte key", "Upgrade: websocket\r\nSec-WebSocket-Key: " + key64 + "\r\nSec-WebSocket-Version: 13\r\n", true},
      {"65-byte key",
       "Upgrade: websocket\r\nSec-WebSocket-Key: " + key64 + "k\r\nSec-WebSocket-Version: 13\r\n", false},
      {"empty key", "Upgrade: websocket\r\nSec-WebSocket-Key:  \r\nSec-WebSocket-Version: 13\r\n", false},
      {"no key", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", false},
      {"version 8", "Upgrade: websocket\r\nSec-WebSocket-Key: a\r\nSec-WebSocket-Version: 8\r\n", false},
      {"no version", "Upgrade: websocket\r\nSec-WebSocket-Key: a\r\n", false},
      {"Upgrade websockets", "Upgrade: websockets\r\nSec-WebSocket-Key: a\r\nSec-WebSocket-Version: 13\r\n", false},
      {"no Upgrade", "Sec-WebSocket-Key: a\r\nSec-WebSocket-Version: 13\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client;
    EXPECT_EQ(client.open("/ws/echo", c.headers), c.upgraded);
    if (c.upgraded) {
      EXPECT_EQ(client.status(), 101);
      // An accepted connection stays in echo until a close frame arrives, so the client sends one;
      // a refused connection is ended by the server alone.
      client.send_frame(8, "");
    } else {
      EXPECT_EQ(client.status(), 400);
      EXPECT_EQ(client.reply_body(), "esperado WebSocket");
    }
    EXPECT_TRUE(client.wait_closed(2000));
  }
}

// Three frames leave in one send, so the server may find several messages in one read. echo awaits
// each send before it takes the next message, hence the replies come in the order of the frames,
// with the ping answered by a pong (0x8a).
TEST_F(WsServer, TwoFramesInOneWriteAndPing) {
  WsClient c;
  ASSERT_TRUE(c.open("/ws/echo", kUpgrade));
  ASSERT_TRUE(c.send_raw(client_frame(0x81, "primeiro") + client_frame(0x82, "segundo") + client_frame(0x89, "p")));
  auto a = c.read_frame();
  auto b = c.read_frame();
  auto p = c.read_frame();
  ASSERT_TRUE(a && b && p);
  EXPECT_EQ(a->first, 0x81);
  EXPECT_EQ(a->payload, "primeiro");
  EXPECT_EQ(b->first, 0x82);
  EXPECT_EQ(b->payload, "segundo");
  EXPECT_EQ(p->first, 0x8a);
  EXPECT_EQ(p->payload, "p");
  c.send_frame(8, "");
  EXPECT_TRUE(c.wait_closed(2000));
}

// Frames dribbled in small pieces with pauses while the server writes every
// 2 ms: every interrupted read must keep what it had read.
TEST_F(WsServer, SplitFramesSurviveConstantWrites) {
  WsClient c;
  ASSERT_TRUE(c.open("/ws/ticker", kUpgrade));
  std::vector<std::string> payloads;
  std::string wire;
  for (int i = 0; i < 6; ++i) {
    std::string p = "mensagem " + std::to_string(i) + ":";
    // The payloads grow from 51 to 301 bytes in steps of 50. The first two fit the 7-bit length
    // and the other four need the 16-bit form, so both header forms get split.
    for (int j = 0; j < 40 + 50 * i; ++j) p.push_back(static_cast<char>('a' + (i * 7 + j) % 26));
    payloads.push_back(p);
    wire += client_frame(0x81, p);
  }
  std::size_t pos = 0;
  std::size_t step = 1;
  while (pos < wire.size()) {
    std::size_t n = std::min(step, wire.size() - pos);
    ASSERT_TRUE(c.send_raw(wire.substr(pos, n)));
    pos += n;
    // The piece size runs 1, 2 and so on to 7 and then starts again, so cuts fall at changing
    // places in headers, mask keys and payloads. The 1100 bytes go out in 277 pieces with at least
    // 1 ms between them, long enough for many ticks.
    step = step % 7 + 1;
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::string> echoed;
  while (echoed.size() < payloads.size()) {
    auto f = c.read_frame(3000);
    ASSERT_TRUE(f) << "after " << echoed.size() << " echoes";
    // Ticks arrive between the echoes in no fixed number and are dropped by their text, which no
    // payload here equals. What is left must be the payloads in sending order.
    if (f->payload != "tick") echoed.push_back(f->payload);
  }
  EXPECT_EQ(echoed, payloads);
  c.send_frame(8, "");
  EXPECT_TRUE(c.wait_closed(2000));
}

TEST_F(WsServer, ReaderErrorsReachTheRoute) {
  {
    SCOPED_TRACE("unmasked frame");
    WsClient c;
    ASSERT_TRUE(c.open("/ws/echo", kUpgrade));
    ASSERT_TRUE(c.send_raw(client_frame(0x81, "a", false)));
    auto f = c.read_until(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "erro:quadro do cliente sem máscara");
    EXPECT_TRUE(c.wait_closed(2000));
  }
  {
    SCOPED_TRACE("end of stream inside a frame");
    WsClient c;
    ASSERT_TRUE(c.open("/ws/echo", kUpgrade));
    // The frame has 12 bytes; the 4 sent are the two fixed header bytes and half of the mask key,
    // so the stream ends before the header is complete.
    ASSERT_TRUE(c.send_raw(client_frame(0x81, "abcdef").substr(0, 4)));
    c.drop_write();  // TCP half-close, no close-notify
    auto f = c.read_until(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "fim");
    EXPECT_TRUE(c.wait_closed(2000));
  }
}

TEST_F(WsServer, LongPayloadIsCutTo65535) {
  WsClient c;
  ASSERT_TRUE(c.open("/ws/big", kUpgrade));
  auto f = c.read_frame(3000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 0x82);
  // The header and the payload must agree on 65535. If only the payload were cut, the client would
  // wait for bytes that never come.
  EXPECT_EQ(f->length_field, 65535u);
  ASSERT_EQ(f->payload.size(), 65535u);
  bool same = true;
  for (std::size_t i = 0; i < f->payload.size(); ++i) {
    if (f->payload[i] != static_cast<char>(i % 251)) same = false;
  }
  EXPECT_TRUE(same);
  // The very next frame must be the close. Had the 4465 bytes beyond the limit been sent as well,
  // they would be read here as a frame header.
  auto close = c.read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_TRUE(c.wait_closed(2000));
}

}  // namespace
}  // namespace local_server
