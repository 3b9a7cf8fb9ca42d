// Backup, certificate and the cloud loop against the stand-in cloud, with a
// real store in a temporary folder, in a private network namespace of this
// test process (needs root). The loop runs with timings in milliseconds.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cloud/backup.h"
#include "cloud/cert.h"
#include "cloud/keys.h"
#include "cloud/loop.h"
#include "cloud/status.h"
#include "cloud/sync/sync.h"
#include "db/collection.h"
#include "db/db.h"
#include "db_test_util.h"
#include "fake_cloud.h"
#include "http/staff/routes.h"
#include "json/json.h"
#include "logger/logger.h"
#include "runtime/spawn.h"
#include "text/text.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "../http/namespace_environment.h"
#include "../http/test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeCloud;
using testing::run_io;

// The variable exists for its initializer, which registers the environment during static
// initialization, before any test runs. GoogleTest owns and deletes the object.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

// Each test starts from the same process-wide cloud state, since status, timings and flags are
// globals that an earlier test may have changed. The log cursor is taken when the fixture is
// constructed, so log_from_here() leaves out lines of earlier tests.
class CloudFlow : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    reset_cloud_status();
    cloud_timings() = CloudTimings{};
    backup_now.store(false);
    restart_pending.store(false);
    active_connections.store(0);
    // With fast_loop()'s unit of 100 ms, 10 units make one second.
    sync_interval.store(10);
  }
  std::string log_from_here() { return testing::log_since(from_); }
  std::string status() { return cloud_status_json(); }

  std::uint64_t from_ = testing::log_cursor();
};

// ---- backup ----

TEST_F(CloudFlow, BackupDocumentHasEveryCollectionWithoutDeviceRecordsOrPlainPins) {
  // Three shapes of user: u1 has a plain PIN, which comes out as a hash; u2 has a hash, which
  // passes through as it is; u3 has both, and its PIN is dropped while the stored hash stays.
  put(Collection::Usuarios, "u1", R"({"name":"Ana","pin":"1234"})");
  put(Collection::Usuarios, "u2", R"({"name":"Bo","pinHash":"pbkdf2-sha256$2000$s$h"})");
  put(Collection::Usuarios, "u3", R"({"pin":"9","name":"C","pinHash":"h"})");
  // The same id as a device record, but in another collection: the filter must look at the
  // collection as well as the id, so this one stays in the document.
  put(Collection::Produtos, "tls", R"({"n":1})");
  // These seven ids belong to the device and must not appear in the output, unlike "perfil" and
  // "seq-x" below, which share their collection.
  for (const char* id : {"tls", "rede", "nuvem", "setup", "estacao", "impressora", "identidade"}) {
    put(Collection::Config, id, R"({"local":true})");
  }
  put(Collection::Config, "perfil", R"({"a":1})");
  put(Collection::Config, "seq-x", R"({"v":2})");
  put(Collection::Caixas, "c1", "{}");

  std::string expected = R"({"dispositivo":"tulko","firmware":"0.2.151","uptime":42,"colecoes":{)";
  // The comparison is on exact text, so collections follow their enum order and an empty one still
  // appears, as "{}".
  for (int i = 0; i < kCollectionCount; ++i) {
    const auto col = static_cast<Collection>(i);
    if (i > 0) expected += ",";
    expected += "\"" + std::string(collection_name(col)) + "\":{";
    if (col == Collection::Usuarios) {
      expected += R"("u1":{"name":"Ana","pinHash":"67fbb7447ceca8428b9a96af85eba3fd9098f880b66c0651b5f3bd24b6215936"},)"
                  R"("u2":{"name":"Bo","pinHash":"pbkdf2-sha256$2000$s$h"},"u3":{"name":"C","pinHash":"h"})";
    }
    if (col == Collection::Produtos) expected += R"("tls":{"n":1})";
    if (col == Collection::Config) expected += R"("perfil":{"a":1},"seq-x":{"v":2})";
    if (col == Collection::Caixas) expected += R"("c1":{})";
    expected += "}";
  }
  expected += "}}";
  EXPECT_EQ(build_backup_document(42), expected);
}

