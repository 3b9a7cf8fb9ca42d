// The updates feed and the administrator routes through the real router
// and the real TLS listener on port 443, inside a private network namespace
// of this test process. Sessions are made directly in the session table;
// records are written through the store as another app's writes would be.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "clock/clock.h"
#include "db/changes.h"
#include "db/db.h"
#include "http/auth/auth.h"
#include "http/https.h"
#include "http/staff/routes.h"
#include "json/json.h"
#include "logger/logger.h"
#include "runtime/spawn.h"
#include "server_routes.h"
#include "test_support.h"
#include "text/text.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::TlsClient;
using testing::request;

// Filled once by FeedEnvironment::SetUp and read when TestServer is constructed. GoogleTest runs
// the environments before the first suite set-up, so the listener never sees it empty.
TlsIdentity g_identity;

class FeedEnvironment : public ::testing::Environment {
 public:
  // Everything here is process-wide and must exist before a suite starts. A fatal failure in an
  // environment's set-up keeps GoogleTest from running the tests at all.
  void SetUp() override {
    // First, because on Linux a network namespace belongs to the calling thread and is inherited
    // by threads it starts later. A listener thread started earlier would stay in the host's
    // network.
    ASSERT_TRUE(testing::enter_private_netns()) << "needs root for a private network namespace";
    data_ = testing::make_temp_dir("feed-test");
    setenv("TULKO_DATA", data_.c_str(), 1);
    init_logging();
    g_identity = testing::make_test_identity();
    testing::install_server_routes();
  }
  void TearDown() override { std::filesystem::remove_all(data_); }

 private:
  std::string data_;
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the pointer and deletes it.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new FeedEnvironment);

// The listener with the real router on an io_context of its own. Waits are
// the real ones but the handshake's, so a connection that should close early
// is told from one kept alive.
class TestServer : public testing::TestListener {
 public:
  // std::get throws if the builder returned its other alternative, so a bad identity stops the
  // suite here instead of showing up later as failed connections.
  TestServer() : TestListener(std::get<TlsServerConfigPtr>(build_tls_server_config(g_identity)), timings()) {}

 private:
  // Static because it is called while the base class is still being constructed, when no
  // TestServer exists yet.
  static HttpsTimings timings() {
    HttpsTimings t;
    t.handshake = 2000ms;
    return t;
  }
};

// A user as the store holds it: `id` is both the record key and the name that the helpers take,
// `record` is the full JSON text.
struct User {
  std::string id;
  std::string record;
};

// Has neither "admin" nor "clients", so it is the reader for whom records and members must be
// missing.
const User kPlain{"ana", R"({"id":"ana","name":"Ana","pin":"1111","perms":["caixa"]})"};
const User kAdmin{"gil", R"({"id":"gil","name":"Gil","pin":"2222","perms":["admin"]})"};
const User kClients{"cleo", R"({"id":"cleo","name":"Cleo","pin":"3333","perms":["clients"]})"};
// Carries a role and no "perms" list. The tests expect it to reach the administrator routes and to
// read the clients' records all the same.
const User kGerente{"geo", R"({"id":"geo","name":"Geo","pin":"4444","roles":["Gerente"]})"};

