// Peers of the printer tests, each started by the test in its private
// network namespace and stopped by its own object: a TCP printer on
// loopback that keeps every connection's bytes, and a CUPS spooler from a
// private folder with one raw queue pointing at such a printer.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace local_server::testing {

class TcpPrinter {
 public:
  // Port 0: any free port. `read_limit`: stop reading (and close) after
  // that many bytes of a connection; `stall`: accept every connection but
  // never read. `on_accept` runs in the peer's thread at each connection.
  explicit TcpPrinter(std::uint16_t port = 0, std::size_t read_limit = SIZE_MAX, bool stall = false,
                      std::function<void()> on_accept = {})
      : read_limit_(read_limit), stall_(stall), on_accept_(std::move(on_accept)) {
#ifdef _WIN32
    fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    this->port = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpPrinter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    shutdown_socket(fd_, true);
    close_socket(fd_);  // ends the accept on Windows, where a shutdown does not
    thread_.join();
    for (int c : held_) close_socket(c);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // Every finished connection's bytes, in order.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return done_.size() >= n; });
  }
  std::size_t accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  // A printer out of paper: connections are taken but nothing is read
  // until `resume_reading`, so the sender's bytes queue up in the system.
  void pause_reading() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
  }
  void resume_reading() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // When the first byte of the latest connection arrived.
  std::chrono::steady_clock::time_point first_byte_at() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_byte_;
  }

  bool ok = false;
  std::uint16_t port = 0;

 private:
  void serve() {
    while (!stop_) {
#ifdef _WIN32
      const auto accepted = ::accept(static_cast<SOCKET>(fd_), nullptr, nullptr);
      if (accepted == INVALID_SOCKET) return;
      const int c = static_cast<int>(accepted);
#else
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
#endif
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted_;
      }
      if (on_accept_) on_accept_();
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !paused_ || stop_; });
      }
      if (stall_) {
        held_.push_back(c);
        continue;
      }
      std::string bytes;
      char buf[65536];
      int n;
      while (bytes.size() < read_limit_ && (n = static_cast<int>(::recv(c, buf, sizeof buf, 0))) > 0) {
        if (bytes.empty()) {
          std::lock_guard<std::mutex> lock(mu_);
          first_byte_ = std::chrono::steady_clock::now();
        }
        bytes.append(buf, static_cast<std::size_t>(n));
      }
      close_socket(c);
      std::lock_guard<std::mutex> lock(mu_);
      done_.push_back(std::move(bytes));
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::size_t read_limit_;
  bool stall_;
  std::function<void()> on_accept_;
  std::vector<int> held_;  // the stalled connections, unread
  std::size_t accepted_ = 0;
  bool paused_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> done_;
  std::chrono::steady_clock::time_point first_byte_;
};

// The namespace's TCP buffers at 4 KB while the object lives: a ticket of a
// few copies does not fit in them, so a printer that stops reading leaves
// the sender waiting with about two copies queued.
class SmallTcpBuffers {
 public:
  SmallTcpBuffers() {
    for (const char* name : kNames) {
      std::getline(std::ifstream(path(name)), saved_[name]);
      std::ofstream(path(name)) << "4096 4096 4096";
    }
  }
  ~SmallTcpBuffers() {
    for (const char* name : kNames) std::ofstream(path(name)) << saved_[name];
  }

 private:
  static constexpr const char* kNames[] = {"tcp_wmem", "tcp_rmem"};
  static std::string path(const char* name) { return std::string("/proc/sys/net/ipv4/") + name; }
  std::map<std::string, std::string> saved_;
};

#ifndef _WIN32
// cupsd with its own configuration, folders and socket; CUPS_SERVER points
// libcups (and lpadmin) at it while the object lives.
class CupsServer {
 public:
  explicit CupsServer(const std::string& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    for (const char* sub : {"spool", "spool/tmp", "cache", "state", "tmp", "log", "ppd"}) fs::create_directories(dir_ + "/" + sub);
    // The backends run as the spooler's user: it must reach its folders.
    ::chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/cups.sock";
    std::ofstream(dir_ + "/cupsd.conf") << "LogLevel warn\n"
                                        << "Listen " << socket_ << "\n"
                                        << "Browsing Off\nWebInterface No\nDefaultAuthType None\n"
                                        << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                        << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    std::ofstream(dir_ + "/cups-files.conf") << "ServerRoot " << dir_ << "\n"
                                             << "RequestRoot " << dir_ << "/spool\n"
                                             << "CacheDir " << dir_ << "/cache\n"
                                             << "StateDir " << dir_ << "/state\n"
                                             << "TempDir " << dir_ << "/tmp\n"
                                             << "AccessLog " << dir_ << "/log/access_log\n"
                                             << "ErrorLog " << dir_ << "/log/error_log\n"
                                             << "PageLog " << dir_ << "/log/page_log\n"
                                             << "ServerBin /usr/lib/cups\nDataDir /usr/share/cups\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (dir_ + "/cupsd.conf").c_str(), "-s",
              (dir_ + "/cups-files.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    for (int i = 0; i < 100 && !ok; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ok = std::filesystem::exists(socket_) && ::system("lpstat -r >/dev/null 2>&1") == 0;
    }
  }
  ~CupsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("CUPS_SERVER");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A raw queue sending to a socket printer; whether lpadmin took it.
  bool add_raw_queue(const std::string& name, const std::string& socket_address) {
    const std::string command = "lpadmin -p " + name + " -E -v socket://" + socket_address + " >/dev/null 2>&1";
    // A cupsd that has just answered may still turn the first lpadmin away.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (::system(command.c_str()) == 0) return true;
      ::usleep(200 * 1000);
    }
    return false;
  }
  std::string error_log() {
    std::ifstream in(dir_ + "/log/error_log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool ok = false;

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

#endif  // _WIN32

}  // namespace local_server::testing
