// The voice relay of the real server binary, driven by Python WebSocket
// clients (voz_scenarios.py) that log in through POST /api/sessao. This test
// process moves into a private network namespace first; the server it starts
// lives there with it.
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

const std::string kScenarios = TULKO_SOURCE_DIR "/tests/http/voz/voz_scenarios.py";

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

TEST(VozBinary, RelayBetweenLoggedInDevices) {
  // Cloud settings with an organization keep the boot from pairing.
  const std::string dir = testing::prepared_data_folder({
      {"nuvem", R"({"url":"https://nuvem.invalid","org":"teste","token":"t"})"},
      {"init", "{}"},
      {"tls", tls_identity_json(testing::make_test_identity())},
  });
  auto server = std::make_unique<testing::ServerProcess>(dir);
  ASSERT_TRUE(server->wait_log(testing::kListeningLine, 20s)) << server->log();

  int status = 0;
  const std::string out = testing::run_command("/usr/bin/python3 " + kScenarios + " relay " + dir + " 2>&1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("scenario ok"), std::string::npos) << out;

  // Every log line the scenario announced, once the server wrote it.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    static constexpr std::string_view kMark = "EXPECT_LOG: ";
    if (!line.starts_with(kMark)) continue;
    std::string text = line.substr(kMark.size());
    if (text.ends_with("\\n")) text.replace(text.size() - 2, 2, "\n");
    EXPECT_TRUE(server->wait_log(text, 2s)) << "log line missing: " << text << "\n" << server->log();
  }
  EXPECT_EQ(server->log().find("WARN  [voz]"), std::string::npos) << server->log();

  server.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace local_server
