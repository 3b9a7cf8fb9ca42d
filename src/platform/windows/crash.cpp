#include <windows.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace local_server::platform {

namespace {

FaultHandler g_handler = nullptr;

// Faults that end the process; C++ exceptions and debugger notices pass by.
const char* fault_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
  }
  return nullptr;
}

DWORD WINAPI kill_after(LPVOID) {
  Sleep(10000);
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  const char* name = fault_name(record->ExceptionCode);
  if (name == nullptr || g_handler == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  // The fault may have left a lock held that the hook then waits for: a stuck
  // hook must not keep a dead server alive.
  HANDLE watchdog = CreateThread(nullptr, 0, kill_after, nullptr, 0, nullptr);
  if (watchdog != nullptr) CloseHandle(watchdog);
  std::string message;
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
    message = fmt::format("endereço {:#x}", record->ExceptionInformation[1]);
  } else {
    message = fmt::format("código {:#x} em {}", static_cast<unsigned>(record->ExceptionCode),
                          record->ExceptionAddress);
  }
  // This handler and the system's exception dispatch (KiUserExceptionDispatcher,
  // RtlDispatchException and the vectored-handler walk).
  g_handler(name, message, 4);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void install_fault_stack() {}

void install_fault_handler(FaultHandler handler) {
  void* warm[2];
  capture_backtrace(warm, 2);
  g_handler = handler;
  // A stack overflow leaves too little stack for the handler; keep some.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  AddVectoredExceptionHandler(1, on_exception);
}

int capture_backtrace(void** frames, int max) {
  return RtlCaptureStackBackTrace(0, static_cast<DWORD>(max), frames, nullptr);
}

std::string describe_frame(void* frame) {
  auto addr = reinterpret_cast<std::uintptr_t>(frame);
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(frame), &module)) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    std::string name = narrow(std::wstring_view(path, n));
    if (auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
    return fmt::format("{}+{:#x}", name, addr - reinterpret_cast<std::uintptr_t>(module));
  }
  return fmt::format("{:#x}", addr);
}

void abort_process() {
  // abort() would show a dialogue or run the handler again; end here.
  TerminateProcess(GetCurrentProcess(), 3);
  std::abort();
}

}  // namespace local_server::platform
