// The Linux side of printer discovery: CUPS queues, serial ports under /dev
// and /sys/class/tty, TCP probes.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "printers/descoberta.h"
#include "printers/descoberta_os.h"
#include "text/text.h"

namespace local_server {

std::vector<std::string> spooler_queue_names() {
  std::vector<std::string> out;
  cups_dest_t* dests = nullptr;
  // When the call finds no queue or fails, the loop has nothing to visit and the result is simply
  // empty.
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < count; ++i) {
    // CUPS lists a saved instance of a queue as a further entry under the same name; passing over
    // those keeps one name for each queue.
    if (dests[i].instance || !dests[i].name || !*dests[i].name) continue;
    out.emplace_back(dests[i].name);
  }
  cupsFreeDests(count, dests);
  return out;
}

std::vector<std::string> serial_port_names(const DiscoverySettings& settings) {
  std::vector<std::string> out;
  for (unsigned n = 1; n <= 32; ++n) {
    if (auto port = probe_com_port(n, settings.device_dir)) {
      out.push_back(*port);
    }
  }
  // The position in this table is the first sort key below, so USB adapters come before ACM
  // devices and those before Bluetooth ports.
  static constexpr std::string_view kPrefixes[] = {"ttyUSB", "ttyACM", "rfcomm"};
  std::vector<std::pair<std::pair<std::size_t, std::uint32_t>, std::string>> ports;
  if (DIR* dir = ::opendir(settings.tty_class_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      for (std::size_t k = 0; k < std::size(kPrefixes); ++k) {
        if (!name.starts_with(kPrefixes[k])) continue;
        const std::string_view digits = name.substr(kPrefixes[k].size());
        // One to three digits bound the number to 999, so it fits 32 bits and the parse result is
        // used without a check.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          continue;
        }
        ports.push_back({{k, *parse_u32_decimal(digits)}, std::string(name)});
      }
    }
    ::closedir(dir);
  }
  // Orders by prefix and then by number: ttyUSB2 comes before ttyUSB10, which a sort by name would
  // turn round.
  std::sort(ports.begin(), ports.end());
  for (const auto& [key, name] : ports) {
    out.push_back(name);
  }
  return out;
}

bool tcp_answers(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The time left is worked out anew each round, so signals that interrupt the poll cannot
      // stretch the time-out. It is held at 0 or more because poll waits without end on a negative
      // value.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // The socket also becomes ready when the connection was refused; only SO_ERROR tells the
        // two apart.
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

std::optional<std::string> probe_com_port(unsigned n, std::string_view device_dir) {
  if (n < 1 || n > 32) return std::nullopt;
  // COM numbers start at 1 and ttyS numbers at 0: COM1 is ttyS0 and COM32 is ttyS31.
  const std::string path = fmt::format("{}/ttyS{}", device_dir, n - 1);
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EACCES && errno != EBUSY) {
    // A refusal for lack of rights or because the port is busy still shows that it exists; other
    // errors count as no port.
    return std::nullopt;
  }
  return fmt::format("COM{}", n);
}

}  // namespace local_server
