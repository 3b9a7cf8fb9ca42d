// Spawning coroutines on the runtime. An exception that escapes a task is a
// panic: it ends the process through the panic hook, it is never swallowed.
//
// In a coroutine, g++ 12 destroys some temporaries of a full-expression that
// holds a co_await twice, and runs the skipped operand of && or || when it
// makes a class temporary. So no co_await full-expression holds a capturing
// lambda, a braced temporary, a ?: with other than literal arms, or && / ||
// beside a call: name the value in a local first.
// tools/checks/co_await_temporaries.py refuses these shapes in scripts/test.
#pragma once

#include <exception>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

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

}  // namespace local_server
