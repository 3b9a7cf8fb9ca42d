// The server binaries with config `nuvem` naming the stand-in cloud: the
// test build backs up about 15 s after start and on request, shows it to
// administrators, renews its certificate and restarts into it; the shipped
// build refuses the same cloud whatever the environment says. This test
// process moves into a private network namespace first; the servers and the
// fake live there with it.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "fake_cloud.h"
#include "http/https.h"
#include "json/json.h"
#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"
#include "../test_files.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeCloud;
using testing::ServerProcess;

// Both paths come from the build directory set at compile time, so the two binaries must be built
// before these tests run.
const std::string kTestBuild = TULKO_BINARY_DIR "/src/main/local-server-test";
const std::string kShipped = TULKO_BINARY_DIR "/src/main/local-server";
// Handed to the server in its environment and typed again at the log-in, so the two must agree.
constexpr std::string_view kPin = "4321";

// The server waits for an address before it starts its cloud loop.
[[maybe_unused]] auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment(testing::enter_private_netns_with_route));

using testing::read_file;

// The values are pasted in without escaping, so the fake's options must not contain quotes or
// backslashes.
std::string nuvem_record(const FakeCloud& fake) {
  return R"({"url":")" + fake.url() + R"(","org":")" + fake.options().org + R"(","token":")" + fake.options().token +
         R"("})";
}

// One request on a new connection to the server; the reply.
std::optional<testing::HttpReply> ask(const std::string& bytes) {
  testing::TlsClient client;
  if (!client.connect()) return std::nullopt;
  if (!client.send(bytes)) return std::nullopt;
  return client.read_reply();
}

// Logs in with the installation PIN, so the server must have been started with TULKO_INSTALL_PIN
// set to kPin. Any failure gives an empty string, which callers assert against.
std::string installation_token() {
  const std::string body = R"({"usuario":"gerente","pin":")" + std::string(kPin) + R"("})";
  auto reply = ask(testing::request("POST", "/api/sessao", "Content-Type: application/json\r\n", body));
  if (!reply || reply->status != 200) return {};
  return json_get_string(reply->body, "sessao").value_or("");
}

// The status is not looked at: an error reply comes back as its body and shows up in the message
// of the failing expectation.
std::string admin_get(const std::string& token, const std::string& path) {
  auto reply = ask(testing::request("GET", path, "Authorization: Bearer " + token + "\r\n"));
  return reply ? reply->body : std::string();
}

// Copies of the backup requests the fake has received so far, in the order it lists them.
std::vector<testing::FakeRequest> backups_of(const FakeCloud& fake) {
  std::vector<testing::FakeRequest> out;
  for (auto& r : fake.requests()) {
    if (r.path == "/api/esp/backup") out.push_back(r);
  }
  return out;
}

