// The log-in and the record API of the real server binary, driven by a
// Python HTTPS client (api_scenarios.py). This test process moves into a
// private network namespace first; the server it starts lives there with it.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "db/db.h"
#include "http/https.h"
#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

const std::string kScenarios = TULKO_SOURCE_DIR "/tests/http/db_api/api_scenarios.py";

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

using Configs = std::vector<std::pair<std::string, std::string>>;

// Cloud settings keep the boot from pairing with the cloud (there is no route
// out of the namespace anyway).
const std::string kNuvemOrg = R"({"url":"https://nuvem.invalid","org":"teste","token":"t"})";
const std::string kNuvemNoOrg = R"({"url":"https://nuvem.invalid","token":"t"})";

struct RunningServer {
  std::string dir;
  std::unique_ptr<ServerProcess> process;

  RunningServer(Configs configs, const Configs& env = {}) {
    configs.emplace_back("tls", tls_identity_json(testing::make_test_identity()));
    dir = testing::prepared_data_folder(configs);
    process = std::make_unique<ServerProcess>(dir, env);
  }
  ~RunningServer() {
    process.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ready() { return process->wait_log(testing::kListeningLine, 20s); }
};

// Runs one scenario; fails the test on a failed check, and checks every log
// line the scenario announced.
void run_scenario(RunningServer& server, const std::string& name) {
  testing::run_python_scenario(kScenarios, name, server.dir, *server.process);
}

// The scenario on an installed server of its own: the lockout and the log's
// windows are the process's, so what one scenario locks or floods stays there.
void run_on_own_installed_server(const std::string& name) {
  RunningServer server({{"nuvem", kNuvemOrg}, {"init", "{}"}});
  ASSERT_TRUE(server.ready()) << server.process->log();
  run_scenario(server, name);
}

// The whole first use of a new server: installation PIN, first manager,
// `init`, then the manager's tabs and orders.
TEST(ApiBinary, NewServerFirstUserEndToEnd) {
  RunningServer server({{"nuvem", kNuvemNoOrg}, {"setup", R"({"passo":1})"}});
  ASSERT_TRUE(server.ready()) << server.process->log();
  // Read before the scenario, which ends the installation and so the file.
  std::string pin;
  {
    std::ifstream in(server.dir + "/instalacao");
    in >> pin;
  }
  ASSERT_EQ(pin.size(), 4u);
  run_scenario(server, "first_user");
  // The PIN itself never reaches the log.
  const std::string log = server.process->log();
  std::size_t at = 0;
  while ((at = log.find("PIN de instal", at)) != std::string::npos) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line, "PIN de instalação em " + server.dir + "/instalacao") << "the PIN is only ever pointed to";
    ++at;
  }
}

TEST(ApiBinary, InstallationPinFromTheEnvironmentAndLockout) {
  RunningServer server({{"nuvem", kNuvemNoOrg}}, {{"TULKO_INSTALL_PIN", "4821"}});
  ASSERT_TRUE(server.ready()) << server.process->log();
  run_scenario(server, "lockout");
  EXPECT_EQ(server.process->log().find("4821"), std::string::npos) << "the PIN is never logged";
}

// Session limits and the lockout per name and per address, from several
// source addresses, on a server of its own (it locks names and addresses).
TEST(ApiBinary, LoginLimitsPerUserNameAndAddress) {
  run_on_own_installed_server("login_limits");
}

// A flood of wrong PINs leaves ten lines and one count of the rest, which
// names the real names tried before the made-up ones; on a server of its own
// (the log's window and the lockout are the process's).
TEST(ApiBinary, WrongPinFloodCountNamesRealNamesFirst) {
  run_on_own_installed_server("pin_flood_log");
}

// Wrong PINs for names with and without a record, over HTTPS: the same time.
TEST(ApiBinary, UnknownNameAnswersAsSlowlyAsAWrongPin) {
  run_on_own_installed_server("refusal_timing");
}

// Failures on made-up names from many addresses lock no user, while a
// user's own failures and an address that keeps trying still lock; on a
// server of its own.
TEST(ApiBinary, MadeUpNamesLockNoUser) {
  run_on_own_installed_server("made_up_names_lock_no_user");
}

// A flooding address among many that failed locks only itself.
TEST(ApiBinary, AddressFloodLocksOnlyItself) {
  run_on_own_installed_server("address_flood_locks_only_itself");
}

// A user's refused writes are limited in the log per user.
TEST(ApiBinary, RefusedWritesLimitedInTheLogPerUser) {
  run_on_own_installed_server("refused_writes_log");
}

// A discount approval racing a new request; on a server of its own, as the
// refusals it checks in the log are limited per user.
TEST(ApiBinary, DiscountApprovalAnswersTheRequestStored) { run_on_own_installed_server("discount_race"); }

// One installed server for the record API scenarios.
class RecordApiBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RunningServer({{"nuvem", kNuvemOrg}, {"init", "{}"}});
    ASSERT_TRUE(server_->ready()) << server_->process->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static RunningServer* server_;
};
RunningServer* RecordApiBinary::server_ = nullptr;

TEST_F(RecordApiBinary, LogInByEveryHashForm) { run_scenario(*server_, "login_forms"); }
TEST_F(RecordApiBinary, StatusesAndTexts) { run_scenario(*server_, "statuses"); }
TEST_F(RecordApiBinary, WhatClientsSee) { run_scenario(*server_, "views"); }
TEST_F(RecordApiBinary, WriteRulesRefuseAndLog) { run_scenario(*server_, "write_rules"); }
TEST_F(RecordApiBinary, StaleWriteCannotUndoACancel) { run_scenario(*server_, "cancel_race"); }
TEST_F(RecordApiBinary, BillCloseAndCashRegisterRights) { run_scenario(*server_, "bill_close"); }
TEST_F(RecordApiBinary, RacingDevicesKeepBillsWhole) { run_scenario(*server_, "device_races"); }
TEST_F(RecordApiBinary, SnapshotInSeveralChunks) { run_scenario(*server_, "snapshot"); }
TEST_F(RecordApiBinary, AuditBatchesAndRanges) { run_scenario(*server_, "audit"); }
TEST_F(RecordApiBinary, SequencesFromConcurrentClients) { run_scenario(*server_, "sequences"); }

}  // namespace
}  // namespace local_server
