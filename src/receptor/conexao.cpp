/*
 * Keeps the registry of connected radio receivers and applies the reports they send.
 * register_receptor adds an entry with a new connection number and a command queue; later calls
 * find the entry by that number, since its place changes when the list is sorted. receptor_message
 * updates the entry, hands the report's codes to note_codes and returns the new presses. Parsing
 * and the reading of bells come before the registry's mutex is taken, so they don't hold up other
 * receivers.
 */
#include <algorithm>

#include <fmt/format.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#endif

#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "receptor/receptor.h"
#include "text/text.h"

namespace local_server {

ReceptorSettings& receptor_settings() {
  static ReceptorSettings settings;
  return settings;
}

ReceiverRegistry& receiver_registry() {
  static ReceiverRegistry registry;
  return registry;
}

void reset_receiver_registry_for_tests() {
  ReceiverRegistry& r = receiver_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (auto& entry : r.receptores) entry.queue->close();
  r.receptores.clear();
  r.codigos.clear();
  r.latest_signal.reset();
  r.counter = 0;
  if (r.sweep) r.sweep->close();
  r.sweep.reset();
  forget_bells_for_tests();
}

namespace {

#ifdef _WIN32
// The next code point of the UTF-8 text at `i`, or -1 for a byte that
// starts no valid sequence (skipped alone: what follows it is read again).
std::int32_t next_code_point(std::string_view text, std::int32_t& i) {
  const auto lead = static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]);
  // A stray continuation byte also gets length 2 here. utf8_valid_prefix then refuses it, as it
  // does a sequence cut off by the end of the text, where seq is shorter than len.
  const std::int32_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  const std::string_view seq = text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(len));
  if (utf8_valid_prefix(seq) != static_cast<std::size_t>(len)) {
    ++i;
    return -1;
  }
  i += len;
  if (len == 1) return lead;
  // 0x7F >> len keeps the lead's payload bits: 0x1F, 0x0F or 0x07. For é (0xC3 0xA9), 3 << 6 |
  // 0x29 gives 0xE9.
  std::int32_t c = lead & (0x7F >> len);
  for (char b : seq.substr(1)) c = (c << 6) | (static_cast<std::uint8_t>(b) & 0x3F);
  return c;
}

// Numbers made of letters (Unicode's Nl: Roman numerals, ideographic
// numbers...), which Windows counts as alphabetic; they are not letters here.
bool letter_number(std::int32_t c) {
  static constexpr std::int32_t kRanges[][2] = {
      {0x16EE, 0x16F0},   {0x2160, 0x2182},   {0x2185, 0x2188},   {0x3007, 0x3007},   {0x3021, 0x3029},
      {0x3038, 0x303A},   {0xA6E6, 0xA6EF},   {0x10140, 0x10174}, {0x10341, 0x10341}, {0x1034A, 0x1034A},
      {0x103D1, 0x103D5}, {0x12400, 0x1246E},
  };
  for (const auto& r : kRanges) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

// The system's letter and digit classes (those of the Unicode tables).
bool letter_or_digit(std::int32_t c) {
  if (letter_number(c)) return false;
  wchar_t units[2];
  int n = 1;
  // Windows takes UTF-16, so a code point past 0xFFFF goes as two units: U+10400 gives 0xD800 + 1
  // and 0xDC00 + 0.
  if (c >= 0x10000) {
    units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    units[0] = static_cast<wchar_t>(c);
  }
  WORD types[2] = {0, 0};
  if (!GetStringTypeW(CT_CTYPE1, units, n, types)) return false;
  return (types[0] & (C1_ALPHA | C1_DIGIT)) != 0;
}
#else
std::int32_t next_code_point(std::string_view text, std::int32_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return c;
}

// u_isalnum takes letters and decimal digits, so a letter number such as U+2163 is refused here
// without a table of its own.
bool letter_or_digit(std::int32_t c) { return u_isalnum(c); }
#endif

}  // namespace

// The limit counts characters kept, not bytes, and dropped characters don't use it up. Trimming
// comes last, so the result can be shorter: "Sala 1" with a limit of 5 keeps "Sala " and returns
// "Sala". It is empty when nothing usable is left, which callers have to expect.
std::string sanitize_label(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length && kept < limit) {
    const std::int32_t start = i;
    const std::int32_t c = next_code_point(text, i);
    if (c < 0) continue;  // not UTF-8: dropped like any other unwanted character
    if (c == ' ' || c == '-' || c == '.' || c == '_' || letter_or_digit(c)) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      ++kept;
    }
  }
  return std::string(trim_unicode(out));
}

std::uint32_t radio_frequency() {
  auto record = config_get("receptor");
  if (!record) return kDefaultRadioHz;
  auto freq = json_get(*record, "freq");
  if (!freq) return kDefaultRadioHz;
  auto hz = json_number_i64(*freq);
  // A value outside the range gives the default; it is not pulled to the nearest bound.
  if (!hz || *hz < kMinRadioHz || *hz > kMaxRadioHz) return kDefaultRadioHz;
  return static_cast<std::uint32_t>(*hz);
}

