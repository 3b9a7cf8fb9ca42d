// Change log and changes feed: slots, numbering, the feed's cases and
// documents, hidden config ids, print_work_pending, and concurrent use.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/changes.h"
#include "db/db.h"
#include "db_test_util.h"

namespace local_server {
namespace {

using testing::StoreTest;

// The separator turns to & only once boot has been added, so an absent boot still gives a
// well-formed query: (nullopt, 100) makes /api/atualizacoes?desde=100, and two absent values make
// the bare path.
std::string target(std::optional<std::uint32_t> boot, std::optional<std::uint32_t> desde) {
  std::string t = "/api/atualizacoes";
  char sep = '?';
  if (boot) {
    t += fmt::format("{}boot={}", sep, *boot);
    sep = '&';
  }
  if (desde) t += fmt::format("{}desde={}", sep, *desde);
  return t;
}

std::vector<std::uint32_t> seqs(const std::vector<Change>& changes) {
  std::vector<std::uint32_t> out;
  for (const auto& c : changes) out.push_back(c.seq);
  return out;
}

// A change numbered n is kept in slot n % 64 and is found only while that slot still holds that
// very number. The reads below therefore probe both empty slots and slots holding another change
// that shares the remainder.
TEST(ChangeLog, SlotsAndNumbers) {
  ChangeLog log;
  EXPECT_EQ(log.last_change(), 0u);
  EXPECT_FALSE(log.read_change(0));  // no slots before the first change
  log.record_change(Collection::Pedidos, "p1", false);
  EXPECT_EQ(log.last_change(), 1u);
  auto c1 = log.read_change(1);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->seq, 1u);
  EXPECT_EQ(c1->id, "p1");
  EXPECT_EQ(c1->col, Collection::Pedidos);
  EXPECT_FALSE(c1->deleted);
  EXPECT_FALSE(log.read_change(0));   // slot 0 is empty
  EXPECT_FALSE(log.read_change(65));  // slot 1 holds change 1, not 65

  // Changes 65 to 70 land on slots 1 to 6 and replace what was there, so 7 becomes the oldest
  // change still readable. Even numbers are recorded as deletes, which lets the read of 64 check
  // the flag as well as the id.
  for (int i = 2; i <= 70; ++i) log.record_change(Collection::Comandas, fmt::format("c{}", i), i % 2 == 0);
  EXPECT_EQ(log.last_change(), 70u);
  ASSERT_TRUE(log.read_change(64));  // change 64 lives in slot 0
  EXPECT_EQ(log.read_change(64)->id, "c64");
  EXPECT_TRUE(log.read_change(64)->deleted);
  EXPECT_FALSE(log.read_change(6));  // overwritten by 70
  ASSERT_TRUE(log.read_change(7));
  EXPECT_EQ(log.read_change(7)->id, "c7");
  // Slot 7 is occupied, but by change 7, so a number not yet given out finds nothing.
  EXPECT_FALSE(log.read_change(71));

