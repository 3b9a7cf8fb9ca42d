#include "system/service.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "logger/logger.h"
#include "system/exit.h"

namespace local_server {

namespace {

sem_t g_stop_requests;
std::atomic<bool> g_console_stop{false};
// Wakes the deadline thread; made before any stop can come, so arming it
// needs neither the allocator nor a lock.
sem_t g_stop_deadline;

void on_stop_signal(int sig) {
  int saved = errno;
  if (sig == SIGINT) g_console_stop.store(true);
  sem_post(&g_stop_requests);  // async-signal-safe; the work happens on a thread
  errno = saved;
}

[[noreturn]] void deadline_thread() {
  while (sem_wait(&g_stop_deadline) != 0) {  // EINTR
  }
  std::this_thread::sleep_for(kStopDeadline);
  // The stop did not get to its own exit in time: end without it.
  ::_exit(0);
}

void start_thread(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error& e) {
    panic(e.what());
  }
}

[[noreturn]] void control_thread() {
  for (;;) {
    if (sem_wait(&g_stop_requests) != 0) continue;  // EINTR
    sem_post(&g_stop_deadline);
    if (g_console_stop.exchange(false)) {
      start_thread(&console_stop);
    } else {
      service_control_handler(kControlStop);
    }
  }
}

bool catch_signal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  return sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace

void stop_thread_main() { stop_service(); }

unsigned service_control_handler(unsigned control) {
  ControlAnswer answer = service_control_answer(control);
  if (answer.start_stop_thread) start_thread(&stop_thread_main);
  return answer.result;
}

void start_service_control() {
  sem_init(&g_stop_requests, 0, 0);
  sem_init(&g_stop_deadline, 0, 0);
  std::thread(control_thread).detach();
  std::thread(deadline_thread).detach();
  catch_signal(SIGTERM);
}

bool take_console_stop() { return catch_signal(SIGINT); }

}  // namespace local_server
