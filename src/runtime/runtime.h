// The async runtime: one io_context driven by a pool of threads, the HTTPS
// connections' and listener's io_contexts of one thread each, and a pool for
// blocking work. Only the sources that spawn tasks include Asio (through
// runtime/spawn.h); everyone else sees this small header.
#pragma once

#include <functional>

namespace asio { class io_context; }

namespace local_server {

// The process's io_context (created on first use).
asio::io_context& runtime_io();

// Runs `work` on the blocking pool.
void run_blocking(std::function<void()> work);

// The io_context a new connection runs on: the connection contexts are
// taken in turn, each run by one thread of its own, so a connection's
// handlers stay on that thread instead of each being handed to a worker
// woken for it. As many as the workers; started by `start_runtime`.
asio::io_context& connection_io();

// The io_context the HTTPS listener runs on, by one thread of its own: an
// accept wakes no pool worker to take it, and a flood of accepts delays
// neither the pool's tasks nor the connections. Started by `start_runtime`.
asio::io_context& listener_io();

// Starts the worker threads (hardware concurrency, at least 2) that run the
// io_context, the connection contexts' threads, the listener's thread, and
// the blocking pool.
// Called once by `run`.
void start_runtime();

}  // namespace local_server
