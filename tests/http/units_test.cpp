// The parts of the HTTPS server that need no socket: Host rule, status
// lines, security headers, the stored identity, ticket keys and the session
// table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "db/db.h"
#include "http/app_page_data.h"
#include "http/auth/auth.h"
#include "http/https.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/tls_tickets.h"
#include "test_support.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "text/query.h"

namespace local_server {
namespace {

std::vector<InterfaceAddr> fake_interfaces() {
  return {InterfaceAddr{"eth0", 0xC0000205, 0xFFFFFF00},   // 192.0.2.5
          InterfaceAddr{"wlan0", 0xC6336407, 0xFFFFFF00}};  // 198.51.100.7
}

TEST(HostRule, Table) {
  struct Case {
    std::optional<std::string_view> host;
    bool allowed;
  };
  const Case cases[] = {
      {"tulko", true},
      {"tulko.local", true},
      {"TULKO.LOCAL.", true},
      {"Tulko..", true},
      {"tulko.local:443", true},
      {"tulko.local:+443", true},
      {"tulko.local:0443", true},
      {"tulko.local:8443", false},
      {"tulko.local:", false},
      {"tulko.local:44 3", false},
      {"tulko.local:65979", false},
      {"tulko.localx", false},
      {"xtulko", false},
      {"127.0.0.1", true},
      {"127.5.6.7", true},
      {"127.5.6.7:443", true},
      {"192.168.4.1", true},
      {"192.168.4.2", false},
      {"192.0.2.5", true},       // an interface address
      {"198.51.100.7.", true},   // trailing dot removed
      {"192.0.2.6", false},
      {"192.0.2", false},
      {"192.0.2.5.6", false},
      {"1234567890123456", false},
      {"256.0.0.1", false},
      {"[::1]", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host.value_or("<none>")));
    EXPECT_EQ(host_allowed(c.host, &fake_interfaces), c.allowed);
  }
}

TEST(Routes, DbApiPaths) {
  for (auto p : {"/api/db", "/api/historico", "/api/auditoria", "/api/eventos", "/api/limpeza"}) {
    EXPECT_TRUE(is_db_api_path(p)) << p;
  }
  for (auto p : {"/api/db/", "/api/dbx", "/api/seq/x", "/api/historicos", "/API/DB"}) {
    EXPECT_FALSE(is_db_api_path(p)) << p;
  }
}

TEST(Responses, StatusLines) {
  const std::pair<int, std::string_view> lines[] = {
      {200, "200 OK"},          {202, "202 Accepted"},
      {204, "204 No Content"},  {304, "304 Not Modified"},
      {400, "400 Bad Request"}, {401, "401 Unauthorized"},
      {403, "403 Forbidden"},   {404, "404 Not Found"},
      {405, "405 Method Not Allowed"}, {409, "409 Conflict"},
      {413, "413 Payload Too Large"},
      {429, "429 Too Many Requests"},  {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
  };
  for (auto [code, line] : lines) {
    auto status = http_status_from_code(code);
    ASSERT_TRUE(status) << code;
    EXPECT_EQ(status_line(*status), line);
  }
  EXPECT_EQ(http_status_from_code(418), std::nullopt);
  EXPECT_EQ(http_status_from_code(101), std::nullopt);
}

TEST(Responses, SecurityHeadersBlock) { EXPECT_EQ(security_headers(), testing::expected_security_headers()); }

// The tag is derived from the page's own text before the tag is written into
// it, so the page knows the tag the server sends in X-Versao.
TEST(AppPage, BuildTagIsWrittenIntoThePage) {
#ifdef _WIN32
  GTEST_SKIP() << "the build machine's brotli cannot be started from Wine";
#endif
  ASSERT_EQ(kBuildTag.size(), 16u);
  EXPECT_NE(kBuildTag, "304cc36bb6997405");
  const std::string dir = testing::make_temp_dir("tulko-page");
  {
    std::ofstream out(dir + "/page.br", std::ios::binary);
    out << app_page_bytes();
  }
  const std::string page = testing::run_command("brotli -dc " + dir + "/page.br");
  std::filesystem::remove_all(dir);
  EXPECT_NE(page.find("<meta name=\"tulko-versao\" content=\"" + std::string(kBuildTag) + "\">"), std::string::npos);
  std::ifstream pre(TULKO_BINARY_DIR "/src/http/app_page/index.pre.html", std::ios::binary);
  const std::string unstamped((std::istreambuf_iterator<char>(pre)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(unstamped.empty());
  EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<const char*>(sha256(unstamped).data()), 8)), kBuildTag);
}

// ---- stored identity ----

TEST(Connections, LimitFromTheDescriptorLimit) {
  struct Case {
    std::optional<std::uint64_t> descriptors;
    std::size_t limit;
  };
  const Case cases[] = {
      {std::nullopt, 8192}, {1048576, 8192}, {20000, 8192}, {8448, 8192}, {8447, 8191},
      {1024, 768},          {513, 257},      {512, 256},    {100, 50},    {1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors ? std::to_string(*c.descriptors) : "unlimited");
    EXPECT_EQ(connection_limit(c.descriptors), c.limit);
  }
}

TEST(TlsIdentityRecord, RoundTrip) {
  TlsIdentity id{"\x01\x02", "\xab", std::string("\xff\x00\x10", 3), 1767225600000};
  std::string json = tls_identity_json(id);
  EXPECT_EQ(json, R"({"chave":"0102","pub":"ab","cert":"ff0010","expira":1767225600000})");
  auto back = parse_tls_identity(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->chave, id.chave);
  EXPECT_EQ(back->pub, id.pub);
  EXPECT_EQ(back->cert, id.cert);
  EXPECT_EQ(back->expira, id.expira);
}

TEST(TlsIdentityRecord, ReadingRules) {
  struct Case {
    std::string_view json;
    bool usable;
  };
  const Case cases[] = {
      {R"({"chave":"AB","pub":"cd","cert":"Ef","expira":1})", true},  // either case
      {R"({"chave":"","pub":"cd","cert":"ef","expira":1})", false},
      {R"({"chave":"abc","pub":"cd","cert":"ef","expira":1})", false},
      {R"({"chave":"zz","pub":"cd","cert":"ef","expira":1})", false},
      {R"({"chave":12,"pub":"cd","cert":"ef","expira":1})", false},
      {R"({"pub":"cd","cert":"ef","expira":1})", false},
      {R"({"chave":"ab","pub":"cd","cert":"ef"})", false},
      {R"({"chave":"ab","pub":"cd","cert":"ef","expira":"1"})", false},
      {R"({"chave":"ab","pub":"cd","cert":"ef","expira":1.9e3})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    EXPECT_EQ(parse_tls_identity(c.json).has_value(), c.usable);
  }
}

TEST(TlsIdentityRecord, ReadExpira) {
  struct Case {
    std::string_view json;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {R"({"expira":1767225600000})", 1767225600000},
      {R"({"expira":1767225600000.9})", 1767225600000},
      {R"({"expira":-1.9})", -1},
      {R"({"expira":1e300})", INT64_MAX},
      {R"({"expira":-1e300})", INT64_MIN},
      {R"({"expira":9223372036854775807})", INT64_MAX},
      {R"({"expira":"5"})", std::nullopt},
      {R"({"expira":null})", std::nullopt},
      {R"({"outro":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    EXPECT_EQ(read_expira(c.json), c.value);
  }
}

TEST(TlsConfig, BuildsFromAGoodPairAndRefusesOthers) {
  TlsIdentity good = testing::make_test_identity();
  EXPECT_TRUE(std::holds_alternative<TlsServerConfigPtr>(build_tls_server_config(good)));

  TlsIdentity other = testing::make_test_identity();
  TlsIdentity mismatched = good;
  mismatched.chave = other.chave;
  TlsIdentity garbage_key = good;
  garbage_key.chave = "\x30\x03\x02\x01\x01";
  TlsIdentity garbage_cert = good;
  garbage_cert.cert = "not a certificate";
  for (const auto* id : {&mismatched, &garbage_key, &garbage_cert}) {
    auto built = build_tls_server_config(*id);
    ASSERT_TRUE(std::holds_alternative<std::string>(built));
    EXPECT_EQ(std::get<std::string>(built), "certificado ou chave do HTTPS inválidos");
  }
}

// ---- ticket keys ----

TEST(TicketKeys, RotateEverySixHoursAndOpenTheLastGeneration) {
  std::uint64_t now = 1000;
  TicketKeys keys([&] { return now; });
  ASSERT_TRUE(keys.init());
  auto k1 = keys.for_new_ticket();
  ASSERT_TRUE(k1);

  now += kTicketRotateMs - 1;
  EXPECT_EQ(keys.for_new_ticket()->name, k1->name);

  now += 1;  // 6 h: a new key encrypts; the old one still opens, asking for renewal
  auto k2 = keys.for_new_ticket();
  ASSERT_TRUE(k2);
  EXPECT_NE(k2->name, k1->name);
  auto found = keys.find(k1->name.data());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->renew);
  found = keys.find(k2->name.data());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->renew);

  now += kTicketRotateMs;  // 12 h: k1's tickets are all expired
  EXPECT_FALSE(keys.find(k1->name.data()));
  EXPECT_TRUE(keys.find(k2->name.data()));

  unsigned char unknown[16] = {};
  EXPECT_FALSE(keys.find(unknown));

  // Long idle: the previous key is dropped once everything it made expired.
  auto k3 = keys.for_new_ticket();
  now += 3 * kTicketLifetimeMs;
  EXPECT_FALSE(keys.find(k3->name.data()));
}

// ---- sessions ----

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("http-sessions");
    ASSERT_FALSE(open_database(dir_).has_value());
  }
  void TearDown() override {
    std::error_code ec;  // on Windows the store's file stays open until the next open_database
    std::filesystem::remove_all(dir_, ec);
  }

  void put_user(std::string_view id, std::string_view json) {
    auto g = lock_db();
    ASSERT_TRUE(g.put_record(Collection::Usuarios, id, json).ok());
  }

  RequestHead head_with(std::string_view auth_line) {
    std::string bytes = "GET /api/x HTTP/1.1\r\nHost: tulko\r\n" + std::string(auth_line) + "\r\n";
    RequestHead h;
    std::memcpy(h.buffer.data(), bytes.data(), bytes.size());
    h.fill = bytes.size();
    return h;
  }

  std::uint64_t now_ = 5000;
  SessionTable table_{[this] { return now_; }};
  std::string dir_;
};

