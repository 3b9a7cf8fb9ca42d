// A radio receiver's link on arbitrary input: the headers it connects with
// (first piece), then its messages (the next pieces, each after a pause the
// piece's first byte gives in tenths of a second). The registry keeps its
// bounds after every message: cleaned labels, report figures in range, at
// most eight recent codes of 1 to 16 upper-case hex digits, and every press
// names one of them. Against a real (empty) store.
#include <algorithm>
#include <string>

#include "fuzz_util.h"
#include "json/json.h"
#include "receptor/receptor.h"
#include "text/text.h"

using namespace local_server;

namespace {

RadioClock::time_point g_now;

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void check_label(std::string_view s, std::size_t limit) {
  FUZZ_CHECK(utf8_valid(s));
  FUZZ_CHECK(char_count(s) <= limit);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) continue;
    FUZZ_CHECK(std::isalnum(b) || b == ' ' || b == '-' || b == '.' || b == '_');
  }
}

bool upper_hex(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A report's codes are looked up in the store's bells.
  fuzz::open_store_once("receptor");
  receptor_settings().now = [] { return g_now; };
  g_now = RadioClock::time_point(std::chrono::hours(1));
  reset_receiver_registry_for_tests();

  const auto pieces = fuzz::split_nul(fuzz::as_text(data, size));
  const std::string header(pieces[0]);
  Registration reg = register_receptor({header, header, header}, "192.0.2.7", 433920000, {});
  FUZZ_CHECK(reg.connection != 0);
  check_label(reg.id, 20);
  check_label(reg.nome, 30);
  check_label(reg.versao, 20);

  ReceiverRegistry& r = receiver_registry();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    g_now += std::chrono::milliseconds(100) * fuzz::take_byte(piece);
    const std::string message(piece);  // no spare bytes around it
    auto presses = receptor_message(reg.connection, message);

    std::lock_guard<std::mutex> g(r.mu);
    FUZZ_CHECK(r.receptores.size() == 1);
    const ReceptorConectado& e = r.receptores.front();
    // A sweep reply goes to the sweep; everything else is a report.
    if (!json_get(message, "varredura")) FUZZ_CHECK(e.last_report == g_now);
    FUZZ_CHECK(char_count(e.dado) <= 12);
    FUZZ_CHECK(e.rssi >= -150 && e.rssi <= 20);
    FUZZ_CHECK(e.ruido >= -150 && e.ruido <= 20);
    FUZZ_CHECK(e.pico == kNoPeak || (e.pico >= -150 && e.pico <= 20));
    FUZZ_CHECK(r.codigos.size() <= 8);
    for (std::size_t a = 0; a < r.codigos.size(); ++a) {
      FUZZ_CHECK(upper_hex(r.codigos[a].id));
      FUZZ_CHECK(r.codigos[a].rssi >= -150 && r.codigos[a].rssi <= 20);
      FUZZ_CHECK(r.codigos[a].last <= g_now);
      for (std::size_t b = a + 1; b < r.codigos.size(); ++b) FUZZ_CHECK(r.codigos[a].id != r.codigos[b].id);
    }
    for (const NovaPressao& p : presses) {
      FUZZ_CHECK(upper_hex(p.code));
      // Only the eight newest stay listed; a press among them is listed.
      if (presses.size() <= 8) {
        FUZZ_CHECK(std::any_of(r.codigos.begin(), r.codigos.end(), [&](const CodigoRadio& c) { return c.id == p.code; }));
      }
    }
  }
  reset_receiver_registry_for_tests();
  return 0;
}
