// The Windows side of the printer transports: the print spooler (a RAW
// document), TCP, the COM ports and Bluetooth RFCOMM sockets (AF_BTH).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winspool.h>
#include <ws2bth.h>

#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "printers/printers.h"
#include "printers/sockets_windows.h"
#include "printers/transports.h"
#include "text/text.h"

namespace local_server {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one Winsock socket for a scope, so each early return in the send functions closes it.
// Copying is deleted because two owners would close the same handle twice, and by then the value
// could belong to another socket.
class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  bool ok() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

// Same ownership for a kernel handle. ok() rejects both failure values, since CreateFileW reports
// failure with INVALID_HANDLE_VALUE while other Win32 calls use null.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

}  // namespace

bool winsock_ready() {
  // The static initialiser runs WSAStartup once, even with several threads arriving together, and
  // later calls reuse the stored result. A failed start is remembered too and not tried again.
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Returns 0 or a Winsock error. Success leaves the socket in blocking mode; after an error it may
// still be non-blocking, so the caller should only close it.
int connect_within(SOCKET s, const sockaddr* addr, int len, Clock::time_point deadline) {
  u_long on = 1;
  // In non-blocking mode connect returns at once with WSAEWOULDBLOCK, which lets select apply the
  // deadline instead of the system's own connect time-out.
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return WSAGetLastError();
  int err = 0;
  if (::connect(s, addr, len) != 0) {
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A deadline already past gives 0, so select just polls once. Otherwise 2500 ms becomes 2 s
      // and 500000 µs in the timeval below.
      const long ms = left <= 0 ? 0 : static_cast<long>(std::min<long long>(left, 1 << 30));
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      // Winsock ignores the first argument. It reports a finished connect in the writable set but
      // a failed one in the exception set, so both are watched; with only the first, a refusal
      // would look like a time-out.
      const int n = ::select(0, nullptr, &writable, &failed, &tv);
      if (n == 0) {
        err = WSAETIMEDOUT;
      } else if (n < 0) {
        err = WSAGetLastError();
      } else {
        int so_error = 0;
        int so_len = sizeof so_error;
        // select only says that the attempt ended; SO_ERROR tells how, with 0 meaning connected.
        err = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0
                  ? WSAGetLastError()
                  : so_error;
        // A refused connect shows in the failed set, sometimes without its code.
        if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
      }
    }
  }
  u_long off = 0;
  // The send loops rely on blocking sends limited by SO_SNDTIMEO, so blocking mode has to come
  // back before a successful return.
  if (err == 0 && ::ioctlsocket(s, FIONBIO, &off) != 0) err = WSAGetLastError();
  return err;
}

// ---- TCP ----

