// The radio side without sockets: the registry with its limits, the status
// report fields, the recent codes and bell calls on a real store, the radio
// documents and the sweep's pieces. The radio clock is a variable here.
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clock/clock.h"
#include "db/db.h"
#include "db_test_util.h"
#include "json/json.h"
#include "logger/logger.h"
#include "receptor/receptor.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using testing::log_cursor;
using testing::log_since;

// Drives the receiver registry as a linked radio would, with JSON report texts in place of
// sockets, and checks the listed entries, the store, the log and the status documents. In the
// fixture a receiver is linked first, its reports pass through receptor_message, and the presses
// found there go on to raise_bell_calls, which may write a call to the store. Time moves only when
// a test changes now_, so the limits for held buttons, recent reports and fresh signals can be hit
// to the millisecond. The registry is shared state behind a mutex: the helpers copy out of it
// under the lock, while tests calling note_codes or send_to_receptores take the lock themselves.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class RadioTest : public testing::StoreTest {
 protected:
  // The registry outlives a single test, so it is emptied here; otherwise receivers and codes of
  // the previous test would still be listed. The clock function captures this fixture and reads
  // now_ at each call, so a later change to now_ takes effect at once.
  void SetUp() override {
    StoreTest::SetUp();
    reset_receiver_registry_for_tests();
    receptor_settings().now = [this] { return now_; };
  }
  // Replaces the clock function that captured this fixture; left in place, it would read now_ of a
  // destroyed object.
  void TearDown() override { receptor_settings() = ReceptorSettings{}; }

  // A linked receiver; its connection number.
  std::uint64_t link(std::string_view id, std::string_view nome = "", std::string_view ip = "10.0.0.9") {
    // The name, id and address go in as given; the version is fixed at 1.2, which the log and
    // document texts below expect.
    Registration reg = register_receptor({id, nome, "1.2"}, ip, radio_frequency(), {});
    // Queues are kept in the order of link() calls, so queues_[0] belongs to the first receiver a
    // test links, whatever its connection number or its place in the sorted list.
    queues_.push_back(reg.queue);
    return reg.connection;
  }
  // Returns a copy made under the lock, so the caller can compare fields without holding it. An
  // unknown connection records a failure but does not stop the test: the caller goes on with a
  // default entry.
  ReceptorConectado entry(std::uint64_t connection) {
    auto& r = receiver_registry();
    std::lock_guard<std::mutex> g(r.mu);
    for (const auto& e : r.receptores) {
      if (e.connection == connection) return e;
    }
    ADD_FAILURE() << "receiver " << connection << " not listed";
    return {};
  }
  std::vector<std::string> names() {
    auto& r = receiver_registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::vector<std::string> out;
    for (const auto& e : r.receptores) out.push_back(e.nome);
    return out;
  }
  // A report, and the calls its new presses raise.
  void report(std::uint64_t connection, std::string_view text) { raise_bell_calls(receptor_message(connection, text)); }
  // The ident is pasted into the JSON without escaping, so it must hold no quote or backslash. The
  // code is the record's key and is written as given, in upper case by the tests, because presses
  // are looked up in upper case.
  void bell(std::string_view code, std::string_view ident) {
    put(Collection::Campainhas, std::string(code), fmt::format(R"({{"ident":"{}"}})", ident));
  }

  // Starting 1000 h after the clock's epoch leaves room to step backwards, as LatestSignal does by
  // 10 s.
  RadioClock::time_point now_ = RadioClock::time_point{} + 1000h;
  std::vector<std::shared_ptr<CommandQueue>> queues_;
};

// ---- link ----

TEST(SanitizeLabel, KeepsLettersDigitsAndFourMarks) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // Some literals are split, as in "\x94" "b", because a hex escape takes in each hex digit that
  // follows it: unsplit, the b would become part of the escape. The limit counts characters, not
  // bytes: the last row keeps twenty ç, which are 40 bytes in UTF-8.
  const Case cases[] = {
      {"#!", 20, ""},
      {"  abc  ", 20, "abc"},
      {"caixa-1.b_c", 20, "caixa-1.b_c"},
      {"Salão Açaí", 30, "Salão Açaí"},
      {"\x1b[31mvermelho\x1b[0m", 20, "31mvermelho0m"},
      {"a\tb\r\nc", 20, "abc"},
      {"\xd9\xa3" "x", 20, "\xd9\xa3" "x"},             // ARABIC-INDIC DIGIT THREE: a decimal digit
      {"\xe2\x85\xa0", 20, ""},                          // ROMAN NUMERAL ONE: a number, not a decimal digit
      {"\xe3\x80\x87\xf0\x90\x85\x80" "a", 20, "a"},  // IDEOGRAPHIC NUMBER ZERO, GREEK ACROPHONIC ATTIC ONE QUARTER
      {"a\xf0\x9f\x94\x94" "b", 20, "ab"},               // an emoji
      {"a\xff\xfe" "b", 20, "ab"},                       // not UTF-8
      {std::string(25, 'x'), 20, std::string(20, 'x')},
      {"ab" + std::string(30, ' ') + "cd", 30, "ab"},  // blanks count, then the end is trimmed
      {"çççççççççççççççççççççç", 20, "çççççççççççççççççççç"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_label(c.in, c.limit), c.out) << c.in;
}

