#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "platform/platform.h"

namespace local_server::platform {

namespace {

sem_t g_stop_requests;
unsigned (*g_on_control)(unsigned) = nullptr;

void on_sigterm(int) {
  int saved = errno;
  sem_post(&g_stop_requests);  // async-signal-safe; the work happens on a thread
  errno = saved;
}

[[noreturn]] void control_thread() {
  for (;;) {
    if (sem_wait(&g_stop_requests) != 0) continue;  // EINTR
    g_on_control(1);
  }
}

}  // namespace

void prepare_process() {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
}

bool run_service_dispatcher(const char*, void (*)(), unsigned (*)(unsigned)) { return false; }

void report_service_stopped() {}

void route_stop_requests(unsigned (*on_control)(unsigned)) {
  g_on_control = on_control;
  sem_init(&g_stop_requests, 0, 0);
  std::thread(control_thread).detach();
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace local_server::platform
