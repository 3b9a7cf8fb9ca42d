#include "logger/logger.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "text/text.h"

namespace local_server {

namespace {

constexpr char kMagic[4] = {'L', 'O', 'G', '1'};

std::uint64_t base_tick() {
  static const std::uint64_t base = platform::tick_count_ms();
  return base;
}

std::atomic<bool> g_logger_installed{false};
std::mutex g_stderr_mu;

// Saves are serialised: two writers of log.tmp would interleave their bytes.
std::mutex g_save_mu;
thread_local bool t_saving = false;

void (*g_start_hook)() = nullptr;

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO";
}

void write_stderr(std::string_view bytes) {
  std::lock_guard<std::mutex> g(g_stderr_mu);
  // Any error ends the write: the line still reaches the LogBuffer.
  platform::write_stderr(bytes);
}

bool write_file_synced(const std::string& path, const void* data, std::size_t len) {
  return platform::write_file_synced(path, data, len);
}

void save_now(std::optional<std::string_view> reason, const char* tmp_name) {
  std::vector<unsigned char> image = log_buffer().take_image();
  // Before the buffer exists there is nothing to save, and writing the bare
  // header would throw away the log.bin the next start could still restore.
  if (!image.empty()) {
    std::string tmp = data_path(tmp_name);
    if (write_file_synced(tmp, image.data(), image.size())) {
      platform::replace_file(tmp, data_path("log.bin"));
    }
  }
  if (reason) write_file_synced(data_path("saida"), reason->data(), reason->size());
}

// A bounded wait made of try_lock and short sleeps: the panic path must
// never block on a save that is stuck. (A timed mutex would do, but its
// timed lock goes through pthread_mutex_clocklock, which ThreadSanitizer
// cannot see, and it then reports the unlock as a fault.)
bool try_lock_within(std::mutex& mu, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (mu.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct SavingMark {
  SavingMark() { t_saving = true; }
  ~SavingMark() { t_saving = false; }
};

}  // namespace

// ---- uptime and data folder ----

std::uint64_t uptime_ms() {
  std::uint64_t base = base_tick();
  std::uint64_t now = platform::tick_count_ms();
  return now < base ? 0 : now - base;
}

std::string data_dir() {
  if (auto v = platform::env("TULKO_DATA")) return *v;
  std::string base = platform::env("ProgramData").value_or(platform::default_program_data());
  return platform::path_utf8(platform::fs_path(base) / "Tulko");
}

std::string data_path(std::string_view name) {
  std::string dir = data_dir();
  if (dir.empty()) return std::string(name);
  return platform::path_utf8(platform::fs_path(dir) / platform::fs_path(name));
}

void create_data_dir() {
  std::string dir = data_dir();
  auto separator = [](char c) { return c == '/' || (platform::kWindows && c == '\\'); };
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || separator(dir[i])) {
      if (separator(dir[i - 1]) || (platform::kWindows && dir[i - 1] == ':')) continue;
      platform::make_private_dir(dir.substr(0, i));
    }
  }
}

bool make_folder_private(const std::string& dir) { return platform::tighten_private_dir(dir); }

// ---- log lines ----

std::string format_log_line(LogLevel level, std::uint64_t elapsed_ms, std::string_view message) {
  // Only the first 255 bytes survive the cut; one byte more is kept so the cut
  // still sees whether byte 255 starts a character.
  if (message.size() > 256) message = message.substr(0, 256);
  std::string line;
  line.reserve(256 + 32);
  fmt::format_to(std::back_inserter(line), "[{:>5}.{:03}] {:<5} {}", elapsed_ms / 1000, elapsed_ms % 1000,
                 level_name(level), message);
  line.resize(utf8_cut(line, 255));
  line.push_back('\n');
  return line;
}

void LogBuffer::allocate() {
  std::lock_guard<std::mutex> g(mu_);
  text_.assign(kLogTextSize, 0);
  cursor_ = 0;
  dirty_ = false;
}

bool LogBuffer::allocated() const {
  std::lock_guard<std::mutex> g(mu_);
  return !text_.empty();
}

void LogBuffer::append(std::string_view line) {
  std::lock_guard<std::mutex> g(mu_);
  if (text_.empty()) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    std::size_t at = static_cast<std::size_t>(cursor_ % kLogTextSize);
    std::size_t n = std::min(left, kLogTextSize - at);
    std::memcpy(text_.data() + at, p, n);
    p += n;
    left -= n;
    cursor_ += n;
  }
  dirty_ = true;
}

std::vector<unsigned char> LogBuffer::take_image() {
  std::vector<unsigned char> image;
  std::lock_guard<std::mutex> g(mu_);
  if (text_.empty()) return image;
  dirty_ = false;
  image.resize(kLogFileSize);
  std::memcpy(image.data(), kMagic, 4);
  for (int i = 0; i < 8; ++i) image[4 + i] = static_cast<unsigned char>(cursor_ >> (8 * i));
  std::memcpy(image.data() + 12, text_.data(), kLogTextSize);
  return image;
}

