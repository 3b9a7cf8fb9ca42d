/*
 * Relays live audio and speaking events between devices that each hold a WebSocket open. A request
 * is identified, upgraded, and handed to an exchange whose loop alternates between its device's
 * frames and a shared bus. The bus is a ring guarded by one mutex, with a read cursor per
 * receiver, so a slow reader loses old messages instead of delaying publishers. A separate list,
 * under its own mutex, records whose turn it is to speak; audio is forwarded while the sender has
 * an entry there. Events are published after the list's lock is released, so the two mutexes are
 * not nested.
 */
#include "http/voz/voz.h"

#include <algorithm>
#include <atomic>
#include <random>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/auth/auth.h"
#include "http/response.h"
#include "http/router.h"
#include "http/websocket.h"
#include "json/json.h"
#include "logger/logger.h"
#include "text/text.h"

namespace local_server {

VozSettings& voz_settings() {
  static VozSettings settings;
  return settings;
}

// ---------------------------------------------------------------------------
// Bus

VozBus::VozBus(std::size_t capacity) : ring_(capacity) {}

// The cursor starts at `next_`, so a new receiver sees what is published from now on and none of
// the backlog. The bus keeps a raw pointer that the receiver's destructor removes, so the bus must
// outlive its receivers.
std::unique_ptr<VozReceiver> VozBus::subscribe(std::function<void()> notify) {
  std::lock_guard<std::mutex> g(mu_);
  std::unique_ptr<VozReceiver> receiver(new VozReceiver(*this, next_, std::move(notify)));
  receivers_.push_back(receiver.get());
  return receiver;
}

std::size_t VozBus::publish(VozMessage message) {
  std::lock_guard<std::mutex> g(mu_);
  if (receivers_.empty()) return 0;
  // The slot is the running number modulo the capacity: with 64 slots, message 64 overwrites
  // message 0. Cursors hold running numbers, not slots, which lets a receiver work out how far it
  // has fallen behind.
  ring_[next_ % ring_.size()] = std::move(message);
  ++next_;
  // The notifications only queue a wake-up; none of them waits.
  for (VozReceiver* r : receivers_) {
    // Runs with `mu_` held, and the mutex is not recursive: a callback that publishes, subscribes
    // or reads from the bus would deadlock.
    if (r->notify_) r->notify_();
  }
  return receivers_.size();
}

std::size_t VozBus::receiver_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return receivers_.size();
}

