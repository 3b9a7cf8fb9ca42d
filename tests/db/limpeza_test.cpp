// Clean-up pass: which records go at which age, the order of the writes, an
// error in the middle of a pass, extreme times, and the background task's
// timing with injected waits and clock.
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/limpeza.h"
#include "db/maintenance.h"
#include "db_test_util.h"

namespace local_server {

// Lets gtest print the counts when a comparison fails, in place of raw bytes. It stands outside
// the unnamed namespace so that argument-dependent lookup can find it.
std::ostream& operator<<(std::ostream& o, const Limpeza& l) {
  return o << "{comandas " << l.comandas << ", pedidos " << l.pedidos << ", chamados " << l.chamados << ", caixas "
           << l.caixas << "}";
}

namespace {

using testing::SideConnection;
using testing::StoreTest;

// All times are in milliseconds. The pass takes the current time as an argument, so a fixed value
// makes the age limits testable to the millisecond.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t k12h = 43'200'000;
// 45 * 86,400,000 = 3,888,000,000, which no longer fits in 32 bits.
constexpr std::int64_t k45d = 3'888'000'000;

struct Rec {
  Collection col;
  std::string id;
  std::string json;
};


std::string at(std::int64_t t) { return std::to_string(t); }

// Each case fills a new store, runs one pass at kNow and checks every record it put in, so a
// record that wrongly goes fails the test just as one that wrongly stays.
TEST_F(StoreTest, LimpezaWhatGoesAndWhatStays) {
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    std::vector<std::string> gone;  // "col/id"
    // The order is comandas, pedidos, chamados, caixas: {1, 2, 0, 0} is one tab and two orders.
    Limpeza counts;
  };
  // The byte 0xFF cannot occur in UTF-8, so a record holding it is not valid text and its fields
  // are not used, however old they look.
  const std::string bad = "\xff";
  // The limits are strict: a record whose age equals the limit stays, and one millisecond more
  // lets it go. A tab takes its close time from paid.at, or from cancelada.at when paid has no
  // usable time. Orders of a tab that goes leave with it whatever their age, and 5.0 matches tab
  // 5. An order without a tab is judged by the first entry of hist alone, so a later entry at kNow
  // does not save it; without a numeric time there, it stays.
  const std::vector<Case> cases = {
      {"register closed exactly 45 days ago stays",
       {{Collection::Caixas, "c1", "{\"fechadoEm\":" + at(kNow - k45d) + "}"}}, {}, {}},
      {"register 1 ms older goes",
       {{Collection::Caixas, "c1", "{\"fechadoEm\":" + at(kNow - k45d - 1) + "}"}}, {"caixas/c1"}, {0, 0, 0, 1}},
      {"open registers stay",
       {{Collection::Caixas, "c1", "{\"abertoEm\":1}"}, {Collection::Caixas, "c2", "{\"fechadoEm\":\"1\"}"}}, {}, {}},
      {"tab closed exactly 12 h ago stays",
       {{Collection::Comandas, "5", "{\"num\":5,\"open\":false,\"paid\":{\"at\":" + at(kNow - k12h) + "}}"}}, {}, {}},
      {"tab 1 ms older goes",
       {{Collection::Comandas, "5", "{\"num\":5,\"open\":false,\"paid\":{\"at\":" + at(kNow - k12h - 1) + "}}"}},
       {"comandas/5"}, {1, 0, 0, 0}},
      {"tab paid into an open register stays however old",
       {{Collection::Caixas, "cx1", "{\"abertoEm\":1}"},
        {Collection::Comandas, "5", "{\"num\":5,\"open\":false,\"paid\":{\"at\":1,\"cx\":\"cx1\"}}"}},
       {}, {}},
      {"the same tab goes once its register is closed",
       {{Collection::Caixas, "cx1", "{\"fechadoEm\":" + at(kNow - 1000) + "}"},
        {Collection::Comandas, "5", "{\"num\":5,\"open\":false,\"paid\":{\"at\":1,\"cx\":\"cx1\"}}"}},
       {"comandas/5"}, {1, 0, 0, 0}},
      {"a register that is not text is not an open register",
       {{Collection::Caixas, "cx1", "{\"x\":\"" + bad + "\"}"},
        {Collection::Comandas, "5", "{\"num\":5,\"open\":false,\"paid\":{\"at\":1,\"cx\":\"cx1\"}}"}},
       {"comandas/5"}, {1, 0, 0, 0}},
      {"tab without literal open false stays",
       {{Collection::Comandas, "1", "{\"num\":1,\"paid\":{\"at\":1}}"},
        {Collection::Comandas, "2", "{\"num\":2,\"open\":\"false\",\"paid\":{\"at\":1}}"},
        {Collection::Comandas, "3", "{\"num\":3,\"open\":true,\"paid\":{\"at\":1}}"}},
       {}, {}},
      {"cancelled tab goes 12 h after the cancel",
       {{Collection::Comandas, "1", "{\"num\":1,\"open\":false,\"cancelada\":{\"at\":" + at(kNow - k12h - 1) + "}}"},
        {Collection::Comandas, "2", "{\"num\":2,\"open\":false,\"cancelada\":{\"at\":" + at(kNow - k12h) + "}}"},
        {Collection::Comandas, "3", "{\"num\":3,\"open\":false,\"paid\":{\"x\":1},\"cancelada\":{\"at\":1}}"}},
       {"comandas/1", "comandas/3"}, {2, 0, 0, 0}},
      {"tab without a close time or a numeric num stays",
       {{Collection::Comandas, "1", "{\"num\":1,\"open\":false}"},
        {Collection::Comandas, "2", "{\"num\":2,\"open\":false,\"paid\":{\"at\":\"1\"}}"},
        {Collection::Comandas, "3", "{\"num\":\"3\",\"open\":false,\"paid\":{\"at\":1}}"},
        {Collection::Comandas, "4", "{\"open\":false,\"paid\":{\"at\":1}}"}},
       {}, {}},
      {"orders go with their tab; orders of a kept tab stay",
       {{Collection::Comandas, "5", "{\"num\":5,\"open\":false,\"paid\":{\"at\":1}}"},
        {Collection::Comandas, "6", "{\"num\":6}"},
        {Collection::Pedidos, "50", "{\"cmd\":5}"},
        {Collection::Pedidos, "51", "{\"cmd\":5.0}"},
        {Collection::Pedidos, "60", "{\"cmd\":6,\"hist\":[{\"t\":1}]}"}},
       {"comandas/5", "pedidos/50", "pedidos/51"}, {1, 2, 0, 0}},
      {"orphan orders go a day after they began",
       {{Collection::Pedidos, "1", "{\"cmd\":99,\"hist\":[{\"t\":" + at(kNow - kDay) + "}]}"},
        {Collection::Pedidos, "2", "{\"cmd\":99,\"hist\":[{\"t\":" + at(kNow - kDay - 1) + "},{\"t\":" + at(kNow) + "}]}"},
        {Collection::Pedidos, "3", "{\"cmd\":99,\"hist\":[]}"},
        {Collection::Pedidos, "4", "{\"cmd\":99,\"hist\":[{\"s\":1}]}"},
        {Collection::Pedidos, "5", "{\"cmd\":99,\"hist\":{\"t\":1}}"},
        {Collection::Pedidos, "6", "{\"hist\":[{\"t\":1}]}"},
        {Collection::Pedidos, "7", "{\"cmd\":\"99\",\"hist\":[{\"t\":1}]}"}},
       {"pedidos/2"}, {0, 1, 0, 0}},
      {"calls are dropped after 12 h",
       {{Collection::Chamados, "b1", "{\"at\":" + at(kNow - k12h) + "}"},
        {Collection::Chamados, "b2", "{\"at\":" + at(kNow - k12h - 1) + "}"},
        {Collection::Chamados, "b3", "{\"at\":\"1\"}"},
        {Collection::Chamados, "b4", "{\"label\":\"x\"}"},
        {Collection::Chamados, "b5", "{\"at\":1,\"x\":\"" + bad + "\"}"}},
       {"chamados/b2"}, {0, 0, 1, 0}},
      {"times far outside the range compare without overflow",
       {{Collection::Caixas, "c1", "{\"fechadoEm\":-1e300}"},
        {Collection::Caixas, "c2", "{\"fechadoEm\":1e300}"},
        {Collection::Comandas, "1", "{\"num\":1,\"open\":false,\"paid\":{\"at\":-1e300}}"},
        {Collection::Comandas, "2", "{\"num\":2,\"open\":false,\"paid\":{\"at\":1e300}}"},
        {Collection::Pedidos, "p1", "{\"cmd\":-1e300,\"hist\":[{\"t\":-1e300}]}"},
        {Collection::Chamados, "b1", "{\"at\":-1e300}"},
        {Collection::Chamados, "b2", "{\"at\":1e300}"}},
       {"caixas/c1", "comandas/1", "pedidos/p1", "chamados/b1"}, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the history empty, which the size check at the end of the
    // loop depends on.
    fresh_store();
    for (const auto& r : c.recs) put(r.col, r.id, r.json);
    auto result = run_limpeza(kNow);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.counts);
    for (const auto& r : c.recs) {
      std::string key = fmt::format("{}/{}", collection_name(r.col), r.id);
      bool expect_gone = std::find(c.gone.begin(), c.gone.end(), key) != c.gone.end();
      EXPECT_EQ(!get(r.col, r.id).has_value(), expect_gone) << key;
    }
    // Calls are dropped, the rest is archived.
    auto hist = lock_db().history_texts();
    ASSERT_TRUE(hist);
    EXPECT_EQ(hist->size(), c.counts.comandas + c.counts.pedidos + c.counts.caixas);
  }
}

// Subtracting an age limit from the lowest 64-bit time would overflow, and 1e300 does not fit in
// the type at all. At the lowest time nothing counts as old, not even -1e300; at the highest, the
// two -1e300 records go and the two 1e300 records stay.
TEST_F(StoreTest, LimpezaAtTheEndsOfTime) {
  const std::vector<Rec> recs = {
      {Collection::Caixas, "min", "{\"fechadoEm\":-1e300}"},
      {Collection::Caixas, "max", "{\"fechadoEm\":1e300}"},
      {Collection::Chamados, "min", "{\"at\":-1e300}"},
      {Collection::Chamados, "max", "{\"at\":1e300}"},
  };
  for (const auto& r : recs) put(r.col, r.id, r.json);
  auto early = run_limpeza(std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, (Limpeza{}));
  auto late = run_limpeza(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, (Limpeza{0, 0, 1, 1}));
  EXPECT_TRUE(get(Collection::Caixas, "max"));
  EXPECT_FALSE(get(Collection::Caixas, "min"));
}

// The orders have to be archived before their tab. If the tab went first and the pass then failed,
// its orders would be left without a tab, and orders like these, with no hist, would stay for
// good.
TEST_F(StoreTest, LimpezaWritesOrdersBeforeTheirTabAndLogs) {
  // 50 days is past every limit, the 45 days of registers included. The tab was paid into c1,
  // which is closed and so does not hold it back.
  const std::int64_t old = kNow - 50 * kDay;
  put(Collection::Caixas, "c1", "{\"fechadoEm\":" + at(old) + "}");
  put(Collection::Comandas, "7", "{\"num\":7,\"open\":false,\"paid\":{\"at\":" + at(old) + ",\"cx\":\"c1\"}}");
  put(Collection::Pedidos, "70", "{\"cmd\":7}");
  put(Collection::Pedidos, "71", "{\"cmd\":7}");
  put(Collection::Chamados, "b9", "{\"at\":" + at(old) + "}");
  auto from = testing::log_cursor();
  auto r = run_limpeza(kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Limpeza{1, 2, 1, 1}));
  auto hist = lock_db().history_texts();
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 4u);
  EXPECT_EQ((*hist)[0], "{\"col\":\"pedidos\",\"id\":\"70\",\"arquivado\":" + at(kNow) + ",\"rec\":{\"cmd\":7}}");
  // rfind with position 0 can match only at the start of the text, so these lines check how an
  // entry begins without spelling it out in full.
  EXPECT_EQ((*hist)[1].rfind("{\"col\":\"pedidos\",\"id\":\"71\"", 0), 0u);
  EXPECT_EQ((*hist)[2].rfind("{\"col\":\"comandas\",\"id\":\"7\"", 0), 0u);
  EXPECT_EQ((*hist)[3].rfind("{\"col\":\"caixas\",\"id\":\"c1\"", 0), 0u);
  EXPECT_NE(testing::log_since(from).find("INFO  [db] limpeza: 1 comanda(s), 2 pedido(s) e 1 caixa(s) no histórico, "
                                          "1 chamado(s) descartado(s)\n"),
            std::string::npos)
      << testing::log_since(from);
  // Each archive and the call's delete posted a delete change.
  EXPECT_EQ(last_change_number(), 5u + 5u);

  // A pass that finds nothing logs nothing.
  from = testing::log_cursor();
  auto again = run_limpeza(kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Limpeza{}));
  EXPECT_EQ(testing::log_since(from), "");
}

