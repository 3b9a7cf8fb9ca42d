// The system's side of printer discovery (descoberta_linux.cpp,
// descoberta_windows.cpp). Internal to the printers library.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "printers/descoberta.h"

namespace local_server {

// The names of the print spooler's queues, in its order; none on failure.
std::vector<std::string> spooler_queue_names();

// The serial ports that exist, by the names a printer record gives them.
std::vector<std::string> serial_port_names(const DiscoverySettings& settings);

// Whether a TCP connection to the IPv4 address and port is accepted within
// the time-out.
bool tcp_answers(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace local_server
