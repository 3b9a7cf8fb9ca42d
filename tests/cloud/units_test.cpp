// The cloud link without sockets: URLs, the trust anchors built in, request
// framing to the byte, response heads, key pairs.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/builtin.h"
#include "cloud/client.h"
#include "cloud/keys.h"
#include "cloud/labels.h"
#include "cloud/protocol.h"
#include "cloud/status.h"
#include "cloud/backup.h"
#include "db/collection.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "../test_files.h"

namespace local_server {
namespace {

// ---- URLs ----

struct UrlCase {
  const char* url;
  bool ok;
  // Refused rows give only the URL and false; the loop moves on before it would read these
  // defaults.
  const char* host = "";
  std::uint16_t port = 0;
  const char* prefix = "";
};

// The scheme must be https in lower case, the host must not be empty, and the port must be a
// number up to 65535, where a leading + and the value 0 are accepted. Without a port it is 443.
// Slashes at the end of the path are dropped, so /base// becomes /base and a lone / an empty
// prefix. An IPv6 host keeps its brackets.
TEST(CloudUrl, SplitsHostPortAndPrefixOrRefuses) {
  const UrlCase cases[] = {
      {"https://nuvem.tulko.com.br", true, "nuvem.tulko.com.br", 443, ""},
      {"https://nuvem.tulko.com.br/", true, "nuvem.tulko.com.br", 443, ""},
      {"https://nuvem.tulko.com.br:8443/base//", true, "nuvem.tulko.com.br", 8443, "/base"},
      {"https://h:8443/a/b/", true, "h", 8443, "/a/b"},
      {"https://h:+8443", true, "h", 8443, ""},
      {"https://h:0", true, "h", 0, ""},
      {"https://h:65535", true, "h", 65535, ""},
      {"https://[::1]:443/x", true, "[::1]", 443, "/x"},
      {"https://10.0.0.5:9000", true, "10.0.0.5", 9000, ""},
      {"http://nuvem.tulko.com.br", false},
      {"HTTPS://nuvem.tulko.com.br", false},
      {"Https://nuvem", false},
      {"ftp://h", false},
      {"https://", false},
      {"https:///base", false},
      {"https://:443", false},
      {"https://h:", false},
      {"https://h:+", false},
      {"https://h:-1", false},
      {"https://h:65536", false},
      {"https://h:443x", false},
      {"https://h: 443", false},
  };
  for (const auto& c : cases) {
    auto e = parse_cloud_url(c.url, "org", "tok");
    // ASSERT and not EXPECT: if a good URL were refused, the reads below would dereference an
    // empty result.
    ASSERT_EQ(e.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->prefix, c.prefix) << c.url;
    // url keeps the text as given, including the trailing slashes that prefix loses.
    EXPECT_EQ(e->url, c.url);
    EXPECT_EQ(e->org, "org");
    EXPECT_EQ(e->token, "tok");
  }
}

// ---- trust anchors ----

using testing::read_file;

struct Anchor {
  std::string subject;      // RFC 2253
  std::string fingerprint;  // SHA-256, lowercase hex
  std::string not_after;    // YYYY-MM-DD (UTC)
};

// Collects the certificates in the order of the text until PEM_read_bio_X509 returns null. The
// reader skips lines outside the PEM blocks, so the bundle's comments do not disturb it. A damaged
// block ends the loop just as the end of the text does, which is why the callers check the count.
std::vector<Anchor> anchors_of(std::string_view pem) {
  std::vector<Anchor> out;
  // The BIO reads from pem in place without copying it, so the text must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    Anchor a;
    BIO* name = BIO_new(BIO_s_mem());
    // The RFC 2253 form lists the name from its last part to its first and escapes commas inside a
    // value, hence the backslash in one of the expected subjects.
    X509_NAME_print_ex(name, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // data points into the BIO's own buffer and has no closing zero, so the length is needed and
    // the copy must be made before BIO_free.
    long len = BIO_get_mem_data(name, &data);
    a.subject.assign(data, static_cast<std::size_t>(len));
    BIO_free(name);
    unsigned char md[32];
    unsigned int md_len = 0;
    // The digest covers the certificate's DER form, so line breaks in the PEM text do not affect
    // it.
    X509_digest(cert, EVP_sha256(), md, &md_len);
    a.fingerprint = hex_encode(std::string_view(reinterpret_cast<char*>(md), md_len));
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    a.not_after = day;
    out.push_back(a);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

// Listed in the order of the bundle, because both anchor tests compare by index: a reordered
// bundle fails as well. The list is built on the first call and shared afterwards.
const std::vector<Anchor>& nine_roots() {
  static const std::vector<Anchor> roots = {
      {"CN=DigiCert Global Root CA,OU=www.digicert.com,O=DigiCert Inc,C=US",
       "4348a0e9444c78cb265e058d5e8944b4d84f9662bd26db257f8934a443c70161", "2031-11-10"},
      {"CN=DigiCert Global Root G2,OU=www.digicert.com,O=DigiCert Inc,C=US",
       "cb3ccbb76031e5e0138f8dd39a23f9de47ffc35e43c1144cea27d46a5ab1cb5f", "2038-01-15"},
      {"CN=GlobalSign Root CA,OU=Root CA,O=GlobalSign nv-sa,C=BE",
       "ebd41040e4bb3ec742c9e381d31ef2a41a48b6685c96e7cef3c1df6cd4331c99", "2028-01-28"},
      {"CN=GlobalSign,O=GlobalSign,OU=GlobalSign Root CA - R3",
       "cbb522d7b7f127ad6a0113865bdf1cd4102e7d0759af635a7cf4720dc963c53b", "2029-03-18"},
      {"CN=GlobalSign,O=GlobalSign,OU=GlobalSign Root CA - R6",
       "2cabeafe37d06ca22aba7391c0033d25982952c453647349763a3ab5ad6ccf69", "2034-12-10"},
      {"CN=ISRG Root X1,O=Internet Security Research Group,C=US",
       "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6", "2035-06-04"},
      {"CN=Microsoft RSA Root Certificate Authority 2017,O=Microsoft Corporation,C=US",
       "c741f70f4b2a8d88bf2e71c14122ef53ef10eba0cfa5e64cfa20f418853073e0", "2042-07-18"},
      {"CN=Starfield Services Root Certificate Authority - G2,O=Starfield Technologies\\, Inc.,L=Scottsdale,"
       "ST=Arizona,C=US",
       "568d6905a2c88708a4b3025190edcfedb1974a606a13c6e5290fcb2ae63edab5", "2037-12-31"},
      {"CN=USERTrust RSA Certification Authority,O=The USERTRUST Network,L=Jersey City,ST=New Jersey,C=US",
       "e793c9b02fd8aa13e21c31228accb08119643b749c898964b1746d46c3d4cbd2", "2038-01-18"},
  };
  return roots;
}

TEST(CloudAnchors, ReleaseBundleHoldsExactlyTheNineRootsWithTheirCommentLines) {
  const std::string pem = read_file(TULKO_SOURCE_DIR "/src/cloud/roots.pem");
  const auto found = anchors_of(pem);
  // Stops here on a wrong count, since the loop indexes nine_roots() with the same i.
  ASSERT_EQ(found.size(), 9u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].subject, nine_roots()[i].subject) << i;
    EXPECT_EQ(found[i].fingerprint, nine_roots()[i].fingerprint) << i;
    EXPECT_EQ(found[i].not_after, nine_roots()[i].not_after) << i;
  }
  std::vector<std::string> comments;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) comments.push_back(line);
  }
  // These are the literal lines of the bundle. Two dates are one day earlier than the UTC dates in
  // nine_roots(), 2031-11-09 against 2031-11-10 and 2034-12-09 against 2034-12-10, so neither list
  // can be derived from the other.
  const std::vector<std::string> expected = {
      "# Certificados raiz aceitos nas conexões HTTPS com a nuvem (exportados do repositório do Windows).",
      "# CN=DigiCert Global Root CA, válido até 2031-11-09",
      "# CN=DigiCert Global Root G2, válido até 2038-01-15",
      "# CN=GlobalSign Root CA, válido até 2028-01-28",
      "# CN=GlobalSign, válido até 2029-03-18",
      "# CN=GlobalSign, válido até 2034-12-09",
      "# CN=ISRG Root X1, válido até 2035-06-04",
      "# CN=Microsoft RSA Root Certificate Authority 2017, válido até 2042-07-18",
      "# CN=Starfield Services Root Certificate Authority - G2, válido até 2037-12-31",
      "# CN=USERTrust RSA Certification Authority, válido até 2038-01-18",
  };
  EXPECT_EQ(comments, expected);
  // The loop above finds comment lines anywhere; this pins the first of them to the very start of
  // the file.
  EXPECT_TRUE(pem.starts_with(expected[0] + "\n"));
}

