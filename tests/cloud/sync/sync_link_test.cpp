// Sync rounds and program downloads against the stand-in cloud over real TLS
// on loopback, in a private network namespace of this test process (needs
// root), with a real store in a temporary folder.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/desktop.h"
#include "cloud/protocol.h"
#include "cloud/loop.h"
#include "cloud/sync/sync.h"
#include "db/changes.h"
#include "db_test_util.h"
#include "fake_cloud.h"
#include "http/table_links/table_links.h"
#include "json/json.h"
#include "test_image.h"
#include "../../http/namespace_environment.h"
#include "../../http/test_support.h"

namespace local_server {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::run_io;

// The logger is installed by the store tests' own environment.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

// A scripted reply with exactly these body bytes.
std::string reply(std::string_view body, int status = 200, std::string_view extra = "") {
  return fmt::format(R"({{"status":{},"body":{}{}}})", status, json_quote(body), extra);
}

// A scripted reply and what one round with it gives: its outcome or its
// failure's message.
struct ReplyCase {
  std::string reply;
  std::string expected;
};

// Replies for the sync route, in order (the last repeats).
std::string sync_script(const std::vector<std::string>& replies) {
  std::string list;
  for (const auto& r : replies) {
    json_push_separator(list);
    list += r;
  }
  return fmt::format(R"({{"routes":{{"POST /api/esp/sync":[{}]}}}})", list);
}

// The outcome of rounds on one connection and session, as text: "more=..,close=.."
// per round, or the failure's message (which ends the run).
asio::awaitable<std::vector<std::string>> rounds_on_one_connection(CloudEndpoint endpoint, SyncState* state, int n) {
  std::vector<std::string> out;
  auto conn = co_await cloud_connect(endpoint);
  if (!conn) co_return std::vector<std::string>{conn.error()};
  auto session = co_await open_cloud_session(*conn, endpoint);
  if (!session) {
    out.push_back(session.error());
  } else {
    for (int i = 0; i < n; ++i) {
      auto r = co_await sync_round(*conn, endpoint, *session, *state);
      if (!r) {
        out.push_back(r.error());
        break;
      }
      out.push_back(fmt::format("more={},close={}", r->more, r->close));
    }
  }
  co_await cloud_close(std::move(*conn));
  co_return out;
}

class SyncLink : public testing::StoreTest {
 protected:
  std::vector<std::string> rounds(int n) { return run_io(rounds_on_one_connection(fake_.endpoint(), &state_, n)); }
  // Bodies of the sync requests the fake received.
  std::vector<std::string> sync_bodies() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path == "/api/esp/sync") out.push_back(r.body);
    }
    return out;
  }
  FakeCloud fake_;
  SyncState state_;
};

TEST_F(SyncLink, RecordsCallsAndReservationsBothWays) {
  put(Collection::Usuarios, "u1", R"({"nome":"Ana","pin":"1234","pinHash":"ab"})");
  put(Collection::Reservas, "velha", R"({"nome":"X"})");
  const std::string first = R"({"agora":1800000000000,"intervalo":30,"historicoAte":0,"mesas":"chave-mesas",)"
                            R"("chamados":[{"n":1,"id":"ch1","rec":{"mesa":"4"}}],)"
                            R"("reservas":[{"id":"r1","rec":{"nome":"Bia","pessoas":2}}],"firmware":null})";
  fake_.script(sync_script({reply(first), reply(R"({"intervalo":30})")}));
  ASSERT_EQ(rounds(2), (std::vector<std::string>{"more=false,close=false", "more=false,close=false"}));
  EXPECT_EQ(fake_.violations(), "");

  const auto bodies = sync_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"firmware":"0.2.151","placa":"windows","ip":null,"completo":true,"ack":0,"registros":[)"
                       R"(["usuarios","u1",{"nome":"Ana","pinHash":"ab"}]]})");
  // The call came in, was acknowledged, and goes back up as a synced record;
  // the reservations are mirrored here and never sent.
  EXPECT_EQ(bodies[1], R"({"firmware":"0.2.151","placa":"windows","ip":null,"completo":false,"ack":1,"registros":[)"
                       R"(["chamados","ch1",{"mesa":"4"}]]})");
  EXPECT_EQ(get(Collection::Chamados, "ch1"), R"({"mesa":"4"})");
  EXPECT_EQ(ids(Collection::Reservas), std::vector<std::string>{"r1"});
  EXPECT_EQ(sync_interval.load(), 30u);
  EXPECT_EQ(mesas_key(), "chave-mesas");
  EXPECT_EQ(state_.calls_acked, 1u);
  EXPECT_EQ(state_.changes_acked, last_change_number());
  sync_interval = 10;
}

