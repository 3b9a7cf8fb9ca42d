// Group commit: writes queued together run in one transaction, each undone
// alone when it gives up, acknowledged once the group committed, with their
// changes in the order they ran.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/changes.h"
#include "db/db.h"
#include "db_test_util.h"

namespace local_server {
namespace {

using testing::StoreTest;

void wait_for_queue(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (queued_grouped_writes() != n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(queued_grouped_writes(), n);
}

// One queued write: puts its record, and gives `keep`. `seen_b` is what a
// reader on another connection saw of record "b" while it ran; `held` keeps
// it running until the test lets it go.
struct Queued {
  explicit Queued(std::string write_id, bool keep_it = true, bool hold_it = false)
      : id(std::move(write_id)), keep(keep_it), held(hold_it) {}

  std::string id;
  bool keep = true;
  std::atomic<bool> held{false};
  std::optional<std::string> seen_b;
  DbStatus result = DbError::Storage;
  std::atomic<bool> running{false};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      auto write = [this](DbGuard& db) {
        running = true;
        if (!db.put_record(Collection::Pedidos, id, fmt::format(R"({{"id":"{}"}})", id))) return false;
        while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto b = read_db().get_record(Collection::Pedidos, "b");
        if (b && *b) seen_b = **b;
        return keep;
      };
      result = write_grouped(write);
    });
  }
};

// Writes lined up behind a held lock run as one group: a write that gives
// up is undone alone, its neighbours are kept, nothing of the group is seen
// before its commit, and the change log follows the order they ran in.
TEST_F(StoreTest, QueuedWritesCommitAsOneGroup) {
  const std::uint32_t before = last_change_number();
  Queued a("a", true, true), b("b"), c("c", false), d("d");
  // `a` finds no group at work and runs alone; the others queue behind it
  // in this order while it runs.
  a.start();
  while (!a.running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::size_t queued = 0;
  for (Queued* q : {&b, &c, &d}) {
    q->start();
    wait_for_queue(++queued);
  }
  // Let go only once all three are seen queued: released earlier, `a` could
  // hand them to a group before the count was read.
  a.held = false;
  for (Queued* q : {&a, &b, &c, &d}) q->thread.join();

  for (Queued* q : {&a, &b, &c, &d}) EXPECT_TRUE(q->result) << q->id;
  EXPECT_TRUE(get(Collection::Pedidos, "a"));
  EXPECT_TRUE(get(Collection::Pedidos, "b"));
  EXPECT_FALSE(get(Collection::Pedidos, "c"));
  EXPECT_TRUE(get(Collection::Pedidos, "d"));
  // `b` was not yet committed while `c` and `d` ran in its group.
  EXPECT_FALSE(c.seen_b);
  EXPECT_FALSE(d.seen_b);

  ASSERT_EQ(last_change_number(), before + 3);
  const char* order[] = {"a", "b", "d"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto change = read_change(before + 1 + i);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->id, order[i]);
    EXPECT_FALSE(change->deleted);
  }
}

// Many writers at once: every acknowledged write is stored, every write
// given up is not, and each write's change is posted once.
TEST_F(StoreTest, ConcurrentGroupedWritesKeepEachResult) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 200;
  const std::uint32_t before = last_change_number();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        const bool keep = i % 5 != 0;
        auto write = [&](DbGuard& db) { return db.put_record(Collection::Pedidos, id, "{}").ok() && keep; };
        if (!write_grouped(write)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  int kept = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      const bool stored = get(Collection::Pedidos, fmt::format("t{}-{}", t, i)).has_value();
      EXPECT_EQ(stored, i % 5 != 0) << t << "-" << i;
      kept += stored;
    }
  }
  EXPECT_EQ(last_change_number() - before, static_cast<std::uint32_t>(kept));
}

}  // namespace
}  // namespace local_server
