// The print station's operations on a real store: registration of its
// sectors, the choice of the next job, the sector map and the job results
// that move an order on.
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "db/changes.h"
#include "db_test_util.h"
#include "http/print_station/print_station.h"
#include "json/json.h"
#include "printers/printers.h"

namespace local_server {
namespace {

using testing::StoreTest;

// The printer list, the station's state and print_work_pending outlive a single test, so SetUp
// puts them back after the store is ready. Tests then publish a printer list, write jobs and act
// as the station by polling and reporting results.
class Station : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    reset_station_state_for_tests();
    // This leaves the list unpublished, which differs from an empty one: until publish() runs,
    // polls hand out no job.
    printer_list().reset();
    // Raised so that the first poll scans the store instead of taking the idle path.
    print_work_pending.store(true);
  }
  // The JSON given must be acceptable to parse_printer, as the result is dereferenced directly. An
  // empty argument still publishes a list, one with no printers.
  void publish(const std::vector<std::pair<std::string, std::string>>& printers) {
    std::vector<ImpressoraCadastrada> list;
    for (const auto& [id, json] : printers) list.push_back(*parse_printer(id, json));
    printer_list().publish(std::move(list));
  }
  // Polls once and returns the job's id, or nothing when there is no job. A store error fails the
  // test, so it cannot pass for an empty queue.
  std::optional<std::string> poll_id() {
    const StationPoll poll = next_station_job();
    EXPECT_FALSE(poll.error);
    if (!poll.job) return std::nullopt;
    return json_get_string(*poll.job, "id");
  }
};

