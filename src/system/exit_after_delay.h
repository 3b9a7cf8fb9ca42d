// The orderly end of the process as a coroutine step: `exit_with_reason`
// after a short wait on the caller's executor, which runs on meanwhile.
#pragma once

#include <asio/awaitable.hpp>

#include "system/exit.h"

namespace local_server {

// Waits 200 ms on the runtime's timer, then `exit_with_reason`. Never completes.
asio::awaitable<void> exit_after_delay(ExitReason reason);

}  // namespace local_server