  // Reset must empty the slots as well as the counter: change 7 was readable just before it.
  log.reset();
  EXPECT_EQ(log.last_change(), 0u);
  EXPECT_FALSE(log.read_change(7));
}

TEST(ChangeLog, NumbersWrapToZero) {
  // The argument is the last number already given out, so the three changes get 4294967295, 0 and
  // 1. Zero is an ordinary number here, although a new log also reports 0 before its first change.
  ChangeLog log(4294967294u);
  log.record_change(Collection::Chamados, "a", false);
  log.record_change(Collection::Chamados, "b", false);
  log.record_change(Collection::Chamados, "c", false);
  EXPECT_EQ(log.last_change(), 1u);
  EXPECT_EQ(log.read_change(4294967295u)->id, "a");  // slot 63
  EXPECT_EQ(log.read_change(0)->id, "b");            // slot 0
  EXPECT_EQ(log.read_change(1)->id, "c");
  // Across the wrap the client's number is above S: it reloads.
  const std::uint32_t boot = 7;
  auto f = log.feed(target(boot, 4294967295u), boot);
  EXPECT_EQ(f.document, "{\"boot\":7,\"seq\":1,\"reload\":true,\"db\":true,\"changes\":[]}");
  // After the wrap, 0 is one behind S = 1, so only change 1 is listed and the client need not
  // reload.
  f = log.feed(target(boot, 0), boot);
  EXPECT_EQ(f.document,
            "{\"boot\":7,\"seq\":1,\"reload\":false,\"db\":true,\"changes\":[{\"seq\":1,\"col\":\"chamados\",\"id\":\"c\","
            "\"op\":\"put\"}]}");
}

TEST(ChangeLog, FeedCases) {
  const std::uint32_t boot = 12345;
  ChangeLog log;
  // More than 64 changes are recorded so that the oldest are already overwritten, which the "65
  // behind" case depends on.
  for (int i = 1; i <= 100; ++i) log.record_change(Collection::Produtos, fmt::format("p{}", i), false);
  // Hidden device secrets in the window.
  log.record_change(Collection::Config, "tls", false);         // 101
  log.record_change(Collection::Config, "rede", false);        // 102
  log.record_change(Collection::Config, "identidade", true);   // 103
  log.record_change(Collection::Produtos, "p1", true);         // 104
  const std::uint32_t s = 104;

  struct Case {
    const char* name;
    std::string query;
    bool reload;
    std::vector<std::uint32_t> listed;
  };
  // A client at 40 needs 41 to 104, exactly the 64 numbers the slots hold. 101 and 103 are left
  // out as hidden, so 62 are listed. A client at 39 would also need change 40, whose slot 104 has
  // taken (both leave 40 when divided by 64), and so must reload.
  std::vector<std::uint32_t> last64;
  for (std::uint32_t n = 41; n <= s; ++n)
    if (n != 101 && n != 103) last64.push_back(n);
  // A missing, malformed or foreign boot forces a reload whatever desde says. With the right boot,
  // a missing or invalid desde only reports the current number and lists nothing. 4294967296 is
  // one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"no query", "/api/atualizacoes", true, {}},
      {"no boot", target(std::nullopt, 100), true, {}},
      {"boot not a number", "/x?boot=abc&desde=100", true, {}},
      {"boot out of range", "/x?boot=4294967296&desde=100", true, {}},
      {"other boot", target(boot + 2, 100), true, {}},
      {"right boot, no desde", target(boot, std::nullopt), false, {}},
      {"invalid desde counts as absent", "/x?boot=12345&desde=-1", false, {}},
      {"desde = S", target(boot, s), false, {}},
      {"desde > S", target(boot, s + 1), true, {}},
      {"desde behind", target(boot, 99), false, {100, 102, 104}},
      {"64 behind", target(boot, s - 64), false, last64},
      {"65 behind", target(boot, s - 65), true, {}},
      {"desde with plus sign", "/x?boot=+12345&desde=+103", false, {104}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = log.feed(c.query, boot);
    EXPECT_EQ(seqs(f.changes), c.listed);
    const std::string head = fmt::format("{{\"boot\":{},\"seq\":{},\"reload\":{},\"db\":true,\"changes\":[", boot,
                                         s, c.reload ? "true" : "false");
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // changes themselves are checked through the brace count.
    EXPECT_EQ(f.document.rfind(head, 0), 0u) << f.document;
    // One brace opens the document and one opens each change. The ids used here contain none, so
    // the count shows that the text lists as many changes as the struct does.
    EXPECT_EQ(std::count(f.document.begin(), f.document.end(), '{'), static_cast<long>(1 + c.listed.size()));
  }
  // Hidden changes still use up numbers: the list goes from 102 to 104 and seq stays 104. A gap in
  // the list is thus no sign of a lost change, and a hidden delete is left out just like a hidden
  // put.
  auto f = log.feed(target(boot, 101), boot);
  EXPECT_EQ(f.document,
            "{\"boot\":12345,\"seq\":104,\"reload\":false,\"db\":true,\"changes\":["
            "{\"seq\":102,\"col\":\"config\",\"id\":\"rede\",\"op\":\"put\"},"
            "{\"seq\":104,\"col\":\"produtos\",\"id\":\"p1\",\"op\":\"delete\"}]}");
}

// Being odd, the id can never be 0. It must also stay the same between calls, because a feed
// request carrying any other boot is told to reload.
TEST(ChangeLog, BootIdIsOddAndFixed) {
  auto b = boot_id();
  EXPECT_EQ(b & 1u, 1u);
  EXPECT_EQ(boot_id(), b);
}

TEST_F(StoreTest, FeedFollowsTheStore) {
  const auto b = boot_id();
  EXPECT_EQ(changes_feed_document("/api/eventos"),
            fmt::format("{{\"boot\":{},\"seq\":0,\"reload\":true,\"db\":true,\"changes\":[]}}", b));
  put(Collection::Pedidos, "1", "{\"a\":1}");
  put(Collection::Config, "tls", "{\"k\":1}");
  put(Collection::Config, "setup", "{}");
  put(Collection::Config, "impressora", "{}");
  put(Collection::Config, "rede", "{}");
  // Storing identical bytes takes no number, which is why the delete below is change 6 and not 7.
  put(Collection::Pedidos, "1", "{\"a\":1}");  // unchanged: no change
  ASSERT_TRUE(lock_db().delete_record(Collection::Pedidos, "1"));
  // The three config records other than rede are hidden, so 2, 3 and 4 are missing from the list
  // although seq counts them.
  auto f = changes_feed(target(b, 0));
  EXPECT_EQ(f.document,
            fmt::format("{{\"boot\":{},\"seq\":6,\"reload\":false,\"db\":true,\"changes\":["
                        "{{\"seq\":1,\"col\":\"pedidos\",\"id\":\"1\",\"op\":\"put\"}},"
                        "{{\"seq\":5,\"col\":\"config\",\"id\":\"rede\",\"op\":\"put\"}},"
                        "{{\"seq\":6,\"col\":\"pedidos\",\"id\":\"1\",\"op\":\"delete\"}}]}}",
                        b));
  EXPECT_EQ(seqs(f.changes), (std::vector<std::uint32_t>{1, 5, 6}));
  EXPECT_EQ(changes_feed_document(target(b, 0)), f.document);
}

// Only a put into Impressao raises the flag; a put elsewhere or a delete leaves it as it was. The
// test lowers it by hand before each step, since a flag left raised would hide whether that step
// raised it.
TEST_F(StoreTest, PrintWorkPending) {
  EXPECT_TRUE(print_work_pending.load());  // raised at start
  print_work_pending.store(false);
  put(Collection::Pedidos, "1", "{}");
  EXPECT_FALSE(print_work_pending.load());
  put(Collection::Impressao, "12.1", "{\"lines\":[]}");
  EXPECT_TRUE(print_work_pending.load());
  print_work_pending.store(false);
  ASSERT_TRUE(lock_db().delete_record(Collection::Impressao, "12.1"));
  EXPECT_FALSE(print_work_pending.load());
  put(Collection::Impressao, "12.2", "{\"lines\":[]}");
  EXPECT_TRUE(print_work_pending.load());
}

// What the listeners saw; written under the database lock.
std::vector<std::string> g_heard;
// Records every collection, so its lines show the full order of the posted changes.
void hear(Collection col, std::string_view id, bool deleted) {
  g_heard.push_back(fmt::format("{} {} {}", collection_name(col), id, deleted ? "delete" : "put"));
}
// Filters by collection, so the pedidos put must leave no "too" line.
void hear_too(Collection col, std::string_view id, bool) {
  if (col == Collection::Campainhas) g_heard.push_back(fmt::format("too {}", id));
}

// Nothing in this test removes the listeners, so what they touch has to outlive it: they are free
// functions writing to a global. The expected list also fixes their order, with hear before
// hear_too for each change, as they were added.
TEST_F(StoreTest, ChangeListenersHearEveryPostedChange) {
  g_heard.clear();
  add_change_listener(&hear);
  add_change_listener(&hear);  // once only
  add_change_listener(&hear_too);
  put(Collection::Campainhas, "A1", R"({"ident":"Mesa 1"})");
  put(Collection::Campainhas, "A1", R"({"ident":"Mesa 1"})");  // unchanged: nothing posted
  put(Collection::Pedidos, "p1", "{}");
  ASSERT_TRUE(lock_db().delete_record(Collection::Campainhas, "A1"));
  {
    // A rolled-back write stays posted: a listener only reads again.
    DbGuard db = lock_db();
    ASSERT_TRUE(db.begin_transaction());
    ASSERT_TRUE(db.put_record(Collection::Campainhas, "B2", "{}"));
    db.rollback_transaction();
  }
  EXPECT_EQ(g_heard, (std::vector<std::string>{"campainhas A1 put", "too A1", "pedidos p1 put",
                                                "campainhas A1 delete", "too A1", "campainhas B2 put", "too B2"}));
}

// Writers store records under the database lock while readers poll the feed:
// every reader sees every change exactly once, in order, with the right id.
TEST_F(StoreTest, ConcurrentWritersAndReaders) {
  // The final count of 1200 holds only if every put changes its record. Each writer has its own
  // ten ids, and a given id is rewritten with i ten higher, so no put stores the same bytes twice.
  constexpr int kWriters = 4, kReaders = 3, kPerWriter = 300;
  constexpr std::uint32_t kTotal = kWriters * kPerWriter;
  const auto b = boot_id();
  std::mutex mu;
  std::map<std::uint32_t, std::string> written;  // seq -> id
  std::array<std::atomic<std::uint32_t>, kReaders> seen{};
  // Any thread that fails sets this, and every loop tests it. Without it, writers would wait
  // forever for a reader that had stopped.
  std::atomic<bool> failed{false};

  // The lowest number any reader has got through; writers wait while it is more than 32 behind.
  // Each of the four may already have passed that test when the limit is reached, so the lag can
  // go a little over 32, which the 64 slots leave room for.
  auto slowest = [&] {
    std::uint32_t m = kTotal;
    for (auto& s : seen) m = std::min(m, s.load());
    return m;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter && !failed; ++i) {
        // Stay well inside the 64 slots so no reader is forced to reload.
        while (last_change_number() - slowest() > 32 && !failed) std::this_thread::yield();
        std::string id = fmt::format("w{}-{}", w, i % 10);
        // The guard is held to the end of the iteration, so last_change_number() below is still
        // the number this put received. Released earlier, another writer's put could come in
        // between and the id would be filed under the wrong number.
        auto g = lock_db();
        if (!g.put_record(Collection::Pedidos, id, fmt::format("{{\"i\":{}}}", i))) failed = true;
        std::lock_guard<std::mutex> l(mu);
        written[last_change_number()] = id;
      }
    });
  }
  // Sized before the readers start, and each reader appends only to its own element, so no lock is
  // needed. The results are read after the join.
  std::vector<std::vector<std::pair<std::uint32_t, std::string>>> got(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::uint32_t desde = 0;
      while (desde < kTotal && !failed) {
        auto f = changes_feed(target(b, desde));
        if (f.document.find("\"reload\":true") != std::string::npos) {
          failed = true;
          break;
        }
        for (auto& c : f.changes) {
          got[r].emplace_back(c.seq, c.id);
          desde = c.seq;
        }
        // Published only after the whole batch is taken in, as this is what lets waiting writers
        // go on.
        seen[r] = desde;
        if (f.changes.empty()) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);
  // 1200 distinct keys running from 1 to 1200 leave no room for a gap or a number given twice. The
  // map keeps them in order, ready to compare with what each reader collected.
  ASSERT_EQ(written.size(), kTotal);
  std::vector<std::pair<std::uint32_t, std::string>> expected(written.begin(), written.end());
  EXPECT_EQ(expected.front().first, 1u);
  EXPECT_EQ(expected.back().first, kTotal);
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(got[r], expected) << "reader " << r;
}

}  // namespace
}  // namespace local_server
