// A task spawned on the pool must run on a strand of its own: `a || b`
// waits share a cancellation signal that two worker threads must never
// touch at once (ThreadSanitizer reported exactly that race in the
// multicast responder's receive loop).
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace local_server {
namespace {

using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> racing_waits(std::atomic<int>& on_strand, std::atomic<int>& finished) {
  auto ex = co_await asio::this_coro::executor;
  if (ex.target<Strand>() != nullptr) on_strand.fetch_add(1);
  asio::steady_timer a(ex);
  asio::steady_timer b(ex);
  for (int i = 0; i < 200; ++i) {
    // Both due at once: their completions are ready together, the case
    // where two threads would otherwise run them side by side.
    a.expires_after(std::chrono::microseconds(0));
    b.expires_after(std::chrono::microseconds(0));
    co_await (a.async_wait(kTuple) || b.async_wait(kTuple));
  }
  finished.fetch_add(1);
}

void start_runtime_once() {
  static std::once_flag once;
  std::call_once(once, start_runtime);
}

TEST(SpawnTest, TasksOfTheirOwnRunOnAStrandAndTheirRacingWaitsEnd) {
  start_runtime_once();
  constexpr int kTasks = 16;
  std::atomic<int> on_strand{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) spawn_detached(racing_waits(on_strand, finished));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load() < kTasks && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(on_strand.load(), kTasks);
}

// A connection's task keeps flags without a lock and races `a || b` waits
// on its executor: that is sound only while each connection context is run
// by one thread. New connections go to the contexts in turn. The listener's
// context is run the same way, on a thread no connection context uses.
TEST(SpawnTest, EachConnectionContextRunsOnOneThreadAndNewOnesTakeTurns) {
  start_runtime_once();
  asio::io_context* first = &connection_io();
  asio::io_context* second = &connection_io();
  EXPECT_NE(first, second);

  std::mutex mu;
  std::map<asio::io_context*, std::set<std::thread::id>> threads;
  std::atomic<int> ran{0};
  constexpr int kPosts = 400;
  for (int i = 0; i < kPosts; ++i) {
    asio::io_context* io = i % 8 == 0 ? &listener_io() : &connection_io();
    asio::post(*io, [&, io] {
      {
        std::lock_guard<std::mutex> g(mu);
        threads[io].insert(std::this_thread::get_id());
      }
      // Long enough that a second thread, were there one, would take the
      // context's next handler meanwhile.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ran.fetch_add(1);
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran.load() < kPosts && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ran.load(), kPosts);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_GE(threads.size(), 3u);
  EXPECT_EQ(threads.count(&listener_io()), 1u);
  std::set<std::thread::id> all;
  for (auto& [io, ids] : threads) {
    EXPECT_EQ(ids.size(), 1u);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), threads.size()) << "two contexts share a thread";
}

}  // namespace
}  // namespace local_server