TEST(CloudAnchors, TestBuildAddsTheBuildFoldersCaAndNothingElse) {
  ASSERT_TRUE(builtin_values().test_build);
  const auto found = anchors_of(builtin_values().trust_anchors_pem);
  // The nine roots keep their places and the test CA follows at index 9.
  ASSERT_EQ(found.size(), 10u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(found[i].fingerprint, nine_roots()[i].fingerprint);
  const auto ca = anchors_of(read_file(TULKO_BINARY_DIR "/test-ca/ca.pem"));
  ASSERT_EQ(ca.size(), 1u);
  // One side is the built-in text and the other is read from the build folder as the test runs, so
  // the test fails if the two come to hold different certificates.
  EXPECT_EQ(found[9].fingerprint, ca[0].fingerprint);
  // Both calls must give the same configuration, and the counter confirms that it was built once
  // and then reused.
  EXPECT_EQ(cloud_tls_config(), cloud_tls_config());
  EXPECT_EQ(cloud_tls_config_builds(), 1u);
}

// ---- framing ----

CloudEndpoint golden_endpoint() { return *parse_cloud_url("https://nuvem.teste:8443/base/", "org", "tok"); }

// The key is the byte sequence 0, 1, 2 and so on, and the counter keeps its starting value. The
// expected signatures rest on both, so a change here calls for new expected texts.
CloudSession golden_session() {
  CloudSession s;
  s.sessao = "abc";
  for (std::size_t i = 0; i < s.key.size(); ++i) s.key[i] = static_cast<unsigned char>(i);
  return s;
}

TEST(CloudFraming, SignedRequestsCarryThePrefixAndSignThePathWithoutIt) {
  const CloudEndpoint e = golden_endpoint();
  CloudSession s = golden_session();
  // The request line carries the prefix /base once, without the URL's trailing slash. Host is the
  // bare name, without port 8443. Authorization joins the session, the counter and 64 hex digits,
  // and Content-Length is the 7 bytes of {"x":1}. The last argument chooses between keep-alive and
  // close.
  EXPECT_EQ(cloud_request_head("POST", e, "/api/esp/sync", R"({"x":1})", &s, true),
            "POST /base/api/esp/sync HTTP/1.1\r\n"
            "Host: nuvem.teste\r\n"
            "User-Agent: tulko/0.2.151\r\n"
            "Authorization: Tulko abc:1:df3764205afc5c5c9013c5d5a210b947e760586e9cb46016facbb2ec85c108c9\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 7\r\n"
            "Connection: keep-alive\r\n"
            "\r\n");
  // Building a signed head also changes the session: the first request carries 1 and the GET below
  // carries 2, so the order of these calls is part of the expected text.
  EXPECT_EQ(s.counter, 1u);
  // A GET is signed over the digest of the empty body and has no content lines.
  EXPECT_EQ(cloud_request_head("GET", e, "/api/desktop/windows", "", &s, false),
            "GET /base/api/desktop/windows HTTP/1.1\r\n"
            "Host: nuvem.teste\r\n"
            "User-Agent: tulko/0.2.151\r\n"
            "Authorization: Tulko abc:2:8f46193174d5846c6c72341239fb322b696cd8e8b20918cdfa3b328206b6bcbc\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(s.counter, 2u);
}

TEST(CloudFraming, UnsignedPostHasContentLinesEvenWhenEmpty) {
  const CloudEndpoint e = *parse_cloud_url("https://h", "o", "t");
  // Without a session there is no Authorization line. The body is as empty as in the GET above,
  // yet the content lines are written, so the method decides about them and not the length of the
  // body.
  EXPECT_EQ(cloud_request_head("POST", e, "/api/dispositivo", "", nullptr, false),
            "POST /api/dispositivo HTTP/1.1\r\nHost: h\r\nUser-Agent: tulko/0.2.151\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The texts are spelled out here, so changing a label makes this test fail. The newline at the end
// belongs to the label. The JSON file is compared whole, including the order of its keys and its
// last line break.
TEST(CloudLabels, AreTheFixedSharedTexts) {
  EXPECT_EQ(kLabelSessionProof, "tulko-prova-v1\n");
  EXPECT_EQ(kLabelSessionKey, "tulko-sessao\n");
  // The fake cloud reads them from the generated file: both must agree.
  EXPECT_EQ(read_file(TULKO_BINARY_DIR "/src/cloud/labels.json"),
            "{\"kLabelSessionProof\":\"tulko-prova-v1\\n\",\"kLabelSessionKey\":\"tulko-sessao\\n\","
            "\"kLabelTableTag\":\"tulko-mesa\\n\",\"kLabelTableStream\":\"tulko-mesa-fluxo\\n\","
            "\"kLabelDerivation\":\"tulko-identidade-v1\",\"kLabelPresentation\":\"tulko-dispositivo\\n\","
            "\"kLabelIdentityProof\":\"tulko-desafio1\\n\"}\n");
}

// ---- response heads ----

struct HeadCase {
  const char* head;
  const char* error;  // nullptr: parses
  int status = 0;
  // Unset when the header is missing or is not a number. Those rows also expect close, since only
  // the end of the connection can then mark the end of the body.
  std::optional<std::uint64_t> length = std::nullopt;
  bool close = false;
};

// Where a header is repeated, the last one counts, even if it is worse: 5 then 7 gives 7, and 5
// then x gives no length. Connection is compared as a whole value without regard to case, so CLOSE
// closes and "keep-alive, close" does not. Only chunked transfer encoding is refused; gzip passes.
TEST(CloudHead, ParsesStatusLengthAndCloseFlag) {
  // The status is a number up to 65535 and may have a leading +, so +404 reads as 404 while 65536,
  // 2x0 and an empty field are refused. A header line without a colon is skipped, and spaces
  // around a value are dropped. A 0xff byte makes the whole head invalid.
  const HeadCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", nullptr, 200, 5, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", nullptr, 200, 5, false},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", nullptr, 204, 0, false},
      {"HTTP/1.1 200 OK\r\n\r\n", nullptr, 200, std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: cinco\r\n\r\n", nullptr, 200, std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: CLOSE\r\n\r\n", nullptr, 200, 5, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive, close\r\n\r\n", nullptr, 200, 5, false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nconnection: keep-alive\r\ncontent-length: 1\r\n\r\n", nullptr, 200,
       1, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", nullptr, 200, 7, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n", nullptr, 200, std::nullopt, true},
      {"HTTP/1.1   OK\r\n\r\n", "resposta inválida do servidor"},
      {"HTTP/1.1 +404\r\nsem dois pontos\r\nContent-Length:  3 \r\n\r\n", nullptr, 404, 3, false},
      {"HTTP/1.1 65535 X\r\nContent-Length: 0\r\n\r\n", nullptr, 65535, 0, false},
      {"HTTP/1.1 65536 X\r\n\r\n", "resposta inválida do servidor"},
      {"HTTP/1.1 2x0 X\r\n\r\n", "resposta inválida do servidor"},
      {"HTTP/1.1\r\n\r\n", "resposta inválida do servidor"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", "resposta chunked não suportada"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n", nullptr, 200, 2, false},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "resposta inválida do servidor"},
  };
  for (const auto& c : cases) {
    auto head = parse_cloud_head(c.head);
    if (c.error != nullptr) {
      ASSERT_FALSE(head.ok()) << c.head;
      EXPECT_EQ(head.error(), c.error) << c.head;
      continue;
    }
    ASSERT_TRUE(head.ok()) << c.head << " " << head.error();
    EXPECT_EQ(head->status, c.status) << c.head;
    EXPECT_EQ(head->content_length, c.length) << c.head;
    EXPECT_EQ(head->close, c.close) << c.head;
  }
}

// ---- status ----

constexpr std::string_view kFreshStatus =
    R"({"configured":false,"running":false,"lastAttemptAgo":null,"lastSuccessAgo":null,"nextIn":null,)"
    R"("httpStatus":null,"syncAgo":null,"bytes":0,"received":0,"redePropria":false,"version":"0.2.151",)"
    R"("error":null,"syncError":null,"firmware":null,"latencia":{}})";

// The status is shared by the whole process, so the test resets it first and again at the end, and
// follows one document through a success, a refused backup, a failed connection and another
// success.
TEST(CloudStatusDocument, FreshThenAfterAnswersAndFailures) {
  reset_cloud_status();
  EXPECT_EQ(cloud_status_json(), kFreshStatus);

  const auto now = std::chrono::steady_clock::now();
  with_cloud_status([&](CloudStatus& s) {
    s.running = true;
    // 2500 ms is shown as 2, because ages are cut to whole seconds. The remaining 500 ms keep the
    // result at 2 even if the test runs a little slowly.
    s.last_attempt = now - std::chrono::milliseconds(2500);
  });
  record_backup_result(BackupAnswer{201, 1234});
  // Replaces the time recorded with the 201 answer, so that the 7 expected below proves that the
  // 500 answer left the last success alone.
  with_cloud_status([&](CloudStatus& s) { s.last_success = now - std::chrono::seconds(7); });
  record_backup_result(BackupAnswer{500, 99});
  std::string doc = cloud_status_json();
  // running was set to true above, and recording a result turned it off. nextIn is null because no
  // next backup has been set yet.
  EXPECT_NE(doc.find(R"("running":false,"lastAttemptAgo":2,"lastSuccessAgo":7,"nextIn":null,"httpStatus":500,)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("bytes":99,)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("error":"servidor respondeu 500",)"), std::string::npos) << doc;

  // A failed connection keeps the figures of the last answered backup.
  record_backup_result(std::string("não foi possível conectar"));
  doc = cloud_status_json();
  EXPECT_NE(doc.find(R"("httpStatus":500,"syncAgo":null,"bytes":99,)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("error":"não foi possível conectar",)"), std::string::npos) << doc;

  // A success clears the error; a past next backup shows 0.
  with_cloud_status([&](CloudStatus& s) {
    s.next_backup = now - std::chrono::seconds(1);
    // The quotes test the JSON escaping. The success recorded next clears error but must leave
    // this second error in place.
    s.sync_error = "a \"b\"";
  });
  record_backup_result(BackupAnswer{204, 5});
  doc = cloud_status_json();
  EXPECT_NE(doc.find(R"("lastSuccessAgo":0,"nextIn":0,"httpStatus":204,)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("error":null,"syncError":"a \"b\"",)"), std::string::npos) << doc;
  reset_cloud_status();
  EXPECT_EQ(cloud_status_json(), kFreshStatus);
}

TEST(CloudStatusDocument, LatencyInStepOrderCappedAtThirtyTwoBits) {
  reset_cloud_status();
  const auto now = std::chrono::steady_clock::now();
  // The steps are recorded in a different order from the one expected in the document. 50 days are
  // 4320000000 ms, more than 32 bits hold, so the figure stops at 4294967295 instead of wrapping
  // round to 25032704.
  record_cloud_latency(CloudStep::Backup, now - std::chrono::hours(24 * 50), true);
  record_cloud_latency(CloudStep::Conexao, now - std::chrono::milliseconds(1500), false);
  // A start time in the future gives 0 and not a negative or wrapped duration.
  record_cloud_latency(CloudStep::Sessao, now + std::chrono::seconds(5), true);
  const std::string doc = cloud_status_json();
  // Matches only the digits 150, so 1500 to 1509 ms pass and a short delay before the measurement
  // does not matter.
  EXPECT_NE(doc.find(R"("latencia":{"conexao":{"ms":150)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"(,"ok":false,"ago":0},"sessao":{"ms":0,"ok":true,"ago":0},)"
                     R"("backup":{"ms":4294967295,"ok":true,"ago":0}}})"),
            std::string::npos)
      << doc;
  reset_cloud_status();
}

TEST(CloudBackup, DeviceLocalConfigIdsAreExactlySeven) {
  for (const char* id : {"tls", "rede", "nuvem", "setup", "estacao", "impressora", "identidade"}) {
    EXPECT_TRUE(is_device_local_config(id)) << id;
  }
  // TLS and tls2 show that the id is compared whole and with regard to case.
  for (const char* id : {"perfil", "delivery", "init", "historico", "layout", "receptor", "seq-pedido", "TLS", "tls2",
                         ""}) {
    EXPECT_FALSE(is_device_local_config(id)) << id;
  }
}

// ---- keys ----

TEST(CloudKeys, GeneratedPairIsP256WithMatchingPublicKey) {
  auto pair = generate_key_pair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  // d2i_PrivateKey moves the pointer it is given past the bytes it reads, so it gets a variable of
  // its own.
  const auto* p = reinterpret_cast<const unsigned char*>(pair->secret.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(pair->secret.size()));
  ASSERT_NE(key, nullptr);
  char group[32] = {};
  std::size_t len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &len);
  // prime256v1 is OpenSSL's name for P-256.
  EXPECT_STREQ(group, "prime256v1");
  unsigned char* spki = nullptr;
  // Because spki is null, i2d_PUBKEY allocates the buffer itself, and OPENSSL_free has to release
  // it. The result is the DER SubjectPublicKeyInfo, the form that pub must match byte for byte.
  const int spki_len = i2d_PUBKEY(key, &spki);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(spki), static_cast<std::size_t>(spki_len)), pair->pub);
  OPENSSL_free(spki);
  EVP_PKEY_free(key);
  EXPECT_EQ(public_key_of_secret(pair->secret), pair->pub);
  EXPECT_FALSE(public_key_of_secret("nada"));
  EXPECT_NE(generate_key_pair()->secret, pair->secret);
}