std::optional<std::string> send_tcp(std::string_view endereco, std::string_view bytes) {
  const ConnectionTimings& timings = connection_timings();
  auto parsed = parse_tcp_target(endereco);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  const TcpTarget& target = std::get<TcpTarget>(parsed);
  // Comes before getaddrinfo, because name resolution also fails until Winsock has been started.
  if (!winsock_ready()) return fmt::format("{}: {}", target.address, os_error_text(WSANOTINITIALISED));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // getaddrinfo returns its error directly, and on Windows these are Winsock codes, so
  // os_error_text can format them.
  if (int rc = ::getaddrinfo(target.host.c_str(), target.service.c_str(), &hints, &found); rc != 0) {
    return fmt::format("{}: {}", target.address, os_error_text(rc));
  }
  if (!found) return fmt::format("{}: endereço inválido", target.address);
  // Only the first address is tried.
  Socket sock(::WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  // The address belongs to the getaddrinfo list, so the list is freed only after the connect. The
  // error is captured here first, before the free can disturb the thread's last error.
  int err = sock.ok() ? connect_within(sock.get(), found->ai_addr, static_cast<int>(found->ai_addrlen),
                                       Clock::now() + timings.tcp_connect)
                      : WSAGetLastError();
  ::freeaddrinfo(found);
  if (err) return fmt::format("{}: {}", target.address, os_error_text(err));
  // Until it is closed, a stop of the process cuts the stream off too.
  const platform::SendInFlight in_flight(static_cast<std::uintptr_t>(sock.get()));

  // A given-up attempt must not reach the printer later: closed with a
  // reset, what is still queued is dropped instead of delivered once the
  // printer reads again (and printing the ticket twice).
  const auto failed = [&](int code) {
    // Only marks the socket; the reset happens when sock is destroyed as send_tcp returns. A
    // negative code stands for a send that took nothing, which has no system error.
    platform::reset_on_close(static_cast<std::uintptr_t>(sock.get()));
    return fmt::format("{}: {}", target.address,
                       code < 0 ? std::string("failed to write whole buffer") : os_error_text(code));
  };
  // Winsock takes this time-out as a DWORD of milliseconds. It limits each send separately, so a
  // long stream may take longer in total as long as the printer keeps accepting bytes.
  const DWORD send_ms = static_cast<DWORD>(timings.write.count());
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_ms), sizeof send_ms);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send takes an int length, so one call offers at most 1 GiB; the loop carries on from
    // whatever count was accepted.
    const int len = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    const int n = ::send(sock.get(), bytes.data() + done, len, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return failed(-1);
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    return failed(code);
  }
  std::this_thread::sleep_for(timings.tcp_linger);
  // A printer that reset the connection during the pause did not take the
  // whole stream, although every byte was queued.
  int so_error = 0;
  int so_len = sizeof so_error;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
    so_error = WSAGetLastError();
  }
  if (so_error) return failed(so_error);
  // Ends the stream in order after the queued bytes. This is the last step that can still turn the
  // attempt into a reset.
  if (::shutdown(sock.get(), SD_SEND) != 0) return failed(WSAGetLastError());
  return std::nullopt;
}

// ---- serial ----

std::optional<std::string> send_serial(std::string_view endereco, std::string_view bytes) {
  // "COM3@9600" splits into port COM3 and speed 9600. Without an @, substr takes the whole text as
  // the port and the speed stays 115200.
  const std::size_t at = endereco.find('@');
  const std::string_view port = endereco.substr(0, at);
  std::uint32_t speed = 115200;
  if (at != std::string_view::npos) {
    std::string_view text = endereco.substr(at + 1);
    // One leading plus is dropped, so "COM3@+9600" also gives 9600. A speed that does not parse is
    // no error: the default stays.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (auto s = parse_u32_decimal(text)) speed = *s;
  }
  // Only COM ports: "\\.\" before any other name could reach a file or
  // another device.
  if (!com_port_number(port)) return fmt::format("{}: {}", port, os_error_text(ERROR_FILE_NOT_FOUND));
  // The device prefix is needed for COM10 and above, which do not open by their bare name; it
  // works for the lower numbers too.
  const std::wstring path = platform::widen(fmt::format("\\\\.\\{}", port));
  // Share mode 0 asks for exclusive use, so a port held by another program fails here and its
  // error is returned.
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.ok()) return fmt::format("{}: {}", port, os_error_text(static_cast<int>(GetLastError())));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // Starts from the port's current settings, so parity, stop bits and flow control stay as
  // configured and only speed and byte size change.
  if (GetCommState(h.get(), &dcb)) {
    dcb.BaudRate = speed;
    dcb.ByteSize = 8;
    (void)SetCommState(h.get(), &dcb);  // a port that refuses keeps its settings
  }
  // The whole write is bounded like the other transports' sends.
  COMMTIMEOUTS timeouts{};
  // The per-byte multiplier stays 0, so the limit is the same for a short ticket and a long one.
  timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(connection_timings().write.count());
  (void)SetCommTimeouts(h.get(), &timeouts);
  DWORD written = 0;
  // A write cut off by the time-out can still return success with a smaller count, so the count is
  // compared as well. No error code may be set in that case, hence the ERROR_WRITE_FAULT fallback.
  if (!WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    const DWORD code = GetLastError();
    return fmt::format("{}: {}", port, os_error_text(static_cast<int>(code != 0 ? code : ERROR_WRITE_FAULT)));
  }
  return std::nullopt;
}

// ---- Bluetooth ----

