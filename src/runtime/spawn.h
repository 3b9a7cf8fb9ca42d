// Spawning coroutines on the runtime, and awaiting work run on its blocking
// pool. An exception that escapes a task is a panic: it ends the process
// through the panic hook, it is never swallowed.
//
// In a coroutine, g++ 12 destroys some temporaries of a full-expression that
// holds a co_await twice, and runs the skipped operand of && or || when it
// makes a class temporary. So no co_await full-expression holds a capturing
// lambda, a braced temporary, a ?: with other than literal arms, or && / ||
// beside a call: name the value in a local first.
// tools/checks/co_await_temporaries.py refuses these shapes in scripts/test.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace local_server {

void panic_from_task(std::exception_ptr e);

template <typename Executor>
void spawn_detached(Executor&& ex, asio::awaitable<void> task) {
  asio::co_spawn(std::forward<Executor>(ex), std::move(task), [](std::exception_ptr e) {
    if (e) panic_from_task(e);
  });
}

// A task of its own runs on a strand of its own: the pool has several
// threads, and the halves of an `a || b` wait must never complete on two of
// them at once (their shared cancellation is not thread-safe).
inline void spawn_detached(asio::awaitable<void> task) {
  spawn_detached(asio::make_strand(runtime_io()), std::move(task));
}

// Runs `work` on the blocking pool and resumes on the caller's executor with
// its value; what `work` throws is thrown to the caller. The call counts as
// work of the caller's executor while the pool has it, so its io_context
// does not run out of work and return meanwhile.
template <typename T>
asio::awaitable<T> on_blocking_pool(std::function<T()> work) {
  auto executor = co_await asio::this_coro::executor;
  // A named initiation, not a temporary in the awaited expression: g++ 12
  // destroys such a temporary twice, and a strand executor it holds lost a
  // count each time until the strand was freed under its task.
  auto start = [&work, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    run_blocking([work = std::move(work), shared, tracked] {
      std::exception_ptr error;
      std::optional<T> result;
      try {
        result.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(tracked, [shared, error, result = std::move(result)]() mutable {
        (*shared)(error, std::move(result));
      });
    });
  };
  std::optional<T> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
          start, asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace local_server
