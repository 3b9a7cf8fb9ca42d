#include "server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "db/db.h"
#include "test_support.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server::testing {

ServerProcess::ServerProcess(const std::string& data_dir,
                             const std::vector<std::pair<std::string, std::string>>& env, const std::string& binary,
                             const std::vector<std::string>& launcher) {
  // Nothing of the machine's own: no settings file, no device seed.
  std::vector<std::pair<std::string, std::string>> set = {{"TULKO_DATA", data_dir},
                                                          {"TULKO_ENV", data_dir + "/tulko.env"},
                                                          {"TULKO_SEED_FILE", data_dir + "/device-seed"}};
  set.insert(set.end(), env.begin(), env.end());
  // The environment is made before the fork: the child of a process with
  // threads may only make async-signal-safe calls until its exec, and a
  // setenv there waits for good on an allocator lock another thread held
  // at the fork (a server started while another one logs).
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : set) {
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name + "="); });
    entries.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = launcher;
  args.push_back(binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipefd[1], STDERR_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(pipefd[1]);
  reader_ = std::thread([this, fd = pipefd[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> g(mu_);
      log_.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  });
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

std::string ServerProcess::log() {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

bool ServerProcess::wait_log(std::string_view text, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::interrupt() { return stop_with(SIGINT); }

int ServerProcess::stop_with(int sig) {
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::pair<std::string, std::string> peripheral_token_config() {
  const Digest32 digest = sha256(kTestPeripheralToken);
  const std::string hash = hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()});
  return {"impressora", "{\"hash\":\"" + hash + "\"}"};
}

void run_python_scenario(const std::string& script, const std::string& name, const std::string& data_dir,
                         ServerProcess& server) {
  int status = 0;
  const std::string out =
      run_command("/usr/bin/python3 " + script + " " + name + " " + data_dir + " 2>&1", &status);
  const std::string log = server.log();
  // The server's log beside a failure: a crash shows only there.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ":\n" << out << "\nserver log:\n" << log;
  EXPECT_NE(out.find("scenario ok"), std::string::npos) << "the scenario did not finish";
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    static constexpr std::string_view kMark = "EXPECT_LOG: ";
    if (!line.starts_with(kMark)) continue;
    std::string text = line.substr(kMark.size());
    if (text.ends_with("\\n")) text.replace(text.size() - 2, 2, "\n");
    EXPECT_NE(log.find(text), std::string::npos) << name << ": log line missing: " << text << "\n" << log;
  }
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string prepared_data_folder(const std::vector<std::pair<std::string, std::string>>& configs) {
  std::string dir = make_temp_dir("tulko-api");
  EXPECT_FALSE(open_database(dir).has_value());
  EXPECT_FALSE(config_put("nuvem", kTestCloudSettings).has_value());
  for (const auto& [id, json] : configs) EXPECT_FALSE(config_put(id, json).has_value());
  return dir;
}

}  // namespace local_server::testing
