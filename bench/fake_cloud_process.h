// The stand-in cloud (tests/cloud/fake) for the benchmarks: a child process
// with a folder of its own, stopped by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cloud/client.h"

namespace local_server::bench {

// The fake as a child process with a folder of its own; stopped by its pid.
class Fake {
 public:
  Fake() {
    char pattern[] = "/tmp/tulko-bench-nuvem.XXXXXX";
    dir_ = mkdtemp(pattern);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const std::string script = TULKO_SOURCE_DIR "/tests/cloud/fake/fake_cloud.py";
      const std::string ca = TULKO_BINARY_DIR "/test-ca";
      const std::string labels = TULKO_BINARY_DIR "/src/cloud/labels.json";
      execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--dir", dir_.c_str(), "--ca-dir", ca.c_str(),
            "--labels", labels.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(dir_ + "/ready");
      int port = 0;
      if (in >> port) port_ = port;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Fake() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CloudEndpoint endpoint() const {
    return *parse_cloud_url("https://127.0.0.1:" + std::to_string(port_), "org-teste", "segredo-teste");
  }
  bool running() const { return port_ != 0; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace local_server::bench
