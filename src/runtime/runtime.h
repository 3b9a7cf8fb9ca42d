// The async runtime: one io_context driven by a pool of threads, plus a pool
// for blocking work. Only the sources that spawn tasks include Asio (through
// runtime/spawn.h); everyone else sees this small header.
#pragma once

#include <functional>

namespace asio { class io_context; }

namespace local_server {

// The process's io_context (created on first use).
asio::io_context& runtime_io();

// Runs `work` on the blocking pool.
void run_blocking(std::function<void()> work);

// Starts the worker threads (hardware concurrency, at least 2) that run the
// io_context, and the blocking pool. Called once by `run`.
void start_runtime();

}  // namespace local_server
