// A task spawned on the pool must run on a strand of its own: `a || b`
// waits share a cancellation signal that two worker threads must never
// touch at once (ThreadSanitizer reported exactly that race in the
// multicast responder's receive loop).
#include <atomic>
#include <chrono>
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

TEST(SpawnTest, TasksOfTheirOwnRunOnAStrandAndTheirRacingWaitsEnd) {
  start_runtime();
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

}  // namespace
}  // namespace local_server
