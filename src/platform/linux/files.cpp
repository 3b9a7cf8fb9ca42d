/*
 * Thin wrappers over POSIX file calls, most of them reporting success as a bool. write_file_synced
 * puts the content on disk under one name; replace_file or place_new_file can then give it its
 * final name. last_error_text reads errno, so call it before anything else can change it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
      // A write that returns 0 also ends here, so the loop cannot spin without progress.
      return false;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path fs_path(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string path_utf8(const std::filesystem::path& path) { return path.string(); }

bool write_file_synced(const std::string& path, const void* data, std::size_t len) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, len) && ::fsync(fd) == 0;
  // close can still report a delayed write error, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool tighten_private_dir(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Mode 0755 & 077 gives 055, so the chmod follows; 0700 gives 0 and is left alone.
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

bool replace_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool place_new_file(const std::string& from, const std::string& to) {
  // Unlike rename, link fails when the target exists, with no gap between check and creation.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void make_private_dir(const std::string& path) { ::mkdir(path.c_str(), 0700); }

void restrict_file(const std::string& path) { ::chmod(path.c_str(), 0600); }

bool path_exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a dangling one counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

std::string last_error_text() { return std::strerror(errno); }

void write_stderr(std::string_view bytes) {
  // No standard error (EBADF) counts as written.
  (void)write_all(STDERR_FILENO, bytes.data(), bytes.size());
}

}  // namespace local_server::platform