TEST_F(SessionTest, ErrorsAndTheirReplies) {
  EXPECT_EQ(auth_error_status(AuthError::Missing), HttpStatus::Unauthorized);
  EXPECT_EQ(auth_error_status(AuthError::Invalid), HttpStatus::Unauthorized);
  EXPECT_EQ(auth_error_status(AuthError::Locked), HttpStatus::TooManyRequests);
  EXPECT_EQ(auth_error_text(AuthError::Missing), "entre com seu usuario e PIN");
  EXPECT_EQ(auth_error_text(AuthError::Invalid), "sessao invalida: entre novamente");
  EXPECT_EQ(auth_error_text(AuthError::Locked), "muitas tentativas: aguarde alguns minutos");
}

TEST_F(SessionTest, BearerHeaderForms) {
  std::string token = table_.create("inst", 0, true);
  ASSERT_EQ(token.size(), 32u);
  struct Case {
    std::string line;
    std::optional<AuthError> error;
  };
  const Case cases[] = {
      {"", AuthError::Missing},
      {"Authorization: Bearer " + token + "\r\n", std::nullopt},
      {"authorization:   Bearer   " + token + "  \r\n", std::nullopt},
      {"Authorization: bearer " + token + "\r\n", AuthError::Invalid},
      {"Authorization: Bearer " + token.substr(1) + "\r\n", AuthError::Invalid},
      {"Authorization: Bearer " + token + "0\r\n", AuthError::Invalid},
      {"Authorization: Bearer\r\n", AuthError::Invalid},
      {"Authorization: \r\n", AuthError::Invalid},
      {"Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n", AuthError::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionResult r = session_from_request(table_, head_with(c.line));
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<AuthError>(r));
      EXPECT_EQ(std::get<AuthError>(r), *c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<SessionIdentity>(r));
      EXPECT_TRUE(std::get<SessionIdentity>(r).is_installation());
    }
  }
}

