// Printing through the real server binary: the print station's routes, the
// queue printing what apps write, and the administrator routes, driven by a
// Python client (print_scenarios.py). The test process moves into a private
// network namespace first; the server, a CUPS spooler of its own and the
// client's loopback printers live there with it.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "db/db.h"
#include "http/https.h"
#include "printer_peers.h"
#include "server_process.h"
#include "namespace_environment.h"
#include "test_support.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;

const std::string kScenarios = TULKO_SOURCE_DIR "/tests/printers/print_scenarios.py";
const std::string kToken = "token-das-estacoes-de-teste";

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment);

struct PrintServer {
  std::unique_ptr<testing::CupsServer> cups;
  std::string dir;
  std::unique_ptr<testing::ServerProcess> process;

  PrintServer() {
    // The server reaches the spooler as libcups does: CUPS_SERVER, inherited.
    cups = std::make_unique<testing::CupsServer>(testing::make_temp_dir("tulko-cups"));
    EXPECT_TRUE(cups->ok) << cups->error_log();
    EXPECT_TRUE(cups->add_raw_queue("tulko-raw", "127.0.0.1:9"));
    const Digest32 digest = sha256(kToken);
    dir = testing::prepared_data_folder(
        {{"nuvem", R"({"url":"https://nuvem.invalid","org":"teste","token":"t"})"},
         {"init", "{}"},
         {"impressora", R"({"hash":")" + hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "\"}"},
         {"tls", tls_identity_json(testing::make_test_identity())}});
    process = std::make_unique<testing::ServerProcess>(dir);
  }
  ~PrintServer() {
    process.reset();
    cups.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void run_scenario(PrintServer& server, const std::string& name) {
  ASSERT_TRUE(server.process->wait_log(testing::kListeningLine, 20s)) << server.process->log();
  testing::run_python_scenario(kScenarios, name, server.dir, *server.process);
}

TEST(PrintBinary, StationGetsOnlyWhatTheServerDoesNotServe) {
  PrintServer server;
  run_scenario(server, "station");
}

TEST(PrintBinary, TicketsPrintByteForByteAndFailuresWait) {
  PrintServer server;
  run_scenario(server, "printing");
}

// About a minute: the printer reads nothing for 60 s, in real time.
TEST(PrintBinary, AStalledPrinterCutsOncePerCopyAndHoldsNoOtherPrinter) {
  PrintServer server;
  run_scenario(server, "stall");
}

TEST(PrintBinary, AdministratorRoutes) {
  PrintServer server;
  run_scenario(server, "admin");
}

// ---- one server per data folder, and what a stop leaves queued ----

const std::string kCut("\x1dVB\x00", 4);

// A data folder whose store already holds one network printer and the
// given jobs (written before any server opens it).
std::string folder_with_jobs(const std::string& printer_json,
                             const std::vector<std::pair<std::string, std::string>>& jobs) {
  const std::string dir = testing::prepared_data_folder(
      {{"init", "{}"}, {"tls", tls_identity_json(testing::make_test_identity())}});
  DbGuard db = lock_db();
  EXPECT_TRUE(db.put_record(Collection::Impressoras, "coz", printer_json));
  for (const auto& [id, json] : jobs) EXPECT_TRUE(db.put_record(Collection::Impressao, id, json));
  return dir;
}

std::string printer_json(const std::string& address, int vias) {
  return R"({"nome":"Cozinha","endereco":")" + address + R"(","setores":["cozinha"],"vias":)" +
         std::to_string(vias) + "}";
}

std::string job_json(const std::vector<std::string>& lines) {
  std::string out = R"({"lines":[)";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "," : "") + std::string(R"({"t":")") + lines[i] + "\"}";
  return out + R"(],"setor":"cozinha"})";
}

// A port where nothing listens yet: connections to it are refused.
std::uint16_t free_port() {
  testing::TcpPrinter probe;
  return probe.port;
}

std::size_t total_count(const std::vector<std::string>& tickets, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& t : tickets) n += testing::count_occurrences(t, needle);
  return n;
}

