// The process log: every line goes to standard error and into a 64 KiB ring
// (`LogBuffer`) that is saved to log.bin in the data folder, so the lines
// before a restart survive it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

namespace local_server {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// ---- uptime and data folder ----

// Milliseconds since the process's start reference (`uptime_base`), from the
// system's monotonic tick count; 0 when the tick count reads below the base.
std::uint64_t uptime_ms();

// The data folder: TULKO_DATA when set (even empty), else
// $ProgramData/Tulko with the platform's default for ProgramData.
std::string data_dir();
// `name` inside the data folder.
std::string data_path(std::string_view name);
// Creates the data folder with every missing parent, mode 0700 (secrets live
// there). Errors are ignored.
void create_data_dir();
// Closes a folder that others may enter (platform::tighten_private_dir: mode
// 0700 for a folder of this process's user, a shared one with the sticky
// bit, as /tmp, left alone; on Windows SYSTEM and the Administrators only).
// True when it was changed.
bool make_folder_private(const std::string& dir);

// ---- log lines ----

inline constexpr std::size_t kLogTextSize = 65536;
inline constexpr std::size_t kLogFileSize = 65548;

// One stored line: "[sssss.mmm] LEVEL message", cut to 255 bytes at a
// character boundary, then a line feed.
std::string format_log_line(LogLevel level, std::uint64_t elapsed_ms, std::string_view message);

// The circular log text with its cursor (every byte ever written) and dirty
// flag, under one leaf lock.
class LogBuffer {
 public:
  // Allocates the zeroed text (the buffer is empty before).
  void allocate();
  bool allocated() const;
  void append(std::string_view line);
  // The log.bin image: "LOG1", cursor (LE 64 bit), text. Clears dirty.
  // Empty while the text is not allocated.
  std::vector<unsigned char> take_image();
  // Restores from a log.bin image; false (and nothing changed) when its size
  // or magic is wrong.
  bool restore(std::string_view image);
  // Allocates the text and restores `image` into it under one hold of the
  // lock, so no save can ever take the zeroed text in between. Returns
  // whether the image was restored (a wrong one leaves the text zeroed).
  bool start(std::optional<std::string_view> image);
  bool dirty() const;
  std::uint64_t cursor() const;

  // Runs f(text, cursor) under the lock, for the readers of the log. The byte
  // at absolute position p lies at text[p % kLogTextSize] while
  // p >= cursor - kLogTextSize; the text is empty before `allocate`.
  template <typename F>
  auto with_lock(F&& f) const {
    std::lock_guard<std::mutex> g(mu_);
    return f(text_, cursor_);
  }

 private:
  mutable std::mutex mu_;
  std::vector<char> text_;
  std::uint64_t cursor_ = 0;
  bool dirty_ = false;
};

LogBuffer& log_buffer();

// Whether a level reaches the log: ERROR, WARN and INFO only.
bool log_enabled(LogLevel level);
// Formats and stores one line (to standard error and the LogBuffer). Lines
// logged before `init_logging` go nowhere.
void log_line(LogLevel level, std::string_view message);
void log_flush();

// Texts from records and peers must never start a line of their own or move
// a terminal's cursor: every control character (C0, DEL, and U+0080..U+009F)
// becomes a blank. The one rule for every formatted argument of a log line
// (the format string is the code's own and keeps its line feeds).
std::string log_clean(std::string_view text);

namespace log_detail {

struct CleanText {
  std::string_view text;
};
template <typename T>
struct Clean {
  const T& value;
};

// Numbers cannot carry a control character; texts are cleaned as they are;
// anything else is cleaned after its own formatter has written it.
template <typename T>
auto clean_arg(const T& value) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    return value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return CleanText{std::string_view(value)};
  } else {
    return Clean<T>{value};
  }
}

// `f` was checked against the arguments where the caller wrote it.
template <typename... A>
std::string format(fmt::string_view f, const A&... a) {
  auto cleaned = std::make_tuple(clean_arg(a)...);
  return std::apply([&](auto&... c) { return fmt::vformat(f, fmt::make_format_args(c...)); }, cleaned);
}

}  // namespace log_detail

template <typename... A>
void log_error(fmt::format_string<A...> f, A&&... a) { log_line(LogLevel::Error, log_detail::format(fmt::string_view(f), a...)); }
template <typename... A>
void log_warn(fmt::format_string<A...> f, A&&... a) { log_line(LogLevel::Warn, log_detail::format(fmt::string_view(f), a...)); }
template <typename... A>
void log_info(fmt::format_string<A...> f, A&&... a) { log_line(LogLevel::Info, log_detail::format(fmt::string_view(f), a...)); }

// Holds one kind of line that unauthenticated input causes (a bad token, a
// wrong PIN, a broken datagram) to `lines` per window, so that a flood cannot
// push the rest of the log out of the ring. Once a window in which lines were
// held back has ended, one WARN line "{N} linhas omitidas ({kind})" gives
// their count ("1 linha omitida" for one), and, for a kind whose lines name
// a subject (the user name of a wrong PIN), up to 8 of the subjects left out:
// "({kind}: ana, x1 e outros)". It comes before the kind's next line, or at
// the log-flush thread's next turn (which may therefore read the clock). A
// window opens at the first line after the previous one ended. A call site
// keeps its limiter for the process's life, never destroyed (threads log
// while the process exits): `static LogRateLimit& limit = *new LogRateLimit("[x] y");`.
class LogRateLimit {
 public:
  static constexpr std::size_t kSubjectsShown = 8;