// Taking the bus lock makes destruction wait for a publish in progress, so `notify_` is not called
// on a receiver that is already gone.
VozReceiver::~VozReceiver() {
  std::lock_guard<std::mutex> g(bus_.mu_);
  auto& list = bus_.receivers_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::optional<VozReceiver::Item> VozReceiver::try_receive() {
  std::lock_guard<std::mutex> g(bus_.mu_);
  const std::uint64_t next = bus_.next_;
  if (cursor_ >= next) return std::nullopt;
  const std::uint64_t capacity = bus_.ring_.size();
  const std::uint64_t oldest = next > capacity ? next - capacity : 0;
  // With capacity 64, `next` 100 and the cursor at 30, the oldest kept message is 36: this call
  // reports 6 lost and moves the cursor to 36, and the following call returns message 36.
  if (cursor_ < oldest) {
    Lagged lagged{oldest - cursor_};
    cursor_ = oldest;
    return Item(lagged);
  }
  // The copy shares the payload through its pointer, so it stays valid after the lock is released
  // even if the slot is overwritten.
  return Item(bus_.ring_[cursor_++ % capacity]);
}

bool VozReceiver::ready() const {
  std::lock_guard<std::mutex> g(bus_.mu_);
  return cursor_ < bus_.next_;
}

VozBus& voz_bus_init() {
  static VozBus bus;
  return bus;
}

std::size_t voz_listener_count() { return voz_bus_init().receiver_count(); }

std::size_t voz_publish(VozMessage message) { return voz_bus_init().publish(std::move(message)); }

std::size_t voz_publish_event(std::string text) {
  VozMessage message;
  message.kind = VozMessage::Kind::Event;
  message.bytes = std::make_shared<const std::string>(std::move(text));
  return voz_publish(std::move(message));
}

// ---------------------------------------------------------------------------
// Events and the speaker list

std::string voz_event_ola(const std::vector<std::string>& speaking) {
  // User ids hold only letters, digits, '.', '_' and '-': no escaping needed.
  std::string names = "[";
  for (std::size_t i = 0; i < speaking.size(); ++i) {
    if (i > 0) names += ',';
    names += '"';
    names += speaking[i];
    names += '"';
  }
  names += ']';
  // Doubled braces are literal ones for the formatter. For speakers ana and rui the text is
  // {"ev":"ola","taxa":16000,"falando":["ana","rui"]}; with nobody speaking the array is [].
  return fmt::format(R"({{"ev":"ola","taxa":{},"falando":{}}})", kVozSampleRate, names);
}

std::string voz_event_fala(std::string_view name) { return fmt::format(R"({{"ev":"fala","de":"{}"}})", name); }

std::string voz_event_fim(std::string_view name) { return fmt::format(R"({{"ev":"fim","de":"{}"}})", name); }

namespace {

std::mutex g_speakers_mu;
std::vector<VozSpeaker> g_speakers;  // in order of insertion, one entry per connection
std::atomic<std::uint64_t> g_last_connection_id{0};

// The limit is inclusive: at 120000 ms, a turn is over when exactly that much time has passed. A
// start later than `now` counts as still running.
bool turn_over(VozSettings::Clock::time_point start, VozSettings::Clock::time_point now,
               std::chrono::milliseconds limit) {
  return now >= start && now - start >= limit;
}

// A second start from the same connection replaces its entry, so the time limit begins again and
// the name moves to the end of the list. No "fim" is sent for the replaced entry.
void start_speaking(std::uint64_t connection, const std::string& name, VozSettings::Clock::time_point now) {
  {
    std::lock_guard<std::mutex> g(g_speakers_mu);
    std::erase_if(g_speakers, [&](const VozSpeaker& s) { return s.connection == connection; });
    g_speakers.push_back(VozSpeaker{connection, name, now});
  }
  voz_publish_event(voz_event_fala(name));
}

}  // namespace

// Calling this again for the same connection does nothing, so a release by the device, an expired
// turn and the end of the exchange can each call it and listeners get one "fim" per entry.
void voz_stop_speaking(std::uint64_t connection) {
  std::optional<std::string> name;
  {
    std::lock_guard<std::mutex> g(g_speakers_mu);
    auto it = std::find_if(g_speakers.begin(), g_speakers.end(),
                           [&](const VozSpeaker& s) { return s.connection == connection; });
    if (it == g_speakers.end()) return;
    name = std::move(it->name);
    g_speakers.erase(it);
  }
  voz_publish_event(voz_event_fim(*name));
}

std::vector<std::string> voz_current_speakers(VozSettings::Clock::time_point now, std::chrono::milliseconds limit) {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> g(g_speakers_mu);
  for (const auto& s : g_speakers) {
    // An expired entry is hidden here but stays in the list until its connection sends more audio,
    // stops, starts again or leaves.
    if (turn_over(s.start, now, limit)) continue;
    if (std::find(names.begin(), names.end(), s.name) != names.end()) continue;
    names.push_back(s.name);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Route

int voz_protocol_version(const RequestHead& head) {
  if (auto v = head.query_value("v")) return trim_unicode(*v) == "2" ? 2 : 1;
  if (auto h = head.header_value("X-Voz-Versao")) return trim_unicode(*h) == "2" ? 2 : 1;
  return 1;
}

namespace {

using Clock = VozSettings::Clock;
using WakeChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

SessionResult identify(const RequestHead& head) {
  // When the header is present it alone decides: a bad one is not rescued by a good `sessao` in
  // the query.
  if (head.header_value("Authorization")) return session_from_request(head);
  auto query = head.query_value("sessao");
  if (!query) return AuthError::Missing;
  std::string_view token = trim_unicode(*query);
  if (token.size() != kSessionTokenSize) return AuthError::Invalid;
  return resolve_session(token);
}

// An audio piece: one byte of name length, the name, the audio.
std::shared_ptr<const std::string> audio_piece(std::string_view name, std::string_view audio) {
  auto piece = std::make_shared<std::string>();
  piece->reserve(1 + name.size() + audio.size());
  // The length must fit in one byte, so callers pass a name already cut to 255. For "ana" the
  // piece is the byte 3, the three letters, then the audio, which makes its `header_len` 4.
  piece->push_back(static_cast<char>(static_cast<unsigned char>(name.size())));
  piece->append(name);
  piece->append(audio);
  return piece;
}

// The connection's name in a piece header: user ids are at most 15 bytes,
// so the cut never applies in practice.
std::string_view header_name(std::string_view name) { return name.substr(0, 255); }

// One device on the radio once its WebSocket is open: what it sends goes to
// the bus, what the bus carries goes to it, until it closes, falls silent or
// the server restarts.
class VozExchange {
 public:
  VozExchange(HttpsConnection& conn, std::string name, int version, const asio::any_io_executor& ex);
  VozExchange(const VozExchange&) = delete;
  VozExchange& operator=(const VozExchange&) = delete;

  asio::awaitable<void> run();

 private:
  // One wake-up for everything this connection waits on: the bus (other
  // threads) and the WebSocket reader (this connection's executor). A
  // pending wake-up is enough, so a full channel drops the extra ones.
  void notify() { wake_.try_send(std::error_code{}, true); }
  asio::awaitable<bool> device_silent();
  asio::awaitable<void> wait_for_work();
  // Handles the device's next message; false when the exchange ends.
  asio::awaitable<bool> take_from_device();
  void relay_audio(std::string_view audio, Clock::time_point now);
  asio::awaitable<void> pass_from_bus();
  asio::awaitable<void> leave();

  const std::string name_;
  const int version_;
  const VozSettings settings_;
  asio::any_io_executor ex_;
  WakeChannel wake_;
  const std::uint64_t id_;
  // Must stay declared after `wake_`: once subscribed, a publisher on another thread may call
  // `notify()` before the constructor has finished.
  std::unique_ptr<VozReceiver> receiver_;
  WsLink link_;
  // Why the exchange ended: nothing for an orderly end (close, end of
  // stream, restart), else the text of the WARN line.
  std::optional<std::string> failure_;
  Clock::time_point last_activity_;
  asio::steady_timer tick_;
  // Chooses between the device and the bus when both have something waiting.
  std::minstd_rand coin_;
};

VozExchange::VozExchange(HttpsConnection& conn, std::string name, int version, const asio::any_io_executor& ex)
    : name_(std::move(name)),
      version_(version),
      settings_(voz_settings()),
      ex_(ex),
      wake_(ex, 1),
      id_(g_last_connection_id.fetch_add(1, std::memory_order_relaxed) + 1),
      receiver_(voz_bus_init().subscribe([this] { notify(); })),
      link_(conn, [this] { notify(); }),
      tick_(ex),
      coin_(static_cast<std::minstd_rand::result_type>(id_)) {
  // This connection has already subscribed, so the count includes it.
  log_info("[voz] {} conectou ({} no rádio)", name_, voz_listener_count());
  link_.start(ex_);
}

asio::awaitable<void> VozExchange::run() {
  // The subscription predates this snapshot of speakers. A turn that starts in between may
  // therefore reach the device twice, in the list and as a later "fala", but is not missed.
  if (auto ec = co_await link_.send_text(voz_event_ola(voz_current_speakers(settings_.now(), settings_.speaker_limit)))) {
    failure_ = ec.message();
  }
  last_activity_ = settings_.now();

  while (!failure_) {
    const bool silent = co_await device_silent();
    if (silent) {
      failure_ = "aparelho em silêncio";
      break;
    }
    // An idle loop wakes at least once per `tick`, so a pending restart is noticed within about
    // that time.
    if (restart_pending.load(std::memory_order_relaxed)) break;

    const bool client_ready = link_.has_message();
    const bool bus_ready = receiver_->ready();
    if (!client_ready && !bus_ready) {
      co_await wait_for_work();
      continue;
    }
    // A lone ready side is served at once; when both are ready a coin toss picks, so a steady
    // stream from one cannot starve the other.
    const bool take_client = client_ready && (!bus_ready || (coin_() & 1) != 0);
    if (take_client) {
      const bool go_on = co_await take_from_device();
      if (!go_on) break;
      continue;
    }
    co_await pass_from_bus();
  }
  co_await leave();
}

asio::awaitable<bool> VozExchange::device_silent() {
  // `last_activity_` moves when a device message is taken, not when something is sent to it.
  // Listening alone does not keep a connection alive; the device must send some frame within the
  // silence limit.
  if (settings_.now() - last_activity_ < settings_.silence) co_return false;
  // Frames that arrived while this task was writing may still sit with the
  // reader: let it run once before calling the device silent.
  if (!link_.has_message()) co_await asio::post(ex_, asio::use_awaitable);
  co_return !link_.has_message();
}

asio::awaitable<void> VozExchange::wait_for_work() {
  tick_.expires_after(settings_.tick);
  // The first to finish cancels the other, and the outcome is ignored because `run` checks both
  // sources again. A wake-up sent after that check but before this wait stays in the channel's
  // single slot, so it is not lost; a stale one costs an extra pass.
  co_await asio::experimental::make_parallel_group(wake_.async_receive(asio::experimental::deferred),
                                                   tick_.async_wait(asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

asio::awaitable<bool> VozExchange::take_from_device() {
  // The result of `take()` is dereferenced unchecked: call this only after `has_message()`
  // returned true.
  WsReadResult result = std::move(*link_.take());
  const Clock::time_point now = settings_.now();
  last_activity_ = now;
  if (const auto* error = std::get_if<WsError>(&result)) {
    // A plain end of stream leaves `failure_` empty, so `leave` logs it as an ordinary departure.
    if (error->kind != WsError::Kind::EndOfStream) failure_ = error->text();
    co_return false;
  }
  WsMessage& message = std::get<WsMessage>(result);
  std::error_code ec;
  switch (message.kind) {
    case WsMessage::Kind::Text: {
      auto fala = json_get(message.payload, "fala");
      // Any other value leaves the turn as it was, though the frame has already counted as
      // activity.
      if (fala == "false") {
        voz_stop_speaking(id_);
      } else if (fala == "true") {
        start_speaking(id_, name_, now);
      }
      break;
    }
    case WsMessage::Kind::Binary:
      relay_audio(message.payload, now);
      break;
    case WsMessage::Kind::Ping:
      ec = co_await link_.send_pong(message.payload);
      break;
    case WsMessage::Kind::Pong:
      break;
    case WsMessage::Kind::Close:
      co_return false;
  }
  if (ec) failure_ = ec.message();
  // Also reached after a failed pong: `failure_` is then set, and the loop condition in `run` ends
  // the exchange.
  co_return true;
}

// Audio from a device whose turn is on goes to the bus under its name; a
// turn that ran out ends with this piece.
void VozExchange::relay_audio(std::string_view audio, Clock::time_point now) {
  if (audio.empty()) return;
  std::optional<std::string> speaker;
  bool expired = false;
  {
    std::lock_guard<std::mutex> g(g_speakers_mu);
    auto it = std::find_if(g_speakers.begin(), g_speakers.end(),
                           [&](const VozSpeaker& s) { return s.connection == id_; });
    if (it != g_speakers.end()) {
      // With a limit of 120000 ms, a piece arriving 120000 ms after the start is not relayed; it
      // triggers "fim" instead. Later pieces find no entry and are dropped until the device starts
      // a new turn.
      if (turn_over(it->start, now, settings_.speaker_limit)) {
        expired = true;
      } else {
        speaker = it->name;
      }
    }
  }
  if (expired) {
    voz_stop_speaking(id_);
  } else if (speaker) {
    const std::string_view label = header_name(*speaker);
    VozMessage piece;
    piece.kind = VozMessage::Kind::Audio;
    piece.bytes = audio_piece(label, audio);
    piece.sender = id_;
    piece.header_len = label.size() + 1;
    voz_publish(std::move(piece));
  }
}

asio::awaitable<void> VozExchange::pass_from_bus() {
  auto item = receiver_->try_receive();
  if (!item) co_return;
  if (const auto* lagged = std::get_if<VozReceiver::Lagged>(&*item)) {
    // Falling behind does not end the exchange: the cursor has already moved, so the next call
    // carries on from the oldest message kept.
    log_warn("[voz] {}: {} pedaços de voz perdidos (rede lenta)", name_, lagged->lost);
    co_return;
  }
  const VozMessage& message = std::get<VozMessage>(*item);
  std::error_code ec;
  // Events go back to the device that caused them as well; audio skips its own sender.
  if (message.kind == VozMessage::Kind::Event) {
    ec = co_await link_.send_text(*message.bytes);
  } else if (message.sender != id_) {
    std::string_view bytes = *message.bytes;
    // Clients not on version 2 get bare audio: for "ana" the first 4 bytes are removed. The `min`
    // is needed because removing more than the view holds is undefined.
    if (version_ != 2) bytes.remove_prefix(std::min(message.header_len, bytes.size()));
    ec = co_await link_.send_frame(WsOpcode::Binary, bytes);
  }
  if (ec) failure_ = ec.message();
}

asio::awaitable<void> VozExchange::leave() {
  // The turn ends before anything else so the others hear "fim" without waiting for the closing
  // traffic. Dropping the receiver next stops bus callbacks into this object.
  voz_stop_speaking(id_);
  receiver_.reset();
  if (failure_) {
    log_warn("[voz] {} saiu: {}", name_, *failure_);
  } else {
    log_info("[voz] {} saiu", name_);
  }
  (void)co_await link_.send_close();
  co_await link_.stop();
}

}  // namespace

asio::awaitable<std::error_code> handle_voz(HttpsConnection& conn, RequestHead& head) {
  // After the upgrade the connection carries WebSocket frames, so it cannot return to serving
  // requests.
  conn.keep_alive = false;

  // Identity is settled before the upgrade, while a refusal can still be sent as an ordinary HTTP
  // reply.
  SessionResult who = identify(head);
  if (const auto* error = std::get_if<AuthError>(&who)) {
    co_return co_await send_text(conn, auth_error_status(*error), auth_error_text(*error));
  }
  auto accepted = co_await ws_accept(conn, head);
  if (const auto* ec = std::get_if<std::error_code>(&accepted)) co_return *ec;
  if (std::get<WsAccept>(accepted) == WsAccept::Refused) co_return std::error_code{};

  const auto& identity = std::get<SessionIdentity>(who);
  // Sessions without a user id share this one name, so several of them speaking appear as a single
  // entry in the speaker names.
  const std::string name = identity.user_id.value_or("instalacao");
  const int version = voz_protocol_version(head);
  auto ex = co_await asio::this_coro::executor;
  VozExchange exchange(conn, name, version, ex);
  // The callbacks inside the exchange hold its address, so it must stay in this coroutine's frame
  // until `run` has finished. Failures during the exchange are logged there and not returned to
  // the caller.
  co_await exchange.run();
  co_return std::error_code{};
}

void install_voz_route() { api_routes().voz = &handle_voz; }

}  // namespace local_server
