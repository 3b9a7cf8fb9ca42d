// Reads on the threads' read-only connections, outside the database lock:
// what they see against what the writer has acknowledged, snapshots, the
// changes held back by a transaction, and the lock's waiters.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/changes.h"
#include "db/db.h"
#include "db_test_util.h"
#include "json/json.h"
#include "platform/platform.h"
#include "text/text.h"

namespace local_server {
namespace {

using testing::StoreTest;

std::int64_t counter_of(const std::string& json) {
  auto v = json_get(json, "v");
  if (!v) return -1;
  return json_number_i64(*v).value_or(-1);
}

// A writer acknowledges one value after another, round the records, while
// readers, each on its own connection, read them in a tight loop: a read begun
// after an acknowledgement never gives an older value, for 10 s. With one
// record every read races the writer; with several most reads are answered
// from the record cache while the writer changes the others.
class ReadAfterWrite : public StoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReadAfterWrite, ReadAfterAcknowledgedWriteSeesIt) {
  constexpr auto kRun = std::chrono::seconds(10);
  constexpr int kReaders = 2;
  const int records = GetParam();
  auto id_of = [](std::int64_t k) { return fmt::format("p{}", k); };
  std::vector<std::atomic<std::int64_t>> acknowledged(static_cast<std::size_t>(records));
  for (int k = 0; k < records; ++k) put(Collection::Pedidos, id_of(k), R"({"v":0})");
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> stale{-1};
  std::atomic<std::int64_t> reads{0};
  std::atomic<std::int64_t> writes{0};