  explicit LogRateLimit(std::string_view kind, std::uint32_t lines = 10,
                        std::chrono::milliseconds window = std::chrono::seconds(10),
                        std::function<std::uint64_t()> now_ms = uptime_ms);
  ~LogRateLimit();
  LogRateLimit(const LogRateLimit&) = delete;
  LogRateLimit& operator=(const LogRateLimit&) = delete;

  // Whether the caller writes its line now; when not, it is counted.
  bool admit();
  // The same for a line about `subject`, which the count's line names when
  // this one is left out. A flood of made-up subjects must not hide a real
  // one: `notable` subjects (a name that exists) take the places of the
  // others when more than 8 came.
  bool admit(std::string_view subject, bool notable = false);
  // Writes the count of a window that has ended, if any.
  void close_ended_window();

 private:
  struct Subject {
    std::string text;
    bool notable = false;
  };

  bool take_place(std::optional<std::string_view> subject, bool notable);
  bool window_ended(std::uint64_t now) const;
  void close_window();
  void keep_subject(std::string_view subject, bool notable);

  const std::string kind_;
  const std::uint32_t lines_;
  const std::uint64_t window_ms_;
  const std::function<std::uint64_t()> now_ms_;
  std::mutex mu_;
  std::optional<std::uint64_t> window_start_;
  std::uint32_t written_ = 0;
  std::uint64_t omitted_ = 0;
  std::vector<Subject> subjects_;  // distinct, at most kSubjectsShown
  bool more_subjects_ = false;     // others came that are not kept
};

// One LogRateLimit per key, so that one key's flood holds back only its own
// lines: for the lines a logged-in user causes (the refused writes of each
// user). A key's limiter, of kind "{kind_prefix} {key}", is made at its first
// line and kept for the process's life, as a call site keeps its own; the
// keys must be few (user names, not outside input). Kept like a LogRateLimit:
// `static KeyedLogRateLimit& limits = *new KeyedLogRateLimit("[x]");`.
class KeyedLogRateLimit {
 public:
  explicit KeyedLogRateLimit(std::string_view kind_prefix, std::uint32_t lines = 10,
                             std::chrono::milliseconds window = std::chrono::seconds(10),
                             std::function<std::uint64_t()> now_ms = uptime_ms);
  KeyedLogRateLimit(const KeyedLogRateLimit&) = delete;
  KeyedLogRateLimit& operator=(const KeyedLogRateLimit&) = delete;

  // Whether the caller writes its line about `key` now; when not, it is counted.
  bool admit(std::string_view key);

 private:
  const std::string kind_prefix_;
  const std::uint32_t lines_;
  const std::chrono::milliseconds window_;
  const std::function<std::uint64_t()> now_ms_;
  std::mutex mu_;
  std::map<std::string, LogRateLimit*, std::less<>> limits_;  // never freed: the flush thread sweeps them
};

// close_ended_window of every limiter alive; the log-flush thread's turn.
void close_ended_log_windows();

// Restart text for the word found in saida (trimmed; case-sensitive).
std::string_view restart_text(std::optional<std::string_view> word);

// Allocates the buffer, restores log.bin, reads and deletes saida, installs the
// logger and the panic hook, starts the flush thread and logs the "reinício"
// line when log.bin was restored. Returns whether it was restored.
// The flush period is a parameter only so that test programs can shorten it.
bool init_logging(std::chrono::milliseconds flush_period = std::chrono::seconds(5));
// Test programs only: called by init_logging after log.bin has been read and
// before the buffer is made available, where a stop may arrive.
void set_log_start_hook(void (*hook)());

// Body of the log-flush thread: every period, writes the counts of the rate
// limits' ended windows and saves the log when a line was added since the
// last save.
[[noreturn]] void log_flush_thread(std::chrono::milliseconds period);

// Saves the LogBuffer to log.bin (through log.tmp, synced) and, when given,
// the reason word to saida. Never fails. Saves are serialised.
void persist_log(std::optional<std::string_view> reason);
// As persist_log, but waits at most `wait_ms` for a save in progress (the
// panic path), then writes anyway.
void persist_log_bounded(std::optional<std::string_view> reason, int wait_ms);

// Installed by init_logging; exposed so tools linked with the library can
// install it without the rest of init_logging.
void install_panic_hook();

// Ends the process through the panic hook: logs "[pane] {}" and
// "[pane] backtrace: {}", saves the log with `pane` and aborts. Before the hook
// is installed it only writes the panic to standard error and aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());
// The same with the place given as text (an exception out of a task, a signal).
[[noreturn]] void panic_at(std::string_view where, std::string_view message);

// Gives the calling thread an alternate signal stack, so the panic hook still
// runs after a stack overflow. Idempotent per thread.
void install_signal_stack();

}  // namespace local_server

template <>
struct fmt::formatter<local_server::log_detail::CleanText> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const local_server::log_detail::CleanText& a, Context& ctx) const -> decltype(ctx.out()) {
    const std::string cleaned = local_server::log_clean(a.text);
    return fmt::formatter<std::string_view>::format(cleaned, ctx);
  }
};

template <typename T>
struct fmt::formatter<local_server::log_detail::Clean<T>> : fmt::formatter<T> {
  auto format(const local_server::log_detail::Clean<T>& a, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    fmt::memory_buffer written;
    fmt::format_context inner(fmt::appender(written), ctx.args(), ctx.locale());
    fmt::formatter<T>::format(a.value, inner);
    const std::string cleaned = local_server::log_clean(std::string_view(written.data(), written.size()));
    return std::copy(cleaned.begin(), cleaned.end(), ctx.out());
  }
};
