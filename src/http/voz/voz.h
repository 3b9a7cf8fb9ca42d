// Push-to-talk between the staff's devices: every device with the talk screen
// open keeps a WebSocket on /api/voz; the server relays each audio piece of
// the user who speaks to every other device, with small JSON events (who
// speaks, who stopped). Audio is never decoded, mixed or stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"

namespace local_server {

inline constexpr std::size_t kVozBusCapacity = 64;
inline constexpr int kVozSampleRate = 16000;  // Hz, what the apps record

// The limits of the relay, in one place so tests can shorten them or move
// the clock. Read by each connection when it starts.
struct VozSettings {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds silence{30000};         // no frame at all from the client: the end
  std::chrono::milliseconds speaker_limit{120000};  // one turn to speak
  std::chrono::milliseconds tick{1000};             // how often the limits are looked at
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};
VozSettings& voz_settings();

// One message of the bus: an event (JSON text sent to every client as a text
// frame) or an audio piece [name length n][n bytes of name][audio], shared
// by every receiver.
struct VozMessage {
  enum class Kind { Event, Audio };
  Kind kind = Kind::Event;
  std::shared_ptr<const std::string> bytes;
  std::uint64_t sender = 0;      // audio: the sending connection
  std::size_t header_len = 0;    // audio: n + 1
};

class VozBus;

// One connection's place on the bus. `notify` is called (from the publishing
// thread, without waiting) whenever a message is published.
class VozReceiver {
 public:
  struct Lagged {
    std::uint64_t lost = 0;
  };
  using Item = std::variant<VozMessage, Lagged>;

  ~VozReceiver();
  VozReceiver(const VozReceiver&) = delete;
  VozReceiver& operator=(const VozReceiver&) = delete;

  // The next message, or how many were lost when this receiver fell more
  // than the capacity behind (its cursor then moves to the oldest kept);
  // nothing when it is up to date.
  std::optional<Item> try_receive();
  bool ready() const;

 private:
  friend class VozBus;
  VozReceiver(VozBus& bus, std::uint64_t cursor, std::function<void()> notify)
      : bus_(bus), cursor_(cursor), notify_(std::move(notify)) {}
  VozBus& bus_;
  std::uint64_t cursor_;
  std::function<void()> notify_;
};

// A broadcast channel of fixed capacity: publishing never waits; a receiver
// that lags loses the oldest messages and is told how many.
class VozBus {
 public:
  explicit VozBus(std::size_t capacity = kVozBusCapacity);
  VozBus(const VozBus&) = delete;
  VozBus& operator=(const VozBus&) = delete;

  std::unique_ptr<VozReceiver> subscribe(std::function<void()> notify = {});
  // Number of receivers that got it; with none the message is dropped.
  std::size_t publish(VozMessage message);
  std::size_t receiver_count() const;

 private:
  friend class VozReceiver;
  mutable std::mutex mu_;
  std::vector<VozMessage> ring_;
  std::uint64_t next_ = 0;  // messages ever published while someone listened
  std::vector<VozReceiver*> receivers_;
};

// The process-wide bus, created on first use.
VozBus& voz_bus_init();
std::size_t voz_listener_count();
std::size_t voz_publish(VozMessage message);
std::size_t voz_publish_event(std::string text);

// ---- speaker list ----

struct VozSpeaker {
  std::uint64_t connection = 0;
  std::string name;
  VozSettings::Clock::time_point start;
};

// Removes the connection's entry and, when there was one, publishes "fim"
// with its name.
void voz_stop_speaking(std::uint64_t connection);
// Names of the entries started less than the speaker limit ago (or after
// `now`), in list order, without repeats.
std::vector<std::string> voz_current_speakers(VozSettings::Clock::time_point now, std::chrono::milliseconds limit);

// ---- events ----

std::string voz_event_ola(const std::vector<std::string>& speaking);
std::string voz_event_fala(std::string_view name);
std::string voz_event_fim(std::string_view name);

// 2 when the query's "v" is "2", or, without "v" in the query, when the
// header X-Voz-Versao is "2" (both trimmed); 1 otherwise.
int voz_protocol_version(const RequestHead& head);

// The route /api/voz (any method): session, WebSocket, relay until the end.
asio::awaitable<std::error_code> handle_voz(HttpsConnection& conn, RequestHead& head);

// Wires `handle_voz` into the router; at start, before the listener starts.
void install_voz_route();

}  // namespace local_server