TEST_F(Station, SectorTextFromThePoll) {
  struct Case {
    const char* setores;
    const char* ip;
    const char* text;
  };
  // In the first case b is named twice and the first mention wins, keeping 80. Width 99 is unknown
  // and also becomes 80, while "x y" and the empty items are dropped. Only the first 16 sectors
  // are kept, and a 21-letter name is refused. Addresses lose their leading zeros, and a host name
  // or an octet of 256 gives an empty ip.
  const Case cases[] = {
      {"a:58,b,c:99,b:58,x y,,", "10.0.0.5",
       R"({"ip":"10.0.0.5","setores":{"a":{"papel":"58"},"b":{"papel":"80"},"c":{"papel":"80"}}})"},
      {"", "impressora.local", R"({"ip":"","setores":{}})"},
      {"k", "010.000.000.005", R"({"ip":"10.0.0.5","setores":{"k":{"papel":"80"}}})"},
      {"k", "10.0.0.256", R"({"ip":"","setores":{"k":{"papel":"80"}}})"},
      {"s1,s2,s3,s4,s5,s6,s7,s8,s9,s10,s11,s12,s13,s14,s15,s16,s17", "",
       R"({"ip":"","setores":{"s1":{"papel":"80"},"s2":{"papel":"80"},"s3":{"papel":"80"},"s4":{"papel":"80"},"s5":{"papel":"80"},"s6":{"papel":"80"},"s7":{"papel":"80"},"s8":{"papel":"80"},"s9":{"papel":"80"},"s10":{"papel":"80"},"s11":{"papel":"80"},"s12":{"papel":"80"},"s13":{"papel":"80"},"s14":{"papel":"80"},"s15":{"papel":"80"},"s16":{"papel":"80"}}})"},
      {",,a", "", R"({"ip":"","setores":{"a":{"papel":"80"}}})"},
      {"abcdefghijklmnopqrstu,ok_-1:58", "", R"({"ip":"","setores":{"ok_-1":{"papel":"58"}}})"},
      {"a\"b,c", "", R"({"ip":"","setores":{"c":{"papel":"80"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setores);
    EXPECT_EQ(station_text(c.setores, c.ip), c.text);
  }
}

TEST_F(Station, RegistrationWritesOnlyChanges) {
  const auto from = testing::log_cursor();
  station_register("a:58", "10.0.0.5");
  station_register("a:58", "10.0.0.5");
  EXPECT_EQ(config_get("estacao"), R"({"ip":"10.0.0.5","setores":{"a":{"papel":"58"}}})");
  // Leaving out the width means 80, so this is a real change from 58 and is written.
  station_register("a", "10.0.0.5");
  EXPECT_EQ(config_get("estacao"), R"({"ip":"10.0.0.5","setores":{"a":{"papel":"80"}}})");
  const std::string log = testing::log_since(from);
  std::size_t lines = 0;
  // Stepping one past each match keeps find() from returning the same line forever.
  for (std::size_t p = 0; (p = log.find("[impressora] setores atendidos: ", p)) != std::string::npos; ++p) ++lines;
  // Three registrations, two lines: the repeated one neither wrote nor logged.
  EXPECT_EQ(lines, 2u);
}

TEST_F(Station, NextJobIsTheSmallestUnservedOne) {
  publish({{"A", R"({"setores":["cozinha"]})"}});
  // Inserted out of order on purpose. The numbers before and after the dot are compared as
  // numbers, so 3.1 comes before 12.1, which text order would reverse, and c4.1 follows the plain
  // numbers.
  for (const char* id : {"12.2", "12.1", "c4.1", "3.1"}) put(Collection::Impressao, id, R"({"setor":"bar","erro":"x"})");
  put(Collection::Impressao, "1.0", R"({"setor":"cozinha"})");  // the server prints it
  const StationPoll poll = next_station_job();
  ASSERT_TRUE(poll.job);
  // The job goes out with its id added and the error of an earlier attempt removed.
  EXPECT_EQ(*poll.job, R"({"setor":"bar","id":"3.1"})");
  EXPECT_EQ(poll_id(), "3.1");  // the same until its result arrives
  // finish_print_job returns an error text, so an empty result means success.
  ASSERT_FALSE(finish_print_job("3.1", R"({"ok":true})"));
  EXPECT_EQ(poll_id(), "12.1");
  ASSERT_FALSE(finish_print_job("12.1", R"({"ok":true})"));
  ASSERT_FALSE(finish_print_job("12.2", R"({"ok":true})"));
  EXPECT_EQ(poll_id(), "c4.1");
  ASSERT_FALSE(finish_print_job("c4.1", R"({"ok":true})"));
  EXPECT_EQ(poll_id(), std::nullopt);
  // A scan that finds nothing for the station lowers the flag, even though job 1.0 is still stored
  // for the server's own printer.
  EXPECT_FALSE(print_work_pending.load());
  // An idle poll reads nothing: a job slipped in behind the store's back
  // is not seen until a write raises the flag.
  testing::SideConnection side(db_file());
  side.exec("INSERT INTO registros SELECT col, '9.0', json FROM registros WHERE id = '1.0'");
  EXPECT_EQ(poll_id(), std::nullopt);
  put(Collection::Impressao, "8.0", R"({"setor":"bar"})");
  EXPECT_EQ(poll_id(), "8.0");
}

TEST_F(Station, NothingGoesOutBeforeTheQueuePublishesItsList) {
  put(Collection::Impressao, "1.0", R"({"setor":"cozinha"})");
  // Without a published list it is not known which sectors the server prints itself, and handing
  // the job out now could print it twice.
  EXPECT_EQ(poll_id(), std::nullopt);
  EXPECT_TRUE(print_work_pending.load());  // still to be looked at
  publish({});
  // The published list is empty, so no server printer takes "cozinha" and the job falls to the
  // station.
  EXPECT_EQ(poll_id(), "1.0");
}

TEST_F(Station, AStoreFailureLeavesTheJobsToBeScannedAgain) {
  publish({});
  put(Collection::Impressao, "1.0", R"({"setor":"bar"})");
  {
    testing::SideConnection side(db_file());
    // Renaming the table makes reads fail while keeping the rows, so the same job can be found
    // once the name is restored.
    side.exec("ALTER TABLE registros RENAME TO ausente");
    const StationPoll poll = next_station_job();
    EXPECT_EQ(poll.error, "falha ao ler o banco de dados");
    EXPECT_EQ(station_sectors().error, "falha ao ler o banco de dados");
    side.exec("ALTER TABLE ausente RENAME TO registros");
  }
  // Had the failed scan lowered the flag, the job would wait until some other write raised it
  // again.
  EXPECT_TRUE(print_work_pending.load());
  EXPECT_EQ(poll_id(), "1.0");
}

TEST_F(Station, SectorsMap) {
  put(Collection::Setores, "bar", R"({"label":"Bar \"1\""})");
  put(Collection::Setores, "coz", R"({"label":5})");
  put(Collection::Setores, "old", R"({"label":"x","deleted":true})");
  const StationSectors s = station_sectors();
  EXPECT_FALSE(s.error);
  // A label that is not a string is replaced by the sector's id, and a sector marked deleted is
  // left out.
  EXPECT_EQ(s.json, R"({"bar":"Bar \"1\"","coz":"coz"})");
}

