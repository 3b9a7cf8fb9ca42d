// Work awaited on the blocking pool: its value comes back on the caller's
// executor, what it throws reaches the awaiting coroutine, and the caller's
// io_context keeps running while the pool has the call (an io_context
// without a work guard, as a test's or a tool's is, would otherwise return
// and leave the coroutine suspended for ever).
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/spawn.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::optional<int> value;
  std::optional<std::string> error;
  std::thread::id resumed_on;
};

asio::awaitable<void> await_work(std::function<int()> work, Seen& seen) {
  try {
    const int value = co_await on_blocking_pool(std::move(work));
    seen.value = value;
  } catch (const std::runtime_error& e) {
    seen.error = e.what();
  }
  seen.resumed_on = std::this_thread::get_id();
}

// Runs the coroutine on an io_context that has no other work; run() returns
// once nothing is left to do.
Seen run_alone(std::function<int()> work) {
  Seen seen;
  asio::io_context io;
  asio::co_spawn(io, await_work(std::move(work), seen), asio::detached);
  io.run();
  return seen;
}

TEST(BlockingPoolTest, TheValueComesBackOnTheCallersThread) {
  std::thread::id worked_on;
  const Seen seen = run_alone([&worked_on] {
    worked_on = std::this_thread::get_id();
    return 42;
  });
  ASSERT_TRUE(seen.value.has_value());
  EXPECT_EQ(*seen.value, 42);
  EXPECT_FALSE(seen.error.has_value());
  EXPECT_NE(worked_on, std::thread::id());
  EXPECT_NE(worked_on, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_on, std::this_thread::get_id());
}

TEST(BlockingPoolTest, AnExceptionReachesTheAwaitingCoroutine) {
  const Seen seen = run_alone([]() -> int { throw std::runtime_error("sem impressora"); });
  EXPECT_FALSE(seen.value.has_value());
  ASSERT_TRUE(seen.error.has_value());
  EXPECT_EQ(*seen.error, "sem impressora");
  EXPECT_EQ(seen.resumed_on, std::this_thread::get_id());
}

// The io_context's run() returns only once the slow work's value is back:
// the call is counted as the io_context's work while the pool has it.
TEST(BlockingPoolTest, TheCallIsTheCallersWorkWhileThePoolHasIt) {
  const auto started = std::chrono::steady_clock::now();
  const Seen seen = run_alone([] {
    std::this_thread::sleep_for(300ms);
    return 7;
  });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_TRUE(seen.value.has_value());
  EXPECT_EQ(*seen.value, 7);
}

}  // namespace
}  // namespace local_server