TEST_F(SessionTest, IdleLimitAndReplacement) {
  std::string first = table_.create("a", 0, true);
  now_ += kSessionIdleMs - 1;
  EXPECT_TRUE(table_.touch(first));  // renewed
  now_ += kSessionIdleMs;
  EXPECT_FALSE(table_.touch(first));  // idle 12 h: no match, though the slot stays
  EXPECT_EQ(table_.sessions_in_use(), 1u);

  // 256 recent sessions: a 257th replaces the one used least recently.
  SessionTable full([this] { return now_; });
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kSessionSlots; ++i) {
    tokens.push_back(full.create("u" + std::to_string(i), 0, true));
    now_ += 10;
  }
  for (std::size_t i = 0; i < kSessionSlots; ++i) {
    if (i == 3) continue;
    auto match = full.touch(tokens[i]);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->user_id, "u" + std::to_string(i));  // each token finds its own slot
  }
  std::string extra = full.create("extra", 0, true);
  EXPECT_FALSE(full.touch(tokens[3]));
  EXPECT_TRUE(full.touch(extra));
  EXPECT_TRUE(full.touch(tokens[0]));
  EXPECT_EQ(full.sessions_in_use(), kSessionSlots);

  // A last use later than now counts as no idle time at all.
  std::uint64_t later = now_;
  std::string t = full.create("clock", 0, true);
  now_ = later - 1000;
  EXPECT_TRUE(full.touch(t));
}

