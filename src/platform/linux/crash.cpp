#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/platform.h"

namespace local_server::platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalStackSize = 256 * 1024;

thread_local bool t_signal_stack = false;
FaultHandler g_handler = nullptr;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "?";
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // The fault may have left a lock held (the allocator's, the log's) that the
  // hook then waits for: a stuck hook must not keep a dead server alive.
  alarm(10);
  std::string message;
  if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
    message = fmt::format("endereço {}", info->si_addr);
  } else {
    message = strsignal(sig);
  }
  // This handler and the kernel's signal trampoline.
  g_handler(fmt::format("sinal {}", signal_name(sig)), message, 2);
}

}  // namespace

void install_fault_stack() {
  if (t_signal_stack) return;
  void* mem = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kSignalStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kSignalStackSize);
    return;
  }
  t_signal_stack = true;
}

void install_fault_handler(FaultHandler handler) {
  // The first backtrace loads the unwinder; do it now, not inside a handler.
  void* warm[2];
  backtrace(warm, 2);
  g_handler = handler;
  install_fault_stack();
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

int capture_backtrace(void** frames, int max) { return backtrace(frames, max); }

std::string describe_frame(void* frame) {
  Dl_info info{};
  auto addr = reinterpret_cast<std::uintptr_t>(frame);
  if (dladdr(frame, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string_view name = status == 0 && demangled ? demangled : info.dli_sname;
    if (name.starts_with("local_server::")) name.remove_prefix(14);
    // Argument lists only crowd the 255-byte line.
    if (auto paren = name.find('('); paren != std::string_view::npos && paren > 0) name = name.substr(0, paren);
    std::string out = fmt::format("{}+{:#x}", name, addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    std::free(demangled);
    return out;
  }
  if (info.dli_fname != nullptr) {
    std::string_view module = info.dli_fname;
    if (auto slash = module.rfind('/'); slash != std::string_view::npos) module = module.substr(slash + 1);
    return fmt::format("{}+{:#x}", module, addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  }
  return fmt::format("{:#x}", addr);
}

void abort_process() {
  // abort() raises SIGABRT; with our handler still there it would come back.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
  std::abort();
}

}  // namespace local_server::platform