// The document is read from one snapshot without the database lock: it is
// built while a writer holds the lock, and holds no write made after it began.
TEST_F(CloudFlow, BackupIsBuiltWithoutTheDatabaseLock) {
  put(Collection::Produtos, "p1", "{}");
  const auto expected = build_backup_document(7);
  ASSERT_TRUE(expected);
  std::optional<std::string> built;
  {
    // Held by this thread for the whole build, and for the write that follows it.
    DbGuard held = lock_db();
    // Builds on another thread, so that this thread's own hold on the lock cannot be what lets the
    // build through.
    std::thread builder([&] { built = build_backup_document(7); });
    builder.join();  // with the lock needed, this would never end
    // Written after the build ended, so p2 must be missing from the built text.
    ASSERT_TRUE(held.put_record(Collection::Produtos, "p2", "{}"));
  }
  EXPECT_EQ(built, expected);
  // A later build does contain p2, which proves that the write took effect and that its absence
  // above comes from the order of events.
  EXPECT_NE(build_backup_document(7)->find(R"("p2":{})"), std::string::npos);
}

// A document of many pieces is sent as it is read from one snapshot: the
// cloud gets exactly the bytes of the whole document, under a signature over
// them, while writes made during the upload stay out of it.
TEST_F(CloudFlow, LargeBackupIsSentInPiecesWithTheSameBytes) {
  FakeCloud fake;
  put(Collection::Usuarios, "u1", R"({"name":"Ana","pin":"1234"})");
  // 300 records of over 900 bytes each give more than 270,000 bytes, enough for the check below
  // that the document spans more than four pieces.
  for (int i = 0; i < 300; ++i) {
    put(Collection::Produtos, fmt::format("p{}", i), fmt::format(R"({{"n":{},"d":"{}"}})", i, std::string(900, 'd')));
  }
  put(Collection::Config, "perfil", R"({"a":1})");
  std::atomic<bool> writing{true};
  // Keeps rewriting the orders w0 to w49 during the upload. The lock is a temporary, released at
  // the end of each statement, so the writer does not hold it while it sleeps.
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) {
      (void)lock_db().put_record(Collection::Pedidos, fmt::format("w{}", i % 50), "{}");
      std::this_thread::sleep_for(1ms);
    }
  });
  run_io(upload_backup(fake.endpoint()));
  // The writer has to be stopped and joined before the document is built again below, or the store
  // would still be changing.
  writing = false;
  writer.join();
  ASSERT_NE(status().find(R"("httpStatus":200)"), std::string::npos) << status();
  const auto requests = fake.requests();
  // One request opens the session and the other carries the backup.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(fake.violations(), "");
  // The fake keeps the body it received as a file in its folder, so the comparison is with the
  // bytes that crossed the connection.
  std::ifstream in(fake.dir() + "/backup-1.json", std::ios::binary);
  std::string sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(sent.size(), 4 * kCloudPieceBytes);
  // The sent document differs from one built now only in the writer's
  // orders, which are left out of both.
  auto without_orders = [](std::string doc) {
    // Finds the orders in the document and swaps their value for "{}", leaving all other bytes
    // alone. A document without them gives an empty string.
    const auto colecoes = json_get(doc, "colecoes");
    const auto pedidos = colecoes ? json_get(*colecoes, "pedidos") : std::nullopt;
    if (!pedidos) return std::string();
    // json_get returns a view into doc, so the pointer difference is the offset of the value. It
    // is taken before replace() changes the text under the view.
    const std::size_t at = static_cast<std::size_t>(pedidos->data() - doc.data());
    return doc.replace(at, pedidos->size(), "{}");
  };
  // The uptime differs between two builds, so the second build is given the one that was sent.
  const auto uptime = json_get(sent, "uptime");
  ASSERT_TRUE(uptime);
  const auto built = build_backup_document(static_cast<std::uint64_t>(*json_number_i64(*uptime)));
  ASSERT_TRUE(built);
  EXPECT_EQ(without_orders(sent), without_orders(*built));
  // Two documents without orders would both have become empty strings and compared equal; this
  // rules that out.
  EXPECT_NE(without_orders(sent), "");
  EXPECT_EQ(sent.find(R"("pin":"1234")"), std::string::npos);
}