// One listener serves the whole suite, while each test gets its own store directory, a reset
// change log and new sessions. The server runs inside this process, so tests can read and set its
// globals directly.
class Feed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The store is opened before the users are written, since put() needs it. Tests that count
  // changes take last_change_number() after this set-up, which keeps the seeded users out of their
  // range.
  void SetUp() override {
    dir_ = testing::make_temp_dir("feed-store");
    // open_database() returns a value only when it fails.
    ASSERT_FALSE(open_database(dir_).has_value());
    change_log().reset();
    for (const User* u : {&kPlain, &kAdmin, &kClients, &kGerente}) {
      put(Collection::Usuarios, u->id, u->record);
      // The fingerprint is computed from the same text that was just stored, so the session and
      // the user record agree on the PIN.
      tokens_[u->id] = session_table().create(u->id, *pin_fingerprint(u->record), false);
    }
    // The installation's own session: no record is stored for "setup" and it has no PIN
    // fingerprint. The helpers select it with an empty user name.
    installation_ = session_table().create("setup", 0, true);
  }
  // The session table outlives each test, so the tokens are removed by hand. After LogOut one of
  // them has already ended, and it is removed here a second time.
  void TearDown() override {
    for (const auto& [id, token] : tokens_) session_table().remove(token);
    session_table().remove(installation_);
    std::filesystem::remove_all(dir_);
  }

  // ASSERT_TRUE returns from this helper only. The test goes on after a failed write, with the
  // failure recorded.
  static void put(Collection col, const std::string& id, const std::string& json) {
    ASSERT_TRUE(lock_db().put_record(col, id, json).ok());
  }
  static void del(Collection col, const std::string& id) { ASSERT_TRUE(lock_db().delete_record(col, id).ok()); }

  // Returns a whole header line with its line break, ready to be used as the header block of
  // request(). An unknown user makes at() throw; only the empty name means the installation.
  std::string auth(const std::string& user) {
    const std::string& token = user.empty() ? installation_ : tokens_.at(user);
    return "Authorization: Bearer " + token + "\r\n";
  }

  // Opens a new connection for each request, so no result depends on an earlier request's
  // keep-alive state. The caller must check the optional before using it.
  std::optional<HttpReply> ask(const std::string& user, const std::string& method, const std::string& target) {
    TlsClient c;
    EXPECT_TRUE(c.connect());
    EXPECT_TRUE(c.send(request(method, target, auth(user))));
    return c.read_reply();
  }

  // The feed for `user` since `desde` with extra query text.
  std::string feed(const std::string& user, std::uint32_t desde, const std::string& extra = "") {
    // `desde` is exclusive: the reply covers changes numbered above it. boot_id() comes from this
    // same process, so the boot number matches the server's.
    auto reply = ask(user, "GET", fmt::format("/api/atualizacoes?boot={}&desde={}{}", boot_id(), desde, extra));
    EXPECT_TRUE(reply);
    // The missing reply is already recorded as a failure. Callers then get an empty string.
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
    return reply->body;
  }

  static inline TestServer* server_ = nullptr;
  std::string dir_;
  std::map<std::string, std::string> tokens_;
  std::string installation_;
};

// Whether Python's own JSON reader takes the whole text.
bool parses_as_json(const std::string& text) {
  const std::string path = testing::make_temp_dir("feed-json") + "/body.json";
  // The stream is a temporary, closed at the end of this statement, so the whole body is on disk
  // before Python opens the file.
  std::ofstream(path, std::ios::binary) << text;
  int status = -1;
  const std::string out = testing::run_command(
      "/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\")); print(\"ok\")' " + path +
          " 2>&1",
      &status);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  // Standard error is merged into the output, so a parser traceback makes the text differ from
  // "ok" and appears in the failure.
  EXPECT_EQ(out, "ok\n") << text;
  return out == "ok\n";
}

// "?" stands for a missing member; it cannot be mistaken for an empty list.
std::string registros_of(const std::string& body) { return std::string(json_get(body, "registros").value_or("?")); }

