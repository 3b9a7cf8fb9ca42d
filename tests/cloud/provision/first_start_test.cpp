// The first-start steps against the stand-in cloud, in this process, in a
// private network namespace (needs root). The retry pause is shortened.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>


#include "cloud/provision/first_start.h"
#include "db/db.h"
#include "http/https.h"
#include "json/json.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "../../http/namespace_environment.h"
#include "../../http/test_support.h"
#include "../fake_cloud.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::run_io;

// The pointer exists only so that registration runs during static initialization, before gtest
// starts the tests. gtest takes ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new testing::NamespaceEnvironment(testing::enter_private_netns, [] { init_logging(); }));

// gtest builds a new fixture object for each test, so each test begins with its own fake and an
// empty request log. A test sets up the fake (backup file, scripted replies), calls run(), then
// judges the result by the log text, the stored config records and the requests the fake saw.
class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("tulko-first-start");
    ASSERT_FALSE(open_database(dir_));
    // The timings live outside the fixture and are assigned through the returned reference, so the
    // defaults are put back here for every test.
    cloud_timings() = CloudTimings{};
    forget_last_cloud_address();
    ASSERT_TRUE(fake_.running());
    settings_.cloud_url = fake_.url();
    // Organization and token come from the fake's own options, so both sides agree. The literals
    // "org-teste" and "segredo-teste" expected further down are these defaults.
    settings_.organization_id = fake_.options().org;
    settings_.organization_token = fake_.options().token;
    settings_.wifi_ssid = "Restaurante";
    settings_.ap_password = "senhadoap";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Binary mode keeps the byte count equal to stream.size(), which one test compares with the
  // logged size. The temporary stream closes at the end of the statement, so the file is complete
  // before a run begins.
  void backup(const std::string& stream) { std::ofstream(fake_.dir() + "/restore.txt", std::ios::binary) << stream; }
  // The cursor is taken before the steps run, so the text returned holds this run's lines only,
  // even when a test calls run() several times. The log still says "30 s" although the pause given
  // here is 100 ms: that text does not follow the value.
  std::string run() {
    auto from = testing::log_cursor();
    run_io(first_start_steps(settings_, {.retry = 100ms, .waiting = 100ms}));
    return testing::log_since(from);
  }
  // Compares the whole "METHOD path" text, so a longer path below the same route is not counted
  // with it. The count covers all requests the fake has seen, not just those of the last run.
  std::size_t count(const std::string& method_path) {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += (r.method + " " + r.path) == method_path;
    return n;
  }

  std::string dir_;
  FakeCloud fake_;
  ProvisioningSettings settings_;
};