// `n` is the total since the fake started, not the number of new ones: after a first backup,
// waiting for the next means asking for 2. The request is enough; the server may not have handled
// the answer yet.
bool wait_backups(const FakeCloud& fake, std::size_t n, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (backups_of(fake).size() >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(CloudBinary, TestBuildBacksUpAfterStartAndOnRequestAndShowsIt) {
  FakeCloud fake;
  ASSERT_TRUE(fake.running());
  // Storing a TLS identity lets the server listen straight away; without one it would first ask
  // the cloud for a certificate, as the certificate test below shows.
  const std::string dir = testing::prepared_data_folder(
      {{"nuvem", nuvem_record(fake)}, {"tls", tls_identity_json(testing::make_test_identity())}});
  ServerProcess server(dir, {{"TULKO_INSTALL_PIN", std::string(kPin)}}, kTestBuild);
  ASSERT_TRUE(server.wait_log(testing::kListeningLine, 20s)) << server.log();
  // Taken once the listening line has been seen, a little after the server really started, so the
  // window for the backup due at about 15 s runs from 13 to 22.
  const auto started = Clock::now();
  const std::string token = installation_token();
  ASSERT_FALSE(token.empty()) << server.log();
  // Shortly after the start the status still reads as not configured, although the `nuvem` record
  // is already stored; it changes by the time the first backup is done.
  EXPECT_NE(admin_get(token, "/api/backup").find(R"("configured":false,"running":false)"), std::string::npos);

  ASSERT_TRUE(wait_backups(fake, 1, 30s)) << server.log();
  const auto first_after = Clock::now() - started;
  EXPECT_GE(first_after, 13s);
  EXPECT_LT(first_after, 22s);
  // The fake sees the request before the server has read the answer. Waiting for the completion
  // line keeps the status below from being read while the backup still counts as running.
  ASSERT_TRUE(server.wait_log("INFO  [backup] concluído: ", 5s)) << server.log();

  const std::string status = admin_get(token, "/api/backup");
  EXPECT_NE(status.find(R"("configured":true,"running":false,)"), std::string::npos) << status;
  // A prefix match: any value from 3590 to 3599 passes, so the exact moment of the query does not
  // matter.
  EXPECT_NE(status.find(R"("nextIn":359)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("httpStatus":200,)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("backup":{"ms":)"), std::string::npos) << status;
  const std::string feed = admin_get(token, "/api/atualizacoes?servidor=1");
  EXPECT_NE(feed.find(R"(,"backup":{"configured":true,)"), std::string::npos) << feed;

  // An administrator's request is served at once.
  auto reply = ask(testing::request("POST", "/api/backup/agora", "Authorization: Bearer " + token + "\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  const auto asked = Clock::now();
  ASSERT_TRUE(wait_backups(fake, 2, 10s)) << server.log();
  // Far shorter than the regular wait between backups, so a second one this early can only come
  // from the request.
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_EQ(fake.violations(), "");
  // The document the cloud received carries the store, not this device's records.
  const auto last = backups_of(fake).back();
  ASSERT_FALSE(last.body.empty());
  // This fixes the order of the first members and the firmware text, so a new version number has
  // to be changed here too.
  EXPECT_TRUE(last.body.starts_with(R"({"dispositivo":"tulko","firmware":"0.2.151","uptime":)")) << last.body;
  EXPECT_NE(last.body.find(R"("config":{)"), std::string::npos) << last.body;
  // Both records were put in the data folder at the start, so their absence shows they were left
  // out, not that there was nothing to send.
  EXPECT_EQ(last.body.find(R"("tls":)"), std::string::npos) << last.body;
  EXPECT_EQ(last.body.find(R"("nuvem":)"), std::string::npos) << last.body;
  EXPECT_EQ(server.log().find("ERROR"), std::string::npos) << server.log();
  server.interrupt();
  std::error_code ec;
  // The overload with an error code does not throw, so a failed clean-up does not fail the test.
  std::filesystem::remove_all(dir, ec);
}

// Writes records through the server's API from `count` keep-alive
// connections until stopped; counts the writes it saw acknowledged.
class Writers {
 public:
  Writers(const std::string& token, int count) {
    for (int i = 0; i < count; ++i) {
      // The threads use this object's members through `this`, so it must not go away before they
      // are joined; the token and the index are copied into each thread.
      threads_.emplace_back([this, token, i] {
        testing::TlsClient client;
        // A thread that cannot connect ends without recording a failure; the test notices only
        // through the number of writes.
        if (!client.connect()) return;
        // Some 2.3 kB a record, in texts of the 500 characters a field may hold.
        std::string pad;
        for (const char* key : {"a", "b", "c", "d", "e"}) pad += R"(,")" + std::string(key) + R"(":")" + std::string(450, 'x') + '"';
        for (int k = 0; !stop_.load(); ++k) {
          const std::string body = R"({"n":)" + std::to_string(k) + pad + "}";
          // Each thread rewrites the same 16 ids, w0-0 to w0-15 for the first, so six threads
          // touch at most 96 records. The store stays small while the log takes every write.
          const std::string target = "/api/db/estoque/w" + std::to_string(i) + "-" + std::to_string(k % 16);
          if (!client.send(testing::request("PUT", target,
                                            "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n",
                                            body))) {
            return;
          }
          // The next write waits for this reply, so a connection never has more than one request
          // under way.
          auto reply = client.read_reply(10000);
          if (!reply || reply->status != 204) {
            std::lock_guard<std::mutex> lock(mu_);
            // Only the first failure is kept; later ones are often just its consequences.
            if (failure_.empty()) failure_ = reply ? std::to_string(reply->status) + " " + reply->body : "no reply";
            return;
          }
          acked_.fetch_add(1);
        }
      });
    }
  }
  // Joins even when a failed assertion leaves the test early. Destroying a std::thread that is
  // still joinable would end the whole process.
  ~Writers() { stop(); }
  // May be called twice, by the test and again by the destructor: joined threads are skipped. A
  // thread finishes the write it is in before it sees the flag.
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::uint64_t acked() const { return acked_.load(); }
  // The first refused write, empty when none was.
  std::string failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  std::string failure_;
  // Atomic because the test thread sets it while the writers read it.
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> acked_{0};
  std::vector<std::thread> threads_;
};

// A log file that does not exist counts as empty instead of throwing, since the database may
// create or remove it while the test is polling.
std::uintmax_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A cloud that answers the backup 25 s late while six writers write: the
// backup's snapshot is let go once its body is sent, so the store's log
// does not grow with every write of the wait, and the log file is back
// under 64 MB within 10 s of the backup's end.
TEST(CloudBinary, LateBackupAnswerLeavesTheStoreLogBounded) {
  // 64 * 1024 * 1024 = 67108864 bytes.
  constexpr std::uintmax_t kBound = 64u << 20;
  FakeCloud fake;
  ASSERT_TRUE(fake.running());
  fake.script(R"({"routes":{"POST /api/esp/backup":[{"status":200,"delay":25}]}})");
  const std::string dir = testing::prepared_data_folder(
      {{"nuvem", nuvem_record(fake)}, {"tls", tls_identity_json(testing::make_test_identity())}});
  // SQLite keeps its write-ahead log beside the database, under the same name with -wal added.
  const std::string log_file = dir + "/tulko.db-wal";
  ServerProcess server(dir, {{"TULKO_INSTALL_PIN", std::string(kPin)}}, kTestBuild);
  ASSERT_TRUE(server.wait_log(testing::kListeningLine, 20s)) << server.log();
  const std::string token = installation_token();
  ASSERT_FALSE(token.empty()) << server.log();

  Writers writers(token, 6);
  ASSERT_TRUE(wait_backups(fake, 1, 40s)) << server.log();
  // Counting starts when the upload has reached the fake, so writes made while the server was
  // still waiting to begin the backup are left out.
  const std::uint64_t acked_at_upload = writers.acked();
  std::uintmax_t peak = 0;
  // Ten seconds more than the fake's delay, so a missing completion line means a real failure and
  // not a late answer.
  const auto answer_by = Clock::now() + 35s;
  while (server.log().find("[backup] concluído: ") == std::string::npos && Clock::now() < answer_by) {
    // Sampled every 100 ms, so a shorter spike between two samples can go unseen.
    peak = std::max(peak, file_size_or_zero(log_file));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(server.log().find("INFO  [backup] concluído: "), std::string::npos) << server.log();
  const auto ended = Clock::now();
  std::uintmax_t after = file_size_or_zero(log_file);
  // The log may still be large when the backup ends; it gets ten seconds to shrink while the
  // writers keep going.
  while (after >= kBound && Clock::now() < ended + 10s) {
    std::this_thread::sleep_for(100ms);
    after = file_size_or_zero(log_file);
  }
  // Read before the writers are stopped, so it covers the delayed answer and the time the log took
  // to shrink.
  const std::uint64_t written = writers.acked() - acked_at_upload;
  writers.stop();
  EXPECT_LT(after, kBound) << "peak " << peak << ", " << written << " writes during the wait";
  EXPECT_LT(peak, kBound) << written << " writes during the wait";
  // The writers were writing all along.
  EXPECT_GT(written, 1000u) << writers.failure();
  // %ju expects uintmax_t, which need not be the same type as uint64_t, hence the cast of the
  // count.
  std::printf("log peak %ju bytes, %ju bytes at the end, %ju writes during the wait\n", peak, after,
              static_cast<std::uintmax_t>(written));
  EXPECT_EQ(fake.violations(), "");
  server.interrupt();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A cloud that takes every sync round with 204 and no body: the rounds
// succeed, so after the first full snapshot only changes go up, and the
// sync is never reported as failed.
TEST(CloudBinary, SyncRoundsAnsweredWithNoContentMoveOn) {
  FakeCloud fake;
  ASSERT_TRUE(fake.running());
  fake.script(R"({"routes":{"POST /api/esp/sync":[{"status":204}]}})");
  const std::string dir = testing::prepared_data_folder(
      {{"nuvem", nuvem_record(fake)}, {"tls", tls_identity_json(testing::make_test_identity())}});
  ServerProcess server(dir, {{"TULKO_INSTALL_PIN", std::string(kPin)}}, kTestBuild);
  ASSERT_TRUE(server.wait_log(testing::kListeningLine, 20s)) << server.log();
  // Filters the fake's whole request list again at each call, so the result grows as rounds
  // arrive.
  auto syncs = [&] {
    std::vector<testing::FakeRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path == "/api/esp/sync") out.push_back(r);
    }
    return out;
  };
  const auto until = Clock::now() + 60s;
  while (syncs().size() < 3 && Clock::now() < until) std::this_thread::sleep_for(100ms);
  // One copy for all the checks below, since further rounds may arrive while they run.
  const auto rounds = syncs();
  // Three rounds are needed to see more than one follow the full snapshot.
  ASSERT_GE(rounds.size(), 3u) << server.log();
  EXPECT_NE(rounds[0].body.find(R"("completo":true)"), std::string::npos) << rounds[0].body;
  for (std::size_t i = 1; i < rounds.size(); ++i) {
    // Were a 204 taken as a failure, the server would have reason to send everything again; a
    // later round marked complete would show it.
    EXPECT_NE(rounds[i].body.find(R"("completo":false)"), std::string::npos) << i << ": " << rounds[i].body;
  }
  EXPECT_EQ(server.log().find("[nuvem] sincronização falhou"), std::string::npos) << server.log();
  EXPECT_EQ(fake.violations(), "");
  server.interrupt();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The certificate the server presents right now, as DER bytes, so it can be compared with the
// stored one. Empty when the connection fails or no certificate is shown.
std::string peer_certificate_der() {
  testing::TlsClient client;
  if (!client.connect()) return {};
  X509* cert = SSL_get1_peer_certificate(client.ssl());
  if (cert == nullptr) return {};
  // Must start as null: i2d_X509 then allocates the buffer itself, which is why it is released
  // with OPENSSL_free. Otherwise it would write to wherever the pointer leads.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  // SSL_get1_peer_certificate hands over a reference of its own, which has to be given back.
  X509_free(cert);
  return out;
}

TEST(CloudBinary, NewCertificateEndsTheRunAndTheNextStartServesIt) {
  FakeCloud fake;
  ASSERT_TRUE(fake.running());
  // No `tls` record this time, so the server starts without a certificate and has to get one from
  // the cloud.
  const std::string dir = testing::prepared_data_folder({{"nuvem", nuvem_record(fake)}});
  {
    // Lives in its own block so that the first server is gone before the store is read here and a
    // second one starts on the same folder.
    ServerProcess server(dir, {}, kTestBuild);
    ASSERT_TRUE(server.wait_log("WARN  [https] sem certificado: o app só volta depois de a nuvem emitir um", 20s))
        << server.log();
    const auto status = server.wait_exit(40s);
    ASSERT_TRUE(status) << server.log();
    // wait_exit gives the raw wait status: the server must have ended by itself with code 0, not
    // by a signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The file carries the reason for the exit over to the next start, which names it in its boot
    // line and removes the file; both are checked below.
    EXPECT_EQ(read_file(dir + "/saida"), "pedido");
    const std::string log = server.log();
    EXPECT_NE(log.find("WARN  [https] sem certificado: gerando a chave e pedindo um à nuvem"), std::string::npos);
    EXPECT_NE(log.find("INFO  [https] certificado novo gravado; reinicia para usar"), std::string::npos) << log;
  }
  // Read from the store in this process, independently of what the second server will present.
  const auto stored = parse_tls_identity(config_get("tls").value_or(""));
  ASSERT_TRUE(stored);

  ServerProcess again(dir, {}, kTestBuild);
  ASSERT_TRUE(again.wait_log(testing::kListeningLine, 20s)) << again.log();
  EXPECT_NE(again.log().find("[boot] ======== reinício: pedido (certificado novo) ========"), std::string::npos)
      << again.log();
  // Shows that the restarted server presents the certificate the first run stored, and not some
  // other one.
  EXPECT_EQ(peer_certificate_der(), stored->cert);
  EXPECT_FALSE(std::filesystem::exists(dir + "/saida"));
  EXPECT_EQ(fake.violations(), "");
  again.interrupt();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(CloudBinary, ShippedBuildTrustsNoTestCaWhateverTheEnvironmentSays) {
  // Reads the whole executable as bytes to look for the name of the test certificate authority
  // inside it.
  const std::string shipped = read_file(kShipped);
  const std::string test_build = read_file(kTestBuild);
  ASSERT_FALSE(shipped.empty());
  EXPECT_EQ(shipped.find("Tulko Test CA"), std::string::npos);
  // The counterpart of the check above: it shows that the name can be found in a binary that does
  // contain it, so its absence from the shipped one means something.
  EXPECT_NE(test_build.find("Tulko Test CA"), std::string::npos);

  FakeCloud fake;
  ASSERT_TRUE(fake.running());
  const std::string dir = testing::prepared_data_folder(
      {{"nuvem", nuvem_record(fake)}, {"tls", tls_identity_json(testing::make_test_identity())}});
  // SSL_CERT_FILE and SSL_CERT_DIR are the variables OpenSSL reads for its default trust store.
  // Pointing them at the test authority would make the fake trusted if the shipped build followed
  // them.
  ServerProcess server(dir,
                       {{"SSL_CERT_FILE", testing::kTestCaDir + "/ca.pem"}, {"SSL_CERT_DIR", testing::kTestCaDir}},
                       kShipped);
  EXPECT_TRUE(server.wait_log("WARN  [backup] falhou: falha no TLS (certificado não confiável?)", 30s))
      << server.log();
  // The connection has to fail during the TLS handshake, before any HTTP request, and with it the
  // token, is sent.
  EXPECT_TRUE(fake.requests().empty());
  server.interrupt();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace local_server