TEST_F(Feed, ListsEachChangedRecordOnceInTheClientView) {
  put(Collection::Pedidos, "p1", R"({"n":1})");
  // Taken after the first write, so the writes below are numbered from desde + 1.
  const std::uint32_t desde = last_change_number();
  put(Collection::Pedidos, "p1", R"({"n":2,"obs":"aspas \" e ção"})");
  put(Collection::Produtos, "x", R"({"nome":"X"})");
  put(Collection::Clientes, "c1", R"({"nome":"Cliente"})");
  put(Collection::Config, "tls", R"({"chave":"segredo-tls"})");
  put(Collection::Config, "identidade", R"({"chave":"segredo-id"})");
  put(Collection::Config, "nuvem", R"({"url":"https://nuvem","org":"o1","token":"segredo-nuvem"})");
  put(Collection::Config, "rede", R"({"ssid":"casa","senha":"segredo-rede","apSsid":"ap","apSenha":"segredo-ap"})");
  put(Collection::Pedidos, "p1", R"({"n":3})");
  del(Collection::Produtos, "x");
  put(Collection::Pedidos, "p1", R"({"n":4})");

  const std::string plain = feed(kPlain.id, desde);
  ASSERT_TRUE(parses_as_json(plain));
  EXPECT_TRUE(plain.starts_with(fmt::format(R"({{"eventos":{{"boot":{},"seq":{},"reload":false,"db":true,"changes":[)",
                                            boot_id(), last_change_number())));
  // Each record appears once, at the place of its latest change and with its current value.
  // "nuvem" and "rede" are the sixth and seventh writes, the deletion of "x" is the ninth and
  // gives null, and "p1" is the tenth, with n 4 although it was also written as 2 and 3. The
  // client "c1" is left out for this reader, and the secret fields are stripped.
  EXPECT_EQ(registros_of(plain),
            R"([{"col":"config","id":"nuvem","rec":{"url":"https://nuvem","org":"o1"}},)"
            R"({"col":"config","id":"rede","rec":{"ssid":"casa","apSsid":"ap"}},)"
            R"({"col":"produtos","id":"x","rec":null},)"
            R"({"col":"pedidos","id":"p1","rec":{"n":4}}])");
  EXPECT_EQ(plain.find("segredo"), std::string::npos);
  // Searched in the whole body, so these two records must be absent from the list of events as
  // well as from the records.
  EXPECT_EQ(plain.find("\"tls\""), std::string::npos);
  EXPECT_EQ(plain.find("\"identidade\""), std::string::npos);
  // The events are not filtered by the reader's rights; the records are.
  EXPECT_NE(plain.find(fmt::format(R"({{"seq":{},"col":"clientes","id":"c1","op":"put"}})", desde + 3)),
            std::string::npos);
  // `registros` closes the document: with no extra query text, no administrator member follows.
  EXPECT_TRUE(plain.ends_with("]}"));

  // Three ways to gain the right to clients' records: the permission, the role, and the
  // installation session (the empty name). None of them uncovers the secrets.
  for (const std::string& reader : {kClients.id, kGerente.id, std::string()}) {
    const std::string body = feed(reader, desde);
    ASSERT_TRUE(parses_as_json(body));
    EXPECT_NE(registros_of(body).find(R"({"col":"clientes","id":"c1","rec":{"nome":"Cliente"}})"), std::string::npos)
        << reader;
    EXPECT_EQ(body.find("segredo"), std::string::npos);
  }
}

TEST_F(Feed, PollingAfterSeventyWritesReloads) {
  const std::uint32_t desde = last_change_number();
  // A reader exactly 64 changes behind is still served in full. The checks below find p0 opening
  // the list and p63 closing it, so neither end was dropped.
  for (int i = 0; i < 64; ++i) put(Collection::Pedidos, fmt::format("p{}", i), fmt::format(R"({{"n":{}}})", i));
  const std::string all = feed(kPlain.id, desde);
  ASSERT_TRUE(parses_as_json(all));
  EXPECT_NE(all.find("\"reload\":false"), std::string::npos);
  EXPECT_NE(all.find(R"({"col":"pedidos","id":"p63","rec":{"n":63}}])"), std::string::npos);
  EXPECT_NE(all.find(R"([{"col":"pedidos","id":"p0","rec":{"n":0}},)"), std::string::npos);

  // Six more writes put the same reader 70 changes behind.
  for (int i = 64; i < 70; ++i) put(Collection::Pedidos, fmt::format("p{}", i), "{}");
  const std::string behind = feed(kPlain.id, desde);
  // The whole body is compared: with `reload` true, both lists must be empty, not partly filled.
  // `seq` still gives the latest number, from which the next poll can start.
  EXPECT_EQ(behind, fmt::format(R"({{"eventos":{{"boot":{},"seq":{},"reload":true,"db":true,"changes":[]}},)"
                                R"("registros":[]}})",
                                boot_id(), last_change_number()));
  // Caught up: nothing more, no reload.
  const std::string now = feed(kPlain.id, last_change_number());
  EXPECT_NE(now.find(R"("reload":false,"db":true,"changes":[]},"registros":[]})"), std::string::npos);
}