TEST_F(StoreTest, LimpezaOnEmptyStore) {
  auto from = testing::log_cursor();
  auto r = run_limpeza(kNow);
  // Finding nothing to do is a success with zero counts, not an error.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Limpeza{}));
  EXPECT_EQ(testing::log_since(from), "");
}

// A pass is not one transaction: what was archived before an error stays archived, the steps after
// it are not tried, and the next pass picks up the rest.
TEST_F(StoreTest, LimpezaErrorMidPassKeepsWhatWasDone) {
  const std::int64_t old = kNow - 50 * kDay;
  put(Collection::Caixas, "c1", "{\"fechadoEm\":" + at(old) + "}");
  put(Collection::Comandas, "7", "{\"num\":7,\"open\":false,\"paid\":{\"at\":" + at(old) + "}}");
  put(Collection::Pedidos, "70", "{\"cmd\":7}");
  put(Collection::Chamados, "b9", "{\"at\":" + at(old) + "}");
  SideConnection s(db_file());
  // The condition refuses only entries archived from comandas, so the order written before the tab
  // still gets through. The text given to RAISE is what the log is expected to show as the
  // database error.
  s.exec("CREATE TRIGGER f BEFORE INSERT ON historico WHEN CAST(NEW.item AS TEXT) LIKE '%\"col\":\"comandas\"%' "
         "BEGIN SELECT RAISE(ABORT, 'recusado'); END;");
  auto from = testing::log_cursor();
  auto r = run_limpeza(kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::Storage);
  auto log = testing::log_since(from);
  EXPECT_NE(log.find("WARN  [db] erro no banco: recusado\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  [db] limpeza falhou: Storage\n"), std::string::npos) << log;
  // The order went before the failure; the tab, the register and the call wait.
  EXPECT_FALSE(get(Collection::Pedidos, "70"));
  EXPECT_TRUE(get(Collection::Comandas, "7"));
  EXPECT_TRUE(get(Collection::Caixas, "c1"));
  EXPECT_TRUE(get(Collection::Chamados, "b9"));

  s.exec("DROP TRIGGER f");
  auto next = run_limpeza(kNow);
  ASSERT_TRUE(next);
  // The order is not counted again, because the failed pass had already archived it.
  EXPECT_EQ(*next, (Limpeza{1, 0, 1, 1}));
}

