#include "system/service.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "logger/logger.h"
#include "system/exit.h"

namespace local_server {

namespace {

sem_t g_stop_requests;

void on_sigterm(int) {
  int saved = errno;
  sem_post(&g_stop_requests);  // async-signal-safe; the work happens on a thread
  errno = saved;
}

[[noreturn]] void control_thread() {
  for (;;) {
    if (sem_wait(&g_stop_requests) != 0) continue;  // EINTR
    service_control_handler(kControlStop);
  }
}

}  // namespace

void stop_thread_main() { stop_service(); }

unsigned service_control_handler(unsigned control) {
  ControlAnswer answer = service_control_answer(control);
  if (answer.start_stop_thread) {
    try {
      std::thread(stop_thread_main).detach();
    } catch (const std::system_error& e) {
      panic(e.what());
    }
  }
  return answer.result;
}

void start_service_control() {
  sem_init(&g_stop_requests, 0, 0);
  std::thread(control_thread).detach();
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace local_server