// One name logging in again and again only replaces its own sessions: the
// ninth replaces that name's least recently used one, and the manager's
// session, older than all of them, stays.
TEST_F(SessionTest, ANinthSessionReplacesTheUsersOwnOldest) {
  const std::string gerente = table_.create("gerente", 1, false);
  now_ += 10;
  std::vector<std::string> garcom;
  for (std::size_t i = 0; i < kSessionsPerUser; ++i) {
    garcom.push_back(table_.create("garcom", 2, false));
    now_ += 10;
  }
  EXPECT_TRUE(table_.touch(garcom[0]));  // now garcom[1] is that user's oldest
  now_ += 10;
  for (int i = 0; i < 40; ++i) {
    const std::string again = table_.create("garcom", 2, false);
    now_ += 10;
    EXPECT_TRUE(table_.touch(again));
  }
  EXPECT_TRUE(table_.touch(gerente)) << "another user's log-ins pushed the manager out";
  EXPECT_FALSE(table_.touch(garcom[1]));
  EXPECT_EQ(table_.sessions_in_use(), 1 + kSessionsPerUser);

  // Names differ by their exact bytes; idle sessions do not count.
  table_.create("Garcom", 2, false);
  EXPECT_EQ(table_.sessions_in_use(), 2 + kSessionsPerUser);
  now_ += kSessionIdleMs;
  for (std::size_t i = 0; i < kSessionsPerUser; ++i) table_.create("garcom", 2, false);
  EXPECT_EQ(table_.sessions_in_use(), 2 + kSessionsPerUser);
  // More devices than the old table held, each with its own user, all stay.
  std::vector<std::string> devices;
  for (int i = 0; i < 100; ++i) devices.push_back(table_.create("d" + std::to_string(i), 3, false));
  for (const auto& t : devices) EXPECT_TRUE(table_.touch(t));
}

TEST_F(SessionTest, UserIdentityFollowsTheRecord) {
  put_user("ana", R"({"nome":"Ana","pinHash":"abc","perms":["admin","clients",3],"roles":["Caixa","Gerente"]})");
  auto fp = pin_fingerprint(R"({"pinHash":"abc"})");
  ASSERT_TRUE(fp);
  std::string token = table_.create("ana", *fp, false);
  SessionResult r = resolve_session(table_, token);
  ASSERT_TRUE(std::holds_alternative<SessionIdentity>(r));
  const auto& id = std::get<SessionIdentity>(r);
  EXPECT_EQ(id.user_id, "ana");
  EXPECT_EQ(id.perms, (std::vector<std::string>{"admin", "clients"}));
  EXPECT_TRUE(id.gerente);

  // "roles" present wins over "role"; "role" alone is the single role.
  put_user("ana", R"({"pinHash":"abc","roles":[],"role":"Gerente","active":"false"})");
  r = resolve_session(table_, token);
  ASSERT_TRUE(std::holds_alternative<SessionIdentity>(r));
  EXPECT_FALSE(std::get<SessionIdentity>(r).gerente);
  put_user("ana", R"({"pinHash":"abc","role":"Gerente"})");
  r = resolve_session(table_, token);
  ASSERT_TRUE(std::holds_alternative<SessionIdentity>(r));
  EXPECT_TRUE(std::get<SessionIdentity>(r).gerente);
  EXPECT_TRUE(std::get<SessionIdentity>(r).perms.empty());

  // A new PIN ends the session, and the slot is emptied.
  put_user("ana", R"({"pinHash":"new"})");
  EXPECT_EQ(std::get<AuthError>(resolve_session(table_, token)), AuthError::Invalid);
  EXPECT_EQ(table_.sessions_in_use(), 0u);

  // "pin" counts when "pinHash" is not a string; inactive users are refused.
  put_user("bia", R"({"pinHash":7,"pin":"1234"})");
  auto bia_fp = pin_fingerprint(R"({"pin":"1234"})");
  std::string bia = table_.create("bia", *bia_fp, false);
  EXPECT_TRUE(std::holds_alternative<SessionIdentity>(resolve_session(table_, bia)));
  put_user("bia", R"({"pin":"1234","active":false})");
  EXPECT_EQ(std::get<AuthError>(resolve_session(table_, bia)), AuthError::Invalid);

  // A user that is gone.
  std::string ghost = table_.create("ghost", 1, false);
  EXPECT_EQ(std::get<AuthError>(resolve_session(table_, ghost)), AuthError::Invalid);
  EXPECT_EQ(pin_fingerprint(R"({"nome":"x"})"), std::nullopt);
}

