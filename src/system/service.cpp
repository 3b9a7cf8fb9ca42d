/*
 * Connects stop requests to the end of the process: the handler looks up the answer, starts the
 * stop on its own thread and returns without waiting for it.
 */
#include "system/service.h"

#include <system_error>
#include <thread>

#include "logger/logger.h"
#include "platform/platform.h"
#include "system/exit.h"

namespace local_server {

void stop_thread_main() { stop_service(); }

unsigned service_control_handler(unsigned control) {
  ControlAnswer answer = service_control_answer(control);
  if (answer.start_stop_thread) {
    try {
      // Detached because `stop_service` never returns, so there is nothing to join.
      std::thread(stop_thread_main).detach();
    } catch (const std::system_error& e) {
      panic(e.what());
    }
  }
  return answer.result;
}

void start_service_control() {
  platform::route_stop_requests(service_control_handler, console_stop, static_cast<unsigned>(kStopDeadline.count()));
}

bool take_console_stop() { return platform::take_console_stop(); }

}  // namespace local_server
