// The whole self-update with the test build: a copy of `local-server-test`
// in a folder of its own is offered 0.2.152, whose image is its own bytes
// signed with this build's test key; it installs it, ends with
// `atualizacao`, and its next start names the reason. A tampered image is
// refused and the program keeps running. This test process moves into a
// private network namespace first; the servers and the fake live there.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "http/https.h"
#include "json/json.h"
#include "server_process.h"
#include "test_image.h"
#include "namespace_environment.h"
#include "test_support.h"
#include "util/hex.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::ServerProcess;

// The cloud loop starts once the machine has an address.
[[maybe_unused]] auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment(testing::enter_private_netns_with_route));

constexpr std::string_view kPin = "4321";

// One request as the installation session (PIN log-in first), on new
// connections; the reply's status and body.
std::pair<int, std::string> as_administrator(std::string_view method, std::string_view path, std::string_view body) {
  auto ask = [](const std::string& bytes) -> std::optional<testing::HttpReply> {
    testing::TlsClient client;
    if (!client.connect() || !client.send(bytes)) return std::nullopt;
    return client.read_reply();
  };
  const std::string login = R"({"usuario":"gerente","pin":")" + std::string(kPin) + R"("})";
  auto session = ask(testing::request("POST", "/api/sessao", "Content-Type: application/json\r\n", login));
  if (!session || session->status != 200) return {0, {}};
  const std::string token = json_get_string(session->body, "sessao").value_or("");
  auto reply = ask(testing::request(method, path, "Authorization: Bearer " + token + "\r\n", body));
  if (!reply) return {0, {}};
  return {reply->status, reply->body};
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.running());
    dir_ = fs::path(fake_.dir()) / "programa";
    fs::create_directories(dir_);
    program_ = (dir_ / "local-server-test").string();
    fs::copy_file(TULKO_BINARY_DIR "/src/main/local-server-test", program_);
    ::chmod(program_.c_str(), 0755);
    image_ = testing::read_file(program_);
    data_ = testing::prepared_data_folder(
        {{"nuvem", fmt::format(R"({{"url":"{}","org":"{}","token":"{}"}})", fake_.url(), fake_.options().org,
                               fake_.options().token)},
         {"tls", tls_identity_json(testing::make_test_identity())}});
  }
  // The reply offers the version (and the table-links key); the desktop
  // route serves `served`.
  void offer(const DesktopAnnouncement& a, const std::string& served) {
    testing::write_file(dir_ / "imagem", served);
    fake_.script(fmt::format(
        R"({{"routes":{{"POST /api/esp/sync":[{{"body":{}}}],"GET /api/desktop/windows/{}":[{{"file":{}}}]}}}})",
        json_quote(R"({"intervalo":10,"mesas":"chave-das-mesas","firmware":)" + testing::announcement_json(a) + "}"),
        a.versao,
        json_quote((dir_ / "imagem").string())));
  }

  FakeCloud fake_;
  fs::path dir_;
  std::string program_, image_, data_;
};

TEST_F(SelfUpdate, InstallsItsOwnImageAndComesBackOnIt) {
  offer(testing::announce_image("0.2.152", image_), image_);
  {
    ServerProcess server(data_, {}, program_);
    const auto status = server.wait_exit(90s);
    ASSERT_TRUE(status) << server.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("INFO  [nuvem] desktop 0.2.152 disponível (atual 0.2.151)"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  [atualização] baixando a versão 0.2.152 ("), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  [atualização] imagem nova em " + program_), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  [atualização] versão 0.2.152 instalada; reiniciando"), std::string::npos) << log;
  }
  EXPECT_EQ(testing::read_file(data_ + "/saida"), "atualizacao");
  EXPECT_TRUE(fs::exists(program_ + ".anterior"));
  EXPECT_FALSE(fs::exists(program_ + ".novo"));
  EXPECT_EQ(testing::read_file(program_), image_);
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  EXPECT_EQ(fake_.violations(), "");

  // The next start: the reason in its log, the leftover step, no new offer.
  fake_.script("{}");
  ServerProcess again(data_, {}, program_);
  EXPECT_TRUE(again.wait_log("INFO  [boot] ======== reinício: atualização ========", 20s)) << again.log();
  EXPECT_TRUE(again.wait_log("INFO  [atualização] versão 0.2.151 em " + program_, 5s)) << again.log();
}

TEST_F(SelfUpdate, TamperedImageIsRefusedAndTheProgramRuns) {
  std::string tampered = image_;
  tampered[tampered.size() / 2] ^= 1;
  offer(testing::announce_image("0.2.152", image_), tampered);
  ServerProcess server(data_, {{"TULKO_INSTALL_PIN", std::string(kPin)}}, program_);
  EXPECT_TRUE(server.wait_log("WARN  [atualização] falha ao instalar a versão 0.2.152: desktop corrompido no "
                              "download (SHA-256 diferente)",
                              90s))
      << server.log();
  EXPECT_FALSE(fs::exists(program_ + ".novo"));  // removed with the refusal, not at the next start
  EXPECT_FALSE(server.wait_exit(1s)) << server.log();
  EXPECT_EQ(testing::read_file(program_), image_);
  EXPECT_FALSE(fs::exists(program_ + ".anterior"));

  // Administrators see the failure, and get table codes under the key the
  // cloud sent, which the cloud's reader decodes.
  const auto [status, doc] = as_administrator("GET", "/api/backup", "");
  EXPECT_EQ(status, 200);
  EXPECT_NE(doc.find(R"x("firmware":"Falha ao instalar a versão 0.2.152: desktop corrompido no download (SHA-256 )x"
                     R"x(diferente)")x"),
            std::string::npos)
      << doc;
  const auto [links_status, links] = as_administrator("POST", "/api/mesas/links", R"(["1"," Varanda 2 "])");
  ASSERT_EQ(links_status, 200) << links;
  EXPECT_EQ(json_get_string(links, "base"), fake_.url() + "/" + fake_.options().org + "/");
  const std::vector<std::string> codes = json_string_list(*json_get(links, "chaves"));
  ASSERT_EQ(codes.size(), 2u);
  const std::string decoded = testing::run_command(
      fmt::format("/usr/bin/python3 {}/tests/cloud/fake/mesas.py {}/src/cloud/labels.json {} {} {}", TULKO_SOURCE_DIR,
                  TULKO_BINARY_DIR, hex_encode("chave-das-mesas"), codes[0], codes[1]));
  EXPECT_EQ(decoded, "1\nVaranda 2\n");
}

}  // namespace
}  // namespace local_server