// Both ends of the range, 430000000 and 438000000, are accepted, and one Hz beyond either gives
// the default 433920000. A number in a string is not taken as a number. A fraction is cut off, so
// 433000000.9 reads as 433000000, while 433.92 is far below the range and gives the default.
TEST_F(RadioTest, RadioFrequencyFromConfig) {
  struct Case {
    const char* record;
    std::uint32_t hz;
  };
  const Case cases[] = {
      {nullptr, 433920000},
      {R"({"freq":438000000})", 438000000},
      {R"({"freq":430000000})", 430000000},
      {R"({"freq":438000001})", 433920000},
      {R"({"freq":429999999})", 433920000},
      {R"({"freq":"438000000"})", 433920000},
      {R"({"freq":433.92})", 433920000},
      {R"({"freq":433000000.9})", 433000000},
      {R"({"outro":1})", 433920000},
  };
  for (const auto& c : cases) {
    if (c.record) {
      // config_put returns an error, if there is one, so false means the record was stored.
      ASSERT_FALSE(config_put("receptor", c.record));
    } else {
      // A null record stands for no record at all, a different case from the last row, where the
      // record exists without a freq member. The guard ends with this block, before
      // radio_frequency() runs.
      DbGuard db = lock_db();
      ASSERT_TRUE(db.delete_record(Collection::Config, "receptor"));
    }
    EXPECT_EQ(radio_frequency(), c.hz) << (c.record ? c.record : "absent");
  }
}

TEST_F(RadioTest, RegistryNamesSortsReplacesAndRefusesTheSeventeenth) {
  const auto from = log_cursor();
  // The id "#!" has no character that sanitize_label keeps, so the address takes its place, and
  // the empty name becomes "receptor " and that id.
  const std::uint64_t a = link("#!", "", "10.0.0.7");
  EXPECT_EQ(entry(a).id, "10.0.0.7");
  EXPECT_EQ(entry(a).nome, "receptor 10.0.0.7");
  EXPECT_NE(log_since(from).find("INFO  [receptor] receptor 10.0.0.7 (10.0.0.7) conectado de 10.0.0.7, versão 1.2; "
                                 "1 conectado(s)"),
            std::string::npos)
      << log_since(from);
  const std::uint64_t bar = link("b", "Bar");
  link("c", "Ba");
  link("d", "Cozinha");
  // The list is ordered by name, not by time of linking: "Ba" was linked after "Bar" but stands
  // before it.
  EXPECT_EQ(names(), (std::vector<std::string>{"Ba", "Bar", "Cozinha", "receptor 10.0.0.7"}));

  // Same id: the old entry goes at once, its queue closes, no "desconectado".
  const auto before = log_cursor();
  const std::uint64_t again = link("b", "Bar de novo");
  EXPECT_TRUE(queues_[1]->closed_and_empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"Ba", "Bar de novo", "Cozinha", "receptor 10.0.0.7"}));
  // Both links share the id "b", so an entry is removed by connection number. The replaced number
  // is no longer listed, and its late end must neither remove the new link nor log a line.
  unregister_receptor(bar);  // the replaced link's own end
  EXPECT_EQ(log_since(before).find("desconectado"), std::string::npos) << log_since(before);

  // Four receivers are listed at this point, so twelve more fill the registry to its limit of 16.
  for (int i = 0; i < 12; ++i) EXPECT_NE(link(fmt::format("r{}", i)), 0u);
  EXPECT_EQ(names().size(), 16u);
  Registration refused = register_receptor({"novo", "", ""}, "10.0.0.99", kDefaultRadioHz, {});
  // Connection 0 means refused; an accepted link has another number. The refusal leaves the list
  // as it was.
  EXPECT_EQ(refused.connection, 0u);
  EXPECT_EQ(names().size(), 16u);
  // A listed id may still come back: it replaces itself.
  EXPECT_NE(register_receptor({"r3", "", ""}, "10.0.0.98", kDefaultRadioHz, {}).connection, 0u);

  const auto end = log_cursor();
  unregister_receptor(again);
  // The list was full at 16 and stayed so when r3 replaced itself, so the count logged after this
  // removal is 15.
  EXPECT_NE(log_since(end).find("INFO  [receptor] Bar de novo (b) desconectado; 15 conectado(s)"), std::string::npos);
}

