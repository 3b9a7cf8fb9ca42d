/*
 * Upgrades an HTTPS connection to WebSocket and then exchanges frames on it. Received bytes go
 * from tls_read into a WsReader, which cuts them into unmasked messages or an error; WsLink queues
 * those results until its owner takes them. Outgoing frames are built in one buffer, written and
 * flushed. Within WsLink, a spawned coroutine does the reading, and writers coordinate with it
 * through flags in the shared State and two timers used as wake-ups. ws_accept has to report
 * Upgraded before frames are exchanged, and stop has to be awaited before a started link is
 * destroyed.
 */
#include "http/websocket.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <deque>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/response.h"
#include "logger/logger.h"
#include "runtime/spawn.h"
#include "text/text.h"

namespace local_server {

namespace {

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64_standard(const unsigned char* data, std::size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes gives four characters. A 20-byte digest takes 28: six full
  // groups, then two left-over bytes that end in one '='.
  out.reserve((len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = len - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The error keeps only a view of the text, so callers pass constants with static lifetime.
WsError protocol_error(std::string_view text) { return WsError{WsError::Kind::Protocol, text, {}}; }

}  // namespace

std::string WsError::text() const {
  switch (kind) {
    case Kind::Protocol: return std::string(protocol);
    case Kind::Io: return io.message();
    case Kind::EndOfStream: break;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reader

void WsReader::feed(std::string_view bytes) {
  // Consumed bytes are dropped here rather than in take. When everything was consumed, clearing
  // costs no move.
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= pending_.size() / 2) {
    // Erasing waits until about half the buffer is consumed, so the bytes moved stay in proportion
    // to the bytes already used: with 100 held and 60 consumed, 40 move.
    pending_.erase(0, start_);
    start_ = 0;
  }
  pending_.append(bytes);
}

// Works only on buffered bytes and moves start_ only for a finished message. When it asks for more
// bytes or reports an error, the frame stays in place, so a later call parses it again from its
// first byte.
std::optional<WsReadResult> WsReader::take() {
  const auto* p = reinterpret_cast<const unsigned char*>(pending_.data()) + start_;
  const std::size_t have = pending_.size() - start_;
  if (have < 2) return std::nullopt;
  const unsigned char b0 = p[0], b1 = p[1];
  if ((b1 & 0x80) == 0) return protocol_error(kWsUnmasked);
  std::size_t header = 2;
  std::size_t length = b1 & 0x7f;
  if (length == 127) return protocol_error(kWsTooLarge);
  if (length == 126) {
    if (have < 4) return std::nullopt;
    // The extended length is big-endian: bytes 1 and 0 mean 256, for a total of 4 + 4 + 256 = 264
    // bytes. Checking the limit here refuses a large frame before its body is buffered.
    length = (std::size_t{p[2]} << 8) | p[3];
    if (length > kWsMaxPayload) return protocol_error(kWsTooLarge);
    header = 4;
  }
  const std::size_t total = header + 4 + length;
  if (have < total) return std::nullopt;

  const unsigned char* mask = p + header;
  const unsigned char* body = mask + 4;
  // FIN and the opcode are judged only once the whole frame has arrived, while a missing mask or
  // an excessive length is reported from the header alone.
  if ((b0 & 0x80) == 0) return protocol_error(kWsFragmented);
  WsMessage message;
  switch (b0 & 0x0f) {
    case 1: message.kind = WsMessage::Kind::Text; break;
    case 2: message.kind = WsMessage::Kind::Binary; break;
    case 8: message.kind = WsMessage::Kind::Close; break;
    case 9: message.kind = WsMessage::Kind::Ping; break;
    case 10: message.kind = WsMessage::Kind::Pong; break;
    default: return protocol_error(kWsBadOpcode);
  }
  if (message.kind != WsMessage::Kind::Pong && message.kind != WsMessage::Kind::Close) {
    message.payload.resize(length);
    char* out = message.payload.data();
    // Eight bytes at a time: the mask repeats every four, so twice in a word.
    std::uint64_t mask8 = 0;
    // Copying the mask twice with memcpy keeps its bytes in memory order, so the word-wide XOR
    // gives the same result on any byte order.
    std::memcpy(&mask8, mask, 4);
    std::memcpy(reinterpret_cast<unsigned char*>(&mask8) + 4, mask, 4);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, body + i, 8);
      word ^= mask8;
      std::memcpy(out + i, &word, 8);
    }
    // The loop above stops at a multiple of eight, so i & 3 is still in step with the mask. A
    // length of 11 takes one word, then bytes 8 to 10 with mask bytes 0 to 2.
    for (; i < length; ++i) out[i] = static_cast<char>(body[i] ^ mask[i & 3]);
    if (message.kind == WsMessage::Kind::Text && !utf8_valid(message.payload)) return protocol_error(kWsBadText);
  }
  start_ += total;
  return message;
}

asio::awaitable<WsReadResult> ws_read_message(HttpsConnection& conn, WsReader& reader) {
  for (;;) {
    // Buffered bytes are tried before the socket, because one read can bring several frames;
    // reading first could wait for data while a complete message is already held.
    if (auto message = reader.take()) co_return std::move(*message);
    auto got = co_await tls_read(conn, reader.chunk_);
    if (got.error) co_return WsError{WsError::Kind::Io, {}, got.error};
    if (got.count == 0) co_return WsError{WsError::Kind::EndOfStream, {}, {}};
    reader.feed({reader.chunk_.data(), got.count});
  }
}

// ---------------------------------------------------------------------------
// Handshake and writers

std::string ws_accept_value(std::string_view key) {
  std::string input(trim_unicode(key));
  input.append(kWsGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // EVP_Digest returns 1 on success. Without a digest no valid reply exists, so failure ends in
  // panic instead of an error result.
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) {
    panic("SHA-1 indisponível");
  }
  return base64_standard(digest, digest_len);
}

asio::awaitable<std::variant<WsAccept, std::error_code>> ws_accept(HttpsConnection& conn, const RequestHead& head) {
  auto upgrade = head.header_value("Upgrade");
  auto key = head.header_value("Sec-WebSocket-Key");
  auto version = head.header_value("Sec-WebSocket-Version");
  // The upgrade token is compared without regard to case, but the version has to be exactly "13".
  // The key is limited to 64 bytes as received, before ws_accept_value trims it.
  const bool ok = upgrade && ascii_iequal(*upgrade, "websocket") && key && !key->empty() &&
                  key->size() <= 64 && version && *version == "13";
  if (!ok) {
    if (auto ec = co_await send_text(conn, HttpStatus::BadRequest, "esperado WebSocket")) co_return ec;
    co_return WsAccept::Refused;
  }
  const std::string reply = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      ws_accept_value(*key));
  if (auto ec = co_await tls_write_all(conn, reply)) co_return ec;
  // The client may wait for the 101 reply before sending anything, so the reply is flushed before
  // success is reported.
  if (auto ec = co_await tls_flush(conn)) co_return ec;
  co_return WsAccept::Upgraded;
}

std::string ws_frame_bytes(WsOpcode opcode, std::string_view payload) {
  std::string frame;
  const std::size_t n = payload.size();
  // The cut comes before the header is built, so the length field matches the bytes that follow. A
  // payload of 300 gives 126, 1, 44; one of 70000 is cut to 65535 and gives 126, 255, 255.
  const std::size_t sent = n < kWsMaxSend ? n : kWsMaxSend;
  frame.reserve(4 + sent);
  frame.push_back(static_cast<char>(0x80 | static_cast<unsigned>(opcode)));
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>((sent >> 8) & 0xff));
    frame.push_back(static_cast<char>(sent & 0xff));
  }
  frame.append(payload.data(), sent);
  return frame;
}