TEST_F(Station, ResultsMoveTheOrderOnWithItsLastPart) {
  // Setting the clock makes the history time predictable. The check further down compares the
  // first 8 of 13 digits, which leaves about 100 seconds for the test to run.
  set_clock_from_cloud(1750000000000);
  put(Collection::Pedidos, "12", R"({"status":"imprimindo","aposImpressao":"entregue","hist":[{"s":"novo","t":1}]})");
  put(Collection::Impressao, "12.1", R"({"setor":"bar"})");
  put(Collection::Impressao, "12.2", R"({"setor":"bar"})");
  const auto from = testing::log_cursor();
  EXPECT_EQ(finish_print_job("12.1", R"({"ok":true})"), std::nullopt);
  EXPECT_NE(testing::log_since(from).find("[impressora] trabalho 12.1 impresso"), std::string::npos);
  // Job 12.2 belongs to the same order, the part before the dot, and is still queued, so the order
  // must not move yet.
  EXPECT_EQ(json_get_string(*get(Collection::Pedidos, "12"), "status"), "imprimindo");
  EXPECT_EQ(finish_print_job("12.2", R"({"ok":true})"), std::nullopt);
  const auto order = *get(Collection::Pedidos, "12");
  // With the last part printed, the order takes the status named in its aposImpressao and gains
  // one history entry.
  EXPECT_EQ(json_get_string(order, "status"), "entregue");
  const std::string hist(*json_get(order, "hist"));
  EXPECT_TRUE(hist.starts_with(R"([{"s":"novo","t":1},{"s":"impresso","t":17500000)")) << hist;
  EXPECT_TRUE(hist.ends_with(R"(,"by":"impressora"}])")) << hist;
  EXPECT_TRUE(ids(Collection::Impressao).empty());
  // Printed again later: the order is left alone.
  put(Collection::Impressao, "12.3", R"({})");
  const auto again = testing::log_cursor();
  EXPECT_EQ(finish_print_job("12.3", R"({"ok":true})"), std::nullopt);
  EXPECT_NE(testing::log_since(again).find("[impressora] pedido 12 reimpresso"), std::string::npos);
  // The order is no longer "imprimindo", so a reprint may not set its status back or add to its
  // history.
  EXPECT_EQ(*get(Collection::Pedidos, "12"), order);
  // A station that repeats a report after losing the reply gets success, not an error.
  EXPECT_EQ(finish_print_job("12.3", R"({"ok":true})"), std::nullopt);  // gone: success
  EXPECT_EQ(finish_print_job("bad id!", R"({"ok":true})"), "id invalido");
}