TEST_F(SyncLink, FailedRoundsKeepTheWindow) {
  put(Collection::Produtos, "p0", "{}");
  state_.changes_acked = last_change_number();
  put(Collection::Produtos, "p1", R"({"nome":"A"})");
  const auto acked = state_.changes_acked;
  std::string big(kLimitSync + 1, ' ');
  big.replace(0, 2, "{}");
  const ReplyCase cases[] = {
      {reply("erro", 500), "a nuvem respondeu com erro"},
      {reply("", 401), "a nuvem recusou a sessão (token do dispositivo errado?)"},
      {reply("", 403), "a nuvem recusou a sessão (token do dispositivo errado?)"},
      {R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{\u00ff}"})", "resposta inválida da nuvem"},
      {reply(big), "resposta muito grande"},
      // A 2xx whose body is not one whole object acknowledges nothing.
      {reply("<html><body>502 Bad Gateway</body></html>"), "resposta inválida da nuvem"},
      {reply(R"({"intervalo":60)"), "resposta inválida da nuvem"},
      {reply(R"({"intervalo":60,"mesas":"chave-cortada)"), "resposta inválida da nuvem"},
      // No length: the head does not say the body is empty, and an empty
      // stream is no whole object.
      {reply("", 200, R"(,"no_length":true)"), "resposta inválida da nuvem"},
      {reply(" \n "), "resposta inválida da nuvem"},
      {reply(R"({"intervalo":60} {})"), "resposta inválida da nuvem"},
      {reply(R"(["intervalo",60])"), "resposta inválida da nuvem"},
  };
  for (const ReplyCase& c : cases) {
    fake_.script(sync_script({c.reply}));
    const auto from = testing::log_cursor();
    EXPECT_EQ(rounds(1), std::vector<std::string>{c.expected}) << c.reply.substr(0, 80);
    EXPECT_EQ(state_.changes_acked, acked);
    EXPECT_EQ(sync_interval.load(), 10u) << c.reply.substr(0, 80);  // nothing of a broken reply is applied
    if (c.expected == "a nuvem respondeu com erro") {
      EXPECT_NE(testing::log_since(from).find("[nuvem] sincronização: HTTP 500"), std::string::npos);
    }
  }
  // Every attempt sent the same window; the next good round moves on (white
  // space around a whole object is no fault).
  fake_.script(sync_script({reply(" {}\r\n", 200, R"(,"close":true)")}));
  EXPECT_EQ(rounds(1), std::vector<std::string>{"more=false,close=true"});
  const auto bodies = sync_bodies();
  ASSERT_GE(bodies.size(), 2u);
  for (const auto& b : bodies) EXPECT_EQ(b, bodies[0]);
  EXPECT_NE(bodies[0].find(R"(["produtos","p1",{"nome":"A"}])"), std::string::npos);
  EXPECT_EQ(state_.changes_acked, last_change_number());
}

// A reply its own head says is empty (204, or a length of 0) takes the
// window: the round succeeds and applies nothing, and the next round sends
// only what changed after it. A 204 without a length ends the connection.
TEST_F(SyncLink, EmptyRepliesByTheirHeadTakeTheWindow) {
  put(Collection::Produtos, "p0", "{}");
  state_.changes_acked = last_change_number();
  const ReplyCase cases[] = {
      {reply("", 204), "more=false,close=false"},
      {reply("", 200), "more=false,close=false"},
      {reply("", 201), "more=false,close=false"},
      {reply("", 204, R"(,"no_length":true)"), "more=false,close=true"},
      {R"({"raw":"HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"})", "more=false,close=true"},
  };
  int n = 0;
  for (const ReplyCase& c : cases) {
    const std::string id = "p" + std::to_string(++n);
    put(Collection::Produtos, id, R"({"nome":"A"})");
    fake_.script(sync_script({c.reply}));
    const auto from = testing::log_cursor();
    EXPECT_EQ(rounds(1), std::vector<std::string>{c.expected}) << c.reply;
    EXPECT_EQ(state_.changes_acked, last_change_number()) << c.reply;
    EXPECT_EQ(sync_interval.load(), 10u);
    EXPECT_EQ(testing::log_since(from).find("WARN"), std::string::npos) << testing::log_since(from);
    // Each round carried only its own record: the window moved every time.
    const auto bodies = sync_bodies();
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(bodies.back(),
              R"({"firmware":"0.2.151","placa":"windows","ip":null,"completo":false,"ack":0,"registros":[)"
              R"(["produtos",")" + id + R"(",{"nome":"A"}]]})");
  }
  EXPECT_EQ(fake_.violations(), "");
}

TEST_F(SyncLink, CatchUpWithMore) {
  state_.changes_acked = 0;
  for (int i = 0; i < 20; ++i) {
    put(Collection::Pedidos, fmt::format("p{}", i), fmt::format(R"({{"x":"{}"}})", std::string(900, 'x')));
  }
  fake_.script(sync_script({reply("{}")}));
  const auto out = rounds(3);
  EXPECT_EQ(out, (std::vector<std::string>{"more=true,close=false", "more=true,close=false", "more=false,close=false"}));
  EXPECT_EQ(state_.changes_acked, 20u);
  std::string all;
  for (const auto& b : sync_bodies()) all += b;
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(all.find(fmt::format(R"(["pedidos","p{}",)", i)), std::string::npos) << i;
  }
}

