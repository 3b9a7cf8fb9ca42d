// The print queue on a real store with loopback TCP printers and its clock
// in the test's hand: order, holds, retries on the printers not yet done,
// reserves, history, and the faults that once printed tickets twice.
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_util.h"
#include "http/print_station/print_station.h"
#include "json/json.h"
#include "printer_peers.h"
#include "printers/fila.h"
#include "printers/printers.h"
#include "namespace_environment.h"
#include "test_support.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;
using testing::TcpPrinter;
using testing::SmallTcpBuffers;

// A refusal's text carries the system's own error number.
#ifdef _WIN32
const std::string kRefused = "Connection refused (os error 10061)";
#else
const std::string kRefused = "Connection refused (os error 111)";
#endif

// Registered during static initialisation, so it is in place before main runs the tests.
// Googletest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testing::NamespaceEnvironment(testing::enter_private_netns, [] {
      // The timings are shared by the whole process, so these values hold for every test that does
      // not set its own.
      connection_timings().tcp_linger = 0ms;
      connection_timings().tcp_connect = 300ms;
    }));

// How many of the next results are to be refused. SetUp clears it so that one test's leftover
// cannot fail another's.
std::atomic<int> g_finish_failures{0};

// finish_print_job, failing (without touching the store) while the test
// asks it to.
std::optional<std::string> flaky_finish(std::string_view id, std::string_view result) {
  // Each refusal uses up one: with the count at 3, three calls fail and the fourth reaches the
  // store.
  if (g_finish_failures.load() > 0) {
    --g_finish_failures;
    return std::string("falha ao gravar");
  }
  return finish_print_job(id, result);
}

// Drives the queue one pass at a time. A test writes printers and jobs as store records, sets the
// clock and runs a pass, then looks at what the peers received and what the store holds. The pass
// runs in the test's own thread, so the store and the status can be checked as soon as it returns;
// what a peer received must be waited for, since its thread records it.
class Queue : public testing::StoreTest {
 protected:
  // The status table and the printer list outlive a test, so both are emptied first. The base
  // SetUp comes before the queue because the history counter is read from the store.
  void SetUp() override {
    StoreTest::SetUp();
    clear_printer_status();
    printer_list().reset();
    g_finish_failures = 0;
    queue_ = std::make_unique<PrintQueue>(QueueSettings{&flaky_finish, [this] { return now_.load(); }});
    queue_->load_history_counter();
  }

  // The extra text of the helpers below is pasted in after the last member, so it must start with
  // a comma. Names equal ids, which is why errors start with the id.
  void printer(const std::string& id, const std::string& json) { put(Collection::Impressoras, id, json); }
  void tcp_printer(const std::string& id, const TcpPrinter& peer, const std::string& sector,
                   const std::string& extra = "") {
    printer(id, fmt::format(R"({{"nome":"{}","endereco":"{}","setores":["{}"]{}}})", id, peer.address(), sector, extra));
  }
  // A printer whose port refuses every connection.
  void dead_printer(const std::string& id, const std::string& sector, const std::string& extra = "") {
    // Nothing listens on port 1 of the private loopback, so a connection is refused at once and no
    // test waits for the connect timeout.
    printer(id, fmt::format(R"({{"nome":"{}","endereco":"127.0.0.1:1","setores":["{}"]{}}})", id, sector, extra));
  }
  // Each job made here carries the same "pedido", 7, whatever its id. The tests that hold pieces
  // back therefore show that the grouping follows the id and not this member.
  void job(const std::string& id, const std::string& sector, const std::string& text, const std::string& extra = "") {
    put(Collection::Impressao, id,
        fmt::format(R"({{"lines":[{{"t":"{}"}}],"setor":"{}","pedido":7{}}})", text, sector, extra));
  }
  // The clock is set before the pass, but a peer's callback may still move it while the pass runs.
  void pass_at(std::uint64_t ms) {
    now_ = ms;
    queue_->pass();
  }
  // The texts of the tickets a printer received, in order.
  static std::vector<std::string> tickets(TcpPrinter& peer) {
    std::vector<std::string> out;
    for (const auto& bytes : peer.received()) {
      // The text starts after the two marker bytes and one parameter byte, hence 3, and ends at
      // the line feed. Only the first marker counts, so a ticket of several copies is listed once.
      const auto start = bytes.find("\x1d!") + 3;
      out.push_back(bytes.substr(start, bytes.find('\n', start) - start));
    }
    return out;
  }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    for (const auto& id : ids(Collection::Impressoes)) out.push_back(*get(Collection::Impressoes, id));
    return out;
  }

  // Atomic because a peer's accept callback can advance it from the peer's thread while the queue
  // reads it.
  std::atomic<std::uint64_t> now_{1000000};
  std::unique_ptr<PrintQueue> queue_;
};