TEST_F(CloudFlow, BackupAnswersAndFailuresAllEndInTheStatus) {
  FakeCloud fake;
  // The replies are used in order, one per upload: 201, then 204, then 500.
  fake.script(R"({"routes":{"POST /api/esp/backup":[{"status":201},{"status":204},{"status":500}]}})");
  put(Collection::Produtos, "p1", R"({"nome":"Café"})");
  // Serves below for its size alone, which is compared with the body length the fake recorded and
  // with the byte counts in the log.
  const auto expected_body = *build_backup_document(0);
  // Both codes count as success: lastSuccessAgo is set and the error is null.
  for (const char* code : {"201", "204"}) {
    run_io(upload_backup(fake.endpoint()));
    EXPECT_NE(status().find(std::string(R"("running":false,"lastAttemptAgo":0,"lastSuccessAgo":0,)") +
                            R"("nextIn":null,"httpStatus":)" + code),
              std::string::npos)
        << status();
    EXPECT_NE(status().find(R"("error":null)"), std::string::npos);
  }
  // Takes the third reply. A 500 keeps its code in the status and adds an error text and a failed
  // latency entry.
  run_io(upload_backup(fake.endpoint()));
  EXPECT_NE(status().find(R"("httpStatus":500)"), std::string::npos) << status();
  EXPECT_NE(status().find(R"("error":"servidor respondeu 500")"), std::string::npos) << status();
  EXPECT_NE(status().find(R"("backup":{"ms":)"), std::string::npos);
  EXPECT_NE(status().find(R"("ok":false,"ago":0}})"), std::string::npos) << status();

  const auto requests = fake.requests();
  // Every upload opens a session of its own, so three uploads make six requests, and index 1 is
  // the first backup.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(fake.violations(), "");
  EXPECT_EQ(requests[1].path, "/api/esp/backup");
  EXPECT_EQ(requests[1].header("Connection"), "close");
  EXPECT_EQ(requests[1].body_len, expected_body.size());
  const std::string log = log_from_here();
  EXPECT_NE(log.find("INFO  [backup] enviando para " + fake.url()), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  [backup] " + std::to_string(expected_body.size()) + " bytes enviados, aguardando resposta"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO  [backup] concluído: " + std::to_string(expected_body.size()) + " bytes, HTTP 204"),
            std::string::npos);
  EXPECT_NE(log.find("WARN  [backup] servidor respondeu HTTP 500"), std::string::npos);

  // A failed connection: the message, and the last answer's figures stay.
  run_io(upload_backup(*parse_cloud_url("https://127.0.0.1:1", "o", "t")));
  // No answer arrived this time, so the 500 and the byte count of the previous attempt must still
  // be there.
  EXPECT_NE(status().find(R"("httpStatus":500,"syncAgo":null,"bytes":)" + std::to_string(expected_body.size())),
            std::string::npos)
      << status();
  EXPECT_NE(status().find(R"("error":"não foi possível conectar")"), std::string::npos) << status();
  EXPECT_NE(log_from_here().find("WARN  [backup] falhou: não foi possível conectar"), std::string::npos);

  // A refused session is a failure too.
  auto wrong = fake.endpoint();
  // The address stays right and the secret alone is wrong, so the failure has to come from opening
  // the session and not from the connection.
  wrong.token = "outro";
  run_io(upload_backup(wrong));
  EXPECT_NE(status().find(R"("running":false)"), std::string::npos);
  EXPECT_NE(status().find(R"x("error":"a nuvem recusou o servidor (organização ou segredo errados?)")x"),
            std::string::npos)
      << status();
}

TEST_F(CloudFlow, WritersAreNotBlockedWhileTheCloudTakesItsTime) {
  FakeCloud fake;
  // The reply is held back for 1.5 seconds, which leaves a window to write in while the upload
  // waits.
  fake.script(R"({"routes":{"POST /api/esp/backup":[{"status":200,"delay":1.5}]}})");
  put(Collection::Produtos, "p1", "{}");
  std::thread upload([&] { run_io(upload_backup(fake.endpoint())); });
  // The session and the backup. The fake records a request before it answers, so from here on the
  // upload is inside the delay.
  fake.wait_requests(2, 10s);
  const auto start = Clock::now();
  put(Collection::Produtos, "p2", "{}");
  const auto took = Clock::now() - start;
  // Confirms that the upload was still in progress after the write; without it, a quick write
  // would prove nothing.
  EXPECT_NE(status().find(R"("running":true)"), std::string::npos) << status();
  upload.join();
  // Far below the delay of 1.5 seconds, so a write that had to wait for the cloud's answer would
  // fail here.
  EXPECT_LT(took, 300ms);
  EXPECT_NE(status().find(R"("httpStatus":200)"), std::string::npos) << status();
}

// ---- certificate ----

constexpr std::int64_t kDay = 86400000;
// A fixed "now" in milliseconds, handed to the certificate check, so that the day arithmetic does
// not depend on the real date.
constexpr std::int64_t kNow = 1800000000000;