  std::thread writer([&] {
    for (std::int64_t v = 1; !stop.load(); ++v) {
      const std::int64_t k = v % records;
      if (!lock_db().put_record(Collection::Pedidos, id_of(k), fmt::format(R"({{"v":{}}})", v))) {
        stale = -2;
        return;
      }
      acknowledged[static_cast<std::size_t>(k)].store(v, std::memory_order_release);
      writes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (std::int64_t n = r; !stop.load(); ++n) {
        const std::int64_t k = n % records;
        const std::int64_t before = acknowledged[static_cast<std::size_t>(k)].load(std::memory_order_acquire);
        auto got = read_db().get_record(Collection::Pedidos, id_of(k));
        const std::int64_t v = got && *got ? counter_of(**got) : -1;
        if (v < before) {
          stale = v;
          stop = true;
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + kRun;
  while (!stop.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), -1) << "a read gave an older value than the one acknowledged before it";
  EXPECT_GT(writes.load(), 100);
  EXPECT_GT(reads.load(), 100);
}

INSTANTIATE_TEST_SUITE_P(Records, ReadAfterWrite, ::testing::Values(1, 16));

// A snapshot keeps the store as it was when it began, whatever is written
// after; a new reader sees the writes.
TEST_F(StoreTest, SnapshotReadsOneMoment) {
  put(Collection::Produtos, "a", R"({"v":1})");
  put(Collection::Produtos, "b", R"({"v":1})");
  {
    DbReader snap = read_db();
    ASSERT_TRUE(snap.begin_snapshot());
    std::thread([&] {
      put(Collection::Produtos, "a", R"({"v":2})");
      put(Collection::Produtos, "c", R"({"v":2})");
      EXPECT_EQ(read_db().get_record(Collection::Produtos, "a")->value(), R"({"v":2})");
    }).join();
    EXPECT_EQ(snap.get_record(Collection::Produtos, "a")->value(), R"({"v":1})");
    auto listed = snap.list_ids(Collection::Produtos);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b"}));
    auto totals = snap.record_totals();
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->rows, 2u);
  }
  auto listed = read_db().list_ids(Collection::Produtos);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"b", "a", "c"}));
}

// A store opened anew is what the readers read next.
TEST_F(StoreTest, ReadersFollowANewStore) {
  put(Collection::Produtos, "a", R"({"v":1})");
  EXPECT_TRUE(read_db().get_record(Collection::Produtos, "a")->has_value());
  const auto before = store_generation();
  fresh_store();
  EXPECT_NE(store_generation(), before);
  EXPECT_FALSE(read_db().get_record(Collection::Produtos, "a")->has_value());
  EXPECT_EQ(read_db().get_record(Collection::Produtos, "a/b").error(), DbError::InvalidId);
}

// The changes of a transaction are posted when it ends, never while another
// connection still reads what was there before; a rollback posts them too.
TEST_F(StoreTest, TransactionPostsItsChangesWhenItEnds) {
  const std::uint32_t start = last_change_number();
  {
    DbGuard g = lock_db();
    ASSERT_TRUE(g.begin_transaction());
    ASSERT_TRUE(g.put_record(Collection::Pedidos, "x", R"({"v":1})"));
    ASSERT_TRUE(g.delete_record(Collection::Pedidos, "y"));
    EXPECT_EQ(last_change_number(), start);
    std::thread([] { EXPECT_FALSE(read_db().get_record(Collection::Pedidos, "x")->has_value()); }).join();
    ASSERT_TRUE(g.commit_transaction());
    EXPECT_EQ(last_change_number(), start + 2);
    auto first = read_change(start + 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "x");
    EXPECT_FALSE(first->deleted);
    EXPECT_TRUE(read_change(start + 2)->deleted);
  }
  EXPECT_EQ(read_db().get_record(Collection::Pedidos, "x")->value(), R"({"v":1})");
  {
    DbGuard g = lock_db();
    ASSERT_TRUE(g.begin_transaction());
    ASSERT_TRUE(g.put_record(Collection::Pedidos, "x", R"({"v":2})"));
    g.rollback_transaction();
    EXPECT_EQ(last_change_number(), start + 3);
  }
  EXPECT_EQ(read_db().get_record(Collection::Pedidos, "x")->value(), R"({"v":1})");
  // Writes outside a transaction post at once.
  put(Collection::Pedidos, "z", "{}");
  EXPECT_EQ(last_change_number(), start + 4);
}

std::atomic<int> g_usuarios_changes{0};
void count_usuarios(Collection col, std::string_view, bool) {
  if (col == Collection::Usuarios) g_usuarios_changes.fetch_add(1);
}

TEST_F(StoreTest, ChangeListenersHearEveryPostedChange) {
  static const bool added = (add_change_listener(&count_usuarios), true);
  ASSERT_TRUE(added);
  const int before = g_usuarios_changes.load();
  put(Collection::Usuarios, "ana", R"({"name":"Ana"})");
  put(Collection::Usuarios, "ana", R"({"name":"Ana"})");  // unchanged: no change
  put(Collection::Produtos, "p", "{}");
  ASSERT_TRUE(lock_db().delete_record(Collection::Usuarios, "ana"));
  EXPECT_EQ(g_usuarios_changes.load() - before, 2);
}

std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Behind holds of a millisecond a waiter sleeps instead of spinning: over
// 100 waits its CPU time stays a small part of the time it waited.
TEST(DbMutexTest, WaiterBehindLongHoldsSleeps) {
  DbMutex mu;
  constexpr int kRounds = 100;
  std::atomic<int> round{-1};
  std::atomic<std::int64_t> waiter_cpu{0};
  std::thread waiter([&] {
    const std::int64_t cpu0 = thread_cpu_ns();
    for (int i = 0; i < kRounds; ++i) {
      // Asleep until the holder has the lock: a poll would burn CPU of its own.
      for (int r = round.load(); r < i; r = round.load()) platform::wait_on_word(round, r);
      mu.lock();  // the holder keeps it for another millisecond
      mu.unlock();
    }
    waiter_cpu = thread_cpu_ns() - cpu0;
  });
  for (int i = 0; i < kRounds; ++i) {
    mu.lock();
    round = i;
    platform::wake_one_waiter(round);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mu.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  waiter.join();
  EXPECT_GT(mu.typical_hold_ns(), 100000);
  // Spinning through each wait would cost at least 100 ms of CPU.
  EXPECT_LT(waiter_cpu.load(), 40000000) << "waiter CPU ns";
}

// Short holds are handed over, with many threads, without losing an update.
TEST(DbMutexTest, ShortHoldsExclude) {
  DbMutex mu;
  std::int64_t count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<DbMutex> g(mu);
        ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 80000);
  EXPECT_LT(mu.typical_hold_ns(), 1000000);
}

}  // namespace
}  // namespace local_server