// Orders compare as numbers, so 3 goes before 12, then pieces, so 12.0 goes before 12.1 though
// written later. "c5.0" has no readable order number and goes last.
TEST_F(Queue, JobsGoInOrderNumberThenPieceAndLeaveTheStore) {
  TcpPrinter a;
  tcp_printer("A", a, "bar");
  for (const char* id : {"12.1", "12.0", "3.0", "c5.0"}) job(id, "bar", id);
  pass_at(0);
  // A peer lists a ticket only after its connection has ended, which may be later than the pass
  // returning.
  ASSERT_TRUE(a.wait_count(4, 2s));
  EXPECT_EQ(tickets(a), (std::vector<std::string>{"3.0", "12.0", "12.1", "c5.0"}));
  EXPECT_TRUE(ids(Collection::Impressao).empty());
  const auto h = history();
  ASSERT_EQ(h.size(), 4u);
  // Apart from "t", the entry is compared as exact text, including the order of its members.
  EXPECT_EQ(json_omit(h[0], {"t"}),
            R"({"trabalho":"3.0","pedido":7,"setor":"bar","impressora":"A","nome":"A","conexao":"rede","ok":true,"tentativa":1})");
}

// Piece 12.1 waits although its own printer A works, because 12.0 of the same order has failed;
// 13.0 belongs to another order and passes both. Once 12.0 prints, 12.1 follows in the same pass.
TEST_F(Queue, AFailedPieceHoldsItsOrderUntilItsRetry) {
  TcpPrinter a;
  tcp_printer("A", a, "y");
  dead_printer("F", "x");
  job("12.0", "x", "12.0");
  job("12.1", "y", "12.1");
  job("13.0", "y", "13.0");
  pass_at(0);
  ASSERT_TRUE(a.wait_count(1, 2s));
  EXPECT_EQ(tickets(a), (std::vector<std::string>{"13.0"}));
  const auto stored = get(Collection::Impressao, "12.0");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json_get_string(*stored, "erro"),
            "F: 127.0.0.1:1: " + kRefused + " · tentando de novo a cada 10 s");
  EXPECT_EQ(printer_status_snapshot().at("F").ok, false);

  pass_at(9999);  // before the retry: 12.0 not tried, 12.1 still held
  pass_at(10000);  // tried again, fails again
  EXPECT_EQ(tickets(a), (std::vector<std::string>{"13.0"}));
  auto h = history();
  ASSERT_EQ(h.size(), 3u);  // 13.0 ok, 12.0 attempts 1 and 2
  EXPECT_NE(h[2].find(R"("ok":false,"tentativa":2,"erro":"F: 127.0.0.1:1: Connection refused)"), std::string::npos) << h[2];

  // The printer comes back: 12.0 prints at its next retry, then 12.1.
  TcpPrinter f;
  // Rewrites the record F with a live address. The failure at 10000 set the next attempt for
  // 20000, and that pass already uses the new address.
  tcp_printer("F", f, "x");
  pass_at(20000);
  ASSERT_TRUE(f.wait_count(1, 2s));
  ASSERT_TRUE(a.wait_count(2, 2s));
  EXPECT_EQ(tickets(a), (std::vector<std::string>{"13.0", "12.1"}));
  EXPECT_TRUE(ids(Collection::Impressao).empty());
}

// Both "c5" and "c7" have the sort key 4294967295, so a hold based on that number would also stop
// c7.0. The hold has to compare the part of the id before the dot.
TEST_F(Queue, AFailingBillHoldsOnlyItsOwnPieces) {
  TcpPrinter a;
  tcp_printer("A", a, "y");
  dead_printer("F", "x");
  job("c5.0", "x", "c5.0");
  job("c5.1", "y", "c5.1");
  job("c7.0", "y", "c7.0");
  pass_at(0);
  ASSERT_TRUE(a.wait_count(1, 2s));
  EXPECT_EQ(tickets(a), (std::vector<std::string>{"c7.0"}));
  auto left = ids(Collection::Impressao);
  // Sorted because the order in which the store lists ids is not what this test checks.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"c5.0", "c5.1"}));
}

