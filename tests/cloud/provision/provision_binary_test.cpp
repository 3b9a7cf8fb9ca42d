// A new server as a process: the test build given only a settings file, or
// paired by code, provisions itself with the stand-in cloud, restores the
// organization's records, obtains its certificate, serves HTTPS and proves
// its identity; its next start skips all of it. This test process moves into
// a private network namespace first; the servers and the fake live there.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.h"
#include "fake_cloud.h"
#include "json/json.h"
#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::FakeCloudOptions;
using testing::ServerProcess;

// The build supplies TULKO_BINARY_DIR as a string literal, which joins with the path after it.
const std::string kTestBuild = TULKO_BINARY_DIR "/src/main/local-server-test";

[[maybe_unused]] auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment(testing::enter_private_netns_with_route));

// 32 hex digits, the shortest challenge the route accepts, in both cases of letters.
const std::string kChallenge = "0123456789abcdef0123456789ABCDEF";

// GET /api/identidade on a new connection: (status, body).
std::pair<int, std::string> identity(const std::string& challenge) {
  // Each call has its own client, so several threads can call this at once. A failed connection,
  // send or read gives status 0, which no HTTP reply carries, and leaves the judgement to the
  // caller.
  testing::TlsClient client;
  if (!client.connect() || !client.send(testing::request("GET", "/api/identidade?desafio=" + challenge))) return {0, ""};
  auto reply = client.read_reply();
  return reply ? std::make_pair(reply->status, reply->body) : std::make_pair(0, std::string());
}

// Python's cryptography checks the proof against the public key it names.
bool verifies_in_python(const std::string& body, const std::string& challenge) {
  // A missing field becomes empty text. Python then lacks an argument, fails, and the result is
  // false.
  const std::string chave = json_get_string(body, "chave").value_or("");
  const std::string assinatura = json_get_string(body, "assinatura").value_or("");
  // Starts as a failure, so the result is true only if the command reports 0.
  int status = -1;
  const std::string out = testing::run_command(
      "/usr/bin/python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "k = serialization.load_der_public_key(bytes.fromhex(sys.argv[1]))\n"
      "k.verify(bytes.fromhex(sys.argv[2]), b\"tulko-desafio1\\n\" + sys.argv[3].encode(), ec.ECDSA(hashes.SHA256()))\n"
      "print(\"ok\")' " +
          chave + " " + assinatura + " " + challenge,
      &status);
  return status == 0 && out == "ok\n";
}

// Four lines, of which three are restored: the "nuvem" line names another organization and must
// not replace the server's own settings. The log is therefore expected to say 3 records.
const std::string kBackup =
    "produtos\tp1\t{\"nome\":\"Pão\"}\n"
    "usuarios\tu1\t{\"nome\":\"Ana\"}\n"
    "config\tnuvem\t{\"url\":\"https://outra.example\",\"org\":\"outra\",\"token\":\"x\"}\n"
    "config\tperfil\t{\"nome\":\"Casa do Pão\"}\n";