std::string freq_command(std::uint32_t hz) { return fmt::format("{{\"freq\":{}}}", hz); }

bool report_recent(const std::optional<RadioClock::time_point>& last, RadioClock::time_point now) {
  if (!last) return false;
  // A report stamped later than now counts as recent. Otherwise an age of 2.9 s still passes and 3
  // s does not.
  return *last > now || now - *last < std::chrono::seconds(3);
}

Registration register_receptor(const ReceptorHeaders& headers, std::string_view peer_ip, std::uint32_t freq,
                               std::function<void()> notify) {
  Registration reg;
  reg.id = sanitize_label(headers.id, 20);
  // A receiver without a usable id goes by its address, so two of them behind one address replace
  // each other.
  if (reg.id.empty()) reg.id = std::string(peer_ip);
  reg.nome = sanitize_label(headers.nome, 30);
  if (reg.nome.empty()) reg.nome = "receptor " + reg.id;
  reg.versao = sanitize_label(headers.versao, 20);

  ReceiverRegistry& r = receiver_registry();
  const auto now = receptor_settings().now();
  std::lock_guard<std::mutex> g(r.mu);
  // Done before the limit is checked, so a receiver that reconnects gets a place even when the
  // list was full. When the old link later calls unregister_receptor, its number matches no entry
  // and the new one stays.
  std::erase_if(r.receptores, [&](const ReceptorConectado& e) {
    if (e.id != reg.id) return false;
    e.queue->close();  // the older link ends quietly
    return true;
  });
  // A full list shows in the result as a null queue; the id and the names are filled in all the
  // same.
  if (r.receptores.size() >= kMaxReceptores) return reg;

  reg.queue = std::make_shared<CommandQueue>(kCommandQueueCapacity, std::move(notify));
  reg.connection = ++r.counter;
  ReceptorConectado entry;
  entry.id = reg.id;
  entry.nome = reg.nome;
  entry.ip = std::string(peer_ip);
  entry.versao = reg.versao;
  entry.connected_at = now;
  entry.queue = reg.queue;
  entry.connection = reg.connection;
  entry.freq = freq;
  r.receptores.push_back(std::move(entry));
  std::stable_sort(r.receptores.begin(), r.receptores.end(),
                   [](const ReceptorConectado& a, const ReceptorConectado& b) { return a.nome < b.nome; });
  // The cleaned version: the raw header could carry escape sequences into the log.
  log_info("[receptor] {} ({}) conectado de {}, versão {}; {} conectado(s)", reg.nome, reg.id, peer_ip, reg.versao,
           r.receptores.size());
  return reg;
}

void unregister_receptor(std::uint64_t connection) {
  ReceiverRegistry& r = receiver_registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = std::find_if(r.receptores.begin(), r.receptores.end(),
                         [&](const ReceptorConectado& e) { return e.connection == connection; });
  if (it == r.receptores.end()) return;
  const std::string nome = std::move(it->nome);
  const std::string id = std::move(it->id);
  it->queue->close();
  r.receptores.erase(it);
  log_info("[receptor] {} ({}) desconectado; {} conectado(s)", nome, id, r.receptores.size());
}