namespace {

bool valid_image(std::string_view image) {
  return image.size() == kLogFileSize && std::memcmp(image.data(), kMagic, 4) == 0;
}

std::uint64_t image_cursor(std::string_view image) {
  std::uint64_t cursor = 0;
  for (int i = 0; i < 8; ++i) cursor |= std::uint64_t(static_cast<unsigned char>(image[4 + i])) << (8 * i);
  return cursor;
}

}  // namespace

bool LogBuffer::restore(std::string_view image) {
  if (!valid_image(image)) return false;
  std::lock_guard<std::mutex> g(mu_);
  text_.assign(image.begin() + 12, image.end());
  cursor_ = image_cursor(image);
  return true;
}

bool LogBuffer::start(std::optional<std::string_view> image) {
  const bool usable = image && valid_image(*image);
  std::lock_guard<std::mutex> g(mu_);
  dirty_ = false;
  if (!usable) {
    text_.assign(kLogTextSize, 0);
    cursor_ = 0;
    return false;
  }
  text_.assign(image->begin() + 12, image->end());
  cursor_ = image_cursor(*image);
  return true;
}

bool LogBuffer::dirty() const {
  std::lock_guard<std::mutex> g(mu_);
  return dirty_;
}

std::uint64_t LogBuffer::cursor() const {
  std::lock_guard<std::mutex> g(mu_);
  return cursor_;
}

LogBuffer& log_buffer() {
  // Never destroyed: threads keep logging while the process exits.
  static LogBuffer* buffer = new LogBuffer();
  return *buffer;
}

bool log_enabled(LogLevel level) {
  return level == LogLevel::Error || level == LogLevel::Warn || level == LogLevel::Info;
}

void log_line(LogLevel level, std::string_view message) {
  if (!log_enabled(level)) return;
  if (!g_logger_installed.load(std::memory_order_acquire)) return;
  std::string line = format_log_line(level, uptime_ms(), message);
  write_stderr(line);
  log_buffer().append(line);
}

void log_flush() {}

std::string log_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out += ' ';
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += ' ';  // U+0080..U+009F, two bytes
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// ---- rate limits ----

namespace {

// Every limiter alive, for the flush thread. Never destroyed: limiters of
// static storage unregister while the process exits.
struct LimitRegistry {
  std::mutex mu;
  std::vector<LogRateLimit*> all;
};

LimitRegistry& limit_registry() {
  static LimitRegistry* registry = new LimitRegistry();
  return *registry;
}

// "37 linhas omitidas ([auth] PIN incorreto: ana, x1 e outros)".
std::string omitted_lines_text(std::uint64_t count, std::string_view kind, const std::vector<std::string>& subjects,
                               bool more_subjects) {
  std::string text = fmt::format("{} {} ({}", count, count == 1 ? "linha omitida" : "linhas omitidas", kind);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    text += i == 0 ? ": " : ", ";
    text += subjects[i];
  }
  if (more_subjects) text += subjects.empty() ? ": outros" : " e outros";
  text += ')';
  return text;
}

}  // namespace

LogRateLimit::LogRateLimit(std::string_view kind, std::uint32_t lines, std::chrono::milliseconds window,
                           std::function<std::uint64_t()> now_ms)
    : kind_(kind),
      lines_(lines),
      window_ms_(static_cast<std::uint64_t>(window.count())),
      now_ms_(std::move(now_ms)) {
  auto& r = limit_registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.all.push_back(this);
}

LogRateLimit::~LogRateLimit() {
  auto& r = limit_registry();
  std::lock_guard<std::mutex> g(r.mu);
  std::erase(r.all, this);
}

bool LogRateLimit::window_ended(std::uint64_t now) const {
  // A clock read earlier than the window's start counts as its start.
  return window_start_ && now > *window_start_ && now - *window_start_ >= window_ms_;
}

void LogRateLimit::close_window() {
  // Under mu_: the count comes out once, and before the next window's lines.
  if (omitted_ > 0) {
    // Notable subjects first, each group in the order it came.
    std::stable_partition(subjects_.begin(), subjects_.end(), [](const Subject& s) { return s.notable; });
    std::vector<std::string> shown;
    shown.reserve(subjects_.size());
    for (auto& s : subjects_) shown.push_back(std::move(s.text));
    log_warn("{}", omitted_lines_text(omitted_, kind_, shown, more_subjects_));
  }
  window_start_.reset();
  written_ = 0;
  omitted_ = 0;
  subjects_.clear();
  more_subjects_ = false;
}

