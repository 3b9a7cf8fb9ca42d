// The real server binary at its cap on open connections: prlimit gives it a
// low descriptor limit, so a few dozen Python clients (cap_scenarios.py),
// from several loopback addresses, fill its table. This test process moves
// into a private network namespace first; the server lives there with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/https.h"
#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;

const std::string kScenarios = TULKO_SOURCE_DIR "/tests/http/cap/cap_scenarios.py";
constexpr std::uint64_t kDescriptors = 128;  // a cap of 64

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

struct CappedServer {
  // `preload`: a library put in front of the server's own (LD_PRELOAD).
  explicit CappedServer(const std::string& preload = "", std::uint64_t descriptors = kDescriptors)
      : dir(testing::prepared_data_folder({
            {"nuvem", R"({"url":"https://nuvem.invalid","org":"teste","token":"t"})"},
            {"init", "{}"},
            {"tls", tls_identity_json(testing::make_test_identity())},
        })) {
    std::vector<std::pair<std::string, std::string>> env;
    if (!preload.empty()) {
      env.emplace_back("LD_PRELOAD", preload);
      // AddressSanitizer's runtime is then not the first library: allowed.
      const char* asan = std::getenv("ASAN_OPTIONS");
      env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    }
    const std::string limit = "--nofile=" + std::to_string(descriptors) + ":" + std::to_string(descriptors);
    server = std::make_unique<testing::ServerProcess>(dir, env, testing::kServerBinary,
                                                      std::vector<std::string>{"/usr/bin/prlimit", limit, "--"});
    // The scenarios open as many connections as the server will hold.
    setenv("TULKO_TEST_CAP", std::to_string(connection_limit(descriptors)).c_str(), 1);
  }
  ~CappedServer() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void run(const std::string& scenario) {
    ASSERT_TRUE(server->wait_log(testing::kListeningLine, 20s)) << server->log();
    testing::run_python_scenario(kScenarios, scenario, dir, *server);
  }

  std::string dir;
  std::unique_ptr<testing::ServerProcess> server;
};

// A connection whose handshake failed used to leave the table only after
// its socket had closed: a client accepted in between on the same
// descriptor number was taken for it and shut down by the cap. The closes
// are slowed down to hold that window open.
TEST(HttpsCapBinary, AFailedHandshakeNeverCostsTheNextClientItsConnection) {
  CappedServer s(TULKO_CLOSE_DELAY);
  s.run("failed_handshakes");
}

// One address filled the cap with connections kept busy reading slow heads
// and with silent ones: the staff's idle keep-alive connection was the one
// the next of them closed, and the staff's new connections were refused.
// Now that address's own connections go first, and a head read for longer
// than a head may take goes before any other.
TEST(HttpsCapBinary, OneAddressNeverHoldsTheCapFromTheOthers) {
  CappedServer s;
  s.run("one_address");
}

}  // namespace
}  // namespace local_server