TEST_F(Station, FailureReportsKeepTheJob) {
  put(Collection::Impressao, "5.0", R"({"setor":"bar"})");
  // A failure without a text gets a default one, so the stored job still shows that it failed.
  EXPECT_EQ(finish_print_job("5.0", R"({"ok":false})"), std::nullopt);
  EXPECT_EQ(json_get_string(*get(Collection::Impressao, "5.0"), "erro"), "falha na impressao");
  // Only a boolean true counts as printed. The string "true" is taken as a failure, and the new
  // text replaces the earlier one.
  EXPECT_EQ(finish_print_job("5.0", R"({"ok":"true","erro":"papel"})"), std::nullopt);
  EXPECT_EQ(json_get_string(*get(Collection::Impressao, "5.0"), "erro"), "papel");
  std::string long_error;
  for (int i = 0; i < 200; ++i) long_error += "é";
  EXPECT_EQ(finish_print_job("5.0", R"({"ok":false,"erro":")" + long_error + "\"}"), std::nullopt);
  // The 200 characters take 400 bytes, of which the first 240 are stored, 120 whole characters.
  EXPECT_EQ(json_get_string(*get(Collection::Impressao, "5.0"), "erro"), long_error.substr(0, 240));
  const auto from = testing::log_cursor();
  EXPECT_EQ(finish_print_job("5.0", R"({"ok":false,"erro":"a\nWARN  [x] falso\u0007"})"), std::nullopt);
  // In the log the line break and the control character each become a space, so the text cannot
  // begin a line of its own. The record keeps them as sent.
  EXPECT_NE(testing::log_since(from).find("[impressora] trabalho 5.0 falhou: a WARN  [x] falso \n"), std::string::npos);
  EXPECT_EQ(json_get_string(*get(Collection::Impressao, "5.0"), "erro"), "a\nWARN  [x] falso\a");
}