TEST_F(Queue, RetriesOnlyThePrintersNotYetDoneAndWritesHistoryOnPowersOfTwo) {
  TcpPrinter a;
  tcp_printer("A", a, "bar");
  dead_printer("C", "bar");
  job("20.0", "bar", "vinte");
  // Passes run at 0, 10000 and so on up to 40000, each exactly when the retry falls due, which
  // makes five attempts on C.
  for (std::uint64_t attempt = 1; attempt <= 5; ++attempt) pass_at((attempt - 1) * 10000);
  // Gives a wrong second ticket time to arrive; waiting for a count cannot show that nothing came.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.received().size(), 1u);  // A printed once, at the first pass
  std::vector<std::string> failures;
  for (const auto& h : history()) {
    if (h.find(R"("ok":false)") != std::string::npos) failures.emplace_back(*json_get(h, "tentativa"));
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(history().size(), 4u);  // with A's success
}

TEST_F(Queue, AStalledPrinterWaitsTenSecondsFromItsAttemptsEndWhileTheOthersPrint) {
#ifdef _WIN32
  GTEST_SKIP() << "the stall needs Linux's TCP buffer sysctls";
#endif
  // The timings are process-wide, so they are put back at the end to keep the short write limit
  // out of other tests.
  const ConnectionTimings saved = connection_timings();
  connection_timings().write = 300ms;
  // Created before the peers, because a socket takes its buffer sizes from these settings when it
  // is made.
  SmallTcpBuffers buffers;
  // Each attempt on the stalled printer costs the queue's clock 20 s.
  TcpPrinter stalled(0, SIZE_MAX, true, [this] { now_ += 20000; });
  TcpPrinter b;
  tcp_printer("S", stalled, "x", R"(,"vias":4)");
  tcp_printer("B", b, "y");
  // Four copies make 4 x 2800 = 11200 bytes of text per ticket, far more than the 4096-byte
  // buffers take, so the send has to stall.
  const std::string long_line(2800, 'x');
  job("1.0", "x", long_line);
  job("2.0", "x", long_line);
  job("3.0", "y", "tres");
  pass_at(0);
  // 2.0 fails with S's error at once instead of stalling another 20 s.
  EXPECT_EQ(stalled.accepted(), 1u);
  ASSERT_TRUE(b.wait_count(1, 2s));
  EXPECT_EQ(tickets(b), (std::vector<std::string>{"tres"}));
  // Error 11 is Linux's EAGAIN, which a blocking send returns when its time limit runs out.
  const std::string error = stalled.address() + ": Resource temporarily unavailable (os error 11)";
  for (const char* id : {"1.0", "2.0"}) {
    const auto stored = get(Collection::Impressao, id);
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(json_get_string(*stored, "erro"),
              "S: " + error + " · tentando de novo a cada 10 s")
        << id;
  }
  EXPECT_EQ(printer_status_snapshot().at("S").erro, error);

  // The attempt ended at 20 s: nothing before 30 s.
  for (std::uint64_t at : {20000, 29999}) pass_at(at);
  EXPECT_EQ(stalled.accepted(), 1u);
  job("4.0", "y", "quatro");
  // The new job for B prints while S is still waiting: the delay belongs to the printer, not to
  // the queue.
  pass_at(29999);
  ASSERT_TRUE(b.wait_count(2, 2s));
  // The wait counts from the end of the attempt: started at 0, ended at 20000, due again at 30000.
  // Counted from the start it would have been due at 10000 and repeated at each pass above.
  pass_at(30000);
  EXPECT_EQ(stalled.accepted(), 2u);
  connection_timings() = saved;
}

// The error is stored inside the job, which must stay within the record limit. A text that does
// not fit is cut to the room left, and if even the empty member does not fit the job stays as it
// was. The retry delay must hold in each case, so it cannot depend on the error having been
// written.
TEST_F(Queue, ALargeJobKeepsItsRetryTimeAndAnErroThatFits) {
  dead_printer("F", "x");
  const std::string stored = "F: 127.0.0.1:1: " + kRefused + " · tentando de novo a cada 10 s";
  struct Case {
    std::ptrdiff_t room;  // bytes left for the error text once "erro":"" is in
    std::optional<std::string> erro;
  };
  const Case cases[] = {
      {static_cast<std::ptrdiff_t>(stored.size()), stored},
      {static_cast<std::ptrdiff_t>(stored.size()) - 1, stored.substr(0, stored.size() - 1)},
      {20, stored.substr(0, 20)},
      {0, ""},
      {-3, std::nullopt},  // not even the member fits: "erro" stays out
  };
  std::uint64_t start = 0;
  int order = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const std::string id = fmt::format("{}.0", ++order);
    const std::string empty = fmt::format(R"({{"lines":[{{"t":"x"}}],"setor":"x","pedido":7,"nota":""}})");
    // The empty member takes 10 bytes. With room 20, the filled job plus those 10 plus 20 bytes of
    // text comes to exactly the limit; with room -3 only 7 bytes are left, too few for the member.
    const std::ptrdiff_t fill = static_cast<std::ptrdiff_t>(kMaxRecordBytes) - std::ptrdiff_t(empty.size()) -
                                std::ptrdiff_t(std::string_view(R"(,"erro":"")").size()) - c.room;
    job(id, "x", "x", fmt::format(R"(,"nota":"{}")", std::string(static_cast<std::size_t>(fill), 'n')));
    // Taken before the pass so that the log checks see only this case's lines.
    const auto from = testing::log_cursor();
    start += 100000;
    pass_at(start);
    const auto job_now = get(Collection::Impressao, id);
    ASSERT_TRUE(job_now);
    ASSERT_LE(job_now->size(), kMaxRecordBytes);
    EXPECT_EQ(json_get_string(*job_now, "erro"), c.erro);
    const std::string log = testing::log_since(from);
    EXPECT_NE(log.find(fmt::format("[impressao] {} (tentativa 1): ", id)), std::string::npos) << log;
    EXPECT_NE(log.find("; de novo em 10 s"), std::string::npos) << log;
    if (!c.erro) {
      EXPECT_NE(log.find(fmt::format("[impressao] {}: erro não gravado no trabalho (falha ao gravar)", id)),
                std::string::npos)
          << log;
    }
    // Tried again after 10 s, not at every pass.
    const auto attempts = [&] {
      std::vector<std::string> out;
      for (const auto& h : history()) {
        // Jobs of earlier cases are still queued and go on failing in these passes, so only
        // entries for this id count.
        if (json_get_string(h, "trabalho") == id) out.emplace_back(*json_get(h, "tentativa"));
      }
      return out;
    };
    for (std::uint64_t at : {500, 1000, 9999}) pass_at(start + at);
    EXPECT_EQ(attempts(), (std::vector<std::string>{"1"}));
    pass_at(start + 10000);
    EXPECT_EQ(attempts(), (std::vector<std::string>{"1", "2"}));
  }
}

