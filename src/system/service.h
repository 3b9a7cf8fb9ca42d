// The service manager's side of the process. On Windows the dispatcher hands
// the controls to `service_control_handler`; on Linux there is no service
// dispatcher: the process always runs in console mode and SIGTERM (what
// systemd sends to stop a unit) stands in for the STOP control.
#pragma once

#include <chrono>

namespace local_server {

// The longest a stop may take from its signal to the end of the process,
// whatever else the process is stuck in (the allocator behind a long trim,
// a blocked standard error, busy I/O threads).
inline constexpr std::chrono::milliseconds kStopDeadline{5000};

// What the control handler does: starts a stop thread for STOP and SHUTDOWN
// (see `service_control_answer`) and returns the answer at once.
unsigned service_control_handler(unsigned control);

// Body of the thread a stop control starts.
[[noreturn]] void stop_thread_main();

// Console mode: makes SIGTERM the STOP control on Linux (the signal handler
// only wakes a control thread, which calls `service_control_handler`), and
// arms the stop deadline. Called once by main, before the runtime starts.
void start_service_control();

// Takes Ctrl+C for the console stop (`console_stop`), which runs on a thread
// of its own: the async runtime plays
// no part, so nothing it is busy with can hold the stop. Whether the signal
// could be taken.
bool take_console_stop();

}  // namespace local_server