// A copy of the identity's fields, taken before and after a check to see which of them changed.
struct StoredTls {
  std::string chave, pub, cert;
  std::int64_t expira = 0;
};

// Gives nullopt both for a missing record and for one that does not parse. Tests that dereference
// the result count on a stored identity.
std::optional<StoredTls> stored_tls() {
  auto record = config_get("tls");
  if (!record) return std::nullopt;
  auto id = parse_tls_identity(*record);
  if (!id) return std::nullopt;
  return StoredTls{id->chave, id->pub, id->cert, id->expira};
}

// A key pair with a certificate from the fake, stored with the expiry given.
void store_identity(FakeCloud& fake, std::int64_t expira) {
  auto key = generate_key_pair();
  // This goes through the fake as well and leaves two requests in its record, a session and a
  // certificate request, which tests that count requests must allow for.
  auto issued = run_io(request_https_certificate(fake.endpoint(), key->pub));
  ASSERT_TRUE(issued.ok()) << issued.error();
  // The expiry comes from the caller and not from the certificate, so a test can place it anywhere
  // relative to kNow.
  TlsIdentity id{key->secret, key->pub, issued->der, expira};
  // config_put's result tests true on failure. A failed ASSERT ends this helper alone; the calling
  // test carries on.
  ASSERT_FALSE(config_put("tls", tls_identity_json(id)));
}

TEST_F(CloudFlow, CertificateRenewsWithinSixtyDaysWithTheSameKey) {
  FakeCloud fake;
  // An empty "now" stands for a device that has no wall clock yet.
  struct Case {
    std::optional<std::int64_t> now;
    std::int64_t expira;
    bool renews;
  };
  // The limit is inclusive: exactly 60 days left renews, and one millisecond more does not. An
  // expired certificate renews too. Without a clock the expiry cannot be judged, so even one 400
  // days past its end is left alone.
  const Case cases[] = {
      {kNow, kNow + 60 * kDay, true},
      {kNow, kNow + 60 * kDay + 1, false},
      {kNow, kNow - 3 * kDay, true},
      {std::nullopt, kNow - 400 * kDay, false},
  };
  for (const auto& c : cases) {
    store_identity(fake, c.expira);
    const auto before = *stored_tls();
    // A cursor for each case, so that the log of an earlier renewal cannot satisfy or spoil this
    // one.
    const std::uint64_t from = testing::log_cursor();
    EXPECT_EQ(run_io(check_https_certificate_at(fake.endpoint(), c.now)), c.renews) << c.expira;
    const auto after = *stored_tls();
    // Renewal keeps the key pair in every case; the certificate is the part that may change.
    EXPECT_EQ(after.chave, before.chave);
    EXPECT_EQ(after.pub, before.pub);
    EXPECT_EQ(after.cert != before.cert, c.renews);
    const std::string log = testing::log_since(from);
    if (c.renews) {
      // Whole days, and negative once expired: 60 * kDay gives 60, and the case three days past
      // its end is logged as -3.
      const std::int64_t days = (c.expira - *c.now) / kDay;
      EXPECT_NE(log.find("INFO  [https] certificado vence em " + std::to_string(days) + " dia(s): renovando"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("INFO  [https] certificado novo gravado; reinicia para usar"), std::string::npos);
    } else {
      // A check that finds nothing due must not log at all.
      EXPECT_EQ(log, "");
    }
  }
  EXPECT_EQ(fake.violations(), "");
}

TEST_F(CloudFlow, MissingEmptyOrRefusedIdentityGetsACertificate) {
  FakeCloud fake;
  // Missing, even without a wall clock: a new key.
  EXPECT_TRUE(run_io(check_https_certificate_at(fake.endpoint(), std::nullopt)));
  EXPECT_NE(log_from_here().find("WARN  [https] sem certificado: gerando a chave e pedindo um à nuvem"),
            std::string::npos);
  // Taken as the reference for the next step, which has to end with a different key.
  auto first = *stored_tls();
  TlsIdentity usable{first.chave, first.pub, first.cert, first.expira};
  EXPECT_TRUE(tls_identity_usable(usable));

  // An empty "cert" counts as missing: the old key is lost.
  ASSERT_FALSE(config_put("tls", R"({"chave":")" + hex_encode(first.chave) + R"(","pub":")" + hex_encode(first.pub) +
                                     R"(","cert":"","expira":1})"));
  EXPECT_TRUE(run_io(check_https_certificate_at(fake.endpoint(), kNow)));
  auto second = *stored_tls();
  EXPECT_NE(second.chave, first.chave);

  // A certificate the boot refused: renewed at once with the same key...
  ASSERT_FALSE(config_put("tls", R"({"chave":")" + hex_encode(second.chave) + R"(","pub":")" + hex_encode(second.pub) +
                                     R"(","cert":"3082","expira":4102444799999})"));
  // The stored expiry lies far more than 60 days after kNow, so the date cannot be what starts
  // this renewal. The cause is the certificate "3082", which is valid hex but no certificate.
  EXPECT_TRUE(run_io(check_https_certificate_at(fake.endpoint(), kNow)));
  auto third = *stored_tls();
  EXPECT_EQ(third.chave, second.chave);
  EXPECT_TRUE(tls_identity_usable(TlsIdentity{third.chave, third.pub, third.cert, third.expira}));
  // ...or with a new one when the key itself does not parse.
  ASSERT_FALSE(config_put("tls", R"({"chave":"00ff","pub":"00ff","cert":")" + hex_encode(third.cert) +
                                     R"(","expira":4102444799999})"));
  // The certificate here is the good one from the step before, so the broken key is the cause. No
  // clock is passed: an unusable identity is replaced without one.
  EXPECT_TRUE(run_io(check_https_certificate_at(fake.endpoint(), std::nullopt)));
  auto fourth = *stored_tls();
  EXPECT_NE(fourth.chave, third.chave);
  EXPECT_TRUE(tls_identity_usable(TlsIdentity{fourth.chave, fourth.pub, fourth.cert, fourth.expira}));
  EXPECT_NE(log_from_here().find("WARN  [https] certificado ou chave do HTTPS inválidos: pedindo um novo à nuvem"),
            std::string::npos);

  // The request body: our public key, the name and the fixed address.
  for (const auto& r : fake.requests()) {
    // Session requests are in the record too and have none of these fields.
    if (r.path != "/api/esp/certificado") continue;
    EXPECT_EQ(json_get_string(r.body, "nome"), "tulko");
    EXPECT_EQ(json_get_string(r.body, "ip"), "192.168.4.1");
  }
  EXPECT_EQ(fake.violations(), "");
}

