#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data_dir_fixture.h"
#include "logger/logger.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace local_server;
using local_server::testing::read_file;
using local_server::testing::write_file;

namespace {

std::string text_of(const LogBuffer& b) {
  return b.with_lock([](const std::vector<char>& text, std::uint64_t) { return std::string(text.begin(), text.end()); });
}

std::string image_of(LogBuffer& b) {
  auto img = b.take_image();
  return std::string(img.begin(), img.end());
}

class DataDir : public local_server::testing::TempDataDir {};

#ifdef _WIN32
// The folder's access list in SDDL, or empty.
std::string dacl_of(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return {};
  LPSTR text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Wine hands out a default access list instead of the one a folder was made
// with, unless the file system keeps extended attributes.
bool under_wine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}
#endif

}  // namespace

TEST(LogLine, Format) {
  const std::string prefix = "[    0.000] INFO  ";  // 18 bytes
  struct Case {
    LogLevel level;
    std::uint64_t ms;
    std::string message;
    std::string expected;
  } cases[] = {
      {LogLevel::Info, 83004, "[boot] x", "[   83.004] INFO  [boot] x\n"},
      {LogLevel::Warn, 0, "w", "[    0.000] WARN  w\n"},
      {LogLevel::Error, 5, "e", "[    0.005] ERROR e\n"},
      {LogLevel::Info, 99999999, "m", "[99999.999] INFO  m\n"},
      {LogLevel::Info, 100000000, "m", "[100000.000] INFO  m\n"},
      {LogLevel::Info, 1234567890123, "m", "[1234567890.123] INFO  m\n"},
      {LogLevel::Info, 0, "a\nb", "[    0.000] INFO  a\nb\n"},
      // exactly 255 bytes: kept whole
      {LogLevel::Info, 0, std::string(237, 'a'), prefix + std::string(237, 'a') + "\n"},
      // longer: cut to 255
      {LogLevel::Info, 0, std::string(300, 'a'), prefix + std::string(237, 'a') + "\n"},
      // "é" over bytes 254-255: cut before it
      {LogLevel::Info, 0, std::string(236, 'a') + "\xC3\xA9" + "zz", prefix + std::string(236, 'a') + "\n"},
      // "€" over bytes 253-255: cut before it
      {LogLevel::Info, 0, std::string(235, 'a') + "\xE2\x82\xAC", prefix + std::string(235, 'a') + "\n"},
      // "é" ending exactly at byte 255: kept
      {LogLevel::Info, 0, std::string(235, 'a') + "\xC3\xA9" + "zz", prefix + std::string(235, 'a') + "\xC3\xA9\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line(c.level, c.ms, c.message), c.expected) << c.message.size();
  }
}

TEST(LogLine, OnlyErrorWarnInfoAreEnabled) {
  EXPECT_TRUE(log_enabled(LogLevel::Error));
  EXPECT_TRUE(log_enabled(LogLevel::Warn));
  EXPECT_TRUE(log_enabled(LogLevel::Info));
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
  EXPECT_FALSE(log_enabled(LogLevel::Trace));
}

TEST(LogBufferTest, RingWrapsAt65536) {
  LogBuffer b;
  b.append("ignored before allocation");
  EXPECT_FALSE(b.allocated());
  EXPECT_EQ(b.cursor(), 0u);
  EXPECT_TRUE(b.take_image().empty());

  b.allocate();
  EXPECT_FALSE(b.dirty());
  b.append(std::string(kLogTextSize - 1, 'a'));
  EXPECT_TRUE(b.dirty());
  b.append("bcd");
  EXPECT_EQ(b.cursor(), kLogTextSize + 2);
  std::string text = text_of(b);
  ASSERT_EQ(text.size(), kLogTextSize);
  EXPECT_EQ(text[kLogTextSize - 2], 'a');
  EXPECT_EQ(text[kLogTextSize - 1], 'b');
  EXPECT_EQ(text.substr(0, 3), "cda");

  std::string image = image_of(b);
  EXPECT_FALSE(b.dirty());
  ASSERT_EQ(image.size(), kLogFileSize);
  EXPECT_EQ(image.substr(0, 4), "LOG1");
  // cursor 65538 = 0x10002, little-endian
  EXPECT_EQ(image.substr(4, 8), std::string("\x02\x00\x01\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(image.substr(12), text);
}

TEST(LogBufferTest, ImageRoundTripAndRejection) {
  LogBuffer a;
  a.allocate();
  for (int i = 0; i < 3000; ++i) a.append(fmt::format("linha {}\n", i));
  const std::string image = image_of(a);

  LogBuffer b;
  b.allocate();
  ASSERT_TRUE(b.restore(image));
  EXPECT_EQ(b.cursor(), a.cursor());
  EXPECT_EQ(text_of(b), text_of(a));
  EXPECT_FALSE(b.dirty());
  EXPECT_EQ(image_of(b), image);

  std::string bad_magic = image;
  bad_magic[3] = '2';
  std::string lower_magic = image;
  lower_magic[0] = 'l';
  const std::string bad[] = {image.substr(0, kLogFileSize - 1), image + "x", bad_magic, lower_magic, "LOG1", ""};
  for (const std::string& img : bad) {
    LogBuffer c;
    c.allocate();
    c.append("kept");
    EXPECT_FALSE(c.restore(img)) << img.size();
    EXPECT_EQ(c.cursor(), 4u);
    EXPECT_EQ(text_of(c).substr(0, 4), "kept");
  }
}

TEST(RestartText, Table) {
  const std::string other = "outro motivo (queda de energia ou travamento)";
  struct Case {
    std::optional<std::string> word;
    std::string text;
  } cases[] = {
      {"pane", "pane"},
      {"falha", "falha no início"},
      {"desligado", "serviço parado"},
      {"pedido", "pedido (certificado novo)"},
      {" pedido\n", "pedido (certificado novo)"},
      {"\t\xC2\xA0" "desligado\r\n", "serviço parado"},
      {"atualizacao", "atualização"},
      {"Pedido", other},
      {"atualização", other},
      {"pedido x", other},
      {"", other},
      {std::nullopt, other},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> w;
    if (c.word) w = *c.word;
    EXPECT_EQ(restart_text(w), c.text) << c.word.value_or("<none>");
  }
}

TEST(DataDirTest, FromEnvironment) {
  struct Case {
    const char* tulko_data;
    const char* program_data;
    std::string dir;
    std::string log_path;
  } cases[] = {
#ifdef _WIN32
      {"D:\\dados", "C:\\ignored", "D:\\dados", "D:\\dados\\log.bin"},
      {"", "C:\\ignored", "", "log.bin"},
      {nullptr, "D:\\pd", "D:\\pd\\Tulko", "D:\\pd\\Tulko\\log.bin"},
      {nullptr, "D:\\pd\\", "D:\\pd\\Tulko", "D:\\pd\\Tulko\\log.bin"},
      {nullptr, "D:\\Restaurante S\xc3\xa3o Jo\xc3\xa3o", "D:\\Restaurante S\xc3\xa3o Jo\xc3\xa3o\\Tulko",
       "D:\\Restaurante S\xc3\xa3o Jo\xc3\xa3o\\Tulko\\log.bin"},
      {"D:\\dados-a\xc3\xa7\xc3\xa3o", "C:\\ignored", "D:\\dados-a\xc3\xa7\xc3\xa3o",
       "D:\\dados-a\xc3\xa7\xc3\xa3o\\log.bin"},
      // FOLDERID_ProgramData
      {nullptr, nullptr, "C:\\ProgramData\\Tulko", "C:\\ProgramData\\Tulko\\log.bin"},
#else
      {"/srv/dados", "/ignored", "/srv/dados", "/srv/dados/log.bin"},
      {"", "/ignored", "", "log.bin"},
      {nullptr, "/opt/pd", "/opt/pd/Tulko", "/opt/pd/Tulko/log.bin"},
      {nullptr, "/opt/pd/", "/opt/pd/Tulko", "/opt/pd/Tulko/log.bin"},
      {nullptr, "/srv/S\xc3\xa3o Jo\xc3\xa3o", "/srv/S\xc3\xa3o Jo\xc3\xa3o/Tulko",
       "/srv/S\xc3\xa3o Jo\xc3\xa3o/Tulko/log.bin"},
      {"/srv/dados-a\xc3\xa7\xc3\xa3o", "/ignored", "/srv/dados-a\xc3\xa7\xc3\xa3o",
       "/srv/dados-a\xc3\xa7\xc3\xa3o/log.bin"},
      {nullptr, nullptr, "/var/lib/Tulko", "/var/lib/Tulko/log.bin"},
#endif
  };
  for (const Case& c : cases) {
    if (c.tulko_data) setenv("TULKO_DATA", c.tulko_data, 1); else unsetenv("TULKO_DATA");
    if (c.program_data) setenv("ProgramData", c.program_data, 1); else unsetenv("ProgramData");
    EXPECT_EQ(data_dir(), c.dir);
    EXPECT_EQ(data_path("log.bin"), c.log_path);
  }
  unsetenv("TULKO_DATA");
  unsetenv("ProgramData");
}

// Every whole-file read of the program goes through here: what cannot be read
// is none, never an exception.
TEST_F(DataDir, ReadFileGivesNoneForWhatCannotBeRead) {
  write_file(dir_ / "cinco", "12345");
  write_file(dir_ / "vazio", "");
  fs::create_directories(dir_ / "pasta");
  struct Case {
    fs::path path;
    std::size_t limit;
    std::optional<std::string> text;
  } cases[] = {
      {dir_ / "cinco", 5, "12345"},
      {dir_ / "cinco", 4, std::nullopt},
      {dir_ / "vazio", 0, ""},
      {dir_ / "pasta", 1 << 20, std::nullopt},
      {dir_ / "nao-existe", 1 << 20, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::read_file(c.path.string(), c.limit), c.text) << c.path << " " << c.limit;
  // A file that reports no size is read to its end.
  const auto status = platform::read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("VmRSS"), std::string::npos);
}

TEST_F(DataDir, CreateDataDirMakesPrivateFolders) {
  fs::path target = dir_ / "a" / "b";
  setenv("TULKO_DATA", target.string().c_str(), 1);
  create_data_dir();
  create_data_dir();  // already there: nothing changes
  for (const fs::path& p : {dir_ / "a", target}) {
#ifdef _WIN32
    EXPECT_TRUE(fs::is_directory(p)) << p;
    // SYSTEM and Administrators only, nothing inherited from above.
    if (!under_wine()) {
      EXPECT_EQ(dacl_of(p), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << p;
    }
#else
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
#endif
  }
}

// A folder named with accents is made, written and read under that exact
// name (log.bin and saida share the one path through data_path).
TEST_F(DataDir, FolderNamedWithAccents) {
  const fs::path target = dir_ / u8"Restaurante São João" / u8"dados-ação";
  setenv("TULKO_DATA", platform::path_utf8(target).c_str(), 1);
  create_data_dir();
  ASSERT_TRUE(fs::is_directory(target));
  // (The log buffer is left unallocated for PersistLog: only the word.)
  persist_log("desligado");
  EXPECT_EQ(read_file(target / "saida"), "desligado");
  EXPECT_EQ(platform::read_file(data_path("saida"), 64), "desligado");
  // Nothing under another spelling of the name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

// One test for the process-wide buffer, so the order of its states is fixed:
// not allocated, then allocated.
TEST_F(DataDir, PersistLog) {
  ASSERT_FALSE(log_buffer().allocated());

  // A save before the buffer exists writes the word only and keeps the
  // log.bin that the next start can still restore.
  LogBuffer old;
  old.allocate();
  old.append("linha antiga\n");
  const std::string old_image = image_of(old);
  write_file(dir_ / "log.bin", old_image);
  persist_log("desligado");
  EXPECT_EQ(read_file(dir_ / "log.bin"), old_image);
  EXPECT_EQ(read_file(dir_ / "saida"), "desligado");

  log_buffer().allocate();
  log_buffer().append("[    1.000] INFO  [teste] salvo\n");
  EXPECT_TRUE(log_buffer().dirty());
  persist_log(std::nullopt);
  EXPECT_FALSE(log_buffer().dirty());
  std::string image = read_file(dir_ / "log.bin");
  ASSERT_EQ(image.size(), kLogFileSize);
  EXPECT_EQ(image.substr(0, 4), "LOG1");
  EXPECT_EQ(image.substr(12, 32), "[    1.000] INFO  [teste] salvo\n");
  EXPECT_EQ(read_file(dir_ / "saida"), "desligado");  // untouched without a word

  persist_log("pedido");
  EXPECT_EQ(read_file(dir_ / "saida"), "pedido");
  EXPECT_FALSE(fs::exists(dir_ / "log.tmp"));
#ifndef _WIN32
  // (On Windows the files take the data folder's ACL.)
  for (const char* name : {"log.bin", "saida"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
#endif

  // Concurrent saves while lines keep coming: log.bin is always one whole
  // image whose cursor matches its text.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t i = 0; !stop; ++i) log_buffer().append(fmt::format("{:015}\n", i));
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([] {
      for (int i = 0; i < 25; ++i) persist_log(std::nullopt);
    });
  }
  for (auto& s : savers) s.join();
  stop = true;
  writer.join();
  persist_log_bounded("pane", 1000);

  image = read_file(dir_ / "log.bin");
  ASSERT_EQ(image.size(), kLogFileSize);
  LogBuffer check;
  ASSERT_TRUE(check.restore(image));
  std::uint64_t cursor = check.cursor();
  std::string text = text_of(check);
  // The last full number line ends at the cursor and follows the one before.
  auto at = [&](std::uint64_t pos) { return text[pos % kLogTextSize]; };
  ASSERT_EQ(at(cursor - 1), '\n');
  std::string last, before;
  for (std::uint64_t p = cursor - 16; p < cursor - 1; ++p) last += at(p);
  for (std::uint64_t p = cursor - 32; p < cursor - 17; ++p) before += at(p);
  EXPECT_EQ(std::stoull(last), std::stoull(before) + 1);
  EXPECT_EQ(read_file(dir_ / "saida"), "pane");
  EXPECT_FALSE(fs::exists(dir_ / "log.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "log.pane.tmp"));
}

namespace {

// The process logger, installed once in this test process (each test runs in
// a process of its own under CTest).
// The flush thread's turn (which closes ended windows) never comes during a
// test: the tests close them themselves.
void logging_on() {
  static const bool once = [] {
    static const std::string dir = local_server::testing::make_temp_dir("logger_test").string();
    setenv("TULKO_DATA", dir.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(dir); });
    init_logging(std::chrono::hours(1));
    return true;
  }();
  (void)once;
}

std::string log_since(std::uint64_t from) {
  return log_buffer().with_lock([from](const std::vector<char>& text, std::uint64_t cursor) {
    std::string out;
    for (std::uint64_t p = from; p < cursor; ++p) out += text[p % kLogTextSize];
    return out;
  });
}

std::size_t lines_in(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(LogClean, ControlCharactersBecomeBlanks) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"M9\n[    1.000] ERROR [pane] forjada", "M9 [    1.000] ERROR [pane] forjada"},
      {"a\r\nb\tc\x01\x1F", "a  b c  "},
      {"\x1B[2J\x1B[Hlimpo", " [2J [Hlimpo"},
      {"del\x7F", "del "},
      {std::string("nul\0x", 5), "nul x"},
      // C1 as characters: NEL, CSI, and the ends of the range
      {"a\xC2\x85" "b\xC2\x9B" "c\xC2\x80\xC2\x9F", "a b c  "},
      // just past the range, and other characters, stay
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC ok ~", "\xC2\xA0\xC3\xA9\xE2\x82\xAC ok ~"},
      // bytes that are no character are no control character either
      {"\x85\x9B\xC2", "\x85\x9B\xC2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_clean(c.in), c.out) << c.in;
}

TEST(LogClean, EveryFormattedArgumentAndOnlyThose) {
  const std::string forged = "M9\n[    1.000] ERROR [pane] forjada";
  const std::string_view view = "v\x1B";
  const char* pointer = "p\r";
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {log_detail::format("[receptor] campainha {}: chamado de {}", 7, forged),
       "[receptor] campainha 7: chamado de M9 [    1.000] ERROR [pane] forjada"},
      // The format string is the code's own: its line feed stays.
      {log_detail::format("a\n{}|{}|{}|{}", view, pointer, "lit\t", '\n'), "a\nv |p |lit | "},
      {log_detail::format("[{:>5}] [{:<4}] [{:.2}]", "a\tb", "\n", "x\ny"), "[  a b] [    ] [x ]"},
      {log_detail::format("{} {:03} {}", 42, 7, true), "42 007 true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogClean, AForgedLineStaysInsideItsOwnLine) {
  logging_on();
  const std::uint64_t from = log_buffer().cursor();
  log_warn("[receptor] campainha {}: chamado de {}", 7, "M9\n[    1.000] ERROR [pane] forjada\x1B[1A");
  const std::string text = log_since(from);
  EXPECT_EQ(lines_in(text), 1u) << text;
  EXPECT_NE(text.find("WARN  [receptor] campainha 7: chamado de M9 [    1.000] ERROR [pane] forjada [1A\n"),
            std::string::npos)
      << text;
}

// A limiter on a clock the test moves; its lines are read back from the log.
class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { logging_on(); }
  std::function<std::uint64_t()> clock() {
    return [this] { return now.load(); };
  }
  // Asks `n` times; how many were admitted.
  int ask(LogRateLimit& limit, int n) {
    int admitted = 0;
    for (int i = 0; i < n; ++i) admitted += limit.admit() ? 1 : 0;
    return admitted;
  }
  std::uint64_t mark() { return log_buffer().cursor(); }

  std::atomic<std::uint64_t> now{1'000'000};
};

TEST_F(RateLimitTest, TenPerWindowThenTheCountOnce) {
  LogRateLimit limit("[x] teste", 10, std::chrono::seconds(10), clock());
  struct Step {
    std::uint64_t advance_ms;  // before the asks
    int asks;
    int admitted;
    std::string_view logged;  // the limiter's own line, if any
  } steps[] = {
      {0, 10, 10, ""},
      {9'999, 5, 0, ""},                              // still the first window
      {1, 1, 1, "WARN  5 linhas omitidas ([x] teste)\n"},  // 10 s after its start: the count, then a new window
      {5'000, 20, 9, ""},
      {4'999, 1, 0, ""},
      {1, 3, 3, "WARN  12 linhas omitidas ([x] teste)\n"},
      {20'000, 10, 10, ""},  // the window after a quiet one opens at its first line
  };
  for (const auto& s : steps) {
    now += s.advance_ms;
    const std::uint64_t from = mark();
    EXPECT_EQ(ask(limit, s.asks), s.admitted) << "at " << now;
    const std::string text = log_since(from);
    if (s.logged.empty()) {
      EXPECT_EQ(text, "") << "at " << now;
    } else {
      EXPECT_EQ(lines_in(text), 1u) << text;
      EXPECT_NE(text.find(s.logged), std::string::npos) << text;
    }
  }
}

TEST_F(RateLimitTest, OnePerWindow) {
  LogRateLimit limit("[x] teste", 1, std::chrono::seconds(10), clock());
  EXPECT_EQ(ask(limit, 2000), 1);
  now += 10'000;
  const std::uint64_t from = mark();
  EXPECT_EQ(ask(limit, 1), 1);
  EXPECT_NE(log_since(from).find("WARN  1999 linhas omitidas ([x] teste)\n"), std::string::npos) << log_since(from);
}

TEST_F(RateLimitTest, EndedWindowClosedWithoutAFurtherLine) {
  LogRateLimit flooded("[x] inundado", 10, std::chrono::seconds(10), clock());
  LogRateLimit quiet("[x] calmo", 10, std::chrono::seconds(10), clock());
  ask(flooded, 14);
  ask(quiet, 3);
  std::uint64_t from = mark();
  now += 9'999;
  close_ended_log_windows();
  EXPECT_EQ(log_since(from), "") << "the windows have not ended";

  now += 1;
  {
    // A limiter gone before the sweep is no longer swept.
    LogRateLimit gone("[x] ido", 1, std::chrono::seconds(1), clock());
    ask(gone, 3);
  }
  close_ended_log_windows();
  std::string text = log_since(from);
  EXPECT_EQ(lines_in(text), 1u) << text;
  EXPECT_NE(text.find("WARN  4 linhas omitidas ([x] inundado)\n"), std::string::npos) << text;

  from = mark();
  close_ended_log_windows();
  now += 60'000;
  close_ended_log_windows();
  EXPECT_EQ(log_since(from), "") << "the count is written once";
  EXPECT_EQ(ask(flooded, 11), 10) << "a fresh window";
}

TEST_F(RateLimitTest, ClockBehindTheWindowStartKeepsTheWindow) {
  LogRateLimit limit("[x] teste", 2, std::chrono::seconds(10), clock());
  EXPECT_EQ(ask(limit, 3), 2);
  now -= 60'000;
  const std::uint64_t from = mark();
  EXPECT_EQ(ask(limit, 1), 0);
  limit.close_ended_window();
  EXPECT_EQ(log_since(from), "");
}

TEST_F(RateLimitTest, ConcurrentCallersShareTheWindow) {
  LogRateLimit limit("[x] teste", 10, std::chrono::seconds(10), clock());
  std::atomic<int> admitted{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) admitted += limit.admit() ? 1 : 0;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(admitted.load(), 10);
  now += 10'000;
  const std::uint64_t from = mark();
  limit.close_ended_window();
  EXPECT_NE(log_since(from).find("WARN  1990 linhas omitidas ([x] teste)\n"), std::string::npos) << log_since(from);
}

// The count line names the kind of the lines left out, in the singular for
// one ("1 linhas iguais omitidas" was written before).
TEST_F(RateLimitTest, CountLineNamesTheKindWithTheSingularForOne) {
  struct Case {
    std::uint32_t lines;
    int asks;
    std::string_view logged;  // the count line once the window has ended; empty for none
  } cases[] = {
      {1, 1, ""},
      {1, 2, "] WARN  1 linha omitida ([auth] PIN incorreto)\n"},
      {1, 3, "] WARN  2 linhas omitidas ([auth] PIN incorreto)\n"},
      {10, 11, "] WARN  1 linha omitida ([auth] PIN incorreto)\n"},
      {0, 1, "] WARN  1 linha omitida ([auth] PIN incorreto)\n"},
  };
  for (const auto& c : cases) {
    LogRateLimit limit("[auth] PIN incorreto", c.lines, std::chrono::seconds(10), clock());
    ask(limit, c.asks);
    now += 10'000;
    const std::uint64_t from = mark();
    limit.close_ended_window();
    const std::string text = log_since(from);
    if (c.logged.empty()) {
      EXPECT_EQ(text, "") << c.lines << " lines, " << c.asks << " asks";
    } else {
      EXPECT_EQ(lines_in(text), 1u) << text;
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.lines << " lines, " << c.asks << " asks: " << text;
    }
  }
}

// Lines about a subject (the name of a wrong PIN) left out are named in the
// count line: up to 8 distinct ones, those marked notable (a name that
// exists) before the others, so a flood of made-up names cannot push a real
// one out of it.
TEST_F(RateLimitTest, CountLineNamesTheSubjectsLeftOut) {
  using Ask = std::pair<std::string, bool>;  // subject, notable
  auto made_up = [](int from, int to) {
    std::vector<Ask> asks;
    for (int i = from; i < to; ++i) asks.emplace_back("x" + std::to_string(i), false);
    return asks;
  };
  auto with = [](std::vector<Ask> a, const std::vector<Ask>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string_view what;
    std::vector<Ask> asks;  // after the one line written
    std::string_view logged;
  } cases[] = {
      {"repeated names once each", {{"bia", false}, {"bia", false}, {"caio", false}},
       "3 linhas omitidas (k: bia, caio)"},
      {"the written line's name is not repeated", {{"bia", false}}, "1 linha omitida (k: bia)"},
      {"eight fit", made_up(0, 8), "8 linhas omitidas (k: x0, x1, x2, x3, x4, x5, x6, x7)"},
      {"a ninth is counted, not named", made_up(0, 9),
       "9 linhas omitidas (k: x0, x1, x2, x3, x4, x5, x6, x7 e outros)"},
      {"a real name after a flood of made-up ones",
       with(made_up(0, 30), {{"garcom", true}, {"caixa", true}, {"x0", false}, {"y", false}}),
       "34 linhas omitidas (k: garcom, caixa, x0, x1, x2, x3, x4, x5 e outros)"},
      {"a real name before the flood", with({{"caixa", true}}, made_up(0, 30)),
       "31 linhas omitidas (k: caixa, x0, x1, x2, x3, x4, x5, x6 e outros)"},
      {"a made-up name seen again as real", with(made_up(0, 8), {{"x5", true}}),
       "9 linhas omitidas (k: x5, x0, x1, x2, x3, x4, x6, x7)"},
      {"more real names than places",
       {{"n1", true}, {"n2", true}, {"n3", true}, {"n4", true}, {"n5", true}, {"n6", true}, {"n7", true},
        {"n8", true}, {"n9", true}, {"z", false}},
       "10 linhas omitidas (k: n1, n2, n3, n4, n5, n6, n7, n8 e outros)"},
  };
  for (const auto& c : cases) {
    LogRateLimit limit("k", 1, std::chrono::seconds(10), clock());
    EXPECT_TRUE(limit.admit("ana", true)) << c.what;
    for (const auto& [subject, notable] : c.asks) EXPECT_FALSE(limit.admit(subject, notable)) << c.what;
    now += 10'000;
    const std::uint64_t from = mark();
    limit.close_ended_window();
    const std::string text = log_since(from);
    EXPECT_EQ(lines_in(text), 1u) << c.what << ": " << text;
    EXPECT_NE(text.find("WARN  " + std::string(c.logged) + "\n"), std::string::npos) << c.what << ": " << text;
  }
}

TEST_F(RateLimitTest, SubjectsAreNamedForTheirOwnWindowOnly) {
  LogRateLimit limit("k", 1, std::chrono::seconds(10), clock());
  ask(limit, 1);
  for (int i = 0; i < 12; ++i) limit.admit("a" + std::to_string(i), i == 11);
  now += 10'000;
  std::uint64_t from = mark();
  EXPECT_TRUE(limit.admit("b0"));
  EXPECT_FALSE(limit.admit("b1"));
  EXPECT_FALSE(limit.admit()) << "a line without a subject is counted all the same";
  std::string text = log_since(from);
  EXPECT_NE(text.find("WARN  12 linhas omitidas (k: a11, a0, a1, a2, a3, a4, a5, a6 e outros)\n"), std::string::npos)
      << text;
  now += 10'000;
  from = mark();
  limit.close_ended_window();
  text = log_since(from);
  EXPECT_NE(text.find("WARN  2 linhas omitidas (k: b1)\n"), std::string::npos) << text;
}

// Each key (a user) has its own ten lines per window: one user's flood
// holds back only that user's lines, and its count names the key.
TEST_F(RateLimitTest, KeyedLimitsAreApartPerKey) {
  KeyedLogRateLimit limits("[x] negado para", 10, std::chrono::seconds(10), clock());
  struct Step {
    std::string key;
    int asks;
    int admitted;
  } steps[] = {
      {"garcom", 25, 10},
      {"caixa", 10, 10},  // garcom's flood takes none of caixa's places
      {"caixa", 1, 0},
      {"garcom", 3, 0},
      {"chefe", 1, 1},
  };
  for (const auto& s : steps) {
    int admitted = 0;
    for (int i = 0; i < s.asks; ++i) admitted += limits.admit(s.key) ? 1 : 0;
    EXPECT_EQ(admitted, s.admitted) << s.key;
  }
  now += 10'000;
  const std::uint64_t from = mark();
  close_ended_log_windows();
  const std::string text = log_since(from);
  EXPECT_EQ(lines_in(text), 2u) << text;
  EXPECT_NE(text.find("WARN  18 linhas omitidas ([x] negado para garcom)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN  1 linha omitida ([x] negado para caixa)\n"), std::string::npos) << text;
  EXPECT_TRUE(limits.admit("garcom")) << "a new window";
}
