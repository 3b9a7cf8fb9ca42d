// Provisioning in this process: the settings-file attempts and pairing with
// the stand-in cloud at the test build's default address, in a private
// network namespace with a default route of its own (needs root). Waits are
// shortened.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/builtin.h"
#include "cloud/provision/identity.h"
#include "cloud/provision/pairing.h"
#include "cloud/provision/provision.h"
#include "db/db.h"
#include "logger/logger.h"
#include "../../http/namespace_environment.h"
#include "../../http/test_support.h"
#include "../fake_cloud.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::FakeCloudOptions;
using testing::run_io;

// A default route whose traffic never leaves the namespace.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new testing::NamespaceEnvironment(testing::enter_private_netns_with_route, [] { init_logging(); }));

// Each test gets its own temporary folder holding the database, the settings file and the device
// seed, and the environment variables point the code under test at them. The environment belongs
// to the whole process, so SetUp() clears the settings a developer's shell may have exported and
// TearDown() removes the paths again. Tests prepare files or variables first, then call run(), and
// judge the returned settings together with the log lines written since a cursor.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("tulko-provision");
    ASSERT_FALSE(open_database(dir_));
    setenv("TULKO_DATA", dir_.c_str(), 1);
    setenv("TULKO_ENV", (dir_ + "/tulko.env").c_str(), 1);
    setenv("TULKO_SEED_FILE", (dir_ + "/device-seed").c_str(), 1);
    // Environment values win over the settings file, so one left over from the shell would change
    // which field is reported missing or which value is returned.
    for (const char* name : {"TULKO_CLOUD_URL", "TULKO_ORG_ID", "TULKO_ORG_TOKEN", "TULKO_PRINTER_TOKEN",
                             "TULKO_WIFI_SSID", "TULKO_WIFI_PASSWORD", "TULKO_AP_PASSWORD", "TULKO_ID"})
      unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : {"TULKO_DATA", "TULKO_ENV", "TULKO_SEED_FILE"}) unsetenv(name);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown().
    fs::remove_all(dir_, ec);
  }
  // Blocks until provision() finishes. Failed attempts are repeated, so a test must make sure that
  // a valid file or reply turns up in the end.
  std::optional<ProvisioningSettings> run(ProvisionTimings t) { return run_io(provision(t)); }

  std::string dir_;
};

// Has no TULKO_WIFI_PASSWORD, which is accepted and means an open network.
const char* const kValidFile =
    "TULKO_CLOUD_URL=https://nuvem.example\n"
    "TULKO_ORG_ID=casa-do-pao\n"
    "TULKO_ORG_TOKEN=abcdefghijklmnop\n"
    "TULKO_WIFI_SSID=Restaurante\n"
    "TULKO_AP_PASSWORD=senhadoap\n";