TEST_F(CloudFlow, CertificateAnswersThatAreNotStored) {
  // One scripted answer and what must come of it: stored with a given expiry, or refused with a
  // given message.
  struct Case {
    const char* reply;
    const char* failure;     // the logged message; nullptr: stored
    std::int64_t stored_expira = 0;  // when stored (0: the certificate's own)
  };
  // The first two are stored: an expiry sent as the text "1.7e12" is read as 1700000000000, and
  // one of 4000000000000 comes down to the certificate's own end, 1900000000000. The others fail:
  // a certificate for another key, an empty one, bad hex, hex that is no certificate, a missing
  // expiry, broken JSON, a body that is not JSON, and a refusal by status.
  const Case cases[] = {
      {R"({"builtin":true,"issue":{"expira":"1.7e12"}})", nullptr, 1700000000000},
      {R"({"builtin":true,"issue":{"not_after_ms":1900000000000,"expira":4000000000000}})", nullptr, 1900000000000},
      {R"({"builtin":true,"issue":{"other_key":true}})", "resposta inválida da nuvem"},
      {R"({"json":{"cert":"","expira":1}})", "resposta inválida da nuvem"},
      {R"({"json":{"cert":"zz","expira":1}})", "resposta inválida da nuvem"},
      {R"({"json":{"cert":"3082","expira":1}})", "resposta inválida da nuvem"},
      {R"({"json":{"cert":"3082"}})", "resposta inválida da nuvem"},
      {R"({"body":"{\"cert\":\"\u00ff"})", "resposta inválida da nuvem"},
      {R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\u00ff\u00fe!"})", "resposta inválida da nuvem"},
      {R"({"status":422,"body":"chave recusada"})", "a nuvem recusou o certificado"},
  };
  FakeCloud fake;
  for (const auto& c : cases) {
    // A record without an identity makes every case ask for a certificate, and its text "{}" shows
    // afterwards whether a failed answer left the store untouched.
    ASSERT_FALSE(config_put("tls", "{}"));
    // Each case replaces the whole script, which restarts the reply counters, so its single reply
    // is the one used.
    fake.script(std::string(R"({"routes":{"POST /api/esp/certificado":[)") + c.reply + "]}}");
    const std::uint64_t from = testing::log_cursor();
    const bool stored = run_io(check_https_certificate_at(fake.endpoint(), kNow));
    const std::string log = testing::log_since(from);
    EXPECT_EQ(stored, c.failure == nullptr) << c.reply << "\n" << log;
    if (c.failure != nullptr) {
      EXPECT_EQ(config_get("tls"), "{}") << c.reply;
      EXPECT_NE(log.find(std::string("WARN  [https] pedido de certificado falhou: ") + c.failure), std::string::npos)
          << c.reply << "\n" << log;
    } else {
      EXPECT_EQ(stored_tls()->expira, c.stored_expira) << c.reply;
    }
  }
  const std::string log = log_from_here();
  // The cloud's own reason comes from the body of the 422 reply and must be logged before the
  // general failure message.
  const auto refused = log.find("WARN  [https] certificado recusado: chave recusada");
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_LT(refused, log.find("WARN  [https] pedido de certificado falhou: a nuvem recusou o certificado"));
  EXPECT_EQ(fake.violations(), "");
}

