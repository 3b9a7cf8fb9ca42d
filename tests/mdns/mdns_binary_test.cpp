// The multicast DNS responder of the real server binary. This test process
// moves into a private network namespace (the server's); a second namespace,
// held by a sleeping child of this test, is joined to it by a veth pair:
// 10.77.0.1/24 on the server's side, 10.77.0.2/24 on the asker's. Nothing
// leaves the two namespaces.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;

const std::string kScenarios = TULKO_SOURCE_DIR "/tests/mdns/mdns_scenarios.py";
constexpr std::string_view kResponding = "INFO  [mdns] respondendo como tulko.local";

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

std::string sh(const std::string& command) {
  int status = 0;
  std::string out = testing::run_command(command + " 2>&1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ":\n" << out;
  return out;
}

// The asker's namespace: a child that sleeps in a namespace of its own,
// stopped by its pid.
class AskerNamespace {
 public:
  AskerNamespace() {
    pid_ = fork();
    if (pid_ == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(100ms);  // the child has unshared by then
    sh("ip link add va type veth peer name vb netns " + std::to_string(pid_));
    sh("ip addr add 10.77.0.1/24 dev va && ip link set va up");
    sh(enter() + " sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev vb && ip link set vb up'");
  }
  ~AskerNamespace() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The prefix that runs a command in the asker's namespace.
  std::string enter() const { return "nsenter -t " + std::to_string(pid_) + " -n"; }

 private:
  pid_t pid_ = -1;
};

std::string data_folder() { return testing::prepared_data_folder({{"init", "{}"}}); }

class MdnsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = data_folder();
    server_ = std::make_unique<testing::ServerProcess>(dir_);
    ASSERT_TRUE(server_->wait_log(kResponding, 20s)) << server_->log();
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A scenario of mdns_scenarios.py run in the asker's namespace.
  void scenario(const std::string& name) {
    const std::string out = sh(asker_.enter() + " /usr/bin/python3 " + kScenarios + " " + name + " " +
                               std::to_string(getpid()));
    EXPECT_NE(out.find("scenario ok"), std::string::npos) << out << "\nserver log:\n" << server_->log();
    EXPECT_EQ(server_->log().find("ERROR"), std::string::npos) << server_->log();
  }

  AskerNamespace asker_;
  std::string dir_;
  std::unique_ptr<testing::ServerProcess> server_;
};

TEST_F(MdnsBinary, DigResolvesTulkoLocal) {
  // The first check of the addresses has joined the group by now or soon.
  const std::string out = sh(asker_.enter() + " dig -p 5353 @10.77.0.1 tulko.local A +tries=3 +time=1");
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("tulko.local.\t\t120\tIN\tA\t10.77.0.1"), std::string::npos) << out;
  const std::string upper = sh(asker_.enter() + " dig -p 5353 @10.77.0.1 TULKO.LOCAL A +short +tries=3 +time=1");
  EXPECT_EQ(upper, "10.77.0.1\n");
}

TEST_F(MdnsBinary, DigGetsNoIpv6AtOnce) {
  // One try of at most 2 s: a resolver left to its time-out would fail here.
  const std::string out = sh(asker_.enter() + " dig -p 5353 @10.77.0.1 tulko.local AAAA +tries=1 +time=2");
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1"), std::string::npos) << out;
  EXPECT_NE(out.find(";; ANSWER SECTION:\ntulko.local.\t\t120\tIN\tNSEC\ttulko.local. A\n"), std::string::npos) << out;
  EXPECT_NE(out.find(";; ADDITIONAL SECTION:\ntulko.local.\t\t120\tIN\tA\t10.77.0.1\n"), std::string::npos) << out;
}

TEST_F(MdnsBinary, Queries) { scenario("queries"); }

TEST_F(MdnsBinary, ZeroconfCachesTheNsecAtOnce) { scenario("zeroconf"); }

TEST_F(MdnsBinary, GetentResolvesThroughAvahi) { scenario("getent"); }

TEST_F(MdnsBinary, TruncatedDatagramIsAReceiveError) {
  scenario("truncated");
  EXPECT_TRUE(server_->wait_log("WARN  [mdns] erro de recepção: ", 2s)) << server_->log();
}

// The lines of `needle` in the server's log.
std::size_t lines_with(testing::ServerProcess& server, std::string_view needle) {
  return testing::count_occurrences(server.log(), needle);
}

// The N of the first "N linhas omitidas" of the receive errors, 0 when none came.
std::uint64_t omitted_count(testing::ServerProcess& server) {
  const std::string log = server.log();
  const std::size_t at = log.find(" linhas omitidas ([mdns] erro de recepção)\n");
  if (at == std::string::npos) return 0;
  const std::size_t start = log.rfind(' ', at - 1) + 1;
  return std::stoull(log.substr(start, at - start));
}

TEST_F(MdnsBinary, OversizedDatagramsLogOneLinePerWindow) {
  scenario("oversized");
  EXPECT_EQ(lines_with(*server_, "WARN  [mdns] erro de recepção: "), 1u) << server_->log();
  // The count comes when the 10 s window has ended (at the flush thread's
  // turn, 5 s at most later).
  ASSERT_TRUE(server_->wait_log("linhas omitidas ([mdns] erro de recepção)", 20s)) << server_->log();
  const std::uint64_t omitted = omitted_count(*server_);
  EXPECT_GE(omitted, 1000u) << server_->log();
  EXPECT_LE(omitted, 1999u) << server_->log();
  EXPECT_EQ(lines_with(*server_, "WARN  [mdns] erro de recepção: "), 1u) << server_->log();
}

TEST_F(MdnsBinary, FailedRepliesHeldBack) {
  scenario("unreachable");
  ASSERT_TRUE(server_->wait_log("WARN  40 linhas omitidas ([mdns] falha ao responder)\n", 20s)) << server_->log();
  EXPECT_EQ(lines_with(*server_, "WARN  [mdns] falha ao responder: "), 10u) << server_->log();
}

TEST_F(MdnsBinary, NewAddressIsAnnouncedTwice) { scenario("announce"); }

TEST_F(MdnsBinary, InterfaceMadeAgainIsJoinedAgain) { scenario("relink"); }

TEST(MdnsPortHeld, ErrorLineAndNoResponder) {
  // 5353 taken without address reuse: the responder's bind fails.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5353);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string dir = data_folder();
  {
    testing::ServerProcess server(dir);
    EXPECT_TRUE(server.wait_log("ERROR [mdns] falha ao abrir a porta 5353: Address already in use", 20s))
        << server.log();
    EXPECT_TRUE(server.wait_log("[net] aguardando um endereço na rede", 5s)) << server.log();
    EXPECT_EQ(server.log().find(kResponding), std::string::npos) << server.log();
  }
  close(fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace local_server
