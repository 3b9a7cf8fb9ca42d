/*
 * Suspends on a timer instead of blocking the thread, so other work on the executor can run before
 * the process ends.
 */
#include "system/exit_after_delay.h"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace local_server {

asio::awaitable<void> exit_after_delay(ExitReason reason) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await timer.async_wait(asio::use_awaitable);
  exit_with_reason(reason);
}

}  // namespace local_server