TEST_F(RadioTest, StatusReportFields) {
  struct Case {
    const char* report;
    // Expected after the report; the receiver starts each row from the state
    // the seed report gave it.
    std::uint32_t freq, bordas, falhas;
    std::int16_t rssi, ruido, pico;
    bool rx;
    std::uint8_t cc1101;
    const char* dado;
  };
  // The seed gives each field a value other than its default, so a row can tell a kept field from
  // a cleared one. It has no pico, and the peak then starts at the reported rssi, -60.
  const char* seed = R"({"freq":433000000,"cc1101":20,"rx":true,"dado":"D2","rssi":-60,"ruido":-90,"bordas":7,"falhas":3})";
  // Numbers outside a field's range are treated as absent: 4294967296 is one more than 32 bits
  // hold and cc1101 256 one more than 8 bits. The signal levels are clamped to -150..20 instead.
  // The peak only rises here: -40 or a pico of -10 lifts it from -60, while -80 does not. The long
  // dado is cut to 12 characters, again not bytes.
  const Case cases[] = {
      // Absent members: cc1101 and bordas to 0, rx false, dado empty; freq, falhas, rssi, ruido kept.
      {"{}", 433000000, 0, 3, -60, -90, -60, false, 0, ""},
      {R"({"freq":-5})", 433000000, 0, 3, -60, -90, -60, false, 0, ""},
      {R"({"freq":4294967296})", 433000000, 0, 3, -60, -90, -60, false, 0, ""},
      {R"({"freq":4294967295})", 4294967295u, 0, 3, -60, -90, -60, false, 0, ""},
      {R"({"rssi":-300,"ruido":50})", 433000000, 0, 3, -150, 20, -60, false, 0, ""},
      {R"({"rssi":-40})", 433000000, 0, 3, -40, -90, -40, false, 0, ""},
      {R"({"pico":-10,"rssi":-70})", 433000000, 0, 3, -70, -90, -10, false, 0, ""},
      {R"({"pico":-80})", 433000000, 0, 3, -60, -90, -60, false, 0, ""},
      {R"({"rx":"true","cc1101":256})", 433000000, 0, 3, -60, -90, -60, false, 0, ""},
      {R"({"rx":true,"cc1101":255,"bordas":12.9,"falhas":-1})", 433000000, 12, 3, -60, -90, -60, true, 255, ""},
      {R"({"falhas":9,"dado":"direto"})", 433000000, 0, 9, -60, -90, -60, false, 0, "direto"},
      {R"({"dado":"áéíóúáéíóúáéíóú"})", 433000000, 0, 3, -60, -90, -60, false, 0, "áéíóúáéíóúáé"},
      {R"({"dado":5})", 433000000, 0, 3, -60, -90, -60, false, 0, ""},
  };
  for (const auto& c : cases) {
    // Without the reset, a peak or a kept field of one row would carry over into the next.
    reset_receiver_registry_for_tests();
    const std::uint64_t id = link("r");
    report(id, seed);
    report(id, c.report);
    const ReceptorConectado e = entry(id);
    EXPECT_EQ(e.freq, c.freq) << c.report;
    EXPECT_EQ(e.bordas, c.bordas) << c.report;
    EXPECT_EQ(e.falhas, c.falhas) << c.report;
    EXPECT_EQ(e.rssi, c.rssi) << c.report;
    EXPECT_EQ(e.ruido, c.ruido) << c.report;
    EXPECT_EQ(e.pico, c.pico) << c.report;
    EXPECT_EQ(e.rx, c.rx) << c.report;
    EXPECT_EQ(e.cc1101, c.cc1101) << c.report;
    EXPECT_EQ(e.dado, c.dado) << c.report;
    // Even the empty report {} counts as a sign of life and sets the time.
    EXPECT_EQ(e.last_report, now_) << c.report;
  }
}

// A reply to a sweep takes a path of its own and does not touch the status fields. If it set
// last_report, a receiver would look recent without having reported its state.
TEST_F(RadioTest, SweepReplyWithoutSweepIsNoReport) {
  const std::uint64_t id = link("r");
  report(id, R"({"varredura":[[433920000,-50]]})");
  EXPECT_FALSE(entry(id).last_report.has_value());
}