// The reserve's ticket says which printer failed, ahead of the job's text. The job counts as
// printed and leaves, and its history entry stays under A with the reserve named, while A's own
// status still shows the failure.
TEST_F(Queue, AReservePrintsWithTheBannerAndTheJobLeaves) {
  TcpPrinter r;
  dead_printer("A", "bar", R"(,"reserva":"R")");
  tcp_printer("R", r, "outro");
  job("30.0", "bar", "trinta");
  pass_at(0);
  ASSERT_TRUE(r.wait_count(1, 2s));
  const std::string bytes = r.received()[0];
  // A missing text gives npos, the largest position, so an absent banner fails this line and an
  // absent "(A falhou)" fails the next.
  EXPECT_TRUE(bytes.find("** IMPRESSO NA RESERVA **\n") < bytes.find("(A falhou)\n")) << bytes;
  EXPECT_TRUE(bytes.find("(A falhou)\n") < bytes.find("trinta\n"));
  EXPECT_TRUE(ids(Collection::Impressao).empty());
  const auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_NE(h[0].find(R"("impressora":"A","nome":"A","conexao":"rede","ok":true,"tentativa":1,"reserva":"R"})"),
            std::string::npos)
      << h[0];
  EXPECT_FALSE(printer_status_snapshot().at("A").ok);
}

// A names itself and B names an inactive printer. Neither counts as a reserve, so both jobs stay
// queued for a retry.
TEST_F(Queue, NoReserveWhenItIsThePrinterItselfOrInactive) {
  TcpPrinter r;
  dead_printer("A", "bar", R"(,"reserva":"A")");
  dead_printer("B", "bar2", R"(,"reserva":"R")");
  tcp_printer("R", r, "outro", R"(,"ativa":false)");
  job("1.0", "bar", "um");
  job("2.0", "bar2", "dois");
  pass_at(0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(r.received().empty());
  EXPECT_EQ(ids(Collection::Impressao).size(), 2u);
}

// The ticket is out but its result cannot be saved. Later passes must repeat only the saving: the
// writes at 0, 500 and 1000 fail and the one at 1500 succeeds, without a second ticket and without
// the 10 s wait of a failed print.
TEST_F(Queue, AFailedResultAfterAPrintNeverPrintsTwice) {
  TcpPrinter a;
  tcp_printer("A", a, "bar");
  job("40.0", "bar", "quarenta");
  g_finish_failures = 3;  // the store refuses the result three times
  for (int i = 0; i < 4; ++i) pass_at(static_cast<std::uint64_t>(i) * 500);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.received().size(), 1u);
  EXPECT_TRUE(ids(Collection::Impressao).empty());
}