// Each test starts a server on an empty data folder with its own source of settings. It runs
// first_start_serves_and_proves, stops the server, and in the two full cases goes on to
// stored_and_skipped_next_time, which compares with the key kept in chave_.
class NewServer : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCloudOptions options;
    // The same token is written out in the settings file, the environment, the pairing reply and
    // the expected record, so a change here has to reach all of them.
    options.token = "segredo-de-teste-0123";
    options.port = 9443;  // the test build's default cloud address
    fake_ = std::make_unique<FakeCloud>(options);
    ASSERT_TRUE(fake_->running());
    std::ofstream(fake_->dir() + "/restore.txt", std::ios::binary) << kBackup;
    dir_ = testing::make_temp_dir("tulko-novo");
  }
  void TearDown() override {
    // The port is fixed, so the fake has to be gone before the next test creates its own.
    fake_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The first start up to HTTPS, then the checks every new server passes.
  void first_start_serves_and_proves(ServerProcess& server) {
    // The wait is long because the paired server also spends its pause between two presentations
    // in it.
    ASSERT_TRUE(server.wait_log(testing::kListeningLine, 60s)) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("INFO  [inicio] banco restaurado: 3 registro(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  [inicio] certificado do HTTPS local recebido"), std::string::npos) << log;

    // 16 first proofs at once: one key made and stored.
    std::vector<std::pair<int, std::string>> replies(16);
    std::vector<std::thread> threads;
    // The replies are sized beforehand and each thread fills its own element, so no lock is
    // needed.
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { replies[i] = identity(kChallenge); });
    for (auto& t : threads) t.join();
    std::set<std::string> keys;
    for (const auto& [status, body] : replies) {
      EXPECT_EQ(status, 200) << body;
      keys.insert(json_get_string(body, "chave").value_or(""));
    }
    // A reply without a key would add an empty text to the set, so a size of 1 also catches a mix
    // of good and failed replies.
    EXPECT_EQ(keys.size(), 1u);
    chave_ = *keys.begin();
    EXPECT_TRUE(verifies_in_python(replies[0].second, kChallenge)) << replies[0].second;
    EXPECT_EQ(replies[0].second, identity(kChallenge).second);  // deterministic
    // 31 characters, one below the minimum.
    EXPECT_EQ(identity(std::string(31, 'a')), std::make_pair(400, std::string("desafio invalido")));
    EXPECT_EQ(fake_->violations(), "");
  }

  // Stored by the first start; the next start skips provisioning.
  void stored_and_skipped_next_time(const std::string& url) {
    // This process opens the server's own data folder, so callers end the server's scope before
    // calling this.
    ASSERT_FALSE(open_database(dir_));
    // Address, organization and token are those of the first start, not those in the backup's
    // "nuvem" line.
    EXPECT_EQ(config_get("nuvem"), R"({"url":")" + url + R"(","org":"org-teste","token":"segredo-de-teste-0123"})");
    EXPECT_EQ(config_get("perfil"), R"({"nome":"Casa do Pão"})");
    EXPECT_TRUE(config_get("rede"));
    EXPECT_TRUE(lock_db().get_record(Collection::Produtos, "p1").value());

    // No settings are passed this time, so the server has only the stored records to work with.
    ServerProcess again(dir_, {}, kTestBuild);
    ASSERT_TRUE(again.wait_log(testing::kListeningLine, 30s)) << again.log();
    // Every provisioning step logs with this tag, so its absence shows that none of them ran.
    EXPECT_EQ(again.log().find("[inicio]"), std::string::npos) << again.log();
    auto [status, body] = identity(kChallenge);
    EXPECT_EQ(status, 200);
    // The key must outlast the restart, since it is what identifies this server.
    EXPECT_EQ(json_get_string(body, "chave"), chave_);
    EXPECT_EQ(WEXITSTATUS(again.interrupt()), 0);
  }

  std::unique_ptr<FakeCloud> fake_;
  std::string dir_;
  std::string chave_;
};

TEST_F(NewServer, GivenOnlyASettingsFile) {
  // The name is the data folder's with ".env" added, so the file lies beside the folder. The
  // teardown does not reach it, and the test removes it itself.
  const std::string env = dir_ + ".env";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(env) << "TULKO_CLOUD_URL=" << fake_->url() << "\nTULKO_ORG_ID=org-teste\n"
                     << "TULKO_ORG_TOKEN=segredo-de-teste-0123\nTULKO_WIFI_SSID=Restaurante\n"
                     << "TULKO_AP_PASSWORD=senhadoap\nTULKO_PRINTER_TOKEN=" << std::string(32, 'p') << "\n";
  {
    ServerProcess server(dir_, {{"TULKO_ENV", env}}, kTestBuild);
    first_start_serves_and_proves(server);
    EXPECT_NE(server.log().find("INFO  [inicio] servidor sem configuração: lendo " + env), std::string::npos);
    EXPECT_EQ(WEXITSTATUS(server.interrupt()), 0);
  }
  stored_and_skipped_next_time(fake_->url());
  // Present because the settings file carries a printer token. The store read here is the one
  // opened by the check above.
  EXPECT_TRUE(config_get("impressora"));
  fs::remove(env);
}

// A settings path that is a folder reads as an unreadable file: the
// environment alone supplies the settings, and nothing aborts the server.
TEST_F(NewServer, SettingsPathThatIsAFolderIsUnreadable) {
  const std::string env = dir_ + ".env";
  fs::create_directories(env);
  {
    ServerProcess server(dir_, {{"TULKO_ENV", env}}, kTestBuild);
    // With no file and no variables the cloud address is the setting reported as missing. The
    // server then waits to try again instead of exiting.
    ASSERT_TRUE(server.wait_log("[inicio] defina TULKO_CLOUD_URL em " + env + "; nova tentativa em 30 s", 30s))
        << server.log();
    // Still running half a second after the message; the interrupt below then ends it in the
    // middle of its pause with code 0.
    EXPECT_FALSE(server.wait_exit(500ms)) << server.log();
    EXPECT_EQ(WEXITSTATUS(server.interrupt()), 0);
  }
  {
    // The same data folder again: the first server stored no settings, so this one goes through
    // the complete first start.
    ServerProcess server(dir_,
                         {{"TULKO_ENV", env}, {"TULKO_CLOUD_URL", fake_->url()}, {"TULKO_ORG_ID", "org-teste"},
                          {"TULKO_ORG_TOKEN", "segredo-de-teste-0123"}, {"TULKO_WIFI_SSID", "Restaurante"},
                          {"TULKO_AP_PASSWORD", "senhadoap"}},
                         kTestBuild);
    first_start_serves_and_proves(server);
    EXPECT_EQ(WEXITSTATUS(server.interrupt()), 0);
  }
  // The folder is empty, so a plain remove is enough.
  fs::remove(env);
}

