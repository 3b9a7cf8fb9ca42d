// The radio receivers' link, bell calls and the radio routes of the real
// server binary, driven by Python receivers and apps (receptor_scenarios.py).
// This test process moves into a private network namespace first; the
// server it starts lives there with it. One server per scenario.
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "http/https.h"
#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;

const std::string kScenarios = TULKO_SOURCE_DIR "/tests/http/receptor/receptor_scenarios.py";

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

// Runs one scenario against a fresh server; checks every log line the
// scenario announced ("EXPECT_LOG: ") and every one it ruled out ("NO_LOG: ").
void run_scenario(const std::string& name) {
  const std::string dir = testing::prepared_data_folder({
      {"nuvem", R"({"url":"https://nuvem.invalid","org":"teste","token":"t"})"},
      {"init", "{}"},
      {"tls", tls_identity_json(testing::make_test_identity())},
      testing::peripheral_token_config(),
  });
  auto server = std::make_unique<testing::ServerProcess>(dir);
  ASSERT_TRUE(server->wait_log(testing::kListeningLine, 20s)) << server->log();

  int status = 0;
  const std::string out = testing::run_command(
      "/usr/bin/python3 " + kScenarios + " " + name + " " + dir + " " + std::string(testing::kTestPeripheralToken) +
          " 2>&1",
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\nserver log:\n" << server->log();
  EXPECT_NE(out.find("scenario ok"), std::string::npos) << out;

  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    static constexpr std::string_view kExpect = "EXPECT_LOG: ";
    static constexpr std::string_view kNo = "NO_LOG: ";
    if (line.starts_with(kExpect)) {
      const std::string text = line.substr(kExpect.size());
      EXPECT_TRUE(server->wait_log(text, 2s)) << "log line missing: " << text << "\n" << server->log();
    } else if (line.starts_with(kNo)) {
      const std::string text = line.substr(kNo.size());
      EXPECT_EQ(server->log().find(text), std::string::npos) << "unexpected log line: " << text << "\n"
                                                             << server->log();
    }
  }
  // A text inside a line may read "ERROR"; no line is one.
  std::istringstream log(server->log());
  for (std::string line; std::getline(log, line);) {
    const std::size_t level = line.find("] ");
    EXPECT_NE(line.compare(level == std::string::npos ? 0 : level + 2, 5, "ERROR"), 0) << line;
  }

  server.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(ReceptorBinary, TokenHeadersRoutesAndFrequency) { run_scenario("link"); }
TEST(ReceptorBinary, SixteenReceiversAndReplacement) { run_scenario("limits"); }
TEST(ReceptorBinary, SilencePingsAndFrequencyResend) { run_scenario("timers"); }
TEST(ReceptorBinary, BellCallsReachTheFeed) { run_scenario("calls"); }
TEST(ReceptorBinary, SixteenCodesAReportAndBellsFollowTheStore) { run_scenario("many_codes"); }
TEST(ReceptorBinary, ABellLabelCannotForgeALogLine) { run_scenario("forged"); }
TEST(ReceptorBinary, Sweeps) { run_scenario("sweep"); }
TEST(ReceptorBinary, StalledReceiverLosesTheFifthCommand) { run_scenario("stall"); }

}  // namespace
}  // namespace local_server
