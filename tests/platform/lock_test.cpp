// The data folder's lock file: one holder at a time, and gone with the
// process that held it, however it ended.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace local_server {
namespace {

namespace fs = std::filesystem;
using platform::FolderHold;

std::string temp_folder() {
  std::string tmpl = platform::path_utf8(fs::temp_directory_path() / "tulko-lock-XXXXXX");
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(DataFolderLock, OneHolderAtATime) {
  const std::string dir = temp_folder();
  const std::string lock = platform::path_utf8(platform::fs_path(dir) / "instancia.lock");
  ASSERT_EQ(platform::hold_lock_file(lock), FolderHold::Held);
  struct Case {
    const char* what;
    std::string path;
    FolderHold expected;
  };
  const std::vector<Case> cases = {
      {"the same file again", lock, FolderHold::Busy},
      {"and once more", lock, FolderHold::Busy},
      {"another folder's file", platform::path_utf8(platform::fs_path(dir) / "outra.lock"), FolderHold::Held},
      {"a folder that is not there", platform::path_utf8(platform::fs_path(dir) / "nada" / "instancia.lock"),
       FolderHold::Failed},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::hold_lock_file(c.path), c.expected) << c.what;
  std::error_code ec;
  fs::remove_all(platform::fs_path(dir), ec);
}

#ifndef _WIN32
// A holder that starts a program and is then killed: the lock goes with it,
// not with the program it left running.
TEST(DataFolderLock, GoesWithAKilledHolderAndNotToItsChildren) {
  const std::string dir = temp_folder();
  const std::string lock = dir + "/instancia.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (platform::hold_lock_file(lock) != FolderHold::Held) ::_exit(2);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(ready[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t left_running = -1;
  ASSERT_EQ(::read(ready[0], &left_running, sizeof left_running), static_cast<ssize_t>(sizeof left_running));
  ::close(ready[0]);
  // Until its exec the started program shares the holder's descriptor.
  for (int i = 0; i < 1000 && platform::read_file("/proc/" + std::to_string(left_running) + "/comm", 64) != "sleep\n";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(platform::hold_lock_file(lock), FolderHold::Busy);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(::kill(left_running, 0), 0) << "the started program still runs";
  EXPECT_EQ(platform::hold_lock_file(lock), FolderHold::Held);
  ::kill(left_running, SIGKILL);  // not our child: the system reaps it
  std::error_code ec;
  fs::remove_all(dir, ec);
}
#endif

}  // namespace
}  // namespace local_server