TEST(PrintBinary, ASecondServerOnTheSameFolderLeavesAtOnceAndEachTicketPrintsOnce) {
  constexpr int kJobs = 20;
  constexpr int kVias = 2;
  const std::uint16_t port = free_port();
  std::vector<std::pair<std::string, std::string>> jobs;
  for (int i = 1; i <= kJobs; ++i) jobs.push_back({std::to_string(i) + ".0", job_json({"bilhete-" + std::to_string(i) + "."})});
  const std::string dir = folder_with_jobs(printer_json("127.0.0.1:" + std::to_string(port), kVias), jobs);

  testing::ServerProcess first(dir);
  ASSERT_TRUE(first.wait_log(testing::kListeningLine, 20s)) << first.log();
  ASSERT_TRUE(first.wait_log("WARN  [impressao] 1.0 (tentativa 1)", 10s)) << first.log();

  // The second one finds the folder taken before it touches anything in it.
  testing::ServerProcess second(dir);
  // Its first line comes before any of a start's work; a loaded machine may
  // still take seconds to load the program at all.
  const std::optional<int> status = second.wait_exit(30s);
  EXPECT_TRUE(status.has_value()) << "a second server still runs on the folder:\n" << second.log();
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
  }
  const std::string said = second.log();
  EXPECT_NE(said.find("ERROR [boot] a pasta de dados " + dir + " já está em uso por outro local-server"),
            std::string::npos)
      << said;
  EXPECT_EQ(testing::count_occurrences(said, "\n"), 1u) << "one line and nothing else:\n" << said;

  // The printer comes up: every ticket once, each copy once, also after
  // the next retry period has passed.
  testing::TcpPrinter printer(port);
  ASSERT_TRUE(printer.ok);
  ASSERT_TRUE(printer.wait_count(kJobs, 20s)) << printer.received().size() << " tickets\n" << first.log();
  std::this_thread::sleep_for(11s);
  const auto tickets = printer.received();
  EXPECT_EQ(tickets.size(), static_cast<std::size_t>(kJobs)) << "tickets printed";
  for (int i = 1; i <= kJobs; ++i) {
    EXPECT_EQ(total_count(tickets, "bilhete-" + std::to_string(i) + "."), static_cast<std::size_t>(kVias)) << i;
  }
  EXPECT_EQ(total_count(tickets, kCut), static_cast<std::size_t>(kJobs * kVias));
  // The folder is free again once its server has gone.
  EXPECT_EQ(WEXITSTATUS(first.interrupt()), 0);
  {
    testing::ServerProcess again(dir);
    EXPECT_TRUE(again.wait_log(testing::kListeningLine, 20s)) << again.log();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The service's stop (SIGTERM) and Ctrl+C during a send the printer stopped
// taking: what the system still held must not reach the printer after the
// exit, since the next start prints the whole ticket again.
TEST(PrintBinary, AStopDuringAStalledSendLeavesNoQueuedCopyBehind) {
  constexpr int kVias = 5;
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    testing::SmallTcpBuffers buffers;
    testing::TcpPrinter printer;
    ASSERT_TRUE(printer.ok);
    printer.pause_reading();
    std::vector<std::string> lines;
    for (int i = 0; i < 41; ++i) lines.push_back((i < 10 ? "0" : "") + std::to_string(i) + " " + std::string(61, 'x'));
    const std::string dir = folder_with_jobs(printer_json(printer.address(), kVias), {{"21.0", job_json(lines)}});

    auto server = std::make_unique<testing::ServerProcess>(dir);
    ASSERT_TRUE(server->wait_log(testing::kListeningLine, 20s)) << server->log();
    for (int i = 0; i < 500 && printer.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(printer.accepted(), 1u) << server->log();
    // The send fills the buffers and waits for the printer.
    std::this_thread::sleep_for(1s);
    const int status = server->stop_with(sig);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << server->log();
    server.reset();

    // The printer reads again, and the server starts again.
    printer.resume_reading();
    ASSERT_TRUE(printer.wait_count(1, 10s));
    server = std::make_unique<testing::ServerProcess>(dir);
    ASSERT_TRUE(printer.wait_count(2, 20s)) << server->log();
    const auto tickets = printer.received();
    ASSERT_EQ(tickets.size(), 2u);
    const std::string& whole = tickets[1];
    EXPECT_EQ(testing::count_occurrences(whole, kCut), static_cast<std::size_t>(kVias));
    EXPECT_TRUE(whole.ends_with(kCut));
    const std::size_t copy = whole.size() / kVias;
    EXPECT_LT(tickets[0].size(), copy) << "the stopped send left more than part of one copy queued";
    std::printf("%s: %zu bytes after the stop, copies of %zu bytes\n", name, tickets[0].size(), copy);
    EXPECT_EQ(total_count(tickets, kCut), static_cast<std::size_t>(kVias));
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace local_server
