// History: trimming within the byte budget, public numbering, atomicity of
// the trim, archiving and the counters loaded at boot.
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/changes.h"
#include "db/db.h"
#include "db/history.h"
#include "db_test_util.h"

namespace local_server {
namespace {

using testing::SideConnection;

// Starts each test from StoreTest's empty store and reset change log. The history lives both as
// rows in the file and as counters in memory: lengths() reads the rows and counters() the memory.
// The tests check the two together, since an append that updated one without the other would pass
// a check of either alone.
class HistoryTest : public testing::StoreTest {
 protected:
  // Rows written straight into the table, as an earlier run left them; then
  // the boot's loading of the counters.
  void seed(const std::vector<std::size_t>& lengths, const std::string& historico = "") {
    // The rows go in through a second connection, so no change is posted for them and a seeded
    // test still starts at change number 0. The counters in memory know nothing of these rows
    // until they are loaded, which has to come after the COMMIT.
    SideConnection s(db_file());
    std::string sql = "BEGIN;";
    // Only the size of a row counts towards the budget, so zero-filled blobs will do. They are not
    // JSON, which is why seeded tests compare lengths() and not the texts.
    for (auto len : lengths) sql += "INSERT INTO historico (item) VALUES (zeroblob(" + std::to_string(len) + "));";
    if (!historico.empty())
      sql += "INSERT INTO registros (col, id, json) VALUES (12, 'historico', CAST('" + historico + "' AS BLOB));";
    s.exec(sql + "COMMIT;");
    lock_db().load_history_counters();
  }
  std::vector<std::size_t> lengths() {
    auto rows = lock_db().load_history();
    EXPECT_TRUE(rows);
    std::vector<std::size_t> out;
    if (rows)
      for (auto& r : *rows) out.push_back(r.item.size());
    return out;
  }
  struct Counters {
    std::int64_t primeiro;
    std::uint32_t count, bytes;
    bool operator==(const Counters&) const = default;
  };
  Counters counters() {
    // One guard spans the three reads, so the values belong to the same moment.
    auto g = lock_db();
    return {g.db().primeiro(), g.db().hist_count(), g.db().hist_bytes()};
  }
};

TEST_F(HistoryTest, AppendWithinBudgetIsOneInsert) {
  ASSERT_TRUE(lock_db().append_history("{\"a\":1}"));
  ASSERT_TRUE(lock_db().append_history("{\"b\":2}"));
  // Each item is 7 bytes long, so two make 14: the total is of item bytes alone, with nothing
  // added per row.
  EXPECT_EQ(counters(), (Counters{1, 2, 14}));
  auto texts = lock_db().history_texts();
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  // No trim: the numbering record is not written.
  EXPECT_EQ(config_get("historico"), std::nullopt);
  EXPECT_EQ(last_change_number(), 0u);
}

// The budget is 512000 bytes. An append drops the oldest rows until the remaining ones fit
// together with the new item, and primeiro rises by one for each row dropped.
TEST_F(HistoryTest, TrimArithmetic) {
  struct Case {
    const char* name;
    std::vector<std::size_t> before;
    std::size_t item;
    std::vector<std::size_t> after;  // kept rows, the new item last
    std::int64_t primeiro;           // starting from 1
  };
  // 511 rows of 1000 bytes and one of 990: 10 bytes below the budget.
  std::vector<std::size_t> near(511, 1000);
  // 511 * 1000 + 990 = 511990. An item of 10 bytes lands on 512000 and drops nothing; one of 11
  // makes 512001, so a whole row of 1000 goes for a single byte and 511001 remain.
  near.push_back(990);
  auto without_first = std::vector<std::size_t>(near.begin() + 1, near.end());
  auto with = [](std::vector<std::size_t> v, std::size_t n) {
    v.push_back(n);
    return v;
  };
  // In the third case 600 + 511650 = 512250, so the first two rows go and 511950 bytes remain. An
  // item larger than the whole budget is stored all the same: it empties a history of ten rows,
  // and primeiro ends at 1 + 10 = 11.
  const std::vector<Case> cases = {
      {"exactly at the budget", near, 10, with(near, 10), 1},
      {"one byte over drops the oldest", near, 11, with(without_first, 11), 2},
      // Excess 250: 100 alone does not reach it, 100 + 200 does.
      {"shortest prefix reaching the excess", {100, 200, 300}, 512000 - 600 + 250, {300, 512000 - 600 + 250}, 3},
      {"huge item drops every row", std::vector<std::size_t>(10, 50), 600000, {600000}, 11},
      {"empty history drops nothing", {}, 600000, {600000}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    seed(c.before);
    ASSERT_TRUE(lock_db().append_history(std::string(c.item, 'x')));
    EXPECT_EQ(lengths(), c.after);
    std::uint32_t total = 0;
    for (auto n : c.after) total += static_cast<std::uint32_t>(n);
    EXPECT_EQ(counters(), (Counters{c.primeiro, static_cast<std::uint32_t>(c.after.size()), total}));
    // One row more than before means that none was dropped. The numbering record is then absent,
    // except when the item alone exceeds the budget: it is written although there was no row to
    // drop and primeiro stays 1.
    if (c.after.size() == c.before.size() + 1) {
      EXPECT_EQ(config_get("historico"), c.item > 512000 ? std::optional<std::string>("{\"primeiro\":1}")
                                                          : std::nullopt);
    } else {
      EXPECT_EQ(config_get("historico"), "{\"primeiro\":" + std::to_string(c.primeiro) + "}");
    }
  }
}

TEST_F(HistoryTest, TrimKeepsNumbersAndPostsTheNumberingChange) {
  // The two rows are numbers 41 and 42. The new item brings 500000 to 520000, which is 8000 over;
  // dropping number 41 frees 300000 and leaves 220000, with 42 in front.
  seed({300000, 200000}, "{\"primeiro\":41}");
  EXPECT_EQ(counters(), (Counters{41, 2, 500000}));
  ASSERT_TRUE(lock_db().append_history(std::string(20000, 'y')));
  EXPECT_EQ(counters(), (Counters{42, 2, 220000}));
  EXPECT_EQ(config_get("historico"), "{\"primeiro\":42}");
  ASSERT_EQ(last_change_number(), 1u);
  EXPECT_EQ(read_change(1)->col, Collection::Config);
  EXPECT_EQ(read_change(1)->id, "historico");
  // The kept item that was number 42 still is: the first kept one.
  EXPECT_EQ(lengths(), (std::vector<std::size_t>{200000, 20000}));
}

// An append that trims deletes rows, inserts the item and writes the numbering record. Each case
// makes one of these writes fail, and the rows, the record, the counters in memory and the change
// log must all stay as they were.
TEST_F(HistoryTest, FailedTrimChangesNothing) {
  seed({300000, 200000});
  const auto before = counters();
  SideConnection s(db_file());
  struct Case {
    const char* name;
    const char* trigger;
  };
  const Case cases[] = {
      {"trim delete fails", "CREATE TRIGGER f BEFORE DELETE ON historico BEGIN SELECT RAISE(ABORT, 'x'); END;"},
      {"insert fails after the trim", "CREATE TRIGGER f BEFORE INSERT ON historico BEGIN SELECT RAISE(ABORT, 'x'); END;"},
      {"numbering write fails", "CREATE TRIGGER f BEFORE INSERT ON registros BEGIN SELECT RAISE(ABORT, 'x'); END;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A trigger belongs to the database file, so one created on the side connection also fires for
    // the store's own writes. It is dropped at the end of each turn because the next case reuses
    // its name.
    s.exec(c.trigger);
    auto r = lock_db().append_history(std::string(20000, 'z'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DbError::Storage);
    EXPECT_EQ(counters(), before);
    EXPECT_EQ(lengths(), (std::vector<std::size_t>{300000, 200000}));
    EXPECT_EQ(config_get("historico"), std::nullopt);
    EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM registros"), 0);
    EXPECT_EQ(last_change_number(), 0u);
    s.exec("DROP TRIGGER f");
  }
  // Nothing was left open: the next append goes through whole.
  ASSERT_TRUE(lock_db().append_history(std::string(20000, 'z')));
  EXPECT_EQ(counters(), (Counters{2, 2, 220000}));
  EXPECT_EQ(config_get("historico"), "{\"primeiro\":2}");
  EXPECT_EQ(last_change_number(), 1u);
}

TEST_F(HistoryTest, CountersAfterReopen) {
  ASSERT_TRUE(lock_db().append_history(std::string(2048, 'a')));
  ASSERT_TRUE(lock_db().append_history(std::string(1024, 'b')));
  ASSERT_TRUE(lock_db().append_history("{}"));
  ASSERT_FALSE(open_database(dir().path()));
  EXPECT_EQ(counters(), (Counters{1, 0, 0}));  // defaults until the boot loads them
  auto from = testing::log_cursor();
  load_history_counters();
  // 2048 + 1024 + 2 = 3074 bytes, logged as 3 KiB because the remainder is cut off.
  EXPECT_EQ(counters(), (Counters{1, 3, 3074}));
  EXPECT_NE(testing::log_since(from).find("INFO  [db] histórico: 3 itens, 3 KiB, números 1..3\n"), std::string::npos)
      << testing::log_since(from);
}

TEST_F(HistoryTest, BootNumberingFromConfig) {
  struct Case {
    std::string historico;  // raw bytes of config `historico`; empty for none
    std::int64_t primeiro;
  };
  // A number below 1, a number given as text, a missing key or bytes that are not UTF-8 all fall
  // back to 1. A fraction is cut, so 42.9 gives 42, and a number too large for the type stops at
  // its maximum.
  const std::vector<Case> cases = {
      {"", 1},
      {"{\"primeiro\":0}", 1},
      {"{\"primeiro\":-5}", 1},
      {"{\"primeiro\":42.9}", 42},
      {"{\"primeiro\":\"7\"}", 1},
      {"{\"primeiro\":1e300}", std::numeric_limits<std::int64_t>::max()},
      {"{\"outro\":9}", 1},
      {"{\"primeiro\":9,\"x\":\"\xff\"}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.historico);
    fresh_store();
    if (!c.historico.empty()) put(Collection::Config, "historico", c.historico);
    auto from = testing::log_cursor();
    load_history_counters();
    EXPECT_EQ(counters(), (Counters{c.primeiro, 0, 0}));
    auto log = testing::log_since(from);
    // An empty history is logged with its end one below its start, such as 1..0 or 42..41. The
    // lowest primeiro is 1, so the subtraction cannot overflow.
    EXPECT_NE(log.find(fmt::format("[db] histórico: 0 itens, 0 KiB, números {}..{}\n", c.primeiro, c.primeiro - 1)),
              std::string::npos)
        << log;
  }
}

TEST_F(HistoryTest, FailedCountQueryLeavesZeros) {
  ASSERT_TRUE(lock_db().append_history("{}"));
  SideConnection s(db_file());
  s.exec("DROP TABLE historico");
  // The append left a count of 1 and 2 bytes in memory. A failed query must replace them with
  // zeros, not leave the old values standing.
  load_history_counters();
  EXPECT_EQ(counters(), (Counters{1, 0, 0}));
}

TEST_F(HistoryTest, ArchiveRecord) {
  put(Collection::Comandas, "12", "{\"num\":12}");
  put(Collection::Caixas, "c1", "{\"obs\":\"\xff\"}");
  auto g = lock_db();
  // Absent: nothing written.
  ASSERT_TRUE(g.archive_record(Collection::Comandas, "99", 1700000000000));
  EXPECT_EQ(g.db().hist_count(), 0u);
  // A malformed id is an error, while a well-formed id without a record succeeds and does nothing.
  auto bad = g.archive_record(Collection::Comandas, "a/b", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), DbError::InvalidId);

  ASSERT_TRUE(g.archive_record(Collection::Comandas, "12", 1700000000000));
  ASSERT_TRUE(g.archive_record(Collection::Caixas, "c1", -3));
  // The archive time is copied as given, even when negative. Bytes that are not UTF-8 cannot stand
  // inside JSON text, so rec becomes null, yet the record is still archived and removed.
  auto texts = g.history_texts();
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{
                        "{\"col\":\"comandas\",\"id\":\"12\",\"arquivado\":1700000000000,\"rec\":{\"num\":12}}",
                        "{\"col\":\"caixas\",\"id\":\"c1\",\"arquivado\":-3,\"rec\":null}"}));
  EXPECT_FALSE(*g.get_record(Collection::Comandas, "12"));
  EXPECT_FALSE(*g.get_record(Collection::Caixas, "c1"));
  // Each archive posts the delete, so clients see the record go.
  auto c = read_change(last_change_number());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->deleted);
  EXPECT_EQ(c->col, Collection::Caixas);
}

TEST_F(HistoryTest, FailedAppendKeepsTheRecordLive) {
  put(Collection::Pedidos, "5", "{\"cmd\":1}");
  SideConnection s(db_file());
  s.exec("CREATE TRIGGER f BEFORE INSERT ON historico BEGIN SELECT RAISE(ABORT, 'x'); END;");
  auto g = lock_db();
  auto r = g.archive_record(Collection::Pedidos, "5", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::Storage);
  EXPECT_TRUE(*g.get_record(Collection::Pedidos, "5"));
  // The one change is the put at the top. A delete posted for the failed archive would make
  // clients drop a record that is still live.
  EXPECT_EQ(last_change_number(), 1u);
}

TEST_F(HistoryTest, SetPrimeiroStoresThenMoves) {
  ASSERT_TRUE(lock_db().set_primeiro(120));
  EXPECT_EQ(counters().primeiro, 120);
  EXPECT_EQ(config_get("historico"), "{\"primeiro\":120}");
  SideConnection s(db_file());
  // The numbering row already exists here, so the test relies on the store rewriting it through an
  // INSERT, which is what the trigger watches. The number in memory must stay at 120, in step with
  // the file.
  s.exec("CREATE TRIGGER f BEFORE INSERT ON registros BEGIN SELECT RAISE(ABORT, 'x'); END;");
  EXPECT_FALSE(lock_db().set_primeiro(130));
  EXPECT_EQ(counters().primeiro, 120);
}

}  // namespace
}  // namespace local_server
