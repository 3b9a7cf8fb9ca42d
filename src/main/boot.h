// The boot sequence and the two ways it ends or waits at the end.
#pragma once

#include <asio/awaitable.hpp>

namespace local_server {

// Builds the runtime and drives `boot` on it. Never returns.
[[noreturn]] void run();

// Brings the process up step by step; never completes (every end of the
// process is an explicit exit).
asio::awaitable<void> boot();

// Waits for Ctrl+C (SIGINT), logs "[boot] parando o serviço" and ends with
// `desligado` 200 ms later. Never completes. The boot takes the signal at its
// first step and runs this wait from its second, beside the later steps.
asio::awaitable<void> wait_for_stop_signal();

}  // namespace local_server