TEST_F(RadioTest, CommandsGoOnlyToRecentChipsAndAFifthIsLost) {
  const std::uint64_t chip = link("a");
  const std::uint64_t plain = link("b");
  const std::uint64_t stale = link("c");
  report(chip, R"({"cc1101":20})");
  report(plain, R"({"dado":"direto"})");
  report(stale, R"({"cc1101":20})");
  now_ += 2999ms;
  report(chip, R"({"cc1101":20})");
  // The limit itself is already too old: at 3000 ms stale gets nothing, while chip, heard 1 ms
  // ago, does.
  now_ += 1ms;  // stale's report is now 3 s old
  auto& r = receiver_registry();
  for (int i = 0; i < 4; ++i) {
    std::lock_guard<std::mutex> g(r.mu);
    // send_to_receptores works on the registry it is handed, so the caller holds the mutex. It
    // returns the connections whose queue took the command, here chip alone.
    EXPECT_EQ(send_to_receptores(r, fmt::format("c{}", i), now_), std::vector<std::uint64_t>{chip});
  }
  std::lock_guard<std::mutex> g(r.mu);
  // The queue is full with four commands. The fifth is dropped rather than pushing out an older
  // one, and the empty result tells the caller so; c0 to c3 then come out in order.
  EXPECT_TRUE(send_to_receptores(r, "c4", now_).empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(queues_[0]->take(), fmt::format("c{}", i));
  EXPECT_FALSE(queues_[0]->take());
  EXPECT_FALSE(queues_[1]->take());
}

// ---- codes and calls ----

std::vector<std::string> code_ids() {
  auto& r = receiver_registry();
  std::lock_guard<std::mutex> g(r.mu);
  std::vector<std::string> out;
  // The registry's own order is kept, the latest code first, since the tests compare order as well
  // as content.
  for (const auto& c : r.codigos) out.push_back(c.id);
  return out;
}

// Returns a copy made under the lock; a missing code records a failure and yields a default item,
// so the test goes on.
CodigoRadio code(std::string_view id) {
  auto& r = receiver_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (const auto& c : r.codigos) {
    if (c.id == id) return c;
  }
  ADD_FAILURE() << id;
  return {};
}

TEST_F(RadioTest, CodeItemsAndTheRecentList) {
  const std::uint64_t id = link("r", "Salão");
  auto& r = receiver_registry();
  // Calls note_codes directly, past receptor_message, so no bell is looked up and no call is
  // raised. The -70 is the reporter's own signal, used when an item brings no rssi.
  auto presses = [&](std::string_view codigos) {
    std::lock_guard<std::mutex> g(r.mu);
    return note_codes(r, codigos, "Salão", -70, now_);
  };
  (void)id;
  // Refused are an id that is not hexadecimal, an empty one, one of 17 digits, a number and an
  // item without id. Sixteen digits still pass. Ids come back in upper case, and a missing n
  // counts as 1.
  EXPECT_EQ(presses(R"([{"id":"1a2b"},{"id":"xyz"},{"id":""},{"id":"12345678901234567"},{"id":5},{"n":2},)"
                    R"({"id":"1234567890ABCDEF","n":3}])"),
            (std::vector<NovaPressao>{{"1A2B", 1}, {"1234567890ABCDEF", 3}}));
  EXPECT_EQ(code_ids(), (std::vector<std::string>{"1234567890ABCDEF", "1A2B"}));

  // A held button: heard every 400 ms, one press; 1 s after the last hearing, a new one.
  for (int i = 0; i < 5; ++i) {
    now_ += 400ms;
    EXPECT_TRUE(presses(R"([{"id":"1A2B","bits":24,"proto":1,"pulso":350,"rssi":-50}])").empty());
  }
  // The window runs from the last hearing, not from the press: the five hearings above already
  // span 2 s without a second press, and 999 ms more is still the same one. The values bits 300
  // and proto -1 do not fit, so the stored 24 and 1 must survive.
  now_ += 999ms;
  EXPECT_TRUE(presses(R"([{"id":"1a2b","bits":300,"proto":-1}])").empty());
  now_ += 1000ms;
  // A count too large for 64 bits is held at INT64_MAX instead of overflowing.
  EXPECT_EQ(presses(R"([{"id":"1a2b","n":1e30}])"), (std::vector<NovaPressao>{{"1A2B", INT64_MAX}}));
  const CodigoRadio c = code("1A2B");
  // The first hearing and the one after a full second make two presses. The last item named no
  // bits, proto or pulso, so the earlier values stay.
  EXPECT_EQ(c.presses, 2u);
  EXPECT_EQ(c.bits, 24);
  EXPECT_EQ(c.proto, 1);
  EXPECT_EQ(c.pulso, 350u);
  EXPECT_EQ(c.rssi, -70);  // the new press took the reporter's own signal

  // A ninth code pushes the oldest out.
  for (int i = 1; i <= 7; ++i) presses(fmt::format(R"([{{"id":"C{}"}}])", i));
  // Two codes plus seven are nine, one over the limit of eight. 1A2B was listed behind
  // 1234567890ABCDEF at first, but later hearings made it the more recent, so the 16-digit code is
  // the one to go.
  EXPECT_EQ(code_ids(), (std::vector<std::string>{"C7", "C6", "C5", "C4", "C3", "C2", "C1", "1A2B"}));
}

TEST_F(RadioTest, ViaFollowsTheStrongerReceiverUntilTheNextPress) {
  auto& r = receiver_registry();
  // Each item brings its own rssi, so the 0 passed as the reporter's signal is not used. The
  // result is the number of new presses, 1 or 0.
  auto heard = [&](std::string_view via, int rssi) {
    std::lock_guard<std::mutex> g(r.mu);
    return note_codes(r, fmt::format(R"([{{"id":"AB","rssi":{}}}])", rssi), via, 0, now_).size();
  };
  EXPECT_EQ(heard("Salão", -80), 1u);
  now_ += 100ms;
  EXPECT_EQ(heard("Varanda", -60), 0u);
  EXPECT_EQ(code("AB").via, "Varanda");
  now_ += 100ms;
  EXPECT_EQ(heard("Salão", -70), 0u);
  // The comparison is with the strongest hearing of this press: -70 beats Salão's own earlier -80
  // but not Varanda's -60.
  EXPECT_EQ(code("AB").via, "Varanda");
  now_ += 2s;
  EXPECT_EQ(heard("Salão", -90), 1u);
  EXPECT_EQ(code("AB").via, "Salão");
  // A new press starts the comparison afresh, so even -90 takes over from the -60 of the press
  // before.
  EXPECT_EQ(code("AB").rssi, -90);
}

TEST_F(RadioTest, BellCallsOnTheStore) {
  bell("A1", "Mesa 4");
  bell("B2", "");
  const std::uint64_t id = link("r");

  // Before the wall clock is known: the warning and no call; the signal is kept.
  auto from = log_cursor();
  report(id, R"({"codigos":[{"id":"a1"}]})");
  EXPECT_NE(log_since(from).find("WARN  [receptor] campainha A1 (Mesa 4): sem hora certa ainda, chamado não criado"),
            std::string::npos)
      << log_since(from);
  // A call's record id is "b" followed by the code.
  EXPECT_FALSE(get(Collection::Chamados, "bA1"));
  // One decoding is enough because A1 is a registered bell; LatestSignal shows that an
  // unregistered code needs more.
  EXPECT_EQ(latest_signal_report(), "A1");

  set_clock_from_cloud(1760000000000);
  // The refused press still counted as heard. Without this second the same code would be taken as
  // a held button and raise nothing.
  now_ += 1s;
  from = log_cursor();
  report(id, R"({"codigos":[{"id":"a1"}]})");
  const auto call = get(Collection::Chamados, "bA1");
  ASSERT_TRUE(call);
  const auto at = json_get(*call, "at");
  ASSERT_TRUE(at);
  // The time is the one value not known beforehand, so it is read from the call and put back in;
  // the rest of the record, including member order, must match exactly.
  EXPECT_EQ(*call, fmt::format(R"({{"id":"bA1","bell":"A1","label":"Mesa 4","at":{}}})", *at));
  EXPECT_GE(std::stoll(std::string(*at)), 1760000000000);
  EXPECT_NE(log_since(from).find("INFO  [receptor] campainha A1: chamado de Mesa 4"), std::string::npos);

  // Held: no second press; pressed again later: the call stands.
  now_ += 500ms;
  from = log_cursor();
  report(id, R"({"codigos":[{"id":"A1"}]})");
  EXPECT_EQ(log_since(from), "");
  now_ += 1s;
  report(id, R"({"codigos":[{"id":"A1"}]})");
  // Both reports are covered by one cursor: the held one wrote nothing, and the new press a second
  // later writes exactly one line and leaves the existing call.
  EXPECT_EQ(count_occurrences(log_since(from), "INFO  [receptor] campainha A1 (Mesa 4) já está chamando"), 1u);

  // An ident that is empty, and an unregistered code: no call, no line.
  from = log_cursor();
  report(id, R"({"codigos":[{"id":"B2"},{"id":"C3"}]})");
  EXPECT_FALSE(get(Collection::Chamados, "bB2"));
  EXPECT_FALSE(get(Collection::Chamados, "bC3"));
  EXPECT_EQ(log_since(from), "");

  // 16 digits: the record id is too long for the store.
  from = log_cursor();
  report(id, R"({"codigos":[{"id":"0123456789abcdef"}]})");
  EXPECT_NE(log_since(from).find("WARN  [receptor] campainha 0123456789ABCDEF: falha ao ler o cadastro"),
            std::string::npos);
  // A failed lookup does not hold the signal back, even at a single decoding.
  EXPECT_EQ(latest_signal_report(), "0123456789ABCDEF");

  // 15 digits: the bell reads, its call's id does not fit.
  bell("0123456789ABCDE", "Longa");
  from = log_cursor();
  report(id, R"({"codigos":[{"id":"0123456789ABCDE"}]})");
  // The "b" prefix makes 16 characters of a 15-digit code, one more than a record id can hold. The
  // failure must be logged with the code, and no line may claim that the call was made.
  EXPECT_NE(log_since(from).find("campainha 0123456789ABCDE"), std::string::npos) << log_since(from);
  EXPECT_EQ(log_since(from).find("chamado de Longa"), std::string::npos);
}

TEST_F(RadioTest, AReportCountsAtMostSixteenCodes) {
  auto& r = receiver_registry();
  // Items that are no code do not count towards the sixteen.
  std::string codigos = R"([{"id":"xyz"},{"id":""})";
  for (int i = 0; i < 250; ++i) codigos += fmt::format(R"(,{{"id":"{:X}"}})", 0xC000 + i);
  codigos += "]";
  std::vector<NovaPressao> presses;
  {
    // The lock covers this block only: code_ids() below takes the same mutex, which a thread must
    // not lock twice.
    std::lock_guard<std::mutex> g(r.mu);
    presses = note_codes(r, codigos, "Salão", -70, now_);
  }
  ASSERT_EQ(presses.size(), kMaxCodesPerReport);
  EXPECT_EQ(presses.front().code, "C000");
  // Sixteen counted from C000 end at C00F. The recent list holds eight, so it shows the last half
  // of these, C008 to C00F, and nothing from the 234 items after them.
  EXPECT_EQ(presses.back().code, "C00F");
  EXPECT_EQ(code_ids(), (std::vector<std::string>{"C00F", "C00E", "C00D", "C00C", "C00B", "C00A", "C009", "C008"}));
}

// Codes of other devices on the band (a neighbour's bells, a weather sensor)
// do not count towards the sixteen: a report that lists many of them first
// still raises our bell's call, and only our bells are capped.
TEST_F(RadioTest, ForeignCodesDoNotHideOurBell) {
  bell("A1", "Mesa 4");
  // Twenty bells, B00 to B13 in hexadecimal, four more than one report may raise.
  for (int i = 0; i < 20; ++i) bell(fmt::format("B{:02X}", i), fmt::format("Mesa b{}", i));
  set_clock_from_cloud(1760000000000);
  const std::uint64_t id = link("r");

  std::string codigos = R"({"codigos":[)";
  // Each foreign item ends in a comma, which leaves the array open for our own bell as its last
  // item, behind forty others.
  for (int i = 0; i < 40; ++i) codigos += fmt::format(R"({{"id":"{:X}"}},)", 0xE000 + i);
  codigos += R"({"id":"a1"}]})";
  report(id, codigos);
  EXPECT_TRUE(get(Collection::Chamados, "bA1"));
  EXPECT_EQ(ids(Collection::Chamados).size(), 1u);

  // Twenty of our bells among foreign codes: the first sixteen of ours.
  now_ += 2s;
  codigos = R"({"codigos":[)";
  for (int i = 0; i < 20; ++i) codigos += fmt::format(R"({{"id":"{:X}"}},{{"id":"B{:02X}"}},)", 0xF000 + i, i);
  // Overwrites the comma left by the last round, which JSON does not allow before the closing
  // bracket.
  codigos.back() = ']';
  codigos += "}";
  report(id, codigos);
  // The one call of A1 plus sixteen new ones. B0F is the sixteenth bell in the report and B10 the
  // seventeenth, so the cut falls between them.
  EXPECT_EQ(ids(Collection::Chamados).size(), 1u + kMaxCodesPerReport);
  EXPECT_TRUE(get(Collection::Chamados, "bB0F"));
  EXPECT_FALSE(get(Collection::Chamados, "bB10"));
}

// Bells are looked up in memory: a press of an unregistered code goes through
// while another holds the database lock, and the map is read again only
// after `campainhas` changed.
TEST_F(RadioTest, BellMapFollowsTheStoreWithoutTheLock) {
  bell("A1", "Mesa 4");
  set_clock_from_cloud(1760000000000);
  const std::uint64_t id = link("r");
  report(id, R"({"codigos":[{"id":"F0"}]})");  // the first press reads the map
  // Taken after the first press has read the map, so later comparisons count only further reads.
  const std::uint64_t loads = bell_map_loads_for_tests();

  std::string codigos = R"({"codigos":[)";
  for (int i = 1; i <= 16; ++i) codigos += fmt::format(R"({}{{"id":"F{}"}})", i > 1 ? "," : "", i);
  codigos += "]}";
  {
    DbGuard held = lock_db();
    // The report needs a thread of its own, since this one holds the database lock.
    // std::launch::async forces that thread; a deferred task would not start and wait_for would
    // never return ready.
    auto pressed = std::async(std::launch::async, [&] { report(id, codigos); });
    EXPECT_EQ(pressed.wait_for(10s), std::future_status::ready) << "an unregistered code waited for the store";
  }
  put(Collection::Pedidos, "p1", "{}");  // another collection: the map stands
  // After a full second F1 and F2 count as new presses, so they are looked up again instead of
  // being passed over as held.
  now_ += 1s;
  report(id, R"({"codigos":[{"id":"F1"},{"id":"F2"}]})");
  EXPECT_EQ(bell_map_loads_for_tests(), loads);

  // A new bell, a new label and a removed bell each show at the next press.
  bell("F3", "Varanda");
  bell("A1", "Mesa 9");
  now_ += 1s;
  report(id, R"({"codigos":[{"id":"F3"},{"id":"A1"}]})");
  // Two bells were written since the last press, yet the map is read once: writes only mark it as
  // outdated, and the next press reloads it.
  EXPECT_EQ(bell_map_loads_for_tests(), loads + 1);
  const auto f3 = get(Collection::Chamados, "bF3");
  ASSERT_TRUE(f3);
  EXPECT_EQ(json_get_string(*f3, "label"), "Varanda");
  const auto a1 = get(Collection::Chamados, "bA1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(json_get_string(*a1, "label"), "Mesa 9");

  // The guard is a temporary and releases the lock at the end of the statement, so the next one
  // can lock again. The call is removed too, because an old bF3 would hide whether the last press
  // made a new one.
  ASSERT_TRUE(lock_db().delete_record(Collection::Chamados, "bF3"));
  ASSERT_TRUE(lock_db().delete_record(Collection::Campainhas, "F3"));
  now_ += 1s;
  report(id, R"({"codigos":[{"id":"F3"}]})");
  EXPECT_FALSE(get(Collection::Chamados, "bF3"));
  EXPECT_EQ(bell_map_loads_for_tests(), loads + 2);
}

TEST_F(RadioTest, LatestSignal) {
  const std::uint64_t id = link("r");
  // Unregistered: one decoding leaves the signal alone; three make it the signal.
  report(id, R"({"codigos":[{"id":"E1","n":1}]})");
  EXPECT_FALSE(latest_signal_report());
  report(id, R"({"codigos":[{"id":"E2","n":3}]})");
  // An unregistered code must be decoded more than once in a report to become the signal. Two
  // decodings are already enough: E3 below comes with n 2.
  EXPECT_EQ(latest_signal_report(), "E2");
  now_ += 1500ms;
  EXPECT_EQ(latest_signal_report(), "E2");
  now_ += 499ms;
  EXPECT_EQ(latest_signal_report(), "E2");
  // A signal lives for less than 2 s: 1500 + 499 ms still shows it, and the 2000th millisecond
  // ends it.
  now_ += 1ms;
  EXPECT_FALSE(latest_signal_report());
  // A stored instant later than now counts as fresh.
  report(id, R"({"codigos":[{"id":"E3","n":2}]})");
  now_ -= 10s;
  EXPECT_EQ(latest_signal_report(), "E3");
}

// ---- settings and documents ----

TEST_F(RadioTest, SetRadioFrequency) {
  // The string alternative of hz is an error the caller already found; it is handed back unchanged
  // and nothing is stored. For a number, stored is the exact text expected in the configuration.
  struct Case {
    std::variant<std::uint32_t, std::string> hz;
    std::optional<std::string> error;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {std::string("informe hz"), "informe hz", std::nullopt},
      {429999999u, "frequência fora da faixa de 433 MHz", std::nullopt},
      {438000001u, "frequência fora da faixa de 433 MHz", std::nullopt},
      {430000000u, std::nullopt, R"({"freq":430000000})"},
      {438000000u, std::nullopt, R"({"freq":438000000})"},
  };
  // It has sent no report either, so by the rule for recent chips it would get no command; a
  // frequency change goes out regardless.
  const std::uint64_t plain = link("a");  // no CC1101: still told
  (void)plain;
  for (const auto& c : cases) {
    {
      DbGuard db = lock_db();
      // Starts each row without a record, so a refused value must leave the configuration absent.
      // The guard ends before set_radio_frequency is called.
      ASSERT_TRUE(db.delete_record(Collection::Config, "receptor"));
    }
    const auto from = log_cursor();
    EXPECT_EQ(set_radio_frequency(c.hz), c.error);
    EXPECT_EQ(config_get("receptor"), c.stored);
    if (c.stored) {
      const std::string hz = std::string(*json_get(*c.stored, "freq"));
      EXPECT_NE(log_since(from).find("INFO  [receptor] frequência " + hz + " Hz"), std::string::npos);
      EXPECT_EQ(queues_[0]->take(), "{\"freq\":" + hz + "}");
    }
    // An accepted value sends one command and no more; a refused one sends none.
    EXPECT_FALSE(queues_[0]->take());
  }
}

TEST_F(RadioTest, StatusDocument) {
  // This configured value is the freq at the top of the document, even later, when receiver b
  // reports 433920000 for itself.
  ASSERT_FALSE(config_put("receptor", R"({"freq":433000000})"));
  // Nobody linked: nulls and empty lists.
  EXPECT_EQ(radio_status_json(),
            R"({"connected":false,"present":false,"receiving":false,"freq":433000000,"version":0,"dataPin":"",)"
            R"("rssi":null,"rssiPeak":null,"noiseFloor":null,"edgesPerSec":0,"fails":0,"receptores":[],"codes":[]})");

  const std::uint64_t a = link("a", "Bar", "10.0.0.5");
  const std::uint64_t b = link("b", "Salão", "10.0.0.6");
  const std::uint64_t c = link("c", "Zé", "10.0.0.7");
  report(a, R"({"rssi":-70,"ruido":-95,"bordas":10,"falhas":1,"dado":"direto","codigos":[{"id":"ff","bits":24}]})");
  report(b, R"({"rssi":-55,"ruido":-90,"bordas":5,"falhas":2,"cc1101":20,"rx":true,"dado":"D2","freq":433920000})");
  // c reports once, with the strongest signal and the lowest noise of the three, so it would show
  // in the totals if old reports counted.
  report(c, R"({"rssi":-10,"ruido":-120,"cc1101":7})");
  now_ += 2s;
  report(a, R"({"rssi":-70,"ruido":-95,"bordas":10,"falhas":1,"dado":"direto"})");
  report(b, R"({"rssi":-55,"ruido":-90,"bordas":5,"falhas":2,"cc1101":20,"rx":true,"dado":"D2","freq":433920000})");
  now_ += 1s;  // c's report is 3 s old: not recent
  const std::string doc = radio_status_json();
  // The totals draw on a and b only: the higher rssi, -55, the lower noise, -95, edges 10 + 5 = 15
  // and fails 1 + 2 = 3. c stays in the list with its last values, but with connected false and no
  // part in the totals.
  EXPECT_EQ(doc,
            R"({"connected":true,"present":true,"receiving":true,"freq":433000000,"version":20,"dataPin":"D2",)"
            R"("rssi":-55,"rssiPeak":-55,"noiseFloor":-95,"edgesPerSec":15,"fails":3,"receptores":[)"
            R"({"id":"a","nome":"Bar","ip":"10.0.0.5","versao":"1.2","conectadoHa":3,"connected":true,"present":true,)"
            R"("receiving":false,"freq":433000000,"version":0,"dataPin":"direto","rssi":-70,"rssiPeak":-70,)"
            R"("noiseFloor":-95,"edgesPerSec":10,"fails":1},)"
            R"({"id":"b","nome":"Salão","ip":"10.0.0.6","versao":"1.2","conectadoHa":3,"connected":true,)"
            R"("present":true,"receiving":true,"freq":433920000,"version":20,"dataPin":"D2","rssi":-55,)"
            R"("rssiPeak":-55,"noiseFloor":-90,"edgesPerSec":5,"fails":2},)"
            R"({"id":"c","nome":"Zé","ip":"10.0.0.7","versao":"1.2","conectadoHa":3,"connected":false,)"
            R"("present":false,"receiving":false,"freq":433000000,"version":7,"dataPin":"","rssi":-10,)"
            R"("rssiPeak":-10,"noiseFloor":-120,"edgesPerSec":0,"fails":0}],)"
            R"("codes":[{"id":"FF","bits":24,"protocol":0,"pulseUs":0,"rssi":-70,"via":"Bar","presses":1,"ago":3}]})");

  // The peak resets on reading: a higher report between two readings shows once.
  report(b, R"({"rssi":-55,"pico":-30,"cc1101":20})");
  // Matching rssiPeak together with noise -95 picks out the totals, since b's own entry has noise
  // -90. This reading resets the peak, so the next one falls back to b's current rssi, -55.
  EXPECT_NE(radio_status_json().find(R"("rssiPeak":-30,"noiseFloor":-95)"), std::string::npos);
  EXPECT_NE(radio_status_json().find(R"("rssiPeak":-55,"noiseFloor":-95)"), std::string::npos);
  EXPECT_TRUE(radio_linked());
  now_ += 3s;
  // b's report is exactly 3 s old and no longer recent; the receivers are still registered, but
  // none counts as linked.
  EXPECT_FALSE(radio_linked());
}

TEST_F(RadioTest, Diagnostics) {
  EXPECT_EQ(radio_diagnostics_json(),
            R"({"ok":false,"checks":[{"name":"Receptores conectados","detail":"nenhum: confira se os ESP8266 estão )"
            R"(ligados e no Wi-Fi do restaurante","ok":false}]})");
  const std::uint64_t a = link("a", "Bar", "10.0.0.5");
  const std::uint64_t b = link("b", "Cozinha", "10.0.0.6");
  const std::uint64_t c = link("c", "Salão", "10.0.0.7");
  (void)c;
  now_ += 1500ms;
  report(a, R"({"cc1101":20,"rx":true,"freq":433920000,"bordas":40,"ruido":-95,"dado":"D2"})");
  report(b, R"({"dado":"direto","bordas":3,"ruido":-40})");
  now_ += 250ms;
  // Each receiver gives three checks. Link times are cut to whole seconds, so 1750 ms shows as 1
  // s, while a report 250 ms old shows in milliseconds. b has no chip but names its pin as
  // "direto", which makes it a simple module. c has reported nothing, so it is shown as a chip
  // that does not answer, with ? for its pin.
  EXPECT_EQ(radio_diagnostics_json(),
            R"({"ok":false,"checks":[)"
            R"({"name":"Bar: conexão","detail":"10.0.0.5 · versão 1.2 · há 1 s · último relatório há 250 ms","ok":true},)"
            R"({"name":"Bar: CC1101","detail":"versão 0x14 · recebendo em 433.92 MHz","ok":true},)"
            R"({"name":"Bar: linha do dado","detail":"40 bordas/s em D2 · ruído -95 dBm","ok":true},)"
            R"({"name":"Cozinha: conexão","detail":"10.0.0.6 · versão 1.2 · há 1 s · último relatório há 250 ms","ok":true},)"
            R"({"name":"Cozinha: módulo","detail":"receptor simples (sem CC1101) no pino do dado","ok":true},)"
            R"({"name":"Cozinha: linha do dado","detail":"3 bordas/s em direto · ruído -40 dBm","ok":true},)"
            R"({"name":"Salão: conexão","detail":"10.0.0.7 · versão 1.2 · há 1 s · nenhum relatório ainda","ok":false},)"
            R"({"name":"Salão: CC1101","detail":"não respondeu no SPI: confira SCK, MISO, MOSI, CSN e a alimentação 3,3 V","ok":false},)"
            R"({"name":"Salão: linha do dado","detail":"0 bordas/s em ? · ruído 0 dBm","ok":false}]})");
  // This report leaves out dado, which clears the pin name, so the line check shows ? instead of
  // D2.
  report(a, R"({"cc1101":20,"rx":false,"bordas":40,"ruido":-50})");
  const std::string doc = radio_diagnostics_json();
  EXPECT_NE(doc.find(R"({"name":"Bar: CC1101","detail":"versão 0x14 · fora de recepção","ok":false})"), std::string::npos);
  EXPECT_NE(doc.find(R"({"name":"Bar: linha do dado","detail":"40 bordas/s em ? · ruído -50 dBm","ok":false})"),
            std::string::npos);
}

