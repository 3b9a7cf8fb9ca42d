// The multicast DNS responder for tulko.local: one UDP socket on
// 0.0.0.0:5353, joined to 224.0.0.251 on every local IPv4 address, answering
// A and ANY questions for that one name with the server's address on the
// asker's network (and AAAA questions with the record that none exists), and
// announcing the name on every new address.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/net.h"

namespace local_server {

// What tests shorten or replace.
struct MdnsSettings {
  std::uint16_t port = 5353;
  std::chrono::milliseconds address_check{10000};  // joins and announcements
  std::chrono::milliseconds announce_gap{1000};    // after each announcement
  std::vector<InterfaceAddr> (*interfaces)() = &ipv4_interfaces;
};

// Runs for the process's life; returns only when the socket cannot be
// opened (after its ERROR line).
asio::awaitable<void> mdns_task(MdnsSettings settings = {});

}  // namespace local_server