TEST_F(SessionTest, InstallationSessionEndsWithTheInstallation) {
  std::string token = table_.create("setup", 0, true);
  EXPECT_TRUE(std::holds_alternative<SessionIdentity>(resolve_session(table_, token)));
  ASSERT_FALSE(config_put("init", "{}").has_value());
  EXPECT_EQ(std::get<AuthError>(resolve_session(table_, token)), AuthError::Invalid);
  EXPECT_EQ(table_.sessions_in_use(), 0u);
}

TEST_F(SessionTest, TableOperations) {
  std::string a = table_.create("ana", 11, false);
  std::string b = table_.create("ana", 22, false);
  std::string inst = table_.create("setup", 0, true);
  table_.update_fingerprints("ana", 11, 33);
  EXPECT_EQ(table_.touch(a)->pin_fingerprint, 33u);
  EXPECT_EQ(table_.touch(b)->pin_fingerprint, 22u);
  table_.drop_installation();
  EXPECT_FALSE(table_.touch(inst));
  table_.remove(a);
  EXPECT_FALSE(table_.touch(a));
  EXPECT_TRUE(table_.touch(b));
}

// A check that read a fingerprint other than its slot's (11) empties the slot
// only when the slot still holds 11 and no log-in's re-hash is moving it to
// the fingerprint the check read.
TEST_F(SessionTest, RemovalComparesWithWhatTheCheckMatched) {
  struct Move {
    const char* user;
    std::uint64_t to;
    bool ended;
  };
  struct Case {
    const char* what;
    std::optional<std::uint64_t> moved_to;  // the slot's fingerprint changed after the match
    std::optional<Move> move;               // a re-hash announced meanwhile
    std::optional<std::uint64_t> current;   // what the check read (none: user gone)
    bool gone;
    std::uint64_t slot_after;
  };
  const std::vector<Case> cases = {
      {"a new PIN", std::nullopt, std::nullopt, 22, true, 0},
      {"a user gone or inactive", std::nullopt, std::nullopt, std::nullopt, true, 0},
      {"moved after the match", 22, std::nullopt, 22, false, 22},
      {"being moved to what the check read", std::nullopt, Move{"ana", 22, false}, 22, false, 22},
      {"being moved elsewhere", std::nullopt, Move{"ana", 33, false}, 22, true, 0},
      {"another user being moved", std::nullopt, Move{"bia", 22, false}, 22, true, 0},
      {"a move that ended unwritten", std::nullopt, Move{"ana", 22, true}, 22, true, 0},
      {"a user gone while being moved", std::nullopt, Move{"ana", 22, false}, std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = table_.create("ana", 11, false);
    if (c.moved_to) table_.update_fingerprints("ana", 11, *c.moved_to);
    if (c.move) {
      table_.begin_move(c.move->user, 11, c.move->to);
      if (c.move->ended) table_.end_move(c.move->user, 11, c.move->to, false);
    }
    EXPECT_EQ(table_.remove_if_unchanged(token, 11, c.current), c.gone);
    auto slot = table_.touch(token);
    EXPECT_EQ(slot.has_value(), !c.gone);
    if (slot) {
      EXPECT_EQ(slot->pin_fingerprint, c.slot_after);
    }
    if (c.move && !c.move->ended) table_.end_move(c.move->user, 11, c.move->to, false);
    table_.remove(token);
  }
  const std::string other = table_.create("ana", 11, false);
  table_.remove(other);
  EXPECT_TRUE(table_.remove_if_unchanged(other, 11, 22)) << "a session already gone";
}

}  // namespace
}  // namespace local_server