TEST_F(ProvisionTest, CloudSettingsPresentReadNothing) {
  // The token "t" is far below the 16 characters the settings rules ask for, so what stops
  // provisioning here is that the record exists, not that it is valid.
  ASSERT_FALSE(config_put("nuvem", R"({"url":"https://a.b","org":"org","token":"t"})"));
  { std::ofstream(dir_ + "/tulko.env") << kValidFile; }
  // A complete, valid file is already in place, so the missing "[inicio]" lines show that it was
  // not even looked at.
  auto from = testing::log_cursor();
  EXPECT_FALSE(run({}));
  EXPECT_EQ(testing::log_since(from).find("[inicio]"), std::string::npos);
}

TEST_F(ProvisionTest, SettingsFileIsReadAgainUntilValid) {
  const std::string path = dir_ + "/tulko.env";
  { std::ofstream(path) << "TULKO_ORG_ID=casa-do-pao\n"; }
  // With the URL from the environment and the organization id from the file, the token is the
  // first setting found missing, which is the message the editor thread waits for. It is set
  // before the thread starts, as changing the environment while other threads read it is a data
  // race.
  setenv("TULKO_CLOUD_URL", "https://do-ambiente.example", 1);
  auto from = testing::log_cursor();
  // The file is completed while the attempts wait.
  std::thread editor([&] {
    // Gives up after 500 waits of 10 ms, about 5 s, and writes the file anyway. If the message
    // never comes, run() can still end and the test fails on its checks instead of hanging.
    for (int i = 0; i < 500 && testing::log_since(from).find("defina TULKO_ORG_TOKEN") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    std::ofstream(path) << kValidFile;
  });
  auto settings = run({.retry = 100ms, .waiting = 100ms});
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  editor.join();
  unsetenv("TULKO_CLOUD_URL");
  ASSERT_TRUE(settings);
  // The file names another URL, so this also shows that the environment wins.
  EXPECT_EQ(settings->cloud_url, "https://do-ambiente.example");
  EXPECT_EQ(settings->organization_id, "casa-do-pao");
  const std::string log = testing::log_since(from);
  // Announced once, however many attempts were made.
  EXPECT_EQ(testing::count_occurrences(log, "INFO  [inicio] servidor sem configuração: lendo " + path), 1u) << log;
  // The message says 30 s even though the test waits 100 ms: its text does not follow the timings
  // passed in.
  EXPECT_NE(log.find("ERROR [inicio] defina TULKO_ORG_TOKEN em " + path + "; nova tentativa em 30 s"),
            std::string::npos)
      << log;
  EXPECT_FALSE(config_get("nuvem"));  // nothing stored by provisioning itself
}

// ---- pairing ----

class PairingTest : public ProvisionTest {
 protected:
  // No settings file is written for these tests, so provision() turns to pairing with the cloud.
  void SetUp() override {
    ProvisionTest::SetUp();
    // The timings and the last cloud address outlive a single test, so both are reset to keep an
    // earlier test from influencing this one.
    cloud_timings() = CloudTimings{};
    forget_last_cloud_address();
    FakeCloudOptions options;
    // Must be the port in the built-in default address, because pairing has no configured URL to
    // go by. A fixed port works since the network namespace is private.
    options.port = 9443;
    fake_ = std::make_unique<FakeCloud>(options);
    ASSERT_TRUE(fake_->running());
  }
  void TearDown() override {
    fake_.reset();
    ProvisionTest::TearDown();
  }
  std::unique_ptr<FakeCloud> fake_;
};

TEST_F(PairingTest, DefaultAddressOfTheTestBuild) {
  EXPECT_EQ(builtin_values().default_cloud_url, "https://127.0.0.1:9443");
}

TEST_F(PairingTest, PresentsUntilConfiguredRetryingEveryFailure) {
  // One reply per presentation: three times waiting, then four different failures, then success.
  // The failures are an HTTP error, an organization id with a capital letter, a missing apSenha
  // and a body that is no object. The last reply has an empty printer token and no Wi-Fi password,
  // and both are accepted.
  fake_->script(R"({"routes":{"POST /api/dispositivo":[
      {"json":{"estado":"aguardando"}},
      {"json":{"estado":"aguardando"}},
      {"json":{"estado":"aguardando"}},
      {"status":404,"body":"nao"},
      {"json":{"estado":"configurado","org":"Org","token":"abcdefghijklmnop","apSenha":"senhadoap",
               "wifi":{"ssid":"Restaurante"}}},
      {"json":{"estado":"configurado","org":"org","token":"abcdefghijklmnop","wifi":{"ssid":"Restaurante"}}},
      {"json":[1]},
      {"json":{"estado":"configurado","org":"casa-do-pao","token":"abcdefghijklmnop","apSenha":"senhadoap",
               "tokenImpressora":"","wifi":{"ssid":"Restaurante"}}}
  ]}})");
  auto from = testing::log_cursor();
  // The run lasts at least 3 x 50 ms + 4 x 600 ms = 2.55 s, which leaves the watcher ample time
  // between the first request and the removal of the code file.
  std::thread watcher([&] {
    // The code file exists while the device waits.
    fake_->wait_requests(1, 10s);
    EXPECT_TRUE(fs::exists(dir_ + "/codigo"));
  });
  // The two waits are far apart so that the gap between two requests tells which one was used.
  auto settings = run({.retry = 600ms, .waiting = 50ms});
  watcher.join();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->cloud_url, "https://127.0.0.1:9443");
  EXPECT_EQ(settings->organization_id, "casa-do-pao");
  EXPECT_EQ(settings->wifi_ssid, "Restaurante");
  EXPECT_EQ(settings->wifi_password, "");
  EXPECT_FALSE(settings->printer_token);
  EXPECT_FALSE(fs::exists(dir_ + "/codigo"));

  const auto requests = fake_->requests();
  // Fatal on mismatch because the checks below index into the list. Exactly eight also means that
  // nothing was sent after the success.
  ASSERT_EQ(requests.size(), 8u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.violations, "[]") << r.json;
    EXPECT_EQ(r.header("Connection"), "close");
    // The organization token only arrives with the final reply, so there is nothing to authorize
    // with yet.
    EXPECT_FALSE(r.header("Authorization"));
  }
  // Presentations 15 s apart while waiting (here 50 ms), 30 s after a failure
  // (600 ms); the bounds leave room for a loaded machine.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const std::int64_t gap = requests[i].time_ms - requests[i - 1].time_ms;
    // Gap i follows reply i - 1: gaps 1 to 3 come after "aguardando", gaps 4 to 7 after a failure.
    // The upper bound of 550 ms lies below the 600 ms retry wait, so using the wrong wait is
    // caught.
    if (i <= 3) {
      EXPECT_GE(gap, 45) << i;
      EXPECT_LT(gap, 550) << i;
    } else {
      EXPECT_GE(gap, 595) << i;
    }
  }
  // Every presentation is new: momento and signature change.
  EXPECT_NE(requests[0].body, requests[1].body);

  const std::string log = testing::log_since(from);
  // The identity is loaded again after the run, so the code has to come out the same as the one
  // presented and logged.
  const std::string code = pairing_code(std::get<DeviceIdentity>(load_device_identity()).pub);
  EXPECT_NE(log.find("INFO  [inicio] servidor sem organização: ative " + code + " em https://127.0.0.1:9443/ativar?codigo=" +
                     code + " (login do Google)"),
            std::string::npos)
      << log;
  // Three waiting replies came in, but the line is logged only once.
  EXPECT_EQ(testing::count_occurrences(log, "INFO  [inicio] apresentado à nuvem como " + code +
                                                ": aguardando a organização"),
            1u)
      << log;
  for (const char* line : {"WARN  [inicio] a nuvem recusou o aparelho (HTTP 404); nova tentativa em 30 s",
                           "WARN  [inicio] TULKO_ORG_ID inválido (3 a 32 caracteres: minúsculas, números e '-'); "
                           "nova tentativa em 30 s",
                           "WARN  [inicio] configuração inválida da nuvem; nova tentativa em 30 s",
                           "WARN  [inicio] resposta inválida da nuvem; nova tentativa em 30 s",
                           "INFO  [inicio] organização casa-do-pao recebida da nuvem"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// judge_pairing_reply() needs no connection: it turns a body into settings, a waiting marker or an
// error message, and the lambdas below unpack the first and the last of these.
TEST(PairingReply, Judged) {
  const std::string url = "https://127.0.0.1:9443";
  auto settings = [&](std::string_view body) {
    auto o = judge_pairing_reply(body, url);
    EXPECT_TRUE(std::holds_alternative<ProvisioningSettings>(o)) << body;
    // Falls back to default settings, so a wrong outcome is recorded as a failure without std::get
    // throwing.
    return std::holds_alternative<ProvisioningSettings>(o) ? std::get<ProvisioningSettings>(o) : ProvisioningSettings{};
  };
  auto message = [&](std::string_view body) {
    auto o = judge_pairing_reply(body, url);
    // "-" equals none of the expected messages, so a reply that is wrongly accepted fails the
    // comparison.
    return std::holds_alternative<std::string>(o) ? std::get<std::string>(o) : std::string("-");
  };
  // Lacks the braces and the wifi object, which each case adds in its own way.
  const std::string base = R"("estado":"configurado","org":"org","token":"abcdefghijklmnop","apSenha":"senhadoap")";
  ProvisioningSettings full = settings(
      "{" + base + R"(,"tokenImpressora":")" + std::string(32, 'k') + R"(","wifi":{"ssid":"Café","senha":"12345678"}})");
  EXPECT_EQ(full.printer_token, std::string(32, 'k'));
  EXPECT_EQ(full.wifi_ssid, "Café");
  EXPECT_EQ(full.wifi_password, "12345678");
  // The reply carries no access point name, so the default stays; the URL likewise comes from the
  // caller.
  EXPECT_EQ(full.ap_ssid, "Tulko");
  EXPECT_EQ(full.cloud_url, url);
  // Optional values of the wrong type count as absent and do not spoil the reply, while the
  // required ssid given as a number is refused below.
  EXPECT_FALSE(settings("{" + base + R"(,"tokenImpressora":7,"wifi":{"ssid":"x","senha":5}})").printer_token);
  EXPECT_TRUE(std::holds_alternative<PairingWaiting>(judge_pairing_reply(R"({"estado":"aguardando"})", url)));
  // Missing or mistyped required fields give the general configuration message. A complete reply
  // goes on to the settings rules, so "curta", with 5 characters, gets the password's own message.
  // An unknown or absent estado, or a body that is no object, is an invalid reply.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"{" + base + "}", "configuração inválida da nuvem"},
      {R"({"estado":"configurado","org":"org","token":"abcdefghijklmnop","wifi":{"ssid":"x"}})",
       "configuração inválida da nuvem"},
      {"{" + base + R"(,"wifi":{"senha":"12345678"}})", "configuração inválida da nuvem"},
      {"{" + base + R"(,"wifi":{"ssid":7}})", "configuração inválida da nuvem"},
      {"{" + base + R"(,"wifi":{"ssid":"x","senha":"curta"}})",
       "TULKO_WIFI_PASSWORD inválida (8 a 63 caracteres, ou vazia para rede aberta)"},
      {R"({"estado":"outro"})", "resposta inválida da nuvem"},
      {R"({"org":"x"})", "resposta inválida da nuvem"},
      {R"("aguardando")", "resposta inválida da nuvem"},
      {"", "resposta inválida da nuvem"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace local_server
