// The panic hook: whatever breaks a thread (a panic call, an exception nobody
// catches, a fatal signal) logs two "[pane]" lines, saves the log with the word
// `pane` and aborts the whole process.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"

namespace local_server {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalStackSize = 256 * 1024;

std::atomic<bool> g_hook_installed{false};
std::atomic<bool> g_panicking{false};
thread_local bool t_in_panic = false;
thread_local bool t_signal_stack = false;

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

[[noreturn]] void die() {
  // abort() raises SIGABRT; with our handler still there it would come back.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
  std::abort();
}

// One frame per entry, newest first: "function+0xoff", or "module+0xoff"
// when the symbol is not exported.
std::string render_backtrace(void* const* frames, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out += " | ";
    Dl_info info{};
    auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      std::string_view name = status == 0 && demangled ? demangled : info.dli_sname;
      if (name.starts_with("local_server::")) name.remove_prefix(14);
      // Argument lists only crowd the 255-byte line.
      if (auto paren = name.find('('); paren != std::string_view::npos && paren > 0) name = name.substr(0, paren);
      out += fmt::format("{}+{:#x}", name, addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
      std::free(demangled);
    } else if (info.dli_fname != nullptr) {
      std::string_view module = info.dli_fname;
      if (auto slash = module.rfind('/'); slash != std::string_view::npos) module = module.substr(slash + 1);
      out += fmt::format("{}+{:#x}", module, addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    } else {
      out += fmt::format("{:#x}", addr);
    }
  }
  return out;
}

// `skip`: frames of the panic machinery from the direct caller up, left out
// of the backtrace.
[[noreturn]] __attribute__((noinline)) void run_hook(std::string_view where, std::string_view message, int skip) {
  // A breakdown inside the hook itself ends at once.
  if (t_in_panic) die();
  t_in_panic = true;
  if (g_panicking.exchange(true)) {
    // Another thread is already saving the log; it ends the process.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    die();
  }

  // The line feed is the hook's own; the message may carry a peer's text.
  std::string info = fmt::format("{}:\n{}", log_clean(where), log_clean(message));
  if (!g_hook_installed.load()) {
    std::string text = fmt::format("pane em {}\n", info);
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    die();
  }

  void* frames[48];
  int count = backtrace(frames, 48);
  // Start after our caller's frame (found by this function's return address;
  // a sanitizer may add frames of its own before it) and the `skip` - 1
  // machinery frames above it.
  int first = std::min(count, 1 + skip);
  void* caller = __builtin_return_address(0);
  for (int i = 0; i < count; ++i) {
    if (frames[i] == caller) {
      first = std::min(count, i + skip);
      break;
    }
  }
  log_line(LogLevel::Error, fmt::format("[pane] {}", info));
  log_line(LogLevel::Error, fmt::format("[pane] backtrace: {}", render_backtrace(frames + first, count - first)));
  persist_log_bounded("pane", 1000);
  die();
}

void on_terminate() {
  std::string message = "sem exceção";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
      message = "exceção desconhecida";
    }
  }
  run_hook("std::terminate", message, 1);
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
  run_hook(fmt::format("sinal {}", signal_name(sig)), message, 2);
}

// Paths relative to the source tree: the line has only 255 bytes.
std::string_view short_file(std::string_view file) {
  constexpr std::string_view root = TULKO_SOURCE_ROOT;
  if (file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

}  // namespace

void install_signal_stack() {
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

void install_panic_hook() {
  // The first backtrace loads the unwinder; do it now, not inside a handler.
  void* warm[2];
  backtrace(warm, 2);
  std::set_terminate(on_terminate);
  install_signal_stack();
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  g_hook_installed.store(true);
}

void panic(std::string_view message, std::source_location where) {
  run_hook(fmt::format("{}:{}:{}", short_file(where.file_name()), where.line(), where.column()), message, 1);
}

void panic_at(std::string_view where, std::string_view message) { run_hook(where, message, 1); }

}  // namespace local_server
