// log_tool <mode>: starts the log in $TULKO_DATA and then, by mode:
//   flush      logs a line (and a DEBUG one) with a 100 ms flush period, then waits
//   panic      panics
//   terminate  lets an exception escape a thread
//   task       lets an exception escape a task on the runtime
//   segv       raises SIGSEGV
//   abort      calls abort()
//   early-stop stops as SIGTERM would (saves the log with `desligado`, exits)
//              after log.bin is read and before the buffer is started
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <asio/awaitable.hpp>

#include "logger/logger.h"
#include "runtime/spawn.h"

using namespace local_server;

namespace {

asio::awaitable<void> failing_task() {
  throw std::runtime_error("erro na tarefa");
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string_view mode = argv[1];
  if (mode == "early-stop") {
    set_log_start_hook([] {
      persist_log("desligado");
      _exit(0);
    });
  }
  init_logging(mode == "flush" ? std::chrono::milliseconds(100) : std::chrono::milliseconds(5000));
  log_info("[teste] antes");

  if (mode == "flush") {
    log_line(LogLevel::Debug, "[teste] depuração");
    log_line(LogLevel::Trace, "[teste] rastro");
  } else if (mode == "panic") {
    panic("falha de teste");
  } else if (mode == "terminate") {
    std::thread([] { throw std::runtime_error("exceção solta"); }).join();
  } else if (mode == "task") {
    start_runtime();
    spawn_detached(failing_task());
  } else if (mode == "segv") {
    raise(SIGSEGV);
  } else if (mode == "abort") {
    std::abort();
  } else {
    return 2;
  }
  for (;;) pause();
}
