// The service manager's side of the process. On Windows the dispatcher hands
// the controls to `service_control_handler`; on Linux there is no service
// dispatcher: the process always runs in console mode and SIGTERM (what
// systemd sends to stop a unit) stands in for the STOP control.
#pragma once

namespace local_server {

// What the control handler does: starts a stop thread for STOP and SHUTDOWN
// (see `service_control_answer`) and returns the answer at once.
unsigned service_control_handler(unsigned control);

// Body of the thread a stop control starts.
[[noreturn]] void stop_thread_main();

// Console mode: makes SIGTERM the STOP control on Linux (the signal handler
// only wakes a control thread, which calls `service_control_handler`).
// Called once by main, before the runtime starts.
void start_service_control();

}  // namespace local_server
