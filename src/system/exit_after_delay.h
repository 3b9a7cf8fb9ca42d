#pragma once

#include <asio/awaitable.hpp>

#include "system/exit.h"

namespace local_server {

// Waits 200 ms on the runtime's timer, then `exit_with_reason`. Never completes.
asio::awaitable<void> exit_after_delay(ExitReason reason);

}  // namespace local_server