TEST_F(Feed, AdministratorMembers) {
  log_info("[teste] linha para o feed");
  struct Case {
    std::string user;
    std::string query;
    std::vector<std::string> members;
  } cases[] = {
      {kAdmin.id, "&servidor=1", {"specs", "backup"}},
      {kAdmin.id, "&radio=1", {"radio"}},
      {kAdmin.id, "&logs=0", {"logs"}},
      {kAdmin.id, "&servidor=1&radio=1&logs=0", {"specs", "backup", "radio", "logs"}},
      {kGerente.id, "&servidor=1", {"specs", "backup"}},
      {"", "&logs=0", {"logs"}},
      {kAdmin.id, "&servidor=true&radio=01&logs=abc", {}},
      {kPlain.id, "&servidor=1&radio=1&logs=0", {}},
      {kClients.id, "&servidor=1&logs=0", {}},
  };
  // A query without the needed rights still gets status 200, which feed() checks; the members are
  // just absent. The switches take exactly "1", so "true" and "01" add nothing, and `logs` needs a
  // number: 0 is valid, "abc" is not.
  for (const auto& c : cases) {
    const std::string body = feed(c.user, last_change_number(), c.query);
    ASSERT_TRUE(parses_as_json(body)) << c.query;
    std::vector<std::string> keys;
    JsonMemberIter it(body);
    while (auto m = it.next()) keys.emplace_back(m->raw_key());
    // The vectors are compared in order, so the sequence of the members is part of what is
    // checked.
    std::vector<std::string> expected = {"eventos", "registros"};
    expected.insert(expected.end(), c.members.begin(), c.members.end());
    EXPECT_EQ(keys, expected) << c.user << c.query;
  }
  const std::string both = feed(kAdmin.id, last_change_number(), "&servidor=1&radio=1&logs=0");
  EXPECT_TRUE(json_get(*json_get(both, "specs"), "memory").has_value());
  EXPECT_EQ(json_get(both, "backup"),
            R"({"configured":false,"running":false,"lastAttemptAgo":null,"lastSuccessAgo":null,"nextIn":null,)"
            R"("httpStatus":null,"syncAgo":null,"bytes":0,"received":0,"redePropria":false,"version":"0.2.151",)"
            R"("error":null,"syncError":null,"firmware":null,"latencia":{}})");
  // The store is new and has no "receptor" record yet, so this is the default frequency. The write
  // below replaces it with 434000000, which the next poll must show without a restart.
  EXPECT_EQ(json_get_path(both, {"radio", "freq"}), "433920000");
  EXPECT_NE(json_get_string(*json_get(both, "logs"), "text")->find("[teste] linha para o feed\n"), std::string::npos);

  put(Collection::Config, "receptor", R"({"freq":434000000})");
  EXPECT_EQ(json_get_path(feed(kAdmin.id, last_change_number(), "&radio=1"), {"radio", "freq"}), "434000000");
}

TEST_F(Feed, AgoraSetsTheClock) {
  const std::int64_t t = 1767225600000;  // 2026-01-01
  ASSERT_FALSE(feed(kPlain.id, last_change_number(), fmt::format("&agora={}", t)).empty());
  // The request was served inside this process, so now_ms() reads the clock that `agora` has just
  // set.
  auto now = now_ms();
  ASSERT_TRUE(now);
  // The clock keeps running after it is set, so the test allows up to a minute between the request
  // and this reading.
  EXPECT_GE(*now, t);
  EXPECT_LT(*now, t + 60000);
}

