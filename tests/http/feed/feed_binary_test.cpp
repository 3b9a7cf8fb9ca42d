// The updates feed and the administrator routes of the real server binary,
// driven by a Python HTTPS client (feed_scenarios.py): apps that poll see
// every change other apps write; administrators read the status document
// and the log. This test process moves into a private network namespace
// first; the server it starts lives there with it.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http/https.h"
#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

const std::string kScenarios = TULKO_SOURCE_DIR "/tests/http/feed/feed_scenarios.py";

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

// An installed server whose users belong to the organization "teste" (the
// hash form of the shared user seeds).
class FeedBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testing::prepared_data_folder({{"nuvem", R"({"url":"https://nuvem.invalid","org":"teste","token":"t"})"},
                                          {"init", "{}"},
                                          testing::peripheral_token_config(),
                                          {"tls", tls_identity_json(testing::make_test_identity())}});
    server_ = new ServerProcess(dir_);
    ASSERT_TRUE(server_->wait_log(testing::kListeningLine, 20s)) << server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // What the scenario printed.
  static std::string run_scenario(const std::string& name, const std::string& env = "") {
    int status = 0;
    const std::string out = testing::run_command(
        env + "/usr/bin/python3 " + kScenarios + " " + name + " " + dir_ + " 2>&1", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ":\n" << out;
    EXPECT_NE(out.find("scenario ok"), std::string::npos) << "the scenario did not finish:\n" << out;
    EXPECT_EQ(server_->log().find("ERROR"), std::string::npos) << server_->log();
    return out;
  }

  static inline std::string dir_;
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(FeedBinary, PollingAppsSeeEveryChangeOtherAppsWrite) { run_scenario("sync"); }
TEST_F(FeedBinary, AdministratorsReadStatusLogsAndAskForABackup) { run_scenario("admin"); }
// Real time: two writers and two pollers for 20 s (TULKO_FEED_SECONDS sets
// another length). Against a store that posted a change before it dropped
// the record's cached copy, every run of 20 s left apps holding old counters
// (3 to 12 old copies a run).
TEST_F(FeedBinary, PollsNeverLeaveAnAppBehindAnAcknowledgedWrite) {
  const std::string out = run_scenario("counters", "TULKO_FEED_SECONDS=${TULKO_FEED_SECONDS:-20} ");
  const std::size_t counts = out.find("counters:");
  if (counts != std::string::npos) std::printf("%s", out.substr(counts, out.find('\n', counts) - counts + 1).c_str());
}
// Real time: 30 s of flood.
TEST_F(FeedBinary, AFloodOfUnauthenticatedInputLeavesTheEarlierLines) { run_scenario("flood"); }

}  // namespace
}  // namespace local_server
