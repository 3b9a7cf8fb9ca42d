#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace local_server::platform {

namespace {

// Continues partial writes and retries interrupted ones; false on any other
// error.
bool write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool write_file_synced(const std::string& path, const void* data, std::size_t len) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, len) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0) {
      ::close(fd);
      return std::nullopt;
    } else {
      break;
    }
  }
  ::close(fd);
  return out;
}

bool replace_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void make_private_dir(const std::string& path) { ::mkdir(path.c_str(), 0700); }

void restrict_file(const std::string& path) { ::chmod(path.c_str(), 0600); }

void write_stderr(std::string_view bytes) {
  // No standard error (EBADF) counts as written.
  (void)write_all(STDERR_FILENO, bytes.data(), bytes.size());
}

}  // namespace local_server::platform