TEST_F(Feed, StoreErrorCutsTheReplyAndClosesTheConnection) {
  put(Collection::Pedidos, "p1", R"({"n":1})");
  put(Collection::Pedidos, "boom", R"({"n":2})");
  // Reading the record "boom" now fails inside SQLite; every other read works.
  sqlite3* side = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/tulko.db").c_str(), &side), SQLITE_OK);
  // The table is replaced by a view with the same name and columns, so the server's own queries
  // still work. SQLite evaluates the CASE row by row, and abs() of the smallest 64-bit integer
  // raises an integer overflow error, which only the row "boom" reaches.
  ASSERT_EQ(sqlite3_exec(side,
                         "ALTER TABLE registros RENAME TO r0;"
                         "CREATE VIEW registros AS SELECT col, id, "
                         "CASE WHEN id = 'boom' THEN abs(-9223372036854775808) ELSE json END AS json FROM r0;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(side);

  TlsClient c;
  ASSERT_TRUE(c.connect());
  // Starting from 0 brings both records into the reply, so the failure comes while the body is
  // being produced.
  ASSERT_TRUE(c.send(request("GET", fmt::format("/api/atualizacoes?boot={}&desde=0", boot_id()), auth(kPlain.id))));
  // Read as raw bytes for a fixed time, because this reply has no proper end for read_reply() to
  // find.
  const std::string raw = c.read_for(1500);
  // The status line has already gone out when the read fails, so it says 200 and cannot be changed
  // to an error. The client can tell only from the missing last chunk and the closed connection.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << "a cut reply must not look complete";
  auto closed = c.wait_closed(3000);
  EXPECT_TRUE(closed) << "the connection stays open after a reply that cannot be completed";
}

// The path and method are matched before the rights: a plain user gets 403 for GET /api/specs but
// 404 for POST /api/specs. A query string does not affect the match, while a trailing slash makes
// it another path.
TEST_F(Feed, AdministratorGate) {
  struct Case {
    std::string user;
    std::string method;
    std::string target;
    int status;
    std::string body;  // checked unless "*"
  } cases[] = {
      {kPlain.id, "GET", "/api/specs", 403, "sem permissao"},
      {kPlain.id, "GET", "/api/logs?desde=0", 403, "sem permissao"},
      {kPlain.id, "POST", "/api/backup/agora", 403, "sem permissao"},
      {kClients.id, "GET", "/api/specs", 403, "sem permissao"},
      {kPlain.id, "GET", "/api/nada", 404, "404"},
      {kPlain.id, "POST", "/api/specs", 404, "404"},
      {kAdmin.id, "POST", "/api/specs", 404, "404"},
      {kAdmin.id, "GET", "/api/backup/agora", 404, "404"},
      {kAdmin.id, "POST", "/api/logs", 404, "404"},
      {kAdmin.id, "GET", "/api/sair", 404, "404"},
      {kAdmin.id, "POST", "/api/atualizacoes", 404, "404"},
      {kAdmin.id, "GET", "/api/specs/", 404, "404"},
      {kAdmin.id, "GET", "/api/nada", 404, "404"},
      // Routes of parts that this server does not have yet.
      {kAdmin.id, "GET", "/api/radio", 404, "404"},
      {kAdmin.id, "GET", "/api/backup", 404, "404"},
      {kAdmin.id, "GET", "/api/impressoras/modelos", 404, "404"},
      {kAdmin.id, "GET", "/api/specs", 200, "*"},
      {kGerente.id, "GET", "/api/specs?x=1", 200, "*"},
      {"", "GET", "/api/specs", 200, "*"},
      {kAdmin.id, "GET", "/api/logs", 200, "*"},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.user, c.method, c.target);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, c.status) << c.user << " " << c.method << " " << c.target;
    if (c.body != "*") {
      EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
      EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_TRUE(parses_as_json(reply->body));
    }
  }
}

