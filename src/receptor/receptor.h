// The radio side: the 433 MHz receivers linked over WebSocket, the codes
// they hear, the bell calls those codes raise, and the radio settings and
// documents. All shared radio state lives in `ReceiverRegistry` behind one
// mutex, held only for short steps that never touch the store or a socket;
// bell calls take the database lock after it is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace local_server {

inline constexpr std::size_t kMaxReceptores = 16;
inline constexpr std::size_t kMaxRecentCodes = 8;
// Codes of one report beyond these are not heard: a report may list hundreds.
inline constexpr std::size_t kMaxCodesPerReport = 16;
inline constexpr std::size_t kCommandQueueCapacity = 4;
inline constexpr std::size_t kSweepChannelCapacity = 16;
inline constexpr std::uint32_t kDefaultRadioHz = 433920000;
inline constexpr std::uint32_t kMinRadioHz = 430000000;
inline constexpr std::uint32_t kMaxRadioHz = 438000000;
inline constexpr std::int16_t kNoPeak = -32768;

// The link's timings and the clock every radio rule reads, in one place so
// tests can shorten them or move the clock.
struct ReceptorSettings {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds tick{200};           // longest wait of the link loop
  std::chrono::milliseconds silence{5000};       // no message from the receiver: the end
  std::chrono::milliseconds freq_resend{10000};  // {"freq":N} again
  std::chrono::milliseconds sweep_wait{8000};    // replies to a sweep
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};
ReceptorSettings& receptor_settings();
using RadioClock = ReceptorSettings::Clock;

// A bounded queue of texts with one reader that is woken by `notify`.
// Offers never wait: a full or closed queue refuses.
template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t capacity, std::function<void()> notify)
      : capacity_(capacity), notify_(std::move(notify)) {}
  bool offer(T item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    if (notify_) notify_();
    return true;
  }
  std::optional<T> take() {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    if (notify_) notify_();
  }
  bool closed_and_empty() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_ && items_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::function<void()> notify_;
};

using CommandQueue = BoundedQueue<std::string>;
// (connection number, the reply's raw "varredura" value).
using SweepChannel = BoundedQueue<std::pair<std::uint64_t, std::string>>;

struct ReceptorConectado {
  std::string id;
  std::string nome;
  std::string ip;
  std::string versao;
  std::string dado;
  RadioClock::time_point connected_at;
  std::optional<RadioClock::time_point> last_report;
  std::shared_ptr<CommandQueue> queue;
  std::uint64_t connection = 0;
  std::uint32_t freq = 0;
  std::uint32_t bordas = 0;
  std::uint32_t falhas = 0;
  std::int16_t rssi = 0;
  std::int16_t ruido = 0;
  std::int16_t pico = kNoPeak;
  bool rx = false;
  std::uint8_t cc1101 = 0;
};

struct CodigoRadio {
  std::string id;  // upper-case hex, 1..16 digits
  std::string via;
  RadioClock::time_point last;
  std::uint32_t pulso = 0;
  std::uint32_t presses = 0;
  std::int16_t rssi = 0;
  std::uint8_t bits = 0;
  std::uint8_t proto = 0;
};

// A new press to turn into a call once the registry's mutex is released.
struct NovaPressao {
  std::string code;
  std::int64_t n = 1;
  bool operator==(const NovaPressao&) const = default;
};

struct ReceiverRegistry {
  std::mutex mu;
  std::vector<ReceptorConectado> receptores;  // sorted by nome, at most 16
  std::vector<CodigoRadio> codigos;           // newest first, at most 8
  std::optional<std::pair<std::string, RadioClock::time_point>> latest_signal;
  std::uint64_t counter = 0;
  std::shared_ptr<SweepChannel> sweep;  // the pending sweep
};
ReceiverRegistry& receiver_registry();
// Empties the registry; tests only (the server starts with an empty one).
void reset_receiver_registry_for_tests();

// ---- the link (conexao.cpp) ----

// Letters and decimal digits of any script, blank, '-', '.', '_' kept, at
// most `limit` of them, then trimmed.
std::string sanitize_label(std::string_view text, std::size_t limit);

// config `receptor`'s "freq" when it is a number in 430..438 MHz, else the
// default. Reads the store: never call it under the registry's mutex.
std::uint32_t radio_frequency();
std::string freq_command(std::uint32_t hz);

