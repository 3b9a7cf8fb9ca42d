// The few operating-system facilities the program needs, behind one small
// interface: src/platform/linux and src/platform/windows each implement it,
// and CMake picks the one of the target.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_server::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Milliseconds since the computer started (CLOCK_BOOTTIME).
std::uint64_t tick_count_ms();

// Path of the running program, read once at start; none when unknown.
const std::optional<std::string>& program_path();

// Fills `out` with bytes from the system's random source (getrandom, or
// BCryptGenRandom on Windows); false when it fails.
bool random_bytes(void* out, std::size_t len);

// Environment variable value, none when unset.
std::optional<std::string> env(const char* name);

// Every NAME=VALUE pair of the process environment, in its order.
std::vector<std::pair<std::string, std::string>> environment();

// A text value under HKEY_LOCAL_MACHINE (`key` the path below it); none when
// it is absent or not a text, and always on Linux, which has no registry.
std::optional<std::string> read_registry_string(const char* key, const char* name);

// Default for an unset ProgramData: /var/lib, or the machine's ProgramData
// folder (FOLDERID_ProgramData) on Windows.
const char* default_program_data();

// The whole file; none when it cannot be opened or read (a folder, a file
// without read permission) or holds more than `limit` bytes. Never throws.
std::optional<std::string> read_file(const std::string& path, std::size_t limit);

// Raises RLIMIT_NOFILE to its hard limit.
void raise_open_file_limit();

// How many descriptors the process may hold open; none when there is no
// such limit.
std::optional<std::uint64_t> open_file_limit();

// Ends both directions of a connected socket, callable from any thread
// while its owner keeps it open: the owner's waits on it then complete and
// its reads see the end of the stream.
void shutdown_socket(int handle);

// Gives the memory the allocator holds free back to the system (after a
// burst of connections the heap is left full of small free holes that it
// would otherwise keep for good).
void return_free_memory();

// Sets the process up before anything else runs: files it creates are for
// its owner only (umask 077) and a peer that goes away costs one failed
// write, not the process (SIGPIPE ignored). Nothing to do on Windows.
void prepare_process();

// Sleeps while `word` still holds `expected` (it may also return early, as
// any such wait); `wake_one_waiter` wakes one thread sleeping on `word`. A
// futex on Linux, WaitOnAddress on Windows: the standard library's fallback
// there can lose a wake that comes between its check and its sleep.
void wait_on_word(const std::atomic<int>& word, int expected);
void wake_one_waiter(std::atomic<int>& word);

// ---- one process per data folder ----

enum class FolderHold { Held, Busy, Failed };

// Takes the lock file at `path` for this process alone, for the rest of its
// life: an exclusive flock on Linux, LockFileEx on Windows. The system drops
// it with the process, however it ends (a kill leaves nothing stale), and no
// child inherits it. Busy: another process holds it; Failed: the file could
// not be opened or locked (`last_error_text` tells why).
FolderHold hold_lock_file(const std::string& path);

// ---- sends the end of the process cuts off ----

// A byte still queued in the system when the process ends is delivered
// after the exit, and the next start sends the whole stream again (a
// printer prints the ticket twice). So a send in flight, from `begin_send`
// to `end_send`, is closed with a reset by `cut_off_sends`, which every end
// of the process calls first: the system drops what is queued. From that
// moment no send begins or ends (both calls wait for the end), so none is
// reported done after its bytes were dropped.
void begin_send(std::uintptr_t socket);
void end_send(std::uintptr_t socket);
void cut_off_sends();

// A send in flight for the life of the object; declared after the socket's
// owner, so it ends before the socket is closed.
class SendInFlight {
 public:
  explicit SendInFlight(std::uintptr_t socket) : socket_(socket) { begin_send(socket_); }
  ~SendInFlight() { end_send(socket_); }
  SendInFlight(const SendInFlight&) = delete;
  SendInFlight& operator=(const SendInFlight&) = delete;

 private:
  std::uintptr_t socket_;
};

// Makes the socket's close a reset (SO_LINGER 0), which drops the bytes
// still queued instead of delivering them.
void reset_on_close(std::uintptr_t socket);

// ---- service manager ----

// Hands the calling (main) thread to the service manager as the service
// `name`. When the manager takes it: reports RUNNING with STOP and SHUTDOWN
// accepted, calls `run` on the service thread, answers every control with
// `on_control` on the manager's thread, and returns true once the service
// has stopped. False when the process was not started by the service
// manager (console mode): at once on Linux, which has no dispatcher.
bool run_service_dispatcher(const char* name, void (*run)(), unsigned (*on_control)(unsigned control));

