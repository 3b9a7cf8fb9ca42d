// Sync without the network: the request over a real store (snapshot, change
// window and its cut, history window) and the reply's keys applied to it.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "cloud/loop.h"
#include "cloud/sync/sync.h"
#include "db/changes.h"
#include "db/history.h"
#include "db_test_util.h"
#include "http/table_links/table_links.h"
#include "json/json.h"
#include "util/hex.h"

namespace local_server {
namespace {

using testing::log_cursor;
using testing::log_since;

// Checks both halves of a sync round against a real store: the request built from a SyncState, and
// what a reply does to the store, the state and some process-wide settings. Request tests write
// records, call build() and compare the body with head() plus the expected entries; the
// acknowledgements in the state decide between snapshot and change upload, and where each window
// starts. Reply tests send JSON through apply() into one state_, then read the store, the state
// and the log. Several case tables run in order against the same store or setting, so a row can
// depend on the row before it.
const std::optional<std::string> kIp = "192.0.2.5";

class SyncTest : public testing::StoreTest {
 protected:
  // The message *err is evaluated only when the expectation fails, so an empty err is not
  // dereferenced.
  SyncRequest build(const SyncState& state, const std::optional<std::string>& ip = kIp) {
    SyncRequest r;
    auto err = build_sync_request(state, ip, r);
    EXPECT_FALSE(err) << *err;
    return r;
  }
  // Gives the body up to the open registros list; the test adds the entries and the closing
  // brackets. The ip goes in as raw JSON, so its quotes are part of the argument and null can be
  // passed bare.
  static std::string head(bool completo, std::uint64_t ack = 0, std::string_view ip = "\"192.0.2.5\"") {
    return fmt::format(R"({{"firmware":"0.2.151","placa":"windows","ip":{},"completo":{},"ack":{},"registros":[)",
                       ip, completo, ack);
  }
  // A failed ASSERT_TRUE ends only this helper; the test that called it runs on.
  void del(Collection col, const std::string& id) {
    DbGuard db = lock_db();
    ASSERT_TRUE(db.delete_record(col, id));
  }
  void history(const std::string& item) {
    DbGuard db = lock_db();
    ASSERT_TRUE(db.append_history(item));
  }
  // An object of about `size` bytes.
  static std::string sized(std::size_t size, char fill = 'x') {
    // Each field is named after the length reached so far, which keeps the names distinct. For
    // 1000 bytes, f1 brings the length from 1 to 449 and f449 to 899, where the loop ends.
    std::string out = "{";
    while (out.size() + 460 < size) out += fmt::format("\"f{}\":\"{}\",", out.size(), std::string(440, fill));
    // The frame of the last field takes 7 bytes, so the result has exactly the size asked for:
    // 1000 - 899 - 7 leaves 94 fill bytes. The subtraction is unsigned, so size must be at least
    // 8.
    out += fmt::format("\"z\":\"{}\"}}", std::string(size - out.size() - 7, fill));
    return out;
  }
};

// The tls config and the impressao, estoque and reservas records stay out of the body, and so does
// the pin field, while pinHash is kept. Entries do not follow the order of writing: chamados is
// stored last and still comes before config.
TEST_F(SyncTest, FirstRoundIsASnapshotOfSyncedRecords) {
  put(Collection::Usuarios, "u1", R"({"nome":"Ana","pin":"1234","pinHash":"ab"})");
  put(Collection::Produtos, "p1", R"({"nome":"Café"})");
  put(Collection::Config, "perfil", R"({"nome":"Bar"})");
  put(Collection::Config, "tls", R"({"chave":"segredo"})");
  put(Collection::Impressao, "j1", R"({"x":1})");
  put(Collection::Estoque, "e1", R"({"x":1})");
  put(Collection::Reservas, "r1", R"({"x":1})");
  put(Collection::Chamados, "c1", R"({"mesa":"3"})");
  history(R"({"col":"pedidos","id":"x"})");

  const SyncRequest r = build(SyncState{});
  EXPECT_TRUE(r.completo);
  EXPECT_FALSE(r.more);
  // The records left out count as covered too.
  EXPECT_EQ(r.covers, last_change_number());
  EXPECT_EQ(r.body, head(true) + R"(["usuarios","u1",{"nome":"Ana","pinHash":"ab"}],["produtos","p1",{"nome":"Café"}],)"
                                 R"(["chamados","c1",{"mesa":"3"}],["config","perfil",{"nome":"Bar"}]]})");

  // Nothing new: a change upload with no entries, no history before the cloud
  // has said what it stored.
  SyncState acked;
  // An acknowledgement equal to the last change is still a known position, so no new snapshot is
  // due.
  acked.changes_acked = r.covers;
  const SyncRequest again = build(acked);
  EXPECT_FALSE(again.completo);
  EXPECT_EQ(again.body, head(false) + "]}");
  EXPECT_EQ(again.covers, r.covers);

  // An empty store and no default route.
  fresh_store();
  EXPECT_EQ(build(SyncState{}, std::nullopt).body, head(true, 0, "null") + "]}");
}

// An entry carries the record's value when the body is built, not when the change was made: p1 was
// put and then deleted, so both of its changes read null, and both perfil changes read {"a":2}.
// Repeated changes are not merged.
TEST_F(SyncTest, ChangeWindow) {
  put(Collection::Pedidos, "base", "{}");
  SyncState state;
  state.changes_acked = last_change_number();
  state.calls_acked = 7;
  put(Collection::Pedidos, "p1", R"({"n":1})");
  del(Collection::Pedidos, "p1");
  put(Collection::Impressao, "j1", "{}");
  put(Collection::Config, "tls", "{}");
  put(Collection::Usuarios, "u1", R"({"pin":"1","nome":"B"})");
  put(Collection::Config, "perfil", R"({"a":1})");
  put(Collection::Config, "perfil", R"({"a":2})");
  const SyncRequest r = build(state);
  EXPECT_FALSE(r.completo);
  EXPECT_FALSE(r.more);
  // Seven writes follow the acknowledgement and five give entries. covers still reaches the last
  // one, past the skipped j1 and tls.
  EXPECT_EQ(r.covers, last_change_number());
  EXPECT_EQ(r.body, head(false, 7) + R"(["pedidos","p1",null],["pedidos","p1",null],["usuarios","u1",{"nome":"B"}],)"
                                     R"(["config","perfil",{"a":2}],["config","perfil",{"a":2}]]})");
}

TEST_F(SyncTest, ChangeCutAt8191Bytes) {
  SyncState state;
  // Zero is not the same as unset: it asks for a change upload starting at change 1.
  state.changes_acked = 0;
  for (int i = 0; i < 20; ++i) put(Collection::Produtos, fmt::format("p{}", i), sized(1000));
  SyncRequest r = build(state);
  EXPECT_TRUE(r.more);
  // The entry that crosses the limit is written whole. The head takes 95 bytes and each entry 1018
  // plus a comma between them, so seven entries end at 7227 and the eighth at 8246, where the
  // round stops.
  EXPECT_GT(r.body.size(), 8191u);
  EXPECT_LT(r.body.size(), 8191u + 1100);
  // The entries written are exactly the changes the round covers.
  std::size_t entries = 0;
  for (std::size_t p = 0; (p = r.body.find("[\"produtos\"", p)) != std::string::npos; ++p) ++entries;
  // Holds because the window starts at change 1 and each put here gives one entry.
  EXPECT_EQ(entries, r.covers);
  EXPECT_EQ(r.covers, 8u);
  // The next round goes on after the last one written.
  state.changes_acked = r.covers;
  r = build(state);
  // p0 is change 1, so p7 is change 8, already covered, and p8 is change 9.
  EXPECT_NE(r.body.find("[\"produtos\",\"p8\","), std::string::npos);
  EXPECT_EQ(r.body.find("[\"produtos\",\"p7\","), std::string::npos);
}

// The 80 puts leave changes 17 to 80 in the 64 slots. A change upload must go on right after the
// acknowledgement without a gap; where it cannot, the round falls back to a snapshot. At 80
// nothing is pending, which is still a change upload.
TEST_F(SyncTest, KindOfUpload) {
  for (int i = 0; i < 80; ++i) put(Collection::Pedidos, fmt::format("p{}", i), "{}");
  struct Case {
    std::optional<std::uint32_t> acked;
    bool completo;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {10, true},   // change 11 has left the 64 slots
      {16, false},  // change 17 is the oldest kept
      {80, false},
      {81, true},  // the log has started again below the acknowledgement
  };
  for (const Case& c : cases) {
    SyncState s;
    s.changes_acked = c.acked;
    EXPECT_EQ(build(s).completo, c.completo) << c.acked.value_or(0);
  }
}

TEST_F(SyncTest, HistoryWindow) {
  SyncState state;
  state.changes_acked = 0;
  // big has 7033 bytes and small 35. One window holds a big item with a small one after it, but
  // not two big ones.
  const std::string big = R"({"col":"pedidos","id":"a","rec":)" + sized(7000) + "}";
  const std::string small = R"({"col":"pedidos","id":"b","rec":{}})";
  history(big);
  history(big);
  history(small);
  // The log is back at 0 and changes_acked is 0, so each round below is a change upload with an
  // empty registros list.
  change_log().reset();  // the history's own config write is not what this test is about

  struct Case {
    std::int64_t historico_ate;
    bool window;
    std::int64_t de;
    std::vector<const std::string*> items;
    bool more;
  };
  const Case cases[] = {
      {0, true, 1, {&big}, true},        // alone and oversized; the second does not fit
      {1, true, 2, {&big, &small}, false},
      {2, true, 3, {&small}, false},
      {3, false, 0, {}, false},          // the cloud has everything
      {INT64_MAX, false, 0, {}, false},  // nothing can lie above it
  };
  for (const Case& c : cases) {
    state.historico_ate = c.historico_ate;
    const SyncRequest r = build(state);
    SCOPED_TRACE(c.historico_ate);
    EXPECT_EQ(r.more, c.more);
    // Without a window the historico key is missing altogether, rather than holding an empty list.
    if (!c.window) {
      EXPECT_EQ(r.body, head(false) + "]}");
      continue;
    }
    std::string items;
    for (const std::string* item : c.items) {
      if (!items.empty()) items += ',';
      items += *item;
    }
    EXPECT_EQ(r.body, head(false) + fmt::format(R"(],"historico":{{"de":{},"itens":[{}]}}}})", c.de, items));
  }

  // Items dropped by the trim: "de" is the first kept number.
  {
    DbGuard db = lock_db();
    // The mark below stays at 2, so the window has to start at the first number that exists, 10,
    // and not at 3.
    ASSERT_TRUE(db.set_primeiro(10));
  }
  state.historico_ate = 2;
  const SyncRequest r = build(state);
  // The bracket straight after big shows that the second big item was again left for a later
  // round.
  EXPECT_NE(r.body.find(R"("historico":{"de":10,"itens":[)" + big + "]"), std::string::npos) << r.body;

  // Two small items both fit the budget.
  fresh_store();
  history(small);
  history(small);
  change_log().reset();
  state.historico_ate = 0;
  EXPECT_EQ(build(state).body, head(false) + R"(],"historico":{"de":1,"itens":[)" + small + "," + small + "]}}");
}

// ---- the reply ----

class ReplyTest : public SyncTest {
 protected:
  // An empty result means the reply was accepted; in the tests below a bad value inside it is
  // ignored without an error. now matters for the delay of a failed desktop version.
  std::optional<std::string> apply(const std::string& reply, std::uint64_t now = 1000) {
    return apply_sync_reply(reply, state_, now);
  }
  std::string announcement(std::string_view versao, bool signature = true) {
    return fmt::format(R"({{"versao":"{}","tamanho":100,"sha256":"{}"{}}})", versao, std::string(64, 'a'),
                       signature ? R"(,"assinatura":"3006020101020101")" : "");
  }
  SyncState state_;
};

// Numbers are cut to whole seconds and held between 10 and 300; a string or null leaves the
// interval as it was. The log line comes only with a change, so the order of the rows matters: 5
// is silent because 10 already applied, and -4 is logged because it follows 30.
TEST_F(ReplyTest, Interval) {
  struct Case {
    std::string value;
    std::uint32_t interval;
    bool logged;
  };
  sync_interval = 10;
  const Case cases[] = {
      {"10", 10, false}, {"5", 10, false},   {"1000", 300, true}, {"30.9", 30, true},   {"-4", 10, true},
      {"\"60\"", 10, false}, {"1e300", 300, true}, {"null", 300, false}, {"300", 300, false},
  };
  for (const Case& c : cases) {
    const auto from = log_cursor();
    ASSERT_FALSE(apply(R"({"intervalo":)" + c.value + "}"));
    EXPECT_EQ(sync_interval.load(), c.interval) << c.value;
    EXPECT_EQ(log_since(from).find(fmt::format("[nuvem] sincronizando a cada {} s", c.interval)) != std::string::npos,
              c.logged)
        << c.value;
  }
  // The interval belongs to the process, and the last row would leave 300 to later tests.
  sync_interval = 10;
}

TEST_F(ReplyTest, CloudTimeBefore2024StillHoldsClientsOff) {
  // The process clock has not been set by anyone in this test program.
  ASSERT_FALSE(now_ms());
  // This time lies in September 2020, too early to set the clock. It still counts as word from the
  // cloud, which is why the client's time below is refused.
  ASSERT_FALSE(apply(R"({"agora":1600000000000})"));
  EXPECT_FALSE(now_ms());
  set_clock_from_client(1800000000000);
  EXPECT_FALSE(now_ms()) << "a client's time counts only 600 s after the cloud's";
  ASSERT_FALSE(apply(R"({"agora":1800000000000})"));
  ASSERT_TRUE(now_ms());
  EXPECT_GE(*now_ms(), 1800000000000);
}

// The items start as 1 to 3. A mark of 4 lies beyond them, so they become 5 to 7 and are all above
// the mark again. The second 4 then changes nothing, because item 7 is already past it. INT64_MAX
// cannot be followed by a next number, so the first item stays at 5.
TEST_F(ReplyTest, HistoricoAte) {
  history(R"({"i":1})");
  history(R"({"i":2})");
  history(R"({"i":3})");
  struct Case {
    std::string value;
    std::optional<std::int64_t> historico_ate;
    std::int64_t primeiro;
  };
  const Case cases[] = {
      {"-1", std::nullopt, 1},
      {"\"9\"", std::nullopt, 1},
      {"3", 3, 1},  // the last kept item: only the mark moves
      {"4", 4, 5},  // beyond every item: renumbered after it
      {"4", 4, 5},
      {"1e300", INT64_MAX, 5},  // saturated: nothing can follow it
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that an ignored value shows as unset and not as the mark of the row
    // before.
    state_.historico_ate.reset();
    ASSERT_FALSE(apply(R"({"historicoAte":)" + c.value + "}"));
    EXPECT_EQ(state_.historico_ate, c.historico_ate) << c.value;
    DbGuard db = lock_db();
    EXPECT_EQ(db.db().primeiro(), c.primeiro) << c.value;
  }
  EXPECT_EQ(get(Collection::Config, "historico"), R"({"primeiro":5})");
  // The next request with the saturated mark carries no window.
  state_.changes_acked = last_change_number();
  // With changes_acked at the last change the body has no record entries, so the word could only
  // come from a window.
  EXPECT_EQ(build(state_).body.find("historico"), std::string::npos);
}

TEST_F(ReplyTest, TableKey) {
  // The rows share this key, so the refused values come first, while it is still in place. A key
  // of 128 bytes is accepted and one of 129 is not.
  set_mesas_key("anterior");
  const std::string long_key(129, 'k');
  const std::pair<std::string, std::string> cases[] = {
      {R"("")", "anterior"},
      {"5", "anterior"},
      {"\"" + long_key + "\"", "anterior"},
      {R"("nova")", "nova"},
      {"\"" + std::string(128, 'k') + "\"", std::string(128, 'k')},
  };
  for (const auto& [value, key] : cases) {
    ASSERT_FALSE(apply(R"({"mesas":)" + value + "}"));
    EXPECT_EQ(mesas_key(), key) << value;
  }
}

// The mark moves past a well-formed call even when its record is refused: r7 is not written, yet
// the acknowledgement goes beyond 7. Calls at or below the mark are skipped, and gaps are allowed,
// as from 6 to 9. An element with n below 1, or with a missing or wrongly typed member, is ignored
// and leaves the mark alone.
TEST_F(ReplyTest, Calls) {
  const std::string oversized = sized(3200);
  struct Case {
    std::string calls;
    std::uint64_t acked_before;
    std::uint64_t acked_after;
    std::vector<std::string> written;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {R"([{"n":5,"id":"c5","rec":{}},{"n":6,"id":"c6","rec":{}},{"n":7,"id":"c7","rec":{"mesa":"7"}}])", 6, 7,
       {"c7"}, {"[nuvem] chamado do site do cliente: c7"}},
      {R"([{"n":7,"id":"r7","rec":{"a":1,"a":2}},{"n":8,"id":"c8","rec":{}}])", 6, 8, {"c8"},
       {"[nuvem] chamado r7 recusado: campo repetido"}},
      {R"([{"n":7,"id":"0123456789abcdef","rec":{}}])", 6, 7, {},
       {"[nuvem] chamado 0123456789abcdef recusado: id invalido"}},
      {R"([{"n":7,"id":"grande","rec":)" + oversized + "}]", 6, 7, {},
       {"[nuvem] chamado grande recusado: registro muito grande"}},
      {R"([{"n":-1,"id":"m1","rec":{}},{"n":0,"id":"z","rec":{}},{"n":9,"id":"c9","rec":{}}])", 6, 9, {"c9"},
       {"[nuvem] chamado inválido ignorado"}},
      {R"([{"n":"8","id":"c8","rec":{}},{"n":8,"id":5,"rec":{}},{"n":8,"id":"c8"}])", 6, 6, {},
       {"[nuvem] chamado inválido ignorado"}},
      {R"({"n":8,"id":"c8","rec":{}})", 6, 6, {}, {}},
      {R"( [5,{"n":8,"id":"c8","rec":{}}])", 6, 8, {"c8"}, {"[nuvem] chamado inválido ignorado"}},
  };
  for (const Case& c : cases) {
    fresh_store();
    state_.calls_acked = c.acked_before;
    const auto from = log_cursor();
    ASSERT_FALSE(apply(R"({"chamados":)" + c.calls + "}")) << c.calls;
    EXPECT_EQ(state_.calls_acked, c.acked_after) << c.calls;
    EXPECT_EQ(ids(Collection::Chamados), c.written) << c.calls;
    const std::string log = log_since(from);
    // Checks only that these lines are present, so a row with no lines asserts nothing about the
    // log.
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The next request acknowledges the last call taken.
  state_.calls_acked = 7;
  EXPECT_NE(build(state_).body.find(R"("ack":7,)"), std::string::npos);
}

// A valid list replaces the collection: a stored record goes when the list leaves it out or its
// new version is refused. The steps share one store. The list with the invalid id posts a change
// because r2 drops out; the next one, with r3 refused, posts none because r1 alone is already
// stored.
TEST_F(ReplyTest, Reservations) {
  const std::string list = R"([{"id":"r1","rec":{"nome":"Ana"}},{"id":"r2","rec":{"nome":"Bia"}}])";
  struct Step {
    std::string value;  // the raw value of "reservas", or empty for no key
    std::vector<std::string> stored;
    bool posts_changes;
    std::string logged;
  };
  const std::string oversized = sized(3200);
  const Step steps[] = {
      {list, {"r1", "r2"}, true, ""},
      {list, {"r1", "r2"}, false, ""},  // the same list again writes nothing
      {"null", {"r1", "r2"}, false, ""},
      {"", {"r1", "r2"}, false, ""},
      {R"("x")", {"r1", "r2"}, false, "[nuvem] lista de reservas inválida ignorada"},
      {R"({"id":"r9"})", {"r1", "r2"}, false, "[nuvem] lista de reservas inválida ignorada"},
      {R"([{"id":"r1","rec":{"nome":"Ana"}},{"id":"0123456789abcdef","rec":{}}])", {"r1"}, true,
       "[nuvem] reserva 0123456789abcdef recusada: id invalido"},
      {R"([{"id":"r1","rec":{"nome":"Ana"}},{"id":"r3","rec":)" + oversized + "}]", {"r1"}, false,
       "[nuvem] reserva r3 recusada: registro muito grande"},
      {R"([{"id":"r1","rec":{"nome":"Ana"}},{"rec":{}},{"id":"r4"}])", {"r1"}, false, ""},
      {"[]", {}, true, ""},
  };
  for (const Step& s : steps) {
    const auto before = last_change_number();
    const auto from = log_cursor();
    const std::string reply = s.value.empty() ? std::string("{}") : R"({"reservas":)" + s.value + "}";
    ASSERT_FALSE(apply(reply)) << s.value;
    EXPECT_EQ(ids(Collection::Reservas), s.stored) << s.value;
    EXPECT_EQ(last_change_number() != before, s.posts_changes) << s.value;
    if (!s.logged.empty()) {
      EXPECT_NE(log_since(from).find(s.logged), std::string::npos) << s.value;
    }
  }
  // A stored reservation that no longer passes the validation goes when the
  // list names it again.
  put(Collection::Reservas, "r5", R"({"a":1,"a":1})");
  const auto from = log_cursor();
  // The same content is already in the store, and that does not spare it: the record is still
  // validated, refused and removed.
  ASSERT_FALSE(apply(R"({"reservas":[{"id":"r5","rec":{"a":1,"a":1}}]})"));
  EXPECT_TRUE(ids(Collection::Reservas).empty());
  EXPECT_NE(log_since(from).find("[nuvem] reserva r5 recusada: campo repetido"), std::string::npos);
  EXPECT_EQ(get(Collection::Reservas, "r1"), std::nullopt);
}

// An offer needs a version above 0.2.151 and a signature. 0.3 has only two parts and gives neither
// an offer nor a log line.
TEST_F(ReplyTest, PublishedVersion) {
  struct Case {
    std::string value;  // raw "firmware" value, empty for no key
    bool pending;
    std::string logged;
  };
  const Case cases[] = {
      {announcement("0.2.152"), true, "[nuvem] desktop 0.2.152 disponível (atual 0.2.151)"},
      {"null", false, ""},
      {"", false, ""},
      {announcement("0.2.151"), false, ""},
      {announcement("0.2.150"), false, ""},
      {announcement("0.3"), false, ""},
      {announcement("0.2.152", false), false, "[nuvem] anúncio do desktop inválido (sem assinatura?)"},
  };
  for (const Case& c : cases) {
    // Starting with an offer in place makes a false result prove that the reply withdrew it, even
    // when the firmware key is missing.
    state_.pending_desktop = DesktopAnnouncement{};  // an earlier reply's
    const auto from = log_cursor();
    const std::string reply = c.value.empty() ? std::string("{}") : R"({"firmware":)" + c.value + "}";
    ASSERT_FALSE(apply(reply));
    EXPECT_EQ(state_.pending_desktop.has_value(), c.pending) << c.value;
    if (c.pending) {
      EXPECT_EQ(state_.pending_desktop->versao, "0.2.152");
    }
    const std::string log = log_since(from);
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("desktop"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
  // A failed version is held back for its delay, then offered again.
  state_.failed_desktop = FailedDesktop{"0.2.152", 10000, 3600000};
  const std::string reply = R"({"firmware":)" + announcement("0.2.152") + "}";
  auto from = log_cursor();
  // The failure is dated 10000 and its delay is 3600000, so 3609999 is still held back and
  // 3610000, tried last, is the first moment that offers the version again.
  ASSERT_FALSE(apply(reply, 10000 + 3599999));
  EXPECT_FALSE(state_.pending_desktop);
  EXPECT_EQ(log_since(from).find("desktop"), std::string::npos);
  ASSERT_FALSE(apply(R"({"firmware":)" + announcement("0.2.153") + "}", 10000 + 5));
  EXPECT_TRUE(state_.pending_desktop) << "another version is not held back";
  ASSERT_FALSE(apply(reply, 10000 + 3600000));
  EXPECT_TRUE(state_.pending_desktop);
}

}  // namespace
}  // namespace local_server