// The timing test below passes its own short waits, so the default values are checked only here.
TEST(MaintenanceTimings, Defaults) {
  MaintenanceTimings t;
  EXPECT_EQ(t.first_delay, std::chrono::seconds(60));
  EXPECT_EQ(t.interval, std::chrono::seconds(600));
}

// The task asks the clock at each wake-up, so the clock function serves as the test's probe: it
// notes when it was called and whether the old call record was still there. The record is a day
// old, past the 12 h limit, so the first pass that runs must remove it.
TEST_F(StoreTest, MaintenanceTaskTiming) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  put(Collection::Chamados, "b1", "{\"at\":" + at(kNow - kDay) + "}");

  std::mutex mu;
  std::vector<Clock::time_point> calls;
  std::vector<bool> present_at_call;
  Clock::time_point released{};
  std::thread holder;
  std::promise<void> fifth;
  // The wall clock is unknown for the first two wake-ups; at the third the
  // pass is made to last ~150 ms by holding the database lock elsewhere.
  auto wall = [&]() -> std::optional<std::int64_t> {
    std::size_t k;
    {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(Clock::now());
      k = calls.size();
    }
    // This looks at the store before the pass of the same wake-up. The third call therefore still
    // sees the record that its own pass then removes, and the fourth is the first to miss it.
    present_at_call.push_back(lock_db().get_record(Collection::Chamados, "b1")->has_value());
    // Fulfilled at the fifth call exactly, since setting a promise twice throws.
    if (k == 5) fifth.set_value();
    if (k < 3) return std::nullopt;
    if (k == 3) {
      std::promise<void> held;
      holder = std::thread([&] {
        auto g = lock_db();
        held.set_value();
        std::this_thread::sleep_for(milliseconds(150));
        // Noted while the lock is still held, so the waiting pass cannot end before this time.
        released = Clock::now();
      });
      // Waits until the other thread really has the lock; otherwise the pass could slip in first
      // and last no time at all. It also means that the task must not hold the database lock while
      // it asks the clock, or both threads would wait for each other.
      held.get_future().wait();
    }
    return kNow;
  };

  // Declared after the variables that the clock function refers to, so it is destroyed before
  // them, together with the task still suspended in it.
  asio::io_context io;
  const auto start = Clock::now();
  asio::co_spawn(io, db_maintenance_task({milliseconds(50), milliseconds(100)}, wall), asio::detached);
  std::thread runner([&] { io.run(); });
  // The limit turns a task that stops waking up into a failed test, not one that hangs.
  auto done = fifth.get_future().wait_for(std::chrono::seconds(10));
  // The task is still waiting for its next turn, so run() would not return without this.
  io.stop();
  runner.join();
  if (holder.joinable()) holder.join();
  // Checked only after both threads are joined: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program. The joins also make the values
  // written by the threads readable here without the mutex.
  ASSERT_EQ(done, std::future_status::ready);

  ASSERT_GE(calls.size(), 5u);
  // The checks are lower bounds only, because a busy machine may wake the task late but not early.
  EXPECT_GE(calls[0] - start, milliseconds(50));
  EXPECT_GE(calls[1] - calls[0], milliseconds(100));
  EXPECT_GE(calls[2] - calls[1], milliseconds(100));
  // The next wait starts when the pass ends, not when it began.
  EXPECT_GE(calls[3] - released, milliseconds(100));
  // About 150 ms of waiting for the lock plus the 100 ms interval make 250. Were the interval
  // counted from the start of the pass, the gap could be as short as 150.
  EXPECT_GE(calls[3] - calls[2], milliseconds(250));
  EXPECT_GE(calls[4] - calls[3], milliseconds(100));
  // No pass ran while the clock was unknown; the first one dropped the call.
  EXPECT_EQ(present_at_call, (std::vector<bool>{true, true, true, false, false}));
}

}  // namespace
}  // namespace local_server
