/*
 * Ends the process along one path: the sends are cut off, the log is persisted with the reason's
 * word, and `_exit` follows with its code. The service stop repeats these steps itself so that its
 * report falls between saving the log and exiting, while the console stop waits and then joins the
 * common path. Control codes are only mapped to an answer here; the caller acts on it.
 */
#include "system/exit.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "logger/logger.h"
#include "platform/platform.h"

namespace local_server {

std::string_view exit_reason_word(ExitReason reason) {
  switch (reason) {
    case ExitReason::Atualizacao: return "atualizacao";
    case ExitReason::Pedido: return "pedido";
    case ExitReason::Desligado: return "desligado";
    case ExitReason::Falha: return "falha";
  }
  // Reached only by a value that is none of the enumerators.
  return "falha";
}

int exit_reason_code(ExitReason reason) { return reason == ExitReason::Falha ? 1 : 0; }

void exit_with_reason(ExitReason reason) {
  platform::cut_off_sends();
  persist_log(exit_reason_word(reason));
  // _exit: no static destructors run under the worker threads' feet.
  ::_exit(exit_reason_code(reason));
}

void stop_service() {
  log_info("[boot] parando o serviço");
  platform::cut_off_sends();
  persist_log(exit_reason_word(ExitReason::Desligado));
  // Nothing to report in console mode (and on Linux).
  platform::report_service_stopped();
  ::_exit(0);
}

void console_stop() {
  log_info("[boot] parando o serviço");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  exit_with_reason(ExitReason::Desligado);
}

ControlAnswer service_control_answer(unsigned control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown: return {true, kNoError};
    case kControlInterrogate: return {false, kNoError};
    default: return {false, kErrorCallNotImplemented};
  }
}

}  // namespace local_server