TEST_F(NewServer, PairedByCode) {
  // The first presentation is told to wait and the second receives the settings, so the test
  // passes through both states of the pairing.
  fake_->script(R"({"routes":{"POST /api/dispositivo":[{"json":{"estado":"aguardando"}},
      {"json":{"estado":"configurado","org":"org-teste","token":"segredo-de-teste-0123","apSenha":"senhadoap",
               "wifi":{"ssid":"Restaurante","senha":"senha-wifi"}}}]}})");
  {
    // The wait between presentations is the real 15 s.
    ServerProcess server(dir_, {}, kTestBuild);
    ASSERT_TRUE(server.wait_log("aguardando a organização", 30s)) << server.log();
    // The code file exists only while the pairing is pending; after the configuration has arrived
    // it must be gone.
    EXPECT_TRUE(fs::exists(dir_ + "/codigo"));
    first_start_serves_and_proves(server);
    EXPECT_NE(server.log().find("INFO  [inicio] organização org-teste recebida da nuvem"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ + "/codigo"));
    EXPECT_EQ(WEXITSTATUS(server.interrupt()), 0);
  }
  // The pairing reply names no address, so the stored one is the test build's default.
  stored_and_skipped_next_time("https://127.0.0.1:9443");
  EXPECT_FALSE(config_get("impressora"));
  // "apSsid" is not in the reply, so the server supplies "Tulko" itself; the other three values
  // come from the reply.
  EXPECT_EQ(config_get("rede"), R"({"ssid":"Restaurante","senha":"senha-wifi","apSsid":"Tulko","apSenha":"senhadoap"})");
}

// The identity route's refusals; a stored secret that cannot sign is 503.
TEST(IdentityRoute, Replies) {
  // With a TLS identity already stored the server can listen at once. The identity record is valid
  // hex, so it is loaded and not replaced, and fails only when it has to sign.
  const std::string dir = testing::prepared_data_folder(
      {{"tls", tls_identity_json(testing::make_test_identity())},
       {"identidade", R"({"chave":"3003020101","pub":"3000"})"}});
  ServerProcess server(dir, {}, kTestBuild);
  ASSERT_TRUE(server.wait_log(testing::kListeningLine, 30s)) << server.log();
  // A 503 means the challenge was accepted and signing failed; a 400 means it was refused before
  // that. Lengths of 32 and 128 are accepted, 31 and 129 are not, and neither is a character
  // outside hex. A method other than GET, or a GET with a body, gives 405 with an empty reply and
  // a closed connection.
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
    bool closes;
  } cases[] = {
      {"GET", "/api/identidade?desafio=" + kChallenge, "", 503, "chave do aparelho inválida", false},
      {"GET", "/api/identidade?desafio=" + std::string(128, 'F'), "", 503, "chave do aparelho inválida", false},
      {"GET", "/api/identidade", "", 400, "desafio invalido", false},
      {"GET", "/api/identidade?desafio=" + std::string(31, 'a'), "", 400, "desafio invalido", false},
      {"GET", "/api/identidade?desafio=" + std::string(129, 'a'), "", 400, "desafio invalido", false},
      {"GET", "/api/identidade?desafio=" + std::string(31, 'a') + "g", "", 400, "desafio invalido", false},
      {"POST", "/api/identidade?desafio=" + kChallenge, "", 405, "", true},
      {"GET", "/api/identidade?desafio=" + kChallenge, "x", 405, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60) + " " + c.body);
    testing::TlsClient client;
    ASSERT_TRUE(client.connect());
    // The header is sent only with a body, so the other requests announce none.
    const std::string extra = c.body.empty() ? "" : "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    ASSERT_TRUE(client.send(testing::request(c.method, c.target, extra) + c.body));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.text);
    // Also checks the cases that must stay open: there the wait has to run out without a close, so
    // a refused challenge does not cost the client its connection.
    EXPECT_EQ(client.wait_closed(500).has_value(), c.closes);
  }
  EXPECT_EQ(WEXITSTATUS(server.interrupt()), 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace local_server