// A record of the older form (the key as 121-byte SEC 1 DER) still serves and
// renews; what is stored then is the 32-byte key, which leaves the record
// room for a certificate of up to 1386 bytes.
TEST_F(CloudFlow, LongCertificateFitsOnceTheKeyIsStoredBare) {
  FakeCloud fake;
  auto key = generate_key_pair();
  ASSERT_TRUE(key.ok());
  // Confirms that the generated secret has the long form this test is about.
  ASSERT_EQ(key->secret.size(), 121u);
  auto issued = run_io(request_https_certificate(fake.endpoint(), key->pub));
  ASSERT_TRUE(issued.ok()) << issued.error();
  // Written out by hand to put all 121 key bytes in the record. Ten days are left, so the check
  // below renews it.
  ASSERT_FALSE(config_put("tls", R"({"chave":")" + hex_encode(key->secret) + R"(","pub":")" + hex_encode(key->pub) +
                                     R"(","cert":")" + hex_encode(issued->der) + R"(","expira":)" +
                                     std::to_string(kNow + 10 * kDay) + "}"));
  auto older = load_tls_identity();
  ASSERT_TRUE(older);
  EXPECT_TRUE(tls_identity_usable(*older));
  // The variant holds a server configuration when the build succeeded, so the long key form can
  // still serve HTTPS.
  EXPECT_TRUE(std::holds_alternative<TlsServerConfigPtr>(build_tls_server_config(*older)));

  // The extra names are there to make the certificate large, close to what the record can hold.
  fake.script(R"({"routes":{"POST /api/esp/certificado":[{"builtin":true,"issue":{"extra_names":45}}]}})");
  EXPECT_TRUE(run_io(check_https_certificate_at(fake.endpoint(), kNow))) << log_from_here();
  const std::string record = config_get("tls").value_or("");
  // Bytes are stored as hex, two characters each. The key shrinks from 242 characters to 64, which
  // frees 178 characters, or 89 bytes of certificate.
  EXPECT_LE(record.size(), 3072u);
  auto renewed = load_tls_identity();
  ASSERT_TRUE(renewed) << record;
  // With 89 bytes less room the limit of 1386 would be 1297, so a certificate of 1340 or more fits
  // because the key was shortened.
  EXPECT_GE(renewed->cert.size(), 1340u);
  EXPECT_LE(renewed->cert.size(), 1386u);
  // The same key in another form: the 32 bytes stored now are the ones inside the long encoding.
  EXPECT_EQ(renewed->chave, p256_secret_scalar(key->secret));
  EXPECT_EQ(renewed->pub, key->pub);
  EXPECT_TRUE(tls_identity_usable(*renewed));
  EXPECT_TRUE(std::holds_alternative<TlsServerConfigPtr>(build_tls_server_config(*renewed)));
  EXPECT_EQ(fake.violations(), "");
}

TEST_F(CloudFlow, CertificateTooLargeForTheRecordIsNotStoredAndSaysWhy) {
  FakeCloud fake;
  // Five more names than in the test above, enough to push the record over its limit.
  fake.script(R"({"routes":{"POST /api/esp/certificado":[{"builtin":true,"issue":{"extra_names":50}}]}})");
  EXPECT_FALSE(run_io(check_https_certificate_at(fake.endpoint(), kNow)));
  // Nothing was stored before, and the failed write must leave no partial record behind.
  EXPECT_FALSE(config_get("tls"));
  EXPECT_NE(log_from_here().find("WARN  [https] falha ao gravar o banco de dados"), std::string::npos)
      << log_from_here();
}