TEST_F(Feed, SpecsAndLogs) {
  auto specs = ask(kAdmin.id, "GET", "/api/specs");
  ASSERT_TRUE(specs);
  // The status document is sent with its length, unlike the log, which is sent in chunks.
  EXPECT_EQ(specs->header("Content-Length"), std::to_string(specs->body.size()));
  EXPECT_TRUE(specs->body.starts_with(R"({"board":{"module":"Windows","chip":)"));
  EXPECT_NE(specs->body.find(R"("network":{"hostname":"tulko.local","ip":null,"gateway":null,"rssi":null})"),
            std::string::npos)
      << "no default route in this namespace";

  log_info("[teste] antes");
  auto first = ask(kAdmin.id, "GET", "/api/logs?desde=0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("Transfer-Encoding"), "chunked");
  // The raw number text is kept, as it goes unchanged into the next request and is compared with
  // `start` there.
  const std::string next = std::string(*json_get(first->body, "next"));
  EXPECT_NE(json_get_string(first->body, "text")->find("[teste] antes\n"), std::string::npos);
  log_info("[teste] depois \"aspas\"");
  auto second = ask(kAdmin.id, "GET", "/api/logs?desde=" + next);
  ASSERT_TRUE(second);
  // The second reply begins exactly where the first ended, so no line is lost or repeated between
  // two polls.
  EXPECT_EQ(json_get(second->body, "start"), next);
  const std::string text = *json_get_string(second->body, "text");
  EXPECT_EQ(text.find("[teste] antes"), std::string::npos);
  EXPECT_NE(text.find("[teste] depois \"aspas\"\n"), std::string::npos);
  // The raw body is checked too: here the quotes and the line break must be JSON escapes, while
  // the check above sees the decoded text.
  EXPECT_NE(second->body.find(R"([teste] depois \"aspas\"\n)"), std::string::npos);
}

TEST_F(Feed, BackupRequest) {
  // The flag is shared by the whole process, so it is cleared first; otherwise a value left by
  // something else could pass for this request's effect.
  backup_now = false;
  auto reply = ask(kAdmin.id, "POST", "/api/backup/agora");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->header("Content-Length"), "0");
  EXPECT_EQ(reply->body, "");
  EXPECT_TRUE(backup_now.load());
  // The wake-up is kept for the cloud loop's next wait.
  asio::io_context io;
  auto woken = asio::co_spawn(io, cloud_wake().wait(0ms), asio::use_future);
  // Runs the coroutine to its end on this thread. Calling get() before this would block for ever,
  // since nothing else drives `io`.
  io.run();
  EXPECT_TRUE(woken.get());
}

TEST_F(Feed, LogOut) {
  // The router answers a log-out without a valid session itself (401), so
  // only the session named by the request's own bearer token ever ends.
  const std::string bearer = "Authorization: Bearer " + tokens_.at(kPlain.id);
  struct Step {
    std::string headers;
    std::string method;
    std::string target;
    int status;
  } steps[] = {
      {"", "POST", "/api/sair", 401},
      {bearer + "x\r\n", "POST", "/api/sair", 401},
      {"Authorization: Basic abc\r\n", "POST", "/api/sair", 401},
      {auth(kPlain.id), "GET", "/api/atualizacoes", 200},
      {auth(kPlain.id), "POST", "/api/sair", 204},
      {auth(kPlain.id), "GET", "/api/atualizacoes", 401},
      {auth(kAdmin.id), "GET", "/api/atualizacoes", 200},  // another user's session is untouched
  };
  // The order matters: the poll after the three refused attempts proves that the session survived
  // them, and the same poll after the 204 proves that it ended. Each step uses a new connection,
  // so the result depends on the session table and not on the connection.
  for (const auto& step : steps) {
    TlsClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send(request(step.method, step.target, step.headers)));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << step.method << " " << step.target << " " << step.headers;
    EXPECT_EQ(reply->status, step.status) << step.method << " " << step.target << " " << step.headers;
    if (step.status == 204) {
      EXPECT_EQ(reply->header("Content-Length"), "0");
    }
  }
}

}  // namespace
}  // namespace local_server
