// Waiting for a usable network at start and watching the route afterwards.
// Both run on the executor of the task that awaits them.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

namespace local_server {

struct NetTimings {
  // How often the route is asked for, while waiting and while watching.
  std::chrono::milliseconds check_period{1000};
};

// Returns once a default route exists, after logging how the apps reach the
// server: the waiting line first (always), then address, gateway, DNS
// servers and the address to open.
asio::awaitable<void> wait_for_address(NetTimings timings = {});

// Never returns: checks the route every period; when it is gone, warns and
// waits for an address again.
asio::awaitable<void> network_watch(NetTimings timings = {});

}  // namespace local_server
