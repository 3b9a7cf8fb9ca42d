#include <windows.h>

#include <atomic>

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

void route_stop_requests(unsigned (*)(unsigned)) {}

}  // namespace local_server::platform
