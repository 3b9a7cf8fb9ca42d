/*
 * Applies a new radio frequency, renders the receiver registry as JSON for status and diagnostics,
 * and carries the pieces of a frequency sweep. The registry's mutex guards the shared state, and
 * store reads and writes happen before it is taken. A sweep runs in order: start queues the
 * command and installs the channel, replies are merged one by one into a result list, end removes
 * the channel, and the list is rendered sorted.
 */
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "receptor/receptor.h"
#include "text/text.h"

namespace local_server {

// A string in the variant is an error found earlier and is handed straight back. Both ends of the
// range are accepted, and a failed store write returns before any receiver is told.
std::optional<std::string> set_radio_frequency(const std::variant<std::uint32_t, std::string>& hz) {
  if (const auto* error = std::get_if<std::string>(&hz)) return *error;
  const std::uint32_t n = std::get<std::uint32_t>(hz);
  if (n < kMinRadioHz || n > kMaxRadioHz) return std::string("frequência fora da faixa de 433 MHz");
  if (auto error = config_put("receptor", freq_command(n))) return error;
  log_info("[receptor] frequência {} Hz", n);
  // Read back from the store, so receivers get the value it now holds. This must stay above the
  // lock, because radio_frequency may not run under the registry's mutex.
  const std::string command = freq_command(radio_frequency());
  ReceiverRegistry& r = receiver_registry();
  std::lock_guard<std::mutex> g(r.mu);
  // A full queue refuses the command instead of waiting, so a slow receiver does not hold up the
  // others under the mutex.
  for (auto& e : r.receptores) e.queue->offer(command);
  return std::nullopt;
}

std::string json_opt_i16(std::optional<std::int16_t> value) { return value ? fmt::format("{}", *value) : "null"; }

namespace {

using Seconds = std::chrono::seconds;

// Callers sample the clock before locking, so an instant may be later than `now`; that gives 0
// instead of a negative age. Fractions are cut: 1999 ms is 1.
std::int64_t whole_seconds_since(RadioClock::time_point then, RadioClock::time_point now) {
  return then > now ? 0 : std::chrono::duration_cast<Seconds>(now - then).count();
}

bool has_radio(const ReceptorConectado& e) { return e.cc1101 != 0 || e.dado == "direto"; }

}  // namespace

// Reading has a side effect: it clears every receiver's peak, so a peak covers only the time since
// the previous call, whoever made it.
std::string radio_status_json() {
  const std::uint32_t freq = radio_frequency();  // the store, before the registry's mutex
  ReceiverRegistry& r = receiver_registry();
  const auto now = receptor_settings().now();
  std::lock_guard<std::mutex> g(r.mu);

  bool connected = false, present = false, receiving = false;
  const ReceptorConectado* chip = nullptr;
  std::optional<std::int16_t> rssi, peak, noise;
  std::uint64_t edges = 0, fails = 0;
  std::string receptores = "[";
  for (auto& e : r.receptores) {
    const bool recent = report_recent(e.last_report, now);
    // With no peak recorded since the last reading, the current rssi stands in, so the kNoPeak
    // marker never reaches the document.
    const std::int16_t own_peak = e.pico == kNoPeak ? e.rssi : e.pico;
    e.pico = kNoPeak;  // each reading starts a new peak
    if (receptores.size() > 1) receptores += ',';
    receptores += "{";
    json_push_string(receptores, "id", e.id);
    json_push_string(receptores, "nome", e.nome);
    fmt::format_to(std::back_inserter(receptores),
                   ",\"ip\":\"{}\",\"versao\":{},\"conectadoHa\":{},\"connected\":{},\"present\":{},"
                   "\"receiving\":{},\"freq\":{},\"version\":{},\"dataPin\":{},\"rssi\":{},\"rssiPeak\":{},"
                   "\"noiseFloor\":{},\"edgesPerSec\":{},\"fails\":{}}}",
                   e.ip, json_quote(e.versao), whole_seconds_since(e.connected_at, now), recent,
                   recent && has_radio(e), recent && e.rx, e.freq, e.cc1101, json_quote(e.dado), e.rssi, own_peak,
                   e.ruido, e.bordas, e.falhas);
    // A receiver without a recent report is still listed above, but its old figures stay out of
    // the totals.
    if (!recent) continue;
    connected = true;
    present = present || has_radio(e);
    receiving = receiving || e.rx;
    // The totals keep the best reception: the strongest rssi and peak, and the lowest noise.
    // Receivers at -70 and -55 give rssi -55; noise of -95 and -100 gives -100.
    rssi = rssi ? std::max(*rssi, e.rssi) : e.rssi;
    peak = peak ? std::max(*peak, own_peak) : own_peak;
    noise = noise ? std::min(*noise, e.ruido) : e.ruido;
    edges += e.bordas;
    fails += e.falhas;
    // The first recent receiver with a CC1101 in list order supplies the top-level version and
    // data pin. The pointer into the vector holds only while the mutex is held, which lasts until
    // the return.
    if (!chip && e.cc1101 != 0) chip = &e;
  }
  receptores += ']';

  std::string codes = "[";
  for (const auto& c : r.codigos) {
    if (codes.size() > 1) codes += ',';
    fmt::format_to(std::back_inserter(codes),
                   "{{\"id\":\"{}\",\"bits\":{},\"protocol\":{},\"pulseUs\":{},\"rssi\":{},\"via\":{},\"presses\":{},"
                   "\"ago\":{}}}",
                   c.id, c.bits, c.proto, c.pulso, c.rssi, json_quote(c.via), c.presses,
                   whole_seconds_since(c.last, now));
  }
  codes += ']';

  // The top-level freq is the stored setting, while each receiver's entry carries its own. With no
  // recent receiver the three levels are null, not 0.
  return fmt::format(
      "{{\"connected\":{},\"present\":{},\"receiving\":{},\"freq\":{},\"version\":{},\"dataPin\":{},\"rssi\":{},"
      "\"rssiPeak\":{},\"noiseFloor\":{},\"edgesPerSec\":{},\"fails\":{},\"receptores\":{},\"codes\":{}}}",
      connected, present, receiving, freq, chip ? chip->cc1101 : 0, json_quote(chip ? chip->dado : ""),
      json_opt_i16(rssi), json_opt_i16(peak), json_opt_i16(noise), edges, fails, receptores, codes);
}

std::string radio_diagnostics_json() {
  ReceiverRegistry& r = receiver_registry();
  const auto now = receptor_settings().now();
  std::string checks;
  bool all_ok = true;
  // Every check goes through here, so one failed check makes the whole document's "ok" false.
  auto push = [&](std::string_view name, std::string_view detail, bool ok) {
    if (!checks.empty()) checks += ',';
    fmt::format_to(std::back_inserter(checks), "{{\"name\":{},\"detail\":{},\"ok\":{}}}", json_quote(name),
                   json_quote(detail), ok);
    all_ok = all_ok && ok;
  };

  std::lock_guard<std::mutex> g(r.mu);
  // Without this failed check an empty registry would add no checks and report ok.
  if (r.receptores.empty()) {
    push("Receptores conectados", "nenhum: confira se os ESP8266 estão ligados e no Wi-Fi do restaurante", false);
  }
  for (const auto& e : r.receptores) {
    std::string report = "nenhum relatório ainda";
    if (e.last_report) {
      const auto ms = *e.last_report > now
                          ? 0
                          : std::chrono::duration_cast<std::chrono::milliseconds>(now - *e.last_report).count();
      report = fmt::format("último relatório há {} ms", ms);
    }
    push(fmt::format("{}: conexão", e.nome),
         fmt::format("{} · versão {} · há {} s · {}", e.ip, e.versao, whole_seconds_since(e.connected_at, now), report),
         report_recent(e.last_report, now));
    if (e.cc1101 != 0) {
      const std::string state =
          e.rx ? fmt::format("recebendo em {:.2f} MHz", e.freq / 1000000.0) : std::string("fora de recepção");
      push(fmt::format("{}: CC1101", e.nome), fmt::format("versão 0x{:02x} · {}", e.cc1101, state), e.rx);
    } else if (e.dado == "direto") {
      push(fmt::format("{}: módulo", e.nome), "receptor simples (sem CC1101) no pino do dado", true);
    } else {
      push(fmt::format("{}: CC1101", e.nome),
           "não respondeu no SPI: confira SCK, MISO, MOSI, CSN e a alimentação 3,3 V", false);
    }
    // The line passes when it has edges and, with a CC1101, noise strictly below -60: -61 passes,
    // -60 fails. Without the chip the noise is not judged.
    push(fmt::format("{}: linha do dado", e.nome),
         fmt::format("{} bordas/s em {} · ruído {} dBm", e.bordas, e.dado.empty() ? "?" : e.dado, e.ruido),
         e.bordas != 0 && (e.ruido < -60 || e.cc1101 == 0));
  }
  return fmt::format("{{\"ok\":{},\"checks\":[{}]}}", all_ok, checks);
}

// ---- sweep ----

SweepStart start_radio_sweep(const std::shared_ptr<SweepChannel>& channel) {
  SweepStart start;
  ReceiverRegistry& r = receiver_registry();
  const auto now = receptor_settings().now();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.sweep) {
    start.error = kSweepBusy;
    return start;
  }
  // The busy test, the send and the assignment below share one lock, so two sweeps cannot start
  // together and nobody holding the mutex sees the command queued without its channel. If no
  // receiver takes it, no sweep is left pending.
  start.awaited = send_to_receptores(r, R"({"varredura":3000})", now);
  if (start.awaited.empty()) {
    start.error = kSweepNoReceiver;
    return start;
  }
  r.sweep = channel;
  return start;
}