asio::awaitable<std::error_code> ws_send_frame(HttpsConnection& conn, WsOpcode opcode, std::string_view payload) {
  // The frame lives in this coroutine until the write has finished. A failed write returns at
  // once, without a flush.
  const std::string frame = ws_frame_bytes(opcode, payload);
  if (auto ec = co_await tls_write_all(conn, frame)) co_return ec;
  co_return co_await tls_flush(conn);
}

asio::awaitable<std::error_code> ws_send_text(HttpsConnection& conn, std::string_view text) {
  return ws_send_frame(conn, WsOpcode::Text, text);
}

asio::awaitable<std::error_code> ws_send_pong(HttpsConnection& conn, std::string_view ping_payload) {
  return ws_send_frame(conn, WsOpcode::Pong, ping_payload);
}

asio::awaitable<std::error_code> ws_send_close(HttpsConnection& conn) {
  return ws_send_frame(conn, WsOpcode::Close, {});
}

// ---------------------------------------------------------------------------
// Link: one reader task, writes that pause it.
//
// Everything below runs on the connection's executor (one thread, or a
// strand), so the flags need no lock; they change only between suspensions.

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A wake-up local to the connection's executor: wait parks until `wake`;
// callers re-check their condition in a loop.
asio::awaitable<void> wait_event(asio::steady_timer& event) {
  // With no reachable expiry, the wait ends only by cancellation. The tuple token turns that into
  // a plain result instead of an exception. Setting the expiry also cancels a wait already pending
  // on this timer, one more reason for callers to loop.
  event.expires_at(asio::steady_timer::time_point::max());
  co_await event.async_wait(kTuple);
}

}  // namespace

struct WsLink::State {
  State(HttpsConnection& c, std::function<void()> n) : conn(c), notify(std::move(n)) {}

  HttpsConnection& conn;
  std::function<void()> notify;
  WsReader reader;
  std::deque<WsReadResult> queue;

  std::optional<asio::steady_timer> reader_event;  // the reader waits here while paused
  std::optional<asio::steady_timer> owner_event;   // a writer or stop waits here for the reader
  asio::cancellation_signal interrupt;             // ends the reader's wait on the socket