// ---- the loop ----

// The loop on an io_context of its own, two threads, running the real sync
// rounds as the server does; stopped with the object.
class LoopRunner {
 public:
  explicit LoopRunner(CloudLoopConfig config) {
    // Queued before any thread runs; the coroutine starts once a thread enters run().
    spawn_detached(io_, cloud_loop(sync_round, std::move(config)));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopRunner() {
    // stop() makes run() return even though the loop is still waiting on something. The threads
    // are joined before the members go, because they use io_ until they end.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  // Declared first, so it exists before the work guard that is built from it and is destroyed
  // after the guard and the threads.
  asio::io_context io_;
  // Keeps run() from returning while the io_context has nothing pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// Shortens the waits so that a cycle takes well under a second, except after invalid settings:
// those 60 seconds outlast the tests, so there a wake-up has to end the wait. The default restart
// does nothing.
CloudLoopConfig fast_loop(std::function<void()> restart = [] {}) {
  CloudLoopConfig config;
  config.timings.start = 200ms;
  config.timings.invalid_settings = 60s;
  config.timings.after_failure = 800ms;
  config.timings.restart_wait = 600ms;
  config.timings.restart_poll = 50ms;
  config.timings.restart_delay = 10ms;
  config.timings.interval_unit = 100ms;
  config.restart = std::move(restart);
  return config;
}

std::vector<std::string> paths_of(const std::vector<testing::FakeRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.path);
  return out;
}

// Takes the address from the running fake, since its port is known only after it has started.
void store_settings(const FakeCloud& fake) {
  ASSERT_FALSE(config_put("nuvem", R"({"url":")" + fake.url() + R"(","org":")" + fake.options().org +
                                       R"(","token":")" + fake.options().token + R"("})"));
}

TEST_F(CloudFlow, LoopBacksUpFirstThenHoldsASyncSessionUntilAskedAgain) {
  FakeCloud fake;
  store_settings(fake);
  // The expiry is far away, so the loop's certificate check sends no request. Getting this
  // certificate accounts for the first two of the requests counted below.
  store_identity(fake, 4102444799999);
  fake.script("{}");
  sync_interval.store(600);  // a minute of the test's seconds: only a request ends the wait
  const auto start = Clock::now();
  LoopRunner loop(fast_loop());
  // Two from store_identity and four from the loop.
  auto requests = fake.wait_requests(6, 10s);
  ASSERT_GE(requests.size(), 6u);
  // After the identity's own certificate: the backup of the first cycle
  // (after the start wait), then a sync session on a new connection.
  EXPECT_EQ(paths_of(requests), (std::vector<std::string>{"/api/esp/sessao", "/api/esp/certificado", "/api/esp/sessao",
                                                          "/api/esp/backup", "/api/esp/sessao", "/api/esp/sync"}));
  EXPECT_NE(requests[4].conn, requests[3].conn);
  // The first cycle may not begin before the start wait of 200 ms is over.
  EXPECT_GE(Clock::now() - start, 200ms);
  // An open sync session with nothing to do must stay quiet: after 300 ms the count is still six.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake.requests().size(), 6u);
  EXPECT_NE(status().find(R"("configured":true,"running":false)"), std::string::npos) << status();
  EXPECT_NE(status().find(R"("nextIn":3599,"httpStatus":200,"syncAgo":0,)"), std::string::npos) << status();
  EXPECT_NE(status().find(R"("latencia":{"conexao":)"), std::string::npos);

  // POST /api/backup/agora: the flag, then the wake-up.
  const auto asked = Clock::now();
  // The flag is set before the wake-up. The other way round, the loop could wake, find no request
  // and go back to waiting.
  backup_now.store(true);
  cloud_wake().notify();
  // Two more than before, a new session and its backup, which is therefore at index 7.
  requests = fake.wait_requests(8, 5s);
  ASSERT_GE(requests.size(), 8u);
  EXPECT_EQ(requests[7].path, "/api/esp/backup");
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_FALSE(backup_now.load());
  EXPECT_EQ(fake.violations(), "");
}

TEST_F(CloudFlow, LoopWithoutSettingsWaitsAndKeepsTheRequestForLater) {
  FakeCloud fake;
  store_identity(fake, 4102444799999);
  // Counts what store_identity already sent, so that the later checks see the loop's requests
  // alone.
  const std::size_t before = fake.requests().size();
  // Puts a planned time in the status, so the null expected below shows that the loop cleared it
  // and not that it was never set.
  with_cloud_status([](CloudStatus& s) { s.next_backup = Clock::now(); });
  LoopRunner loop(fast_loop());
  // Well past the start wait of 200 ms, so the loop has looked for its settings and found none.
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(status().find(R"("configured":false)"), std::string::npos) << status();
  EXPECT_NE(status().find(R"("nextIn":null)"), std::string::npos) << status();
  backup_now.store(true);
  cloud_wake().notify();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(backup_now.load());  // woken, still without settings: kept
  store_settings(fake);
  // The wait after invalid settings lasts 60 seconds, so this wake-up is what makes the loop read
  // the new settings within the 5 seconds allowed below.
  cloud_wake().notify();
  auto requests = fake.wait_requests(before + 2, 5s);
  ASSERT_GE(requests.size(), before + 2);
  EXPECT_EQ(requests[before + 1].path, "/api/esp/backup");
  // The request kept from before is used up by this backup.
  EXPECT_FALSE(backup_now.load());
}

TEST_F(CloudFlow, FailedSyncSessionIsReportedAndRetriedAfterItsPause) {
  FakeCloud fake;
  store_settings(fake);
  store_identity(fake, 4102444799999);
  // The backup's session opens; every later one is refused.
  fake.script(R"({"routes":{"POST /api/esp/sessao":[{"builtin":true},{"status":500}]}})");
  LoopRunner loop(fast_loop());
  // The backup's session and the backup, then two refused sync sessions.
  auto requests = fake.wait_requests(6, 10s);
  ASSERT_GE(requests.size(), 6u);
  EXPECT_EQ(paths_of(requests), (std::vector<std::string>{"/api/esp/sessao", "/api/esp/certificado", "/api/esp/sessao",
                                                          "/api/esp/backup", "/api/esp/sessao", "/api/esp/sessao"}));
  // Measured with the fake's own times for the two refused sessions, so delays in this test's
  // polling do not count.
  const auto gap = requests[5].time_ms - requests[4].time_ms;
  // The fake records a request before it answers: wait for the loop's side.
  for (int i = 0; i < 100 && status().find(R"("syncError":null)") != std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  // The pause after a failure is 800 ms; 50 ms of tolerance is left below it, and plenty above for
  // a slow machine.
  EXPECT_GE(gap, 750);
  EXPECT_LT(gap, 6000);
  EXPECT_NE(log_from_here().find("WARN  [nuvem] sincronização falhou: a nuvem recusou a sessão"), std::string::npos);
  EXPECT_NE(status().find(R"("syncError":"a nuvem recusou a sessão")"), std::string::npos) << status();
  EXPECT_NE(status().find(R"("sessao":{"ms":)"), std::string::npos);
}

TEST_F(CloudFlow, NewCertificateRaisesTheRestartOnceConnectionsEndOrTheWaitRunsOut) {
  FakeCloud fake;
  store_settings(fake);
  std::atomic<bool> restarted{false};
  // The count never reaches zero, so the restart here must come from the wait running out.
  active_connections.store(1);  // a connection that never closes
  const auto start = Clock::now();
  std::atomic<std::int64_t> at_ms{0};
  // The callback runs on a loop thread and uses locals by reference. They are declared before the
  // loop, so they outlive it.
  LoopRunner loop(fast_loop([&] {
    // The time is stored before the flag, because the test reads it as soon as it sees the flag.
    at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    restarted = true;
  }));
  // Gives up after about ten seconds, so a restart that never comes fails the test instead of
  // hanging it.
  for (int i = 0; i < 200 && !restarted; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restart_pending.load());
  EXPECT_TRUE(stored_tls());
  // Start wait, backup and certificate, then the whole 600 ms wait.
  EXPECT_GE(at_ms.load(), 800);
  const auto paths = paths_of(fake.requests());
  // The certificate request is the last one: no sync session was opened while the restart was
  // pending.
  EXPECT_EQ(paths.back(), "/api/esp/certificado");
  EXPECT_NE(log_from_here().find("INFO  [https] certificado novo gravado; reinicia para usar"), std::string::npos);
}

}  // namespace
}  // namespace local_server
