// The Windows side of printer discovery: the spooler's printers, the COM
// ports, TCP probes.
#include <winsock2.h>
#include <windows.h>
#include <winspool.h>

#include <fmt/format.h>

#include "platform/windows/wide.h"
#include "printers/descoberta.h"
#include "printers/descoberta_os.h"
#include "printers/sockets_windows.h"

namespace local_server {

std::vector<std::string> spooler_queue_names() {
  std::vector<std::string> out;
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0;
  DWORD count = 0;
  // Asked with no buffer, the call only reports the bytes it needs, so its failure here is
  // expected. A size of 0 means there is nothing to list.
  EnumPrintersW(kFlags, nullptr, 4, nullptr, 0, &needed, &count);
  if (needed == 0) return out;
  std::vector<BYTE> buffer(needed);
  // If the list outgrew the buffer between the two calls, this one fails and the result is empty.
  if (!EnumPrintersW(kFlags, nullptr, 4, buffer.data(), needed, &needed, &count)) return out;
  // The name pointers in these records point into the same buffer, which must therefore outlive
  // the loop.
  const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].pPrinterName != nullptr && info[i].pPrinterName[0] != L'\0') {
      out.push_back(platform::narrow(info[i].pPrinterName));
    }
  }
  return out;
}

std::vector<std::string> serial_port_names(const DiscoverySettings& settings) {
  std::vector<std::string> out;
  for (unsigned n = 1; n <= 32; ++n) {
    if (auto port = probe_com_port(n, settings.device_dir)) out.push_back(std::move(*port));
  }
  return out;
}

bool tcp_answers(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds timeout) {
  // No socket can be created before Winsock has been started, so this check comes first.
  if (!winsock_ready()) return false;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  // The time-out becomes a fixed point in time here, and a result of 0 means connected.
  const bool ok = connect_within(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa,
                                 std::chrono::steady_clock::now() + timeout) == 0;
  ::closesocket(s);
  return ok;
}

// The device folder is the Linux build's; Windows names its ports itself.
std::optional<std::string> probe_com_port(unsigned n, std::string_view) {
  if (n < 1 || n > 32) return std::nullopt;
  // The device prefix is needed from COM10 up, where the bare name is not taken as a port; it
  // works for the lower numbers too.
  const std::wstring path = platform::widen(fmt::format("\\\\.\\COM{}", n));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
  } else if (GetLastError() != ERROR_ACCESS_DENIED) {
    // Access denied is what a port already opened by another program gives, so that port is still
    // listed. Other errors count as no port.
    return std::nullopt;
  }
  return fmt::format("COM{}", n);
}

}  // namespace local_server
