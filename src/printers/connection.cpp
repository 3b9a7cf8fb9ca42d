// The four transports of a printer: a spooler queue ("usb"), TCP ("rede"), a
// serial port ("serial") and Bluetooth RFCOMM ("bluetooth"). Every attempt
// opens and closes its own handle; every failure is one text. The transports
// themselves are the system's (connection_linux.cpp, connection_windows.cpp).
#include <fmt/format.h>

#include "printers/printers.h"
#include "printers/transports.h"
#include "text/text.h"

namespace local_server {

namespace {

// Reads a number from 0 to 255 in base 10 or 16, with one leading '+' allowed. Empty text, a lone
// "+" or a character outside the base gives nullopt.
std::optional<std::uint8_t> parse_u8(std::string_view text, int base) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Checked after each digit, so value never grows past 255 * 16 + 15 = 4095 and cannot wrap,
    // however long the text is.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::variant<TcpTarget, std::string> parse_tcp_target(std::string_view endereco) {
  TcpTarget target;
  target.address =
      endereco.find(':') != std::string_view::npos ? std::string(endereco) : fmt::format("{}:9100", endereco);
  // The last colon splits host from port, so "[::1]:9100" gives "[::1]" and "9100". One is always
  // found, as the line above adds it when missing.
  const std::size_t colon = target.address.rfind(':');
  target.host = target.address.substr(0, colon);
  const auto port_number = parse_u32_decimal(std::string_view(target.address).substr(colon + 1));
  if (!port_number || *port_number > 65535) return fmt::format("{}: invalid port value", target.address);
  // The brackets only set an IPv6 host apart from its port; host drops them, while address keeps
  // them.
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.service = std::to_string(*port_number);
  return target;
}

// One object for the whole process, made on the first call. It is handed out by reference, so a
// change made through it reaches later callers.
ConnectionTimings& connection_timings() {
  static ConnectionTimings timings;
  return timings;
}

// Takes COM1 to COM32 in capitals, without leading zeros: "COM07" and "COM33" give nullopt. The
// length check leaves one or two characters after "COM", so digits.front() has one to read.
std::optional<unsigned> com_port_number(std::string_view port) {
  if (port.size() < 4 || port.size() > 5 || !port.starts_with("COM")) return std::nullopt;
  const std::string_view digits = port.substr(3);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.front() == '0') return std::nullopt;
  const auto n = parse_u32_decimal(digits);
  if (!n || *n < 1 || *n > 32) return std::nullopt;
  return *n;
}

std::optional<std::string> serial_device_path(std::string_view port, std::string_view dir) {
  static constexpr std::string_view kPrefixes[] = {"ttyUSB", "ttyACM", "rfcomm", "ttyS"};
  const std::string folder = std::string(dir);
  if (port.starts_with("COM")) {
    const auto n = com_port_number(port);
    if (!n) return std::nullopt;
    // COM ports count from 1 and ttyS from 0: COM3 in "/dev" is "/dev/ttyS2".
    return fmt::format("{}/ttyS{}", folder, *n - 1);
  }
  for (std::string_view prefix : kPrefixes) {
    if (!port.starts_with(prefix)) continue;
    const std::string_view digits = port.substr(prefix.size());
    // Only one to three digits may follow the prefix, so a name holding '/' or ".." cannot lead
    // out of the folder.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return fmt::format("{}/{}", folder, port);
  }
  return std::nullopt;
}

// An optional "#channel" follows the device: "AA:BB:CC:DD:EE:FF#3" sets channel 3. Without it, the
// channel keeps the target's default.
std::variant<BluetoothTarget, std::string> parse_bluetooth_address(std::string_view address) {
  BluetoothTarget target;
  const std::size_t hash = address.find('#');
  if (hash != std::string_view::npos) {
    const auto channel = parse_u8(address.substr(hash + 1), 10);
    if (!channel) return fmt::format("canal inválido em {}", address);
    target.channel = *channel;
  }
  const std::string_view device = address.substr(0, hash);
  std::vector<std::uint8_t> bytes;
  std::size_t start = 0;
  // Runs one step past the end, so that the last piece, which no separator follows, is parsed too.
  for (std::size_t i = 0; i <= device.size(); ++i) {
    if (i == device.size() || device[i] == ':' || device[i] == '-') {
      if (auto b = parse_u8(device.substr(start, i - start), 16)) bytes.push_back(*b);
      start = i + 1;
    }
  }
  if (bytes.size() != 6) return fmt::format("{}: use o endereço Bluetooth no formato AA:BB:CC:DD:EE:FF", address);
  std::copy(bytes.begin(), bytes.end(), target.address.begin());
  return target;
}

// Checks the address before the kind, so a blank one is reported whatever the connection. Kinds
// match exactly, and the transport's result is returned unchanged.
std::optional<std::string> send_to_printer(const ImpressoraCadastrada& printer, std::string_view bytes) {
  const std::string_view endereco = trim_unicode(printer.endereco);
  if (endereco.empty()) return std::string("sem endereço");
  const std::string& kind = printer.conexao;
  if (kind == "usb") return send_spooler(std::string(endereco), bytes);
  if (kind == "rede") return send_tcp(endereco, bytes);
  if (kind == "serial") return send_serial(endereco, bytes);
  if (kind == "bluetooth") return send_bluetooth(endereco, bytes);
  if (kind == "ble") {
    return std::string("Bluetooth LE só pelo app Android no modo servidor (ou pelo ESP de impressão)");
  }
  return fmt::format("conexão desconhecida: {}", kind);
}

}  // namespace local_server