TEST_F(Queue, ARewrittenJobPrintsAgain) {
  TcpPrinter a;
  tcp_printer("A", a, "bar");
  // Keeps the job in the store after A has printed it, so that the rewrite meets a job the queue
  // already remembers.
  dead_printer("C", "bar");
  job("50.0", "bar", "primeiro");
  pass_at(0);
  ASSERT_TRUE(a.wait_count(1, 2s));
  job("50.0", "bar", "segundo");  // the app rewrites it, without "erro"
  // One millisecond later, well before the retry is due: the new content clears both the wait and
  // the note that A was done.
  pass_at(1);
  ASSERT_TRUE(a.wait_count(2, 2s));
  EXPECT_EQ(tickets(a), (std::vector<std::string>{"primeiro", "segundo"}));
}

// With no printer registered the pass leaves the job untouched, without an error, yet still
// publishes the empty list.
TEST_F(Queue, WithoutPrintersJobsStayForTheStation) {
  job("60.0", "bar", "sessenta");
  pass_at(0);
  EXPECT_EQ(ids(Collection::Impressao), (std::vector<std::string>{"60.0"}));
  EXPECT_TRUE(printer_list().published());
  EXPECT_EQ(printer_status_json(), R"({"impressoras":{},"spool":1,"tentarACada":10})");
  put(Collection::Impressao, "60.0", "{}");
  (void)finish_print_job("60.0", R"({"ok":true})");
  // The count of waiting jobs drops as soon as the job is finished, with no pass in between.
  EXPECT_EQ(printer_status_json(), R"({"impressoras":{},"spool":0,"tentarACada":10})");
}

// A listing that fails must not be taken for an empty one, or the queue would publish that the
// server has no printers.
TEST_F(Queue, AStoreFailureKeepsThePublishedPrinters) {
  TcpPrinter a;
  tcp_printer("A", a, "bar");
  pass_at(0);
  ASSERT_TRUE(printer_list().published());
  {
    // The records' table disappears for a moment: every listing fails.
    testing::SideConnection side(db_file());
    side.exec("ALTER TABLE registros RENAME TO ausente");
    pass_at(1);
    side.exec("ALTER TABLE ausente RENAME TO registros");
  }
  // Still the server's printer: the station must not take its jobs.
  const auto served = printer_list().with_list([](const std::vector<ImpressoraCadastrada>& list) {
    return list.size() == 1 && list[0].id == "A";
  });
  EXPECT_TRUE(served);
}

TEST_F(Queue, HistoryKeepsTheLatest300) {
  for (int i = 1; i <= 304; ++i) put(Collection::Impressoes, fmt::format("h{}", i), "{}");
  put(Collection::Impressoes, "x", "{}");  // counts 0: the first to go
  queue_->load_history_counter();
  // The counter is the next number to use, one above the highest stored, h304.
  EXPECT_EQ(queue_->history_counter(), 305u);
  TcpPrinter a;
  tcp_printer("A", a, "bar");
  job("70.0", "bar", "setenta");
  pass_at(0);
  const auto left = ids(Collection::Impressoes);
  // The print adds h305, making 306 entries with "x". Six have to go, "x" and h1 to h5, which
  // leaves h6 to h305.
  EXPECT_EQ(left.size(), 300u);
  for (const char* gone : {"x", "h1", "h2", "h3", "h4", "h5"}) {
    EXPECT_EQ(std::find(left.begin(), left.end(), gone), left.end()) << gone;
  }
  EXPECT_NE(std::find(left.begin(), left.end(), "h305"), left.end());
  // Compared by number: as plain text "h10" would come before "h9", and the trim would drop newer
  // entries first. An id without a number counts as 0.
  EXPECT_TRUE(compare_history_ids("h9", "h10"));
  EXPECT_TRUE(compare_history_ids("z", "h1"));
}

TEST_F(Queue, StatusShowsEveryPrinterOutcome) {
  TcpPrinter a;
  tcp_printer("A", a, "bar");
  dead_printer("C", "bar");
  job("80.0", "bar", "oitenta");
  pass_at(0);
  // The error here lacks the "C: " prefix that the job's own "erro" carries, since the entry is
  // already keyed by printer. One job is still waiting because C has not printed it, although A
  // has.
  EXPECT_EQ(printer_status_json(),
            R"x({"impressoras":{"A":{"ok":true,"erro":"","haSegundos":0},"C":{"ok":false,"erro":"127.0.0.1:1: )x" + kRefused +
                R"x(","haSegundos":0}},"spool":1,"tentarACada":10})x");
}

}  // namespace
}  // namespace local_server