  bool started = false;
  bool done = false;         // the reader task has returned
  bool in_read = false;      // inside ws_read_message
  bool interrupted = false;  // `interrupt` was emitted during this read
  bool write_wanted = false;
  bool stopping = false;

  void interrupt_read() {
    // Set before emit, since the flag is how the reader tells an interruption from a real failure
    // when its read ends.
    interrupted = true;
    // Coroutines started with co_spawn react only to terminal cancellation by default, so a weaker
    // type would not end the read.
    interrupt.emit(asio::cancellation_type::terminal);
  }
};

namespace {

// The error code alone can't say who cancelled, so reader_task consults this only after it has
// seen `interrupted`.
bool aborted_read(const WsReadResult& result) {
  const auto* error = std::get_if<WsError>(&result);
  return error != nullptr && error->kind == WsError::Kind::Io && error->io == asio::error::operation_aborted;
}

asio::awaitable<void> reader_task(WsLink::State& s) {
  for (;;) {
    // The reader parks while a write is wanted or the queue is full. The condition is checked
    // again after each wake-up, because take, send_frame and stop all cancel the same timer.
    while (!s.stopping && (s.write_wanted || s.queue.size() >= WsLink::kQueueLimit)) {
      co_await wait_event(*s.reader_event);
    }
    if (s.stopping) break;

    s.in_read = true;
    std::optional<WsReadResult> got;
    try {
      got = co_await ws_read_message(s.conn, s.reader);
    } catch (const std::system_error&) {
      // Interrupted at a wait after the read had already resumed once.
      if (!s.interrupted) throw;
    }
    s.in_read = false;
    if (s.interrupted) {
      s.interrupted = false;
      // The terminal cancellation stays recorded in the coroutine, and the next co_await on an
      // awaitable would throw if it were not reset.
      co_await asio::this_coro::reset_cancellation_state();
      s.owner_event->cancel();
      // A message completed just before the interruption took effect is still queued below; only
      // an aborted read is retried.
      if (!got || aborted_read(*got)) continue;  // the bytes read so far stay in the reader
    }
    const bool last = std::holds_alternative<WsError>(*got);
    // Queued before notify runs, so the callback can already take the result.
    s.queue.push_back(std::move(*got));
    if (s.notify) s.notify();
    if (last) break;
  }
  s.done = true;
  // `done` is set first, because stop wakes here and tests it again.
  s.owner_event->cancel();
}

}  // namespace

WsLink::WsLink(HttpsConnection& conn, std::function<void()> notify)
    : state_(std::make_unique<State>(conn, std::move(notify))) {}

WsLink::~WsLink() {
  // The reader task holds a reference to State, so freeing it while the task runs would leave that
  // reference dangling.
  if (state_->started && !state_->done) panic("WsLink destruído com a leitura em curso");
}

void WsLink::start(const asio::any_io_executor& ex) {
  State& s = *state_;
  if (s.started) return;
  s.started = true;
  // Both timers have to exist before the spawn, as the task dereferences them without a check.
  s.reader_event.emplace(ex);
  s.owner_event.emplace(ex);
  asio::co_spawn(ex, reader_task(s), asio::bind_cancellation_slot(s.interrupt.slot(), [](std::exception_ptr e) {
                   if (e) panic_from_task(e);
                 }));
}

std::optional<WsReadResult> WsLink::take() {
  State& s = *state_;
  if (s.queue.empty()) return std::nullopt;
  WsReadResult front = std::move(s.queue.front());
  s.queue.pop_front();
  // The reader may have paused on a full queue.
  if (s.reader_event && s.queue.size() + 1 == kQueueLimit) s.reader_event->cancel();
  return front;
}

bool WsLink::has_message() const { return !state_->queue.empty(); }

asio::awaitable<std::error_code> WsLink::send_frame(WsOpcode opcode, std::string_view payload) {
  State& s = *state_;
  // Set before the interruption, so the reader parks at the top of its loop instead of starting
  // another read. It is cleared after the write even when that failed, and the reader is then
  // woken.
  s.write_wanted = true;
  if (s.in_read) {
    s.interrupt_read();
    while (s.in_read) co_await wait_event(*s.owner_event);
  }
  auto ec = co_await ws_send_frame(s.conn, opcode, payload);
  s.write_wanted = false;
  if (s.reader_event) s.reader_event->cancel();
  co_return ec;
}

asio::awaitable<void> WsLink::stop() {
  State& s = *state_;
  // Returns at once when there is no running task, so calling it before start or a second time
  // after completion does no harm.
  if (!s.started || s.done) co_return;
  s.stopping = true;
  if (s.in_read) {
    s.interrupt_read();
  } else {
    // Outside a read, the task is parked on this timer or has yet to run; in both cases its next
    // test of `stopping` ends it.
    s.reader_event->cancel();
  }
  while (!s.done) co_await wait_event(*s.owner_event);
}

}  // namespace local_server
