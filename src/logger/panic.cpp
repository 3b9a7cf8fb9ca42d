// The panic hook: whatever breaks a thread (a panic call, an exception nobody
// catches, a fatal signal) logs two "[pane]" lines, saves the log with the word
// `pane` and aborts the whole process.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"
#include "platform/platform.h"

namespace local_server {

namespace {

std::atomic<bool> g_hook_installed{false};
std::atomic<bool> g_panicking{false};
thread_local bool t_in_panic = false;

[[noreturn]] void die() { platform::abort_process(); }

// One frame per entry, newest first.
std::string render_backtrace(void* const* frames, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out += " | ";
    out += platform::describe_frame(frames[i]);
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
    platform::write_stderr(text);
    die();
  }

  void* frames[48];
  int count = platform::capture_backtrace(frames, 48);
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

void on_fault(std::string_view what, std::string_view message, int machinery_frames) {
  // This function and the platform's delivery of the fault.
  run_hook(what, message, 1 + machinery_frames);
}

// Paths relative to the source tree: the line has only 255 bytes.
std::string_view short_file(std::string_view file) {
  constexpr std::string_view root = TULKO_SOURCE_ROOT;
  if (file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

}  // namespace

void install_signal_stack() { platform::install_fault_stack(); }

void install_panic_hook() {
  std::set_terminate(on_terminate);
  platform::install_fault_handler(on_fault);
  g_hook_installed.store(true);
}

void panic(std::string_view message, std::source_location where) {
  run_hook(fmt::format("{}:{}:{}", short_file(where.file_name()), where.line(), where.column()), message, 1);
}

void panic_at(std::string_view where, std::string_view message) { run_hook(where, message, 1); }

}  // namespace local_server
