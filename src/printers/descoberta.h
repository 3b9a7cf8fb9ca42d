// Printer discovery (CUPS queues, serial ports, hosts of the private /24
// networks answering on port 9100) and the test page, the two tools of the
// printer set-up screens; and their administrator routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

namespace local_server {

struct DiscoverySettings {
  std::string device_dir = "/dev";            // serial ports COM1..COM32 as ttyS0..ttyS31
  std::string tty_class_dir = "/sys/class/tty";  // USB, ACM and rfcomm ports
  std::vector<InterfaceAddr> (*interfaces)() = &ipv4_interfaces;
  std::chrono::milliseconds probe_timeout{300};
  std::uint16_t port = 9100;
};

inline constexpr std::size_t kMaxProbeThreads = 64;

// The discovery JSON: [{"conexao":..,"endereco":..,"nome":..},...], spooler
// queues first, then serial ports, then network printers.
std::string discover_printers(const DiscoverySettings& settings = {});

// The hosts to probe: x.y.z.1 to .254 of the /24 of every private address,
// without the machine's own private addresses and repeats.
std::vector<std::uint32_t> discovery_candidates(const std::vector<InterfaceAddr>& interfaces);

// "COM{n}" when that port exists (opens, or is held by another program).
std::optional<std::string> probe_com_port(unsigned n, std::string_view device_dir);

// The 20 lines of the test page for a printer.
std::vector<struct Linha> test_page_lines(const struct ImpressoraCadastrada& printer);

// Prints the test page on the configured printer with this id: none, or
// "impressora não encontrada", or the connection's error text.
std::optional<std::string> print_test_page(std::string_view printer_id);

}  // namespace local_server
