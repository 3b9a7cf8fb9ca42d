// The sends in flight that the end of the process cuts off; the reset
// itself is the system's (reset_on_close).
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.h"

namespace local_server::platform {

namespace {

struct Sends {
  std::mutex mu;
  std::set<std::uintptr_t> in_flight;
  bool ending = false;
};

Sends& sends() {
  static Sends s;
  return s;
}

[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Adds or drops a send in flight, unless the end has begun: then waits for
// it (a send that ended then may have had its bytes dropped, and must not
// be reported done).
void track(std::uintptr_t socket, bool in_flight) {
  Sends& s = sends();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.ending) {
      if (in_flight) {
        s.in_flight.insert(socket);
      } else {
        s.in_flight.erase(socket);
      }
      return;
    }
  }
  wait_for_the_end();
}

}  // namespace

void begin_send(std::uintptr_t socket) { track(socket, true); }

void end_send(std::uintptr_t socket) { track(socket, false); }

void cut_off_sends() {
  Sends& s = sends();
  std::lock_guard<std::mutex> lock(s.mu);
  s.ending = true;
  for (std::uintptr_t socket : s.in_flight) reset_on_close(socket);
}

}  // namespace local_server::platform