std::optional<std::string> send_bluetooth(std::string_view endereco, std::string_view bytes) {
  const ConnectionTimings& timings = connection_timings();
  auto parsed = parse_bluetooth_address(endereco);
  if (auto* err = std::get_if<std::string>(&parsed)) return *err;
  const BluetoothTarget& target = std::get<BluetoothTarget>(parsed);
  if (!winsock_ready()) {
    return fmt::format("{}: Bluetooth indisponível neste computador ({})", endereco, os_error_text(WSANOTINITIALISED));
  }
  Socket sock(::WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!sock.ok()) {
    return fmt::format("{}: Bluetooth indisponível neste computador ({})", endereco, os_error_text(WSAGetLastError()));
  }
  SOCKADDR_BTH addr{};
  addr.addressFamily = AF_BTH;
  // Each step shifts the earlier bytes up by eight bits: 00 11 22 33 44 55 ends as 0x001122334455.
  for (std::uint8_t b : target.address) addr.btAddr = (addr.btAddr << 8) | b;  // most significant first
  addr.port = target.channel;
  // The connect uses the write time-out as its limit, and each send afterwards gets that allowance
  // afresh.
  if (int err = connect_within(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                               Clock::now() + timings.write)) {
    return fmt::format("{}: {} (a impressora está ligada e pareada no Windows?)", endereco, os_error_text(err));
  }
  const DWORD send_ms = static_cast<DWORD>(timings.write.count());
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_ms), sizeof send_ms);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Offers at most 4096 bytes per call: 10000 bytes go as 4096, 4096 and 1808 if each piece is
    // taken whole.
    const int len = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 4096));
    const int n = ::send(sock.get(), bytes.data() + done, len, 0);
    if (n <= 0) {
      const int code = n == 0 ? WSAECONNRESET : WSAGetLastError();
      return fmt::format("{}: {}", endereco, os_error_text(code));
    }
    done += static_cast<std::size_t>(n);
  }
  // The socket closes on return, so the pause keeps the link up for a while after the last bytes
  // were queued.
  std::this_thread::sleep_for(timings.bt_linger);
  return std::nullopt;
}

// ---- spooler ----

std::optional<std::string> send_spooler(const std::string& name, std::string_view bytes) {
  std::wstring wide = platform::widen(name);
  HANDLE printer = nullptr;
  // The API stops at the first NUL, so a name with one inside could open a different queue: "A",
  // NUL, "B" would open A. Such names are refused before the call.
  if (wide.find(L'\0') != std::wstring::npos || !OpenPrinterW(wide.data(), &printer, nullptr)) {
    return fmt::format("impressora \"{}\" não encontrada no Windows ({})", name,
                       os_error_text(static_cast<int>(GetLastError())));
  }
  wchar_t doc_name[] = L"Tulko";
  // RAW makes the spooler pass the bytes on as they are, which printer command streams need. Both
  // strings are arrays because DOC_INFO_1W takes non-const pointers.
  wchar_t datatype[] = L"RAW";
  DOC_INFO_1W doc{doc_name, nullptr, datatype};
  std::optional<std::string> error;
  if (StartDocPrinterW(printer, 1, reinterpret_cast<BYTE*>(&doc)) == 0) {
    error = fmt::format("{}: {}", name, os_error_text(static_cast<int>(GetLastError())));
  } else {
    StartPagePrinter(printer);
    DWORD written = 0;
    // A short count is a failure even when the call succeeds. The page and document are still
    // ended below, and this first error is the one kept.
    if (!WritePrinter(printer, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), &written) ||
        written != bytes.size()) {
      const DWORD code = GetLastError();
      error = fmt::format("{}: {}", name, os_error_text(static_cast<int>(code != 0 ? code : ERROR_WRITE_FAULT)));
    }
    EndPagePrinter(printer);
    // The document is handed to the queue here; one the queue refuses (a
    // queue that takes no jobs) is a ticket not printed.
    if (!EndDocPrinter(printer) && !error) {
      const DWORD code = GetLastError();
      error = fmt::format("{}: {}", name, os_error_text(static_cast<int>(code != 0 ? code : ERROR_PRINT_CANCELLED)));
    }
  }
  // The handle has no owning class here, so every path after a successful open must reach this
  // call.
  ClosePrinter(printer);
  return error;
}

// Puts the number after the system's text, so access denied ends in "(os error 5)". Winsock and
// Win32 codes both go through here.
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", platform::error_text(static_cast<unsigned long>(err)), err);
}

}  // namespace local_server
