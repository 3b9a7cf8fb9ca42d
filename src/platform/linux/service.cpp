#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace local_server::platform {

namespace {

sem_t g_stop_requests;
std::atomic<bool> g_console_stop{false};
// Wakes the deadline thread; made before any stop can come, so arming it
// needs neither the allocator nor a lock.
sem_t g_stop_deadline;
unsigned (*g_on_control)(unsigned) = nullptr;
void (*g_on_console_stop)() = nullptr;
unsigned g_deadline_ms = 0;

void on_stop_signal(int sig) {
  int saved = errno;
  if (sig == SIGINT) g_console_stop.store(true);
  sem_post(&g_stop_requests);  // async-signal-safe; the work happens on a thread
  errno = saved;
}

[[noreturn]] void deadline_thread() {
  while (sem_wait(&g_stop_deadline) != 0) {  // EINTR
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(g_deadline_ms));
  // The stop did not get to its own exit in time: end without it.
  cut_off_sends();
  ::_exit(0);
}

[[noreturn]] void control_thread() {
  for (;;) {
    if (sem_wait(&g_stop_requests) != 0) continue;  // EINTR
    sem_post(&g_stop_deadline);
    if (g_console_stop.exchange(false)) {
      try {
        std::thread(g_on_console_stop).detach();
      } catch (const std::system_error&) {
        g_on_console_stop();  // no thread to spare: stop from this one
      }
    } else {
      g_on_control(1);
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

void prepare_process() {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
}

bool run_service_dispatcher(const char*, void (*)(), unsigned (*)(unsigned)) { return false; }

void report_service_stopped() {}

void route_stop_requests(unsigned (*on_control)(unsigned), void (*on_console_stop)(), unsigned deadline_ms) {
  g_on_control = on_control;
  g_on_console_stop = on_console_stop;
  g_deadline_ms = deadline_ms;
  sem_init(&g_stop_requests, 0, 0);
  sem_init(&g_stop_deadline, 0, 0);
  std::thread(control_thread).detach();
  std::thread(deadline_thread).detach();
  catch_signal(SIGTERM);
}

bool take_console_stop() { return catch_signal(SIGINT); }

}  // namespace local_server::platform
