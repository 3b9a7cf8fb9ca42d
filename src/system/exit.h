// Every orderly end of the process: the reason word goes to saida, the log is
// saved, and the process ends with the reason's code.
#pragma once

#include <string_view>

namespace local_server {

enum class ExitReason { Atualizacao, Pedido, Desligado, Falha };

std::string_view exit_reason_word(ExitReason reason);
int exit_reason_code(ExitReason reason);

// Cuts off the sends in flight (platform::cut_off_sends), persist_log with
// the reason's word, then _exit with its code.
[[noreturn]] void exit_with_reason(ExitReason reason);

// The service stop: logs "[boot] parando o serviço", cuts off the sends in
// flight, saves with `desligado`,
// reports the stop to the service manager (none on Linux) and exits 0 at once.
[[noreturn]] void stop_service();

// The console stop (Ctrl+C): logs "[boot] parando o serviço", waits 200 ms
// and ends with `desligado`.
[[noreturn]] void console_stop();

// The service manager's control codes and the answer the handler gives.
inline constexpr unsigned kControlStop = 1;
inline constexpr unsigned kControlInterrogate = 4;
inline constexpr unsigned kControlShutdown = 5;
inline constexpr unsigned kNoError = 0;
inline constexpr unsigned kErrorCallNotImplemented = 120;

// What the control handler does for a code: whether a stop thread starts, and
// the value returned.
struct ControlAnswer {
  bool start_stop_thread;
  unsigned result;
};
ControlAnswer service_control_answer(unsigned control);

}  // namespace local_server