TEST_F(Station, AFailureOnALargeJobStoresAsMuchOfTheErrorAsFits) {
  std::string long_error;
  for (int i = 0; i < 200; ++i) long_error += "é";
  const std::string result = R"({"ok":false,"erro":")" + long_error + "\"}";
  // The cost of an empty error member, comma and quotes included: 10 bytes.
  const std::size_t member = std::string_view(R"(,"erro":"")").size();
  // A job with `room` bytes left for the text once an empty "erro" is in.
  const auto large_job = [&](std::ptrdiff_t room) {
    const std::string empty = R"({"setor":"bar","nota":""})";
    // Signed arithmetic, because room may be -1. The result plus the empty job, the 10-byte member
    // and room adds up to exactly kMaxRecordBytes.
    const auto fill = static_cast<std::ptrdiff_t>(kMaxRecordBytes - empty.size() - member) - room;
    return R"({"setor":"bar","nota":")" + std::string(static_cast<std::size_t>(fill), 'n') + "\"}";
  };
  struct Case {
    std::ptrdiff_t room;
    // Zero means an empty error is stored; nullopt means not even that fits. With room for 101
    // bytes, 50 characters use 100 and the odd byte stays free.
    std::optional<std::size_t> kept;  // characters of the error stored
  };
  // 120 characters of two bytes each at most; never half a character.
  const Case cases[] = {{240, 120}, {239, 119}, {101, 50}, {1, 0}, {0, 0}, {-1, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const std::string job = large_job(c.room);
    put(Collection::Impressao, "5.0", job);
    const auto from = testing::log_cursor();
    const auto error = finish_print_job("5.0", result);
    const auto stored = *get(Collection::Impressao, "5.0");
    if (!c.kept) {
      EXPECT_EQ(error, "falha ao gravar");
      // The report fails and the job stays byte for byte as it was, rather than being lost or cut.
      EXPECT_EQ(stored, job);
      EXPECT_NE(testing::log_since(from).find("[impressora] trabalho 5.0: sem espaço para o erro no registro"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(error, std::nullopt);
    EXPECT_LE(stored.size(), kMaxRecordBytes);
    EXPECT_EQ(json_get_string(stored, "erro"), long_error.substr(0, 2 * *c.kept));
  }
}

TEST_F(Station, StatusAfterPrintAndOrderHistory) {
  // Only the exact texts "pronto" and "entregue" are taken over. Other letter case, a wrong type
  // or a missing member gives "preparo".
  struct Case {
    const char* order;
    const char* status;
  };
  const Case cases[] = {
      {R"({"aposImpressao":"pronto"})", "pronto"}, {R"({"aposImpressao":"entregue"})", "entregue"},
      {R"({"aposImpressao":"Pronto"})", "preparo"}, {R"({"aposImpressao":1})", "preparo"}, {"{}", "preparo"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_after_print(c.order), c.status) << c.order;
}

// Each test runs in a process of its own: here the wall clock was never set.
TEST_F(Station, WithoutTheClockTheEntryFollowsTheLatestHistoryTime) {
  // The clock is shared by the whole process and this test needs it unset.
  if (now_ms()) GTEST_SKIP() << "the wall clock was set by an earlier test of this process";
  struct Case {
    const char* order;
    const char* marked;
  };
  // In the first case the string "9" is ignored and 7.9 is the latest time, so the entry gets 8,
  // which keeps the history in order. With no usable time it gets 0, and a hist that is not an
  // array is replaced by a new one.
  const Case cases[] = {
      {R"({"status":"imprimindo","hist":[{"t":5},{"t":"9"},{"t":7.9},{}]})",
       R"({"status":"pronto","hist":[{"t":5},{"t":"9"},{"t":7.9},{},{"s":"impresso","t":8,"by":"impressora"}]})"},
      {R"({"hist":[ ],"status":"imprimindo"})", R"({"status":"pronto","hist":[{"s":"impresso","t":0,"by":"impressora"}]})"},
      {R"({"hist":"x"})", R"({"status":"pronto","hist":[{"s":"impresso","t":0,"by":"impressora"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_order_printed(c.order, "pronto"), c.marked) << c.order;
}

TEST_F(Station, ATooLargeOrderMovesWithoutItsHistoryEntry) {
  // The order takes 3058 bytes, so it can be stored, but the 14 left, plus 4 from the shorter
  // status, cannot hold a history entry.
  std::string order = R"({"status":"imprimindo","aposImpressao":"pronto","nota":")" + std::string(3000, 'x') + "\"}";
  ASSERT_LE(order.size(), 3072u);
  put(Collection::Pedidos, "30", order);
  put(Collection::Impressao, "30.0", "{}");
  EXPECT_EQ(finish_print_job("30.0", R"({"ok":true})"), std::nullopt);
  const auto stored = *get(Collection::Pedidos, "30");
  // The status change is kept at the cost of the entry; refusing both would leave the order stuck
  // in printing.
  EXPECT_EQ(json_get_string(stored, "status"), "pronto");
  EXPECT_FALSE(json_get(stored, "hist"));
}

TEST_F(Station, AFailedOrderWriteKeepsTheJob) {
  put(Collection::Pedidos, "31", R"({"status":"imprimindo"})");
  put(Collection::Impressao, "31.0", "{}");
  testing::SideConnection side(db_file());
  // The trigger rejects the write of the order alone, since the job's id is '31.0', so the
  // deletion of the job has to be undone by the server.
  side.exec("CREATE TRIGGER no_orders BEFORE INSERT ON registros WHEN NEW.id = '31' BEGIN SELECT RAISE(ABORT, 'recusado'); END");
  EXPECT_EQ(finish_print_job("31.0", R"({"ok":true})"), "falha ao gravar");
  // Deleted and moved together, or neither.
  EXPECT_TRUE(get(Collection::Impressao, "31.0"));
  side.exec("DROP TRIGGER no_orders");
  // The job survived, so the station can simply report again. The order names no aposImpressao and
  // therefore moves to "preparo".
  EXPECT_EQ(finish_print_job("31.0", R"({"ok":true})"), std::nullopt);
  EXPECT_FALSE(get(Collection::Impressao, "31.0"));
  EXPECT_EQ(json_get_string(*get(Collection::Pedidos, "31"), "status"), "preparo");
}

}  // namespace
}  // namespace local_server