void LogRateLimit::keep_subject(std::string_view subject, bool notable) {
  for (auto& s : subjects_) {
    if (s.text == subject) {
      s.notable = s.notable || notable;
      return;
    }
  }
  if (subjects_.size() < kSubjectsShown) {
    subjects_.push_back(Subject{std::string(subject), notable});
    return;
  }
  more_subjects_ = true;
  if (!notable) return;
  // A notable subject takes the place of the latest of the others.
  for (auto it = subjects_.rbegin(); it != subjects_.rend(); ++it) {
    if (!it->notable) {
      subjects_.erase(std::next(it).base());
      subjects_.push_back(Subject{std::string(subject), true});
      return;
    }
  }
}

bool LogRateLimit::admit() { return take_place(std::nullopt, false); }

bool LogRateLimit::admit(std::string_view subject, bool notable) { return take_place(subject, notable); }

bool LogRateLimit::take_place(std::optional<std::string_view> subject, bool notable) {
  std::lock_guard<std::mutex> g(mu_);
  const std::uint64_t now = now_ms_();
  if (window_ended(now)) close_window();
  if (!window_start_) window_start_ = now;
  if (written_ < lines_) {
    ++written_;
    return true;
  }
  ++omitted_;
  if (subject) keep_subject(*subject, notable);
  return false;
}

void LogRateLimit::close_ended_window() {
  std::lock_guard<std::mutex> g(mu_);
  if (window_ended(now_ms_())) close_window();
}

KeyedLogRateLimit::KeyedLogRateLimit(std::string_view kind_prefix, std::uint32_t lines,
                                     std::chrono::milliseconds window, std::function<std::uint64_t()> now_ms)
    : kind_prefix_(kind_prefix), lines_(lines), window_(window), now_ms_(std::move(now_ms)) {}

bool KeyedLogRateLimit::admit(std::string_view key) {
  LogRateLimit* limit = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = limits_.find(key);
    if (it == limits_.end()) {
      auto* made = new LogRateLimit(fmt::format("{} {}", kind_prefix_, key), lines_, window_, now_ms_);
      it = limits_.emplace(std::string(key), made).first;
    }
    limit = it->second;
  }
  // Outside mu_: the limiter may write its count line.
  return limit->admit();
}

void close_ended_log_windows() {
  auto& r = limit_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (LogRateLimit* limit : r.all) limit->close_ended_window();
}

std::string_view restart_text(std::optional<std::string_view> word) {
  constexpr std::string_view other = "outro motivo (queda de energia ou travamento)";
  if (!word) return other;
  std::string_view w = trim_unicode(*word);
  if (w == "pane") return "pane";
  if (w == "falha") return "falha no início";
  if (w == "desligado") return "serviço parado";
  if (w == "pedido") return "pedido (certificado novo)";
  if (w == "atualizacao") return "atualização";
  return other;
}

// ---- saving ----

void persist_log(std::optional<std::string_view> reason) {
  if (t_saving) {
    // Re-entered on the saving thread: never wait for ourselves.
    persist_log_bounded(reason, 0);
    return;
  }
  std::lock_guard<std::mutex> g(g_save_mu);
  SavingMark mark;
  save_now(reason, "log.tmp");
}

void persist_log_bounded(std::optional<std::string_view> reason, int wait_ms) {
  if (!t_saving && try_lock_within(g_save_mu, std::chrono::milliseconds(wait_ms))) {
    std::lock_guard<std::mutex> g(g_save_mu, std::adopt_lock);
    SavingMark mark;
    save_now(reason, "log.tmp");
    return;
  }
  // A save is stuck (or this thread broke down inside one): write through a
  // file of our own so the two writers never share log.tmp.
  save_now(reason, "log.pane.tmp");
}

[[noreturn]] void log_flush_thread(std::chrono::milliseconds period) {
  install_signal_stack();
  for (;;) {
    std::this_thread::sleep_for(period);
    close_ended_log_windows();
    if (log_buffer().dirty()) persist_log(std::nullopt);
  }
}

void set_log_start_hook(void (*hook)()) { g_start_hook = hook; }

bool init_logging(std::chrono::milliseconds flush_period) {
  // Checked before anything is touched, so a second call cannot wipe the log
  // it is about to save.
  if (g_logger_installed.load()) panic("logger já inicializado");

  // Until the buffer starts, a save (a stop in the first instants) writes
  // nothing and the previous run's log.bin stays: it may explain a crash.
  auto image = platform::read_file(data_path("log.bin"), kLogFileSize);
  if (g_start_hook != nullptr) g_start_hook();
  const bool restored = log_buffer().start(image ? std::optional<std::string_view>(*image) : std::nullopt);

  std::optional<std::string> word;
  std::string saida = data_path("saida");
  if (auto text = platform::read_file(saida, kLogFileSize); text && utf8_valid(*text)) word = std::move(*text);
  platform::remove_file(saida);

  if (g_logger_installed.exchange(true)) panic("logger já inicializado");
  install_panic_hook();

  try {
    std::thread(log_flush_thread, flush_period).detach();
  } catch (const std::system_error& e) {
    panic(e.what());
  }

  if (restored) log_info("[boot] ======== reinício: {} ========", restart_text(word));
  return restored;
}

}  // namespace local_server