TEST_F(RadioTest, SweepPieces) {
  std::vector<std::pair<std::uint32_t, std::int16_t>> results;
  merge_sweep_reply(results, "[[433920000,-80],[433900000,-75]]");
  // Only pairs of whole numbers with a usable frequency are merged; the other items are skipped
  // without losing the rest of the reply. Signs and blanks are accepted, and -300 is clamped to
  // -150.
  merge_sweep_reply(results, "[[433920000,-60],[1,2,3],[ +433800000 , -300 ],[x,1],[5],7,[-1,2],[433700000,5.5]]");
  // The steps come out by rising frequency, not in order of arrival, and 433920000 appears once,
  // with -60 in place of the earlier -80.
  EXPECT_EQ(sweep_result_json(433920000, results),
            R"({"freq":433920000,"steps":[[433800000,-150],[433900000,-75],[433920000,-60]]})");

  auto sweep = std::make_shared<SweepChannel>(kSweepChannelCapacity, nullptr);
  // A start that finds no receiver leaves nothing pending, so the same channel can be used for the
  // real start below.
  EXPECT_EQ(start_radio_sweep(sweep).error, kSweepNoReceiver);
  const std::uint64_t a = link("a");
  const std::uint64_t b = link("b");
  link("c");
  report(a, R"({"cc1101":20})");
  report(b, R"({"cc1101":20})");
  SweepStart started = start_radio_sweep(sweep);
  EXPECT_EQ(started.error, "");
  // Only receivers that were sent the command are awaited. The third is linked but has not
  // reported, so waiting for it would be in vain.
  EXPECT_EQ(started.awaited, (std::vector<std::uint64_t>{a, b}));
  EXPECT_EQ(queues_[0]->take(), R"({"varredura":3000})");
  auto other = std::make_shared<SweepChannel>(kSweepChannelCapacity, nullptr);
  // One sweep at a time: a second channel is refused until the first has been ended.
  EXPECT_EQ(start_radio_sweep(other).error, kSweepBusy);

  // Replies go to the sweep, not to the reports.
  report(a, R"({"varredura":[[433920000,-50]]})");
  auto got = sweep->take();
  ASSERT_TRUE(got);
  // The channel hands over the connection number with the raw array text, so replies can be
  // matched to the awaited list.
  EXPECT_EQ(got->first, a);
  EXPECT_EQ(got->second, "[[433920000,-50]]");
  end_radio_sweep(other);  // not the pending one: nothing
  EXPECT_EQ(start_radio_sweep(other).error, kSweepBusy);
  end_radio_sweep(sweep);
  report(a, R"({"varredura":[]})");
  // Once the sweep has ended, a late reply is dropped instead of reaching its channel, and the
  // registry is free for the next start.
  EXPECT_FALSE(sweep->take());
  EXPECT_EQ(start_radio_sweep(other).error, "");
}

}  // namespace
}  // namespace local_server
