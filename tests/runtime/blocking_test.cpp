// Work awaited on the blocking pool: its value comes back on the caller's
// executor, what it throws reaches the awaiting coroutine, and the caller's
// thread serves other work while the pool has the call.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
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

// The caller's thread is free while the pool has the call: a timer of the
// same single-threaded io_context fires while the work is still running,
// and run() returns only once the work's value is back. The timer looks
// again until the pool has started the work (a loaded machine may take a
// while to run the pool's thread); the work waits for it.
TEST(BlockingPoolTest, TheCallersThreadServesOtherWorkMeanwhile) {
  std::atomic<bool> working{false};
  std::atomic<bool> release{false};
  bool timer_saw_work = false;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  Seen seen;
  asio::io_context io;
  asio::co_spawn(io,
                 await_work(
                     [&working, &release] {
                       working = true;
                       const auto until = std::chrono::steady_clock::now() + 10s;
                       while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
                       working = false;
                       return 7;
                     },
                     seen),
                 asio::detached);
  asio::steady_timer timer(io);
  std::function<void()> look = [&] {
    timer.expires_after(5ms);
    timer.async_wait([&](asio::error_code) {
      if (working.load()) {
        timer_saw_work = true;
      } else if (std::chrono::steady_clock::now() < give_up) {
        look();
        return;
      }
      release = true;
    });
  };
  look();
  io.run();
  EXPECT_TRUE(timer_saw_work);
  ASSERT_TRUE(seen.value.has_value());
  EXPECT_EQ(*seen.value, 7);
  EXPECT_EQ(seen.resumed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace local_server
