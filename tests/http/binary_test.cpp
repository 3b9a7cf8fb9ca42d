// The real server binary: this test process moves into a private network
// namespace first, and the server it starts lives there with it, so port 443
// is bound for real and nothing leaves the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "db/db.h"
#include "http/app_page_data.h"
#include "http/https.h"
#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TlsClient;
using testing::request;

using testing::ServerProcess;
constexpr std::string_view kListening = testing::kListeningLine;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

// Cloud settings keep the boot from pairing with the cloud; there is no route
// out of this namespace anyway.
const std::pair<std::string, std::string> kNuvem = {"nuvem", R"({"url":"https://nuvem.invalid","org":"teste","token":"t"})"};

TEST(HttpsBinary, ServesTheAppPageAndClosesASilentConnectionAfterTenSeconds) {
  TlsIdentity identity = testing::make_test_identity();
  std::string dir = testing::prepared_data_folder({kNuvem, {"tls", tls_identity_json(identity)}});
  ServerProcess server(dir);
  ASSERT_TRUE(server.wait_log(kListening, 10s)) << server.log();

  TlsClient c;
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send(request("GET", "/")));
  auto page = c.read_reply();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("ETag"), "\"" + std::string(kBuildTag) + "\"");
  EXPECT_EQ(page->body, app_page_bytes());
  ASSERT_TRUE(c.send(request("GET", "/favicon.ico")));
  auto icon = c.read_reply();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 204);

  // The real first-request wait: nothing sent after the handshake.
  TlsClient silent;
  ASSERT_TRUE(silent.connect());
  auto closed = silent.wait_closed(13000);
  ASSERT_TRUE(closed) << "not closed after 13 s";
  EXPECT_GE(*closed, 9800ms);
  EXPECT_LE(*closed, 11000ms);

  EXPECT_EQ(server.log().find("[https] porta"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(server.interrupt()), 0);
  std::filesystem::remove_all(dir);
}

TEST(HttpsBinary, WithoutACertificateNoPortOpens) {
  std::string dir = testing::prepared_data_folder({kNuvem});
  ServerProcess server(dir);
  ASSERT_TRUE(server.wait_log("WARN  [https] sem certificado: o app só volta depois de a nuvem emitir um", 10s))
      << server.log();
  std::this_thread::sleep_for(300ms);
  TlsClient c;
  EXPECT_FALSE(c.connect_tcp());
  EXPECT_EQ(server.log().find("[https] servidor em"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(server.interrupt()), 0);
  std::filesystem::remove_all(dir);
}

TEST(HttpsBinary, UnusableCertificateIsLoggedAndNoPortOpens) {
  TlsIdentity identity = testing::make_test_identity();
  identity.chave = testing::make_test_identity().chave;  // the key of another pair
  std::string dir = testing::prepared_data_folder({kNuvem, {"tls", tls_identity_json(identity)}});
  ServerProcess server(dir);
  ASSERT_TRUE(server.wait_log("WARN  [https] certificado ou chave do HTTPS inválidos", 10s)) << server.log();
  TlsClient c;
  EXPECT_FALSE(c.connect_tcp());
  EXPECT_EQ(WEXITSTATUS(server.interrupt()), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace local_server
