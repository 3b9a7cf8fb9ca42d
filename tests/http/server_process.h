// The real server binary as a child process of a test that has already moved
// into its private network namespace (`enter_private_netns`), with its
// standard error collected; and a data folder prepared for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace local_server::testing {

inline const std::string kServerBinary = TULKO_BINARY_DIR "/src/main/local-server";
inline constexpr std::string_view kListeningLine = "INFO  [https] servidor em https://tulko.local (porta 443)";

// Cloud settings that skip provisioning: a loopback address where nothing
// listens.
inline constexpr std::string_view kTestCloudSettings =
    R"({"url":"https://127.0.0.1:9","org":"teste","token":"token-de-teste-0123"})";

class ServerProcess {
 public:
  // `env`: extra variables (name, value) besides TULKO_DATA, and besides
  // TULKO_ENV and TULKO_SEED_FILE, which name files in the data folder unless
  // given here.
  // `binary`: another build of the server (the test build, say).
  // `launcher`: a program and its arguments that run the binary (its path
  // is added last), such as prlimit with a descriptor limit.
  explicit ServerProcess(const std::string& data_dir,
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         const std::string& binary = kServerBinary, const std::vector<std::string>& launcher = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string log();
  bool wait_log(std::string_view text, std::chrono::milliseconds within);
  // Ctrl+C: the server's own orderly stop. Its wait status.
  int interrupt();
  // Sends `sig` (SIGTERM: the service's stop) and waits; the wait status.
  int stop_with(int sig);
  // Waits for the server to end by itself; its wait status, or nothing when
  // it still runs after `within`.
  std::optional<int> wait_exit(std::chrono::milliseconds within);

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

// The peripherals' token the tests present, and config `impressora` holding
// its digest (for `prepared_data_folder`).
inline constexpr std::string_view kTestPeripheralToken = "perifericos-de-teste";
std::pair<std::string, std::string> peripheral_token_config();
// Runs `/usr/bin/python3 <script> <name> <data_dir>` against the running
// server; fails the test unless the script ends with "scenario ok", and
// checks every "EXPECT_LOG: <text>" line it printed against the server's log.
void run_python_scenario(const std::string& script, const std::string& name, const std::string& data_dir,
                         ServerProcess& server);

// A new data folder whose store holds `nuvem` (kTestCloudSettings) and the
// given config records, which may replace it (written by this process
// through the store, which it then keeps open).
std::string prepared_data_folder(const std::vector<std::pair<std::string, std::string>>& configs);

}  // namespace local_server::testing