void end_radio_sweep(const std::shared_ptr<SweepChannel>& channel) {
  ReceiverRegistry& r = receiver_registry();
  std::lock_guard<std::mutex> g(r.mu);
  // Compared by identity, so a late or repeated end leaves another caller's sweep alone.
  if (r.sweep != channel) return;
  r.sweep->close();
  r.sweep.reset();
}

namespace {

// Optional sign, then digits; saturated far beyond the clamp.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Empty text or a lone sign is not a number.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at each digit keeps the next multiplication near ten million at most, so a digit
    // string of any length cannot overflow, yet its remaining characters are still checked.
    value = std::min<std::int64_t>(value * 10 + (c - '0'), 1000000);
  }
  return negative ? -value : value;
}

}  // namespace

// Malformed items are skipped one at a time and the rest still count.
// [[433920000,-80],[433920000,-62]] leaves a single entry at -62.
void merge_sweep_reply(std::vector<std::pair<std::uint32_t, std::int16_t>>& results, std::string_view reply) {
  JsonArrayIter items(reply);
  while (auto raw = items.next()) {
    std::string_view item = trim_ascii(*raw);
    if (item.size() < 2 || item.front() != '[' || item.back() != ']') continue;
    item = item.substr(1, item.size() - 2);
    // Split at the first comma: in [433920000,-71,5] the second part is "-71,5", which is no
    // number, so the item is dropped.
    const auto comma = item.find(',');
    if (comma == std::string_view::npos) continue;
    auto freq = parse_u32_decimal(trim_ascii(item.substr(0, comma)));
    auto rssi = signed_decimal(trim_ascii(item.substr(comma + 1)));
    if (!freq || !rssi) continue;
    // The clamp makes the narrowing to 16 bits lossless; -999 becomes -150.
    const auto level = static_cast<std::int16_t>(std::clamp<std::int64_t>(*rssi, -150, 20));
    auto it = std::find_if(results.begin(), results.end(), [&](const auto& p) { return p.first == *freq; });
    if (it != results.end()) {
      it->second = std::max(it->second, level);
    } else {
      results.emplace_back(*freq, level);
    }
  }
}

std::string sweep_result_json(std::uint32_t freq, std::vector<std::pair<std::uint32_t, std::int16_t>> results) {
  // Merged results stand in order of first arrival, so they are sorted here, on this function's
  // own copy. An empty list gives "steps":[].
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = fmt::format("{{\"freq\":{},\"steps\":[", freq);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "[{},{}]", results[i].first, results[i].second);
  }
  out += "]}";
  return out;
}

}  // namespace local_server