namespace {

std::optional<std::int64_t> number_of(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return json_number_i64(*value);
}

std::optional<std::uint32_t> u32_of(std::optional<std::string_view> value) {
  // Out of range counts as absent here, whereas dbm_of pulls the value to its bounds.
  auto n = number_of(value);
  if (!n || *n < 0 || *n > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::int16_t> dbm_of(std::optional<std::string_view> value) {
  auto n = number_of(value);
  if (!n) return std::nullopt;
  // Clamped before it is narrowed to 16 bits: 70000 becomes 20 instead of wrapping to an unrelated
  // level.
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(*n, -150, 20));
}

// The first `count` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  // Continuation bytes go with their lead, so no character of a UTF-8 text is split: 2 characters
  // of "ação" are 3 bytes.
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// A report's fields, read before the registry's lock: receivers that keep
// reporting should not queue behind each other's parsing.
struct ReportFields {
  // In apply_report an absent freq, rssi, ruido or falhas leaves the receiver's last value alone,
  // while cc1101, rx, dado and bordas fall back to 0, false or empty. codigos and varredura are
  // views into the report's text and must not outlive it.
  std::optional<std::uint32_t> freq;
  std::uint8_t cc1101 = 0;
  bool rx = false;
  std::string dado;
  std::optional<std::int16_t> rssi;
  std::optional<std::int16_t> ruido;
  std::optional<std::int16_t> pico;
  std::uint32_t bordas = 0;
  std::optional<std::uint32_t> falhas;
  std::optional<std::string_view> codigos;
  std::optional<std::string_view> varredura;  // a sweep's answer, not a report
};

ReportFields read_report(std::string_view report) {
  // One pass over the report: its codes make up most of its bytes.
  enum Key { Freq, Cc1101, Rx, Dado, Rssi, Ruido, Pico, Bordas, Falhas, Codigos, Varredura, KeyCount };
  // Has to keep the order of the enum above, which indexes both the keys and the values found.
  static constexpr std::string_view kKeys[KeyCount] = {"freq",  "cc1101", "rx",     "dado",    "rssi",     "ruido",
                                                       "pico",  "bordas", "falhas", "codigos", "varredura"};
  std::optional<std::string_view> v[KeyCount];
  json_get_each(report, kKeys, v);
  ReportFields f;
  f.freq = u32_of(v[Freq]);
  auto chip = number_of(v[Cc1101]);
  // An absent or impossible value becomes 0, and send_to_receptores passes over a receiver with 0.
  f.cc1101 = chip && *chip >= 0 && *chip <= 255 ? static_cast<std::uint8_t>(*chip) : 0;
  f.rx = v[Rx] && *v[Rx] == "true";
  auto dado = v[Dado] ? json_decode_string(*v[Dado]) : std::nullopt;
  if (dado) f.dado = first_chars(*dado, 12);
  f.rssi = dbm_of(v[Rssi]);
  f.ruido = dbm_of(v[Ruido]);
  f.pico = dbm_of(v[Pico]);
  f.bordas = u32_of(v[Bordas]).value_or(0);
  f.falhas = u32_of(v[Falhas]);
  f.codigos = v[Codigos];
  f.varredura = v[Varredura];
  return f;
}

void apply_report(ReceptorConectado& e, const ReportFields& f, RadioClock::time_point now) {
  e.last_report = now;
  if (f.freq) e.freq = *f.freq;
  e.cc1101 = f.cc1101;
  e.rx = f.rx;
  e.dado = f.dado;
  if (f.rssi) e.rssi = *f.rssi;
  if (f.ruido) e.ruido = *f.ruido;
  // Without a pico the rssi stands in, already updated above, so the order matters. The highest
  // value is kept: from -60, a report of -80 leaves e.pico as it is and one of -50 raises it.
  const std::int16_t peak = f.pico.value_or(e.rssi);
  e.pico = std::max(e.pico, peak);
  e.bordas = f.bordas;
  if (f.falhas) e.falhas = *f.falhas;
}

}  // namespace

std::vector<NovaPressao> receptor_message(std::uint64_t connection, std::string_view text) {
  ReceiverRegistry& r = receiver_registry();
  const auto now = receptor_settings().now();
  const ReportFields fields = read_report(text);
  // A sweep's answer goes to the running sweep, or is dropped when there is none. It doesn't count
  // as a report: last_report stays as it was.
  if (fields.varredura) {
    std::lock_guard<std::mutex> g(r.mu);
    if (r.sweep) r.sweep->offer({connection, std::string(*fields.varredura)});
    return {};
  }
  // Before the registry's mutex: a stale map is read from the store.
  std::shared_ptr<const BellIdents> bells;
  if (fields.codigos) bells = known_bells();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = std::find_if(r.receptores.begin(), r.receptores.end(),
                         [&](const ReceptorConectado& e) { return e.connection == connection; });
  // A link that was replaced or removed may still deliver a message; its report changes nothing.
  if (it == r.receptores.end()) return {};
  apply_report(*it, fields, now);
  if (!fields.codigos) return {};
  // note_codes reorders nothing in the receiver list, but copy what it needs
  // anyway: the entry is not touched again.
  const std::string via = it->nome;
  // The presses are meant for raise_bell_calls, which locks the same mutex and so has to run after
  // this function has returned.
  return note_codes(r, *fields.codigos, via, it->rssi, now, bells.get());
}

std::vector<std::uint64_t> send_to_receptores(ReceiverRegistry& registry, std::string_view command,
                                              RadioClock::time_point now) {
  // The registry isn't locked here, so the caller must hold its mutex. Receivers with cc1101 at 0
  // or without a recent report are skipped, and one whose queue refuses the command is left out of
  // the result.
  std::vector<std::uint64_t> took;
  for (auto& e : registry.receptores) {
    if (e.cc1101 == 0 || !report_recent(e.last_report, now)) continue;
    if (e.queue->offer(std::string(command))) took.push_back(e.connection);
  }
  return took;
}

bool radio_linked() {
  ReceiverRegistry& r = receiver_registry();
  const auto now = receptor_settings().now();
  std::lock_guard<std::mutex> g(r.mu);
  // Unlike send_to_receptores, this also accepts a receiver whose cc1101 is 0.
  return std::any_of(r.receptores.begin(), r.receptores.end(),
                     [&](const ReceptorConectado& e) { return report_recent(e.last_report, now); });
}

}  // namespace local_server