// ---- program images ----

class DownloadLink : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("baixar-{}", ::getpid());
    fs::create_directories(dir_);
    program_ = (dir_ / "local-server").string();
    testing::write_file(program_, old_);
    image_ = std::string("\x7f" "ELF", 4) + std::string(200000, 'n');
    testing::write_file(dir_ / "imagem", image_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void serve(std::string_view extra) {
    fake_.script(fmt::format(R"({{"routes":{{"GET /api/desktop/windows/0.2.152":[{{"file":{}{}}}]}}}})",
                             json_quote((dir_ / "imagem").string()), extra));
  }
  std::optional<std::string> download(const DesktopAnnouncement& a, std::vector<int>* figures = nullptr) {
    std::function<void(int)> progress = [figures](int p) {
      if (figures) figures->push_back(p);
    };
    const DesktopLink link = cloud_desktop_link(fake_.endpoint());
    return run_io(download_program_image(link, a, program_, progress));
  }
  bool untouched() { return testing::read_file(program_) == old_ && !fs::exists(program_ + ".anterior"); }

  FakeCloud fake_;
  fs::path dir_;
  std::string program_;
  const std::string old_ = "\x7f" "ELF velho";
  std::string image_;
};

TEST_F(DownloadLink, RefusalsThenInstall) {
  const DesktopAnnouncement a = testing::announce_image("0.2.152", image_);
  struct Case {
    std::string extra;
    std::string message;
  };
  const Case cases[] = {
      {R"(,"length_delta":1)", "tamanho diferente do anunciado"},
      {R"(,"length_delta":-1)", "tamanho diferente do anunciado"},
      {R"(,"status":404)", "a nuvem não entregou o desktop"},
      {R"(,"cut":true)", "conexão perdida durante a resposta"},
  };
  for (const Case& c : cases) {
    serve(c.extra);
    EXPECT_EQ(download(a), c.message) << c.extra;
    EXPECT_TRUE(untouched()) << c.extra;
  }
  // The tampered image: its digest no longer matches.
  std::string tampered = image_;
  tampered[1000] ^= 1;
  testing::write_file(dir_ / "imagem", tampered);
  serve("");
  EXPECT_EQ(download(a), "desktop corrompido no download (SHA-256 diferente)");
  EXPECT_TRUE(untouched());

  // The next attempt truncates what the others left and installs.
  testing::write_file(dir_ / "imagem", image_);
  std::vector<int> figures;
  ASSERT_EQ(download(a, &figures), std::nullopt);
  EXPECT_EQ(testing::read_file(program_), image_);
  EXPECT_EQ(testing::read_file(program_ + ".anterior"), old_);
  EXPECT_FALSE(fs::exists(program_ + ".novo"));
  ASSERT_FALSE(figures.empty());
  EXPECT_GE(figures.back(), 90);
  for (std::size_t i = 1; i < figures.size(); ++i) EXPECT_GE(figures[i], figures[i - 1] + 10);
  // Signed GET of the versioned path, nothing else.
  EXPECT_EQ(fake_.violations(), "");
}

}  // namespace
}  // namespace local_server
