// Printing through the real server binary: the print station's routes, the
// queue printing what apps write, and the administrator routes, driven by a
// Python client (print_scenarios.py). The test process moves into a private
// network namespace first; the server, a CUPS spooler of its own and the
// client's loopback printers live there with it.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "http/https.h"
#include "printer_peers.h"
#include "server_process.h"
#include "test_support.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;

const std::string kScenarios = TULKO_SOURCE_DIR "/tests/printers/print_scenarios.py";
const std::string kToken = "token-das-estacoes-de-teste";

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(testing::enter_private_netns()) << "needs root for a private network namespace";
  }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

struct PrintServer {
  std::unique_ptr<testing::CupsServer> cups;
  std::string dir;
  std::unique_ptr<testing::ServerProcess> process;

  PrintServer() {
    // The server reaches the spooler as libcups does: CUPS_SERVER, inherited.
    cups = std::make_unique<testing::CupsServer>(testing::make_temp_dir("tulko-cups"));
    EXPECT_TRUE(cups->ok) << cups->error_log();
    EXPECT_TRUE(cups->add_raw_queue("tulko-raw", "127.0.0.1:9"));
    const Digest32 digest = sha256(kToken);
    dir = testing::prepared_data_folder(
        {{"nuvem", R"({"url":"https://nuvem.invalid","org":"teste","token":"t"})"},
         {"init", "{}"},
         {"impressora", R"({"hash":")" + hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "\"}"},
         {"tls", tls_identity_json(testing::make_test_identity())}});
    process = std::make_unique<testing::ServerProcess>(dir);
  }
  ~PrintServer() {
    process.reset();
    cups.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void run_scenario(PrintServer& server, const std::string& name) {
  ASSERT_TRUE(server.process->wait_log(testing::kListeningLine, 20s)) << server.process->log();
  testing::run_python_scenario(kScenarios, name, server.dir, *server.process);
}

TEST(PrintBinary, StationGetsOnlyWhatTheServerDoesNotServe) {
  PrintServer server;
  run_scenario(server, "station");
}

TEST(PrintBinary, TicketsPrintByteForByteAndFailuresWait) {
  PrintServer server;
  run_scenario(server, "printing");
}

// About a minute: the printer reads nothing for 60 s, in real time.
TEST(PrintBinary, AStalledPrinterCutsOncePerCopyAndHoldsNoOtherPrinter) {
  PrintServer server;
  run_scenario(server, "stall");
}

TEST(PrintBinary, AdministratorRoutes) {
  PrintServer server;
  run_scenario(server, "admin");
}

}  // namespace
}  // namespace local_server
