#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(TULKO_USE_JEMALLOC)
#include <jemalloc/jemalloc.h>

// Two arenas rather than four per core: after a burst of connections, the
// free memory lies in few enough places that a purge hands nearly all of it
// back. Each thread still caches a few blocks of up to 20 KB, the size of
// OpenSSL's record buffers, which it takes and frees at every request (they
// are released while a connection waits); without that, every request went
// to its arena's lock twice. MALLOC_CONF still adds to this.
const char* malloc_conf = "narenas:2,tcache_max:20480,tcache_nslots_large:8";
#endif

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace local_server::platform {

std::uint64_t tick_count_ms() {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting through suspend, like the tick count the
  // log times and the wall clock are meant to follow.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {

std::optional<std::string> read_program_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

const std::optional<std::string>& program_path() {
  // Read once: after a self-update replaces the file, the link would name a
  // deleted file.
  static const std::optional<std::string> path = read_program_path();
  return path;
}

void wait_on_word(const std::atomic<int>& word, int expected) { word.wait(expected, std::memory_order_relaxed); }

void wake_one_waiter(std::atomic<int>& word) { word.notify_one(); }

bool random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> read_registry_string(const char*, const char*) { return std::nullopt; }

const char* default_program_data() { return "/var/lib"; }

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<std::uint64_t> open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

void shutdown_socket(int handle) { ::shutdown(handle, SHUT_RDWR); }

void reset_on_close(std::uintptr_t socket) {
  const linger abort{1, 0};
  (void)::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

FolderHold hold_lock_file(const std::string& path) {
  // Kept open for good: the lock lives as long as this descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return FolderHold::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderHold::Held;
  const int err = errno;
  ::close(fd);
  errno = err;
  return err == EWOULDBLOCK ? FolderHold::Busy : FolderHold::Failed;
}

void return_free_memory() {
#if defined(TULKO_USE_JEMALLOC)
  // Every arena's free pages go back now, not after jemalloc's decay time.
  static const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace local_server::platform