TEST_F(FirstStart, RestoresObtainsTheCertificateAndStoresTheSettingsLast) {
  std::string stream;
  // Forty records of more than 500 bytes each make a stream of over 20,000 bytes, enough for
  // progress to be reported in steps.
  for (int i = 0; i < 40; ++i) stream += "produtos\tp" + std::to_string(i) + "\t{\"nome\":\"" + std::string(500, 'x') + "\"}\n";
  // The backup's own "nuvem" line names another cloud and must not win over the settings. It is
  // also left out of the total: 40 products plus "perfil" give the 41 records expected below. The
  // missing LF checks that the last line is still stored.
  stream += "config\tnuvem\t{\"url\":\"https://outra\"}\nconfig\tperfil\t{\"nome\":\"Casa\"}";  // no final LF
  backup(stream);
  settings_.printer_token = std::string(40, 'P');
  const std::string log = run();

  // The literals are wrapped in std::string because a braced list in a range-for needs all its
  // elements to have one type.
  for (const std::string& line :
       {"INFO  [inicio] organização org-teste em " + fake_.url(), std::string("INFO  [inicio] token do ESP de impressão gravado"),
        "INFO  [inicio] restaurando o backup (" + std::to_string(stream.size()) + " bytes)",
        std::string("INFO  [inicio] banco restaurado: 41 registro(s)"),
        std::string("INFO  [inicio] obtendo o certificado do HTTPS local…"),
        std::string("INFO  [inicio] certificado do HTTPS local recebido")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("nova tentativa"), std::string::npos) << log;
  // Leaving out the backup's "nuvem" line is normal, so it must not be logged as an ignored line.
  EXPECT_EQ(log.find("ignorado"), std::string::npos) << log;
  // Progress at most once per 10 points.
  EXPECT_LE(testing::count_occurrences(log, "[inicio] restauração "), 10u);
  EXPECT_NE(log.find("[inicio] restauração 100%"), std::string::npos) << log;

  EXPECT_TRUE(lock_db().get_record(Collection::Produtos, "p39").value());
  EXPECT_EQ(config_get("perfil"), R"({"nome":"Casa"})");
  EXPECT_EQ(config_get("nuvem"), cloud_settings_json(fake_.url(), "org-teste", "segredo-teste"));
  // Only the SHA-256 of the printer token is stored, as hex, so the expected record is rebuilt
  // from the digest.
  const Digest32 d = sha256(std::string(40, 'P'));
  EXPECT_EQ(config_get("impressora"),
            R"({"hash":")" + hex_encode({reinterpret_cast<const char*>(d.data()), d.size()}) + R"("})");
  // Loading the record is not enough: the certificate and key must also build a working server
  // configuration.
  auto tls = load_tls_identity();
  ASSERT_TRUE(tls);
  EXPECT_TRUE(std::holds_alternative<TlsServerConfigPtr>(build_tls_server_config(*tls)));
  EXPECT_EQ(fake_.violations(), "");
}

TEST_F(FirstStart, NoBackupIsAnEmptyStore) {
  const std::string log = run();
  EXPECT_NE(log.find("INFO  [inicio] a organização ainda não tem backup: banco vazio"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  [inicio] banco restaurado: 0 registro(s)"), std::string::npos) << log;
  // An empty backup still counts as a finished first start, so "nuvem" is stored. "impressora" is
  // absent because this test sets no printer token.
  EXPECT_TRUE(config_get("nuvem"));
  EXPECT_FALSE(config_get("impressora"));
  EXPECT_EQ(log.find("token do ESP"), std::string::npos);
}

TEST_F(FirstStart, CutStreamRestartsTheRestoreFromItsFirstLine) {
  std::string stream;
  for (int i = 0; i < 200; ++i) stream += "produtos\tp" + std::to_string(i) + "\t{}\n";
  backup(stream);
  // A route's replies are used in order, one per request: first the same file cut short, then the
  // fake's normal answer.
  fake_.script(R"({"routes":{"GET /api/esp/restauracao":[{"file":")" + fake_.dir() +
               R"(/restore.txt","cut":true},{"builtin":true}]}})");
  const std::string log = run();
  EXPECT_NE(log.find("WARN  [inicio] conexão perdida durante a resposta; nova tentativa em 30 s"), std::string::npos)
      << log;
  // Exactly 200 shows that records read before the cut are not added to the total of the second
  // attempt.
  EXPECT_NE(log.find("INFO  [inicio] banco restaurado: 200 registro(s)"), std::string::npos) << log;
  EXPECT_EQ(count("GET /api/desktop/windows"), 2u);  // the manifest again at the next attempt
  EXPECT_EQ(count("GET /api/esp/restauracao"), 2u);
  EXPECT_TRUE(config_get("nuvem"));
}

TEST_F(FirstStart, AFinishedRestoreIsNotRepeatedWhenTheCertificateFails) {
  backup("produtos\tp1\t{}\n");
  fake_.script(R"({"routes":{"POST /api/esp/certificado":[{"status":500,"body":"x"},{"status":500,"body":"x"},
                             {"builtin":true}]}})");
  const std::string log = run();
  // Three attempts are made: certificate refused, refused, granted. The manifest is read in each
  // one, the restore runs only in the first, and two pauses lie between them.
  EXPECT_EQ(count("GET /api/esp/restauracao"), 1u);
  EXPECT_EQ(count("POST /api/esp/certificado"), 3u);
  EXPECT_EQ(count("GET /api/desktop/windows"), 3u);
  EXPECT_EQ(testing::count_occurrences(log, "nova tentativa em 30 s"), 2u) << log;
  EXPECT_EQ(testing::count_occurrences(log, "banco restaurado"), 1u) << log;
  EXPECT_TRUE(config_get("nuvem"));
}