// Reports the service stopped with no control accepted; nothing in console
// mode.
void report_service_stopped();

// The console-mode stand-ins for the manager's STOP: on Linux SIGTERM (what
// systemd sends), whose handler only wakes a thread that calls `on_control`
// with the STOP code (1); Ctrl+C, once taken (`take_console_stop`), runs
// `on_console_stop` on a thread of its own, so nothing the async runtime is
// busy with can hold it. Every stop arms a deadline: a process still running
// `deadline_ms` later ends with code 0. On Windows the service manager is the
// stopping party and Ctrl+C comes through the console's control handler.
void route_stop_requests(unsigned (*on_control)(unsigned control), void (*on_console_stop)(), unsigned deadline_ms);

// Takes Ctrl+C for the console stop given to `route_stop_requests`; whether
// it could be taken.
bool take_console_stop();

// ---- files (paths are UTF-8) ----

// The path object of a UTF-8 path, and the UTF-8 text of a path object.
// On Windows std::filesystem reads a narrow string in the system's code
// page, not as UTF-8, so a folder such as "São João" would name another
// folder; on Linux both are the bytes as they are.
std::filesystem::path fs_path(std::string_view utf8);
std::string path_utf8(const std::filesystem::path& path);

// Writes the whole file (created readable by the owner only, or truncated)
// and flushes it to the disk, so that a rename after it never exposes a
// half-written file after a power cut. Bytes are written as they are.
bool write_file_synced(const std::string& path, const void* data, std::size_t len);

// Moves `from` over `to` in one step, replacing an existing `to`.
bool replace_file(const std::string& from, const std::string& to);

// Moves `from` to `to` only where `to` does not exist yet (false when it
// does, or on any other failure): two processes placing the same file keep
// the first one's.
bool place_new_file(const std::string& from, const std::string& to);

// Deletes a file; false when it could not (or was not there).
bool remove_file(const std::string& path);

// Creates one folder (not its parents) that only the owner can reach: mode
// 0700, or on Windows an ACL of SYSTEM and Administrators only. An existing
// folder is left as it is.
void make_private_dir(const std::string& path);

// An existing folder that others may enter is made private again: mode
// 0700 for a folder of ours (folders of another user and sticky shared ones
// are left alone); on Windows, when anyone but SYSTEM, the Administrators
// and the process's own user owns it or is let in, the Administrators as
// its owner and the ACL make_private_dir gives. Whether it was changed, so
// a folder already private is never changed again.
bool tighten_private_dir(const std::string& path);

// What tighten_private_dir leaves, in words for the log.
inline constexpr const char* kPrivateDirAccess = kWindows ? "só SYSTEM e Administradores" : "0700";

// Makes an existing file readable by its owner only (mode 0600). On Windows
// the data folder's inherited ACL does it already.
void restrict_file(const std::string& path);

// Whether something (a file, a folder) exists at the path.
bool path_exists(const std::string& path);

// The system's text for the error of the last failed call (errno, or
// GetLastError on Windows).
std::string last_error_text();

// Writes all the bytes to standard error; errors are ignored.
void write_stderr(std::string_view bytes);

// ---- crash hook ----

// Called on the broken thread: `what` names the fault ("sinal SIGSEGV", or
// the exception code on Windows), `message` adds the detail, and
// `machinery_frames` is how many frames the operating system's delivery and
// the platform's own handler add above the faulting code.
using FaultHandler = void (*)(std::string_view what, std::string_view message, int machinery_frames);

// Routes the process's fatal faults to `handler`; also warms the unwinder so
// the first backtrace never loads code inside a handler.
void install_fault_handler(FaultHandler handler);

// Gives the calling thread a stack of its own for fault handlers, so a stack
// overflow can still be reported (once per thread; Windows needs none).
void install_fault_stack();

// Fills `frames` with return addresses, newest first; the count.
int capture_backtrace(void** frames, int max);

// One frame as "function+0xoff", or "module+0xoff" when the symbol is not
// exported, or the bare address.
std::string describe_frame(void* frame);

// Ends the process at once, abnormally, without running the fault handler
// again.
[[noreturn]] void abort_process();

}  // namespace local_server::platform