// A valid private scalar lies between 1 and n - 1. The test tries both ends of that range and the
// values just outside it, 0 and n.
TEST(CloudKeys, ScalarOutsideTheGroupOrderIsRefused) {
  std::array<unsigned char, 32> zero{};
  EXPECT_FALSE(key_pair_from_scalar(zero));
  // n, the order of P-256, and n - 1.
  auto n = *hex_decode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::array<unsigned char, 32> scalar{};
  std::copy(n.begin(), n.end(), scalar.begin());
  EXPECT_FALSE(key_pair_from_scalar(scalar));
  // n ends in 0x51, so this makes n - 1, the largest scalar accepted.
  scalar[31] = 0x50;
  EXPECT_TRUE(key_pair_from_scalar(scalar));
  std::array<unsigned char, 32> one{};
  one[31] = 1;
  // Multiplying G by 1 gives G itself, so the expected x coordinate is a published constant. It is
  // searched for within the hex text because pub wraps the point in DER.
  auto pair = key_pair_from_scalar(one);
  ASSERT_TRUE(pair);
  // The public key of scalar 1 is the generator G.
  EXPECT_NE(hex_encode(pair->pub).find("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"),
            std::string::npos);
}

// The HTTPS key is stored as its 32-byte scalar; records of the older form
// hold SEC 1 DER. Each form reads as the other.
TEST(CloudKeys, SecretAsScalarOrSec1ReadsBothWays) {
  auto pair = generate_key_pair();
  ASSERT_TRUE(pair.ok());
  const auto scalar = p256_secret_scalar(pair->secret);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->size(), 32u);
  EXPECT_EQ(pair->secret.substr(7, 32), *scalar);  // SEC 1: 30 77 02 01 01 04 20, then the scalar
  // Each conversion accepts its own output form and returns it unchanged, so callers need not know
  // which form a record holds.
  EXPECT_EQ(p256_secret_scalar(*scalar), scalar);
  EXPECT_EQ(p256_secret_der(pair->secret), pair->secret);
  // 2 bytes of header, 3 of version, 34 for the scalar and 12 for the curve make 51. The 65-byte
  // public point has no room in it, so the next line shows that the public key can be computed
  // from the scalar alone.
  EXPECT_EQ(p256_secret_der(*scalar).size(), 51u);
  EXPECT_EQ(public_key_of_secret(*scalar), pair->pub);
  EXPECT_EQ(p256_secret_scalar(p256_secret_der(*scalar)), scalar);
  // The first 60 bytes of the DER already contain the whole scalar, at bytes 7 to 38, but a record
  // that is cut short is refused all the same.
  for (std::string_view bad : {std::string_view("nada"), std::string_view(""), std::string_view(pair->secret).substr(0, 60)}) {
    EXPECT_FALSE(p256_secret_scalar(bad)) << hex_encode(bad);
  }
  // A key on another curve is not ours.
  EVP_PKEY* p384 = EVP_EC_gen("secp384r1");
  ASSERT_NE(p384, nullptr);
  unsigned char* der = nullptr;
  // der is null, so OpenSSL allocates the buffer and the returned length says how much of it to
  // read.
  const int len = i2d_PrivateKey(p384, &der);
  ASSERT_GT(len, 0);
  // This encoding is complete, unlike the cut one above; what rules it out is the curve.
  EXPECT_FALSE(p256_secret_scalar(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len))));
  OPENSSL_free(der);
  EVP_PKEY_free(p384);
}

}  // namespace
}  // namespace local_server
