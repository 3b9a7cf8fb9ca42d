// The system's side of the printer transports (connection_linux.cpp,
// connection_windows.cpp): each sends one whole stream and returns the error
// text, or nothing. Internal to the printers library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace local_server {

// A queue of the system's print spooler, by name; the stream goes as it is.
std::optional<std::string> send_spooler(const std::string& name, std::string_view bytes);
// A TCP printer's "host[:port]" taken apart (port 9100 when none; a host in
// brackets loses them): the address as errors name it, the host and the
// port for the look-up. Or the error text.
struct TcpTarget {
  std::string address;
  std::string host;
  std::string service;
};
std::variant<TcpTarget, std::string> parse_tcp_target(std::string_view endereco);

// "host[:port]" (port 9100 when none).
std::optional<std::string> send_tcp(std::string_view endereco, std::string_view bytes);
// "PORT[@baud]".
std::optional<std::string> send_serial(std::string_view endereco, std::string_view bytes);
// "AA:BB:CC:DD:EE:FF[#channel]".
std::optional<std::string> send_bluetooth(std::string_view endereco, std::string_view bytes);

}  // namespace local_server
