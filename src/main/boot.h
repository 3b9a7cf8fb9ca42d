// The boot sequence. Ctrl+C ends it from the first step on (`take_console_stop`).
#pragma once

#include <asio/awaitable.hpp>

namespace local_server {

// Builds the runtime and drives `boot` on it. Never returns.
[[noreturn]] void run();

// Brings the process up step by step; never completes (every end of the
// process is an explicit exit).
asio::awaitable<void> boot();

}  // namespace local_server