TEST_F(FirstStart, APublishedNewerVersionIsInstalledAfterNuvemIsStored) {
  // The signature is a placeholder; these cases never get as far as a complete image.
  const std::string ann = R"({"versao":"VERSAO","tamanho":1000,"sha256":")" + std::string(64, 'a') +
                          R"(","assinatura":"3045"})";
  auto with_version = [&](const std::string& versao) {
    std::string doc = ann;
    // Replaces the 6 letters of the upper-case placeholder. The search is case-sensitive, so the
    // "versao" key before it is not touched.
    doc.replace(doc.find("VERSAO"), 6, versao);
    return doc;
  };
  struct Case {
    std::string versao;
    // An equal or older version is not installed. The table holds only while the running build is
    // at least 0.2.151 and below 0.2.152, so it has to move with the program's version.
    bool installs;
  } cases[] = {{"0.2.151", false}, {"0.2.150", false}, {"0.2.152", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versao);
    // Each case needs a store without "nuvem", or the check after the run would pass on the
    // previous case's record.
    ASSERT_FALSE(open_database(testing::make_temp_dir("tulko-first-start")));
    std::string doc = with_version(c.versao);
    std::string quoted;
    // The announcement travels as a string inside the JSON script, so its quotes are escaped. It
    // holds no backslashes, which would need the same.
    for (char ch : doc) {
      if (ch == '"') quoted += '\\';
      quoted += ch;
    }
    // The image itself is not there: the install fails and the steps still end.
    fake_.script(R"({"routes":{"GET /api/desktop/windows":[{"status":200,"body":")" + quoted + R"("}]}})");
    const std::string log = run();
    EXPECT_NE(log.find("INFO  [inicio] versão publicada na nuvem: " + c.versao + " (1000 bytes)"), std::string::npos)
        << log;
    EXPECT_TRUE(config_get("nuvem"));
    const bool tried = log.find("[inicio] instalando a versão publicada " + c.versao) != std::string::npos;
    EXPECT_EQ(tried, c.installs) << log;
    EXPECT_EQ(log.find("WARN  [inicio] a versão publicada não foi instalada: ") != std::string::npos, c.installs) << log;
    // The image is requested at the manifest's path plus the version. The three versions differ,
    // so requests of earlier cases do not disturb this count.
    EXPECT_EQ(count("GET /api/desktop/windows/" + c.versao), c.installs ? 1u : 0u);
  }
  // A failed download leaves its partial image beside the program until the next start.
  if (const auto& program = platform::program_path()) std::filesystem::remove(*program + ".novo");
}

TEST_F(FirstStart, FailuresOfTheCloudAreRetried) {
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {R"({"routes":{"GET /api/desktop/windows":[{"status":500,"body":"x"},{"builtin":true}]}})",
       "a nuvem respondeu com erro"},
      {R"({"routes":{"GET /api/esp/restauracao":[{"status":500,"body":"x"},{"builtin":true}]}})",
       "a nuvem não entregou o backup"},
      {R"({"routes":{"GET /api/esp/restauracao":[{"status":200,"body":"x","no_length":true},{"builtin":true}]}})",
       "backup sem tamanho"},
      {R"({"routes":{"POST /api/esp/sessao":[{"status":401,"body":"x"},{"builtin":true}]}})",
       "a nuvem recusou o servidor (organização ou segredo errados?)"},
  };
  // Each script fails one request and then hands the route back to the fake, so the second attempt
  // completes and run() returns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(open_database(testing::make_temp_dir("tulko-first-start")));
    fake_.script(c.script);
    const std::string log = run();
    EXPECT_NE(log.find(std::string("WARN  [inicio] ") + c.message + "; nova tentativa em 30 s"), std::string::npos)
        << log;
    EXPECT_TRUE(config_get("nuvem"));
  }
}

TEST_F(FirstStart, AnUnusableAddressEndsTheStepsStoringNothing) {
  // The scheme is right but the port is above 65535. Waiting cannot mend a wrong address, so the
  // steps end without a retry and before any request, and not even the printer token is stored.
  settings_.cloud_url = "https://h:99999";
  settings_.printer_token = std::string(40, 'P');
  const std::string log = run();
  EXPECT_NE(log.find("ERROR [inicio] endereço da nuvem inválido (só https://)"), std::string::npos) << log;
  EXPECT_FALSE(config_get("nuvem"));
  EXPECT_FALSE(config_get("impressora"));
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace local_server
