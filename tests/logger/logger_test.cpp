#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data_dir_fixture.h"
#include "logger/logger.h"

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
      // FOLDERID_ProgramData
      {nullptr, nullptr, "C:\\ProgramData\\Tulko", "C:\\ProgramData\\Tulko\\log.bin"},
#else
      {"/srv/dados", "/ignored", "/srv/dados", "/srv/dados/log.bin"},
      {"", "/ignored", "", "log.bin"},
      {nullptr, "/opt/pd", "/opt/pd/Tulko", "/opt/pd/Tulko/log.bin"},
      {nullptr, "/opt/pd/", "/opt/pd/Tulko", "/opt/pd/Tulko/log.bin"},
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

TEST_F(DataDir, CreateDataDirMakesPrivateFolders) {
  fs::path target = dir_ / "a" / "b";
  setenv("TULKO_DATA", target.string().c_str(), 1);
  create_data_dir();
  create_data_dir();  // already there: nothing changes
  for (const fs::path& p : {dir_ / "a", target}) {
#ifdef _WIN32
    EXPECT_TRUE(fs::is_directory(p)) << p;
    // SYSTEM and Administrators only, nothing inherited from above.
    if (!under_wine()) EXPECT_EQ(dacl_of(p), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << p;
#else
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
#endif
  }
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
