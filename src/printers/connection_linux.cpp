// The Linux side of the printer transports: CUPS queues, TCP, serial ports
// under /dev and BlueZ RFCOMM sockets.
#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <cups/cups.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "printers/printers.h"
#include "printers/transports.h"
#include "text/text.h"

namespace local_server {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on the descriptor until the deadline: 0, or the error.
int wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Connects a non-blocking socket within the deadline: 0 or the error.
int connect_within(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (int err = wait_fd(fd, POLLOUT, deadline)) return err;
  int err = 0;
  socklen_t errlen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) return errno;
  return err;
}

// Writes everything to a non-blocking descriptor before the deadline, in
// pieces of at most `piece` bytes; 0 or the error (-1: a write took nothing).
int write_within(int fd, std::string_view bytes, Clock::time_point deadline, bool socket, std::size_t piece) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t len = std::min(piece, bytes.size() - done);
    const ssize_t n = socket ? ::send(fd, bytes.data() + done, len, MSG_NOSIGNAL) : ::write(fd, bytes.data() + done, len);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (int err = wait_fd(fd, POLLOUT, deadline)) return err;
  }
  return 0;
}

std::string write_error_text(int err) {
  return err < 0 ? std::string("failed to write whole buffer") : os_error_text(err);
}

}  // namespace

// ---- TCP ----

std::optional<std::string> send_tcp(std::string_view endereco, std::string_view bytes) {
  const ConnectionTimings& timings = connection_timings();
  auto parsed = parse_tcp_target(endereco);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  const TcpTarget& target = std::get<TcpTarget>(parsed);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(target.host.c_str(), target.service.c_str(), &hints, &found); rc != 0) {
    return fmt::format("{}: {}", target.address,
                       rc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(rc)));
  }
  if (!found) return fmt::format("{}: endereço inválido", target.address);
  // Only the first address is tried.
  Fd sock(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int err = sock.ok() ? connect_within(sock.get(), found->ai_addr, found->ai_addrlen, Clock::now() + timings.tcp_connect)
                      : errno;
  ::freeaddrinfo(found);
  if (err) return fmt::format("{}: {}", target.address, os_error_text(err));
  // Until it is closed, a stop of the process cuts the stream off too.
  const platform::SendInFlight in_flight(static_cast<std::uintptr_t>(sock.get()));

  // A given-up attempt must not reach the printer later: closed with a
  // reset, the kernel drops what is still queued instead of delivering it
  // once the printer reads again (and printing the ticket twice).
  const auto failed = [&](std::string reason) {
    platform::reset_on_close(static_cast<std::uintptr_t>(sock.get()));
    return fmt::format("{}: {}", target.address, reason);
  };
  // Each write may wait up to the send time-out, as a blocking socket with
  // SO_SNDTIMEO would; the peer taking bytes keeps it going.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(sock.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return failed("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(os_error_text(errno));
    if (wait_fd(sock.get(), POLLOUT, Clock::now() + timings.write) != 0) return failed(os_error_text(EAGAIN));
  }
  std::this_thread::sleep_for(timings.tcp_linger);
  // A printer that reset the connection during the pause did not take the
  // whole stream, although every byte was queued.
  socklen_t errlen = sizeof err;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) err = errno;
  if (err) return failed(os_error_text(err));
  if (::shutdown(sock.get(), SHUT_WR) != 0) return failed(os_error_text(errno));
  return std::nullopt;
}

// ---- serial ----

namespace {

speed_t baud_constant(std::uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

}  // namespace

std::optional<std::string> send_serial(std::string_view endereco, std::string_view bytes) {
  const ConnectionTimings& timings = connection_timings();
  const std::size_t at = endereco.find('@');
  const std::string_view port = endereco.substr(0, at);
  std::uint32_t speed = 115200;
  if (at != std::string_view::npos) {
    if (auto s = parse_u32_decimal(endereco.substr(at + 1))) speed = *s;
  }
  const auto path = serial_device_path(port, timings.device_dir);
  // A name outside the allowed ports never opens anything: a printer record
  // must not be able to write into a file.
  if (!path) return fmt::format("{}: {}", port, os_error_text(ENOENT));
  const auto deadline = Clock::now() + timings.write;
  Fd fd(::open(path->c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return fmt::format("{}: {}", port, os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd.get())) {
    return fmt::format("{}: {}", port, os_error_text(ENOTTY));
  }
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (const speed_t b = baud_constant(speed); b != B0) {
      ::cfsetispeed(&tio, b);
      ::cfsetospeed(&tio, b);
    }
    (void)::tcsetattr(fd.get(), TCSANOW, &tio);  // a port that refuses keeps its settings
  }
  if (int err = write_within(fd.get(), bytes, deadline, false, bytes.size() ? bytes.size() : 1)) {
    ::tcflush(fd.get(), TCOFLUSH);
    return fmt::format("{}: {}", port, write_error_text(err));
  }
  // Closing a port waits for its output to drain; bound that wait too.
  for (;;) {
    int queued = 0;
    if (::ioctl(fd.get(), TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    if (Clock::now() >= deadline) {
      ::tcflush(fd.get(), TCOFLUSH);
      return fmt::format("{}: {}", port, os_error_text(ETIMEDOUT));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// ---- Bluetooth ----

std::optional<std::string> send_bluetooth(std::string_view endereco, std::string_view bytes) {
  const ConnectionTimings& timings = connection_timings();
  auto parsed = parse_bluetooth_address(endereco);
  if (auto* err = std::get_if<std::string>(&parsed)) return *err;
  const BluetoothTarget& target = std::get<BluetoothTarget>(parsed);
  const auto deadline = Clock::now() + timings.write;
  Fd sock(::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_RFCOMM));
  if (!sock.ok()) {
    return fmt::format("{}: Bluetooth indisponível neste computador ({})", endereco, os_error_text(errno));
  }
  sockaddr_rc addr{};
  addr.rc_family = AF_BLUETOOTH;
  for (int i = 0; i < 6; ++i) addr.rc_bdaddr.b[i] = target.address[5 - i];  // least significant first
  addr.rc_channel = target.channel;
  if (int err = connect_within(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline)) {
    return fmt::format("{}: {} (a impressora está ligada e pareada no Windows?)", endereco, os_error_text(err));
  }
  if (int err = write_within(sock.get(), bytes, deadline, true, 4096)) {
    return fmt::format("{}: {}", endereco, write_error_text(err));
  }
  std::this_thread::sleep_for(timings.bt_linger);
  return std::nullopt;
}

// ---- CUPS ----

std::optional<std::string> send_spooler(const std::string& name, std::string_view bytes) {
  // The queue name goes to the spooler as an IPP attribute, never through
  // a command line.
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
  if (!dest) return fmt::format("impressora \"{}\" não encontrada no Windows ({})", name, cupsLastErrorString());
  cupsFreeDests(1, dest);
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, name.c_str(), "Tulko", 0, nullptr);
  if (job == 0) return fmt::format("{}: {}", name, cupsLastErrorString());
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, name.c_str(), job, "Tulko", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    std::string error = fmt::format("{}: {}", name, cupsLastErrorString());
    cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), job, 0);
    return error;
  }
  const bool written = cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.data(), bytes.size()) == HTTP_STATUS_CONTINUE;
  std::optional<std::string> error;
  if (!written) error = fmt::format("{}: {}", name, cupsLastErrorString());
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str()) != IPP_STATUS_OK && !error) {
    error = fmt::format("{}: {}", name, cupsLastErrorString());
  }
  return error;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace local_server