struct ReceptorHeaders {
  std::string_view id;
  std::string_view nome;
  std::string_view versao;
};
struct Registration {
  std::uint64_t connection = 0;  // 0: refused
  std::shared_ptr<CommandQueue> queue;
  std::string id;
  std::string nome;
  std::string versao;
};
inline constexpr std::string_view kTooManyReceptores = "receptores demais conectados";
// Cleans the headers, replaces an entry with the same id and lists the new
// receiver (logging "conectado"), or refuses a 17th. `notify` wakes the link
// when a command is queued or its queue closes.
Registration register_receptor(const ReceptorHeaders& headers, std::string_view peer_ip, std::uint32_t freq,
                               std::function<void()> notify);
// Removes this link's entry; logs "desconectado" when it was still listed.
void unregister_receptor(std::uint64_t connection);

// The receiver's message: a sweep reply (member "varredura") goes to the
// pending sweep, anything else is a status report. The new presses that the
// report's codes gave, for `raise_bell_calls`.
std::vector<NovaPressao> receptor_message(std::uint64_t connection, std::string_view text);

// Under the registry's mutex (held by the caller): queues the text to every
// receiver with a CC1101 and a report under 3 s old; the connection numbers
// that took it.
std::vector<std::uint64_t> send_to_receptores(ReceiverRegistry& registry, std::string_view command,
                                              RadioClock::time_point now);

// A last report under 3 s old from any receiver (the status document's
// radio flag).
bool radio_linked();

// Whether a report instant counts as recent: under 3 s old, or later than now.
bool report_recent(const std::optional<RadioClock::time_point>& last, RadioClock::time_point now);

// ---- codes and bell calls (chamados.cpp) ----

// The bells of `campainhas` in memory: code -> "ident" ("" when none).
using BellIdents = std::unordered_map<std::string, std::string>;

// Under the registry's mutex: the valid codes of the report's "codigos"
// array into the recent codes, up to the 16th that names a bell of `bells`
// (every code counts when there is no map); the new presses in report order.
// Other devices' codes on the band do not count, so a report that lists many
// of them first still carries our bell's press.
std::vector<NovaPressao> note_codes(ReceiverRegistry& registry, std::string_view codigos, std::string_view via,
                                    std::int16_t default_rssi, RadioClock::time_point now,
                                    const BellIdents* bells = nullptr);
// Without the registry's mutex: one call per registered bell, then the
// latest signal. Bells are looked up in the bell map; only a registered bell
// takes the database lock.
void raise_bell_calls(const std::vector<NovaPressao>& presses);

// The bells of `campainhas` in memory, read from the store at the first
// press and again after any change to that collection (the store's change
// listener marks it stale), so a press of an unregistered code never waits
// for the database lock.
struct BellLookup {
  enum class Kind { Absent, NoIdent, Ident, ReadError } kind = Kind::Absent;
  std::string ident;  // with Ident
};
// Takes the database lock only when the map is stale: call without it.
BellLookup lookup_bell(std::string_view code);
// The map as of now (read again when stale, as lookup_bell does); none when
// the store could not be read. Call without the registry's mutex and the
// database lock.
std::shared_ptr<const BellIdents> known_bells();
// How many times the map was read from the store; tests only.
std::uint64_t bell_map_loads_for_tests();
// Marks the map stale, as a test that opens another store needs.
void forget_bells_for_tests();
// The latest signal's code when it was stored less than 2 s ago.
std::optional<std::string> latest_signal_report();

// ---- settings and documents (radio.cpp) ----

// None on success, else the error text for a 400.
std::optional<std::string> set_radio_frequency(const std::variant<std::uint32_t, std::string>& hz);
std::string radio_status_json();
std::string radio_diagnostics_json();
std::string json_opt_i16(std::optional<std::int16_t> value);

// The sweep, in the pieces the route awaits between.
struct SweepStart {
  std::vector<std::uint64_t> awaited;
  std::string error;  // empty when started
};
// Sends {"varredura":3000} and makes `channel` the pending sweep.
SweepStart start_radio_sweep(const std::shared_ptr<SweepChannel>& channel);
// Clears the pending sweep when it is still `channel` (closing it).
void end_radio_sweep(const std::shared_ptr<SweepChannel>& channel);
// Folds one reply's [frequency, rssi] pairs into the results (a frequency
// already there keeps the larger rssi).
void merge_sweep_reply(std::vector<std::pair<std::uint32_t, std::int16_t>>& results, std::string_view reply);
// {"freq":N,"steps":[[f,r],...]} with the steps sorted by frequency.
std::string sweep_result_json(std::uint32_t freq, std::vector<std::pair<std::uint32_t, std::int16_t>> results);

inline constexpr std::string_view kSweepBusy = "uma varredura já está em andamento";
inline constexpr std::string_view kSweepNoReceiver = "nenhum receptor com CC1101 conectado";
inline constexpr std::string_view kSweepNoReply = "os receptores não responderam à varredura";

}  // namespace local_server
