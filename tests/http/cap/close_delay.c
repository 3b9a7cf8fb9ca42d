// Preloaded into the server by the connection-cap test: every close() of a
// socket returns 30 ms after the descriptor is freed. A thread that closes a
// connection's socket is held there while other threads accept, so anything
// the server still does with the old descriptor number afterwards lands on
// whatever socket was given that number next.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

int close(int fd) {
  static int (*real_close)(int);
  if (real_close == 0) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  struct stat st;
  const int is_socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  const int result = real_close(fd);
  if (is_socket) {
    const struct timespec pause = {0, 30 * 1000 * 1000};
    nanosleep(&pause, 0);
  }
  return result;
}
