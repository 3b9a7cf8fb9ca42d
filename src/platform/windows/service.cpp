#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace local_server::platform {

namespace {

std::wstring g_name;
void (*g_run)() = nullptr;
unsigned (*g_on_control)(unsigned) = nullptr;
std::atomic<SERVICE_STATUS_HANDLE> g_status{nullptr};

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS_HANDLE h = g_status.load();
  if (h == nullptr) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  // A failing report changes nothing the service could act on.
  SetServiceStatus(h, &st);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) { return g_on_control(control); }

void WINAPI service_main(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(g_name.c_str(), control_handler, nullptr);
  if (h == nullptr) return;
  SERVICE_STATUS_HANDLE none = nullptr;
  g_status.compare_exchange_strong(none, h);
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  g_run();
}

}  // namespace

void prepare_process() {}

bool run_service_dispatcher(const char* name, void (*run)(), unsigned (*on_control)(unsigned)) {
  g_name = widen(name);
  if (g_name.find(L'\0') != std::wstring::npos) return false;
  g_run = run;
  g_on_control = on_control;
  SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), service_main}, {nullptr, nullptr}};
  // Refused (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when started from a
  // console: the caller runs in console mode, without a word about it.
  return StartServiceCtrlDispatcherW(table) != 0;
}

void report_service_stopped() { report(SERVICE_STOPPED, 0); }

namespace {

void (*g_on_console_stop)() = nullptr;
unsigned g_deadline_ms = 0;

// Runs on a thread the console makes for it; the stop gets one of its own so
// that this handler returns and the deadline still holds.
BOOL WINAPI on_console_control(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::thread([] {
    Sleep(g_deadline_ms);
    cut_off_sends();
    ExitProcess(0);
  }).detach();
  std::thread(g_on_console_stop).detach();
  return TRUE;
}

}  // namespace

void route_stop_requests(unsigned (*)(unsigned), void (*on_console_stop)(), unsigned deadline_ms) {
  g_on_console_stop = on_console_stop;
  g_deadline_ms = deadline_ms;
}

bool take_console_stop() { return SetConsoleCtrlHandler(on_console_control, TRUE) != 0; }

}  // namespace local_server::platform
