// The locked parts of the record API on a real store: what a user write
// stores, audit batches and sequence ranges.
#include <string>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db_test_util.h"
#include "http/auth/pin.h"
#include "http/db_api/db_api.h"
#include "json/json.h"

namespace local_server {
namespace {

class RecordWriteTest : public testing::StoreTest {
 protected:
  SessionIdentity installation;
  SessionIdentity user(const std::string& id, bool gerente = false, std::vector<std::string> perms = {}) {
    SessionIdentity s;
    s.user_id = id;
    s.gerente = gerente;
    s.perms = std::move(perms);
    return s;
  }
};

TEST_F(RecordWriteTest, UserRecordsKeepOnlyAHash) {
  // A new hash replaces everything the body said about the PIN.
  const std::string hash = make_pin_hash(std::nullopt, "ana", "1234");
  auto r = api_put_record(Collection::Usuarios, "ana", "{\"nome\":\"Ana\",\"pin\":\"1234\"}", installation, hash);
  ASSERT_EQ(r.kind, WriteOutcome::Kind::Ok);
  EXPECT_EQ(*get(Collection::Usuarios, "ana"), "{\"nome\":\"Ana\",\"pinHash\":\"" + hash + "\"}");

  // A write without a PIN keeps the stored hash.
  r = api_put_record(Collection::Usuarios, "ana", "{\"nome\":\"Ana B\",\"pin\":\"\"}", installation, std::nullopt);
  ASSERT_EQ(r.kind, WriteOutcome::Kind::Ok);
  EXPECT_EQ(*get(Collection::Usuarios, "ana"), "{\"nome\":\"Ana B\",\"pinHash\":\"" + hash + "\"}");

  // An old plain "pin" becomes its legacy hash, never stays plain.
  put(Collection::Usuarios, "bia", "{\"pin\":\"5678\"}");
  r = api_put_record(Collection::Usuarios, "bia", "{\"nome\":\"Bia\"}", installation, std::nullopt);
  ASSERT_EQ(r.kind, WriteOutcome::Kind::Ok);
  EXPECT_EQ(*get(Collection::Usuarios, "bia"),
            "{\"nome\":\"Bia\",\"pinHash\":\"" + legacy_pin_hash("bia", "5678") + "\"}");

  // A body that brings its own hash is refused and stores nothing.
  r = api_put_record(Collection::Usuarios, "bia", "{\"pinHash\":\"x\"}", installation, std::nullopt);
  EXPECT_EQ(r.kind, WriteOutcome::Kind::Invalid);
  EXPECT_EQ(r.text, "o PIN vai em pin (o servidor calcula o hash)");

  // A new user without a PIN gets no hash at all.
  r = api_put_record(Collection::Usuarios, "caio", "{\"nome\":\"Caio\"}", installation, std::nullopt);
  ASSERT_EQ(r.kind, WriteOutcome::Kind::Ok);
  EXPECT_EQ(*get(Collection::Usuarios, "caio"), "{\"nome\":\"Caio\"}");
}

TEST_F(RecordWriteTest, HashPushingTheRecordOverTheLimitIsTooLarge) {
  const std::string body = "{\"nome\":\"" + std::string(3000, 'a') + "\"}";
  auto r = api_put_record(Collection::Usuarios, "ana", body, installation,
                          std::string_view(make_pin_hash(std::nullopt, "ana", "1234")));
  EXPECT_EQ(r.kind, WriteOutcome::Kind::Store);
  EXPECT_EQ(r.error, DbError::TooLarge);
  EXPECT_FALSE(get(Collection::Usuarios, "ana"));
}

TEST_F(RecordWriteTest, RefusalsAreLoggedWithTheActingUser) {
  put(Collection::Pedidos, "p1", "{\"status\":\"novo\"}");
  const std::uint64_t from = testing::log_cursor();
  auto r = api_delete_record(Collection::Pedidos, "p1", user("ze"));
  ASSERT_EQ(r.kind, WriteOutcome::Kind::Denied);
  EXPECT_EQ(r.text, "so o gerente apaga pedidos");
  EXPECT_NE(testing::log_since(from).find("WARN  [auth] ze: apagar pedidos/p1 negado (so o gerente apaga pedidos)"),
            std::string::npos)
      << testing::log_since(from);
  EXPECT_TRUE(get(Collection::Pedidos, "p1"));
  EXPECT_EQ(api_delete_record(Collection::Pedidos, "p1", user("chefe", true)).kind, WriteOutcome::Kind::Ok);
  EXPECT_FALSE(get(Collection::Pedidos, "p1"));
}

// What one PUT costs the store, counted so that added work shows: the
// group's transaction, one read of the stored record, an order's tab only
// where the rules look at it, the write itself (none for the same bytes),
// and nothing more.
TEST_F(RecordWriteTest, StatementsOfOnePut) {
  put(Collection::Comandas, "1", R"({"num":1})");
  put(Collection::Comandas, "2", R"({"num":2,"direta":true,"waiter":"ze"})");
  put(Collection::Pedidos, "o2", R"({"cmd":2,"status":"novo"})");
  put(Collection::Produtos, "p1", R"({"stock":1})");
  struct Case {
    const char* what;
    Collection col;
    const char* id;
    const char* body;
    SessionIdentity who;
    WriteOutcome::Kind kind;
    std::uint64_t statements;
  };
  const Case cases[] = {
      // BEGIN, stored order, write, COMMIT: a manager's write needs no tab
      {"new order", Collection::Pedidos, "o1", R"({"cmd":1,"status":"novo"})", user("chefe", true),
       WriteOutcome::Kind::Ok, 4},
      {"changed order", Collection::Pedidos, "o1", R"({"cmd":1,"status":"pronto"})", user("chefe", true),
       WriteOutcome::Kind::Ok, 4},
      // the same bytes write nothing
      {"same order", Collection::Pedidos, "o1", R"({"cmd":1,"status":"pronto"})", user("chefe", true),
       WriteOutcome::Kind::Ok, 3},
      // a waiter's cancel reads the tab (not their direct sale here): BEGIN,
      // stored order, tab, ROLLBACK
      {"cancel by a waiter", Collection::Pedidos, "o1", R"({"cmd":1,"status":"cancelado"})", user("ze"),
       WriteOutcome::Kind::Denied, 4},
      // ... and of their own direct sale it is allowed: the write follows
      {"cancel of one's own sale", Collection::Pedidos, "o2", R"({"cmd":2,"status":"cancelado"})", user("ze"),
       WriteOutcome::Kind::Ok, 5},
      // BEGIN, stored record, write, COMMIT
      {"product", Collection::Produtos, "p2", R"({"stock":2})", installation, WriteOutcome::Kind::Ok, 4},
      // BEGIN, stored record, ROLLBACK
      {"refused", Collection::Produtos, "p3", R"({"stock":2})", user("ze"), WriteOutcome::Kind::Denied, 3},
  };
  // The first write prepares the statements and reads the schema.
  ASSERT_EQ(api_put_record(Collection::Pedidos, "o0", "{}", installation, std::nullopt).kind, WriteOutcome::Kind::Ok);
  for (const Case& c : cases) {
    const std::uint64_t before = store_statement_count();
    const WriteOutcome r = api_put_record(c.col, c.id, c.body, c.who, std::nullopt);
    const std::uint64_t spent = store_statement_count() - before;
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(spent, c.statements) << c.what;
  }
}

TEST_F(RecordWriteTest, AuditBatchStampsEntriesWithTheUser) {
  DbGuard db = lock_db();
  EXPECT_EQ(stamp_entries(db, "[{\"t\":5,\"x\":1},{\"x\":2},7,{\"t\":\"5\"}]", "\"ana\""), 1u);
  EXPECT_EQ(stamp_entries(db, "[{\"t\":6,\"by\":\"outro\",\"y\":2}, {\"t\":1e3}]", "\"instalacao\""), 2u);
  // The walk ends where no element can be read (two commas in a row).
  EXPECT_EQ(stamp_entries(db, "[{\"t\":8},,{\"t\":9}]", "\"ana\""), 1u);
  // Over 3072 bytes once stamped: skipped, the next one still counts.
  const std::string big = "{\"t\":1,\"x\":\"" + std::string(3050, 'x') + "\"}";
  EXPECT_EQ(stamp_entries(db, "[" + big + ",{\"t\":2}]", "\"ana\""), 1u);
  auto items = db.history_texts();
  ASSERT_TRUE(items.ok());
  const std::vector<std::string> expected = {
      "{\"col\":\"auditoria\",\"rec\":{\"t\":5,\"x\":1,\"by\":\"ana\"}}",
      "{\"col\":\"auditoria\",\"rec\":{\"t\":6,\"y\":2,\"by\":\"instalacao\"}}",
      "{\"col\":\"auditoria\",\"rec\":{\"t\":1e3,\"by\":\"instalacao\"}}",
      "{\"col\":\"auditoria\",\"rec\":{\"t\":8,\"by\":\"ana\"}}",
      "{\"col\":\"auditoria\",\"rec\":{\"t\":2,\"by\":\"ana\"}}",
  };
  EXPECT_EQ(*items, expected);
}

TEST(SeqRange, NextNumbers) {
  struct Case {
    std::optional<std::string_view> stored;
    std::uint32_t inicio, qtd;
    std::uint32_t first, last;
  };
  const Case cases[] = {
      {std::nullopt, 1, 1, 1, 1},
      {"1", 1, 1, 2, 2},
      {"2", 100, 1, 100, 100},      // moved forward by inicio
      {"100", 1, 5, 101, 105},
      {"105", 50, 1, 106, 106},     // never moved back
      {"+7", 1, 1, 8, 8},
      {"abc", 3, 1, 3, 3},          // unreadable text restarts at inicio
      {"4294967295", 1, 1, 1, 1},   // wraps, then inicio applies
      {"4294967295", 0, 1, 0, 0},
      {"10", 1, 0, 11, 11},         // qtd 0 reserves the one number
      {"10", 1, 5000, 11, 1010},    // at most 1000 at once
      {"4294967290", 1, 10, 4294967291u, 4},  // the last number wraps
  };
  for (const auto& c : cases) {
    const SeqRange r = next_seq_range(c.stored, c.inicio, c.qtd);
    EXPECT_EQ(r.first, c.first) << c.stored.value_or("-") << " " << c.inicio << " " << c.qtd;
    EXPECT_EQ(r.last, c.last) << c.stored.value_or("-") << " " << c.inicio << " " << c.qtd;
  }
}

}  // namespace
}  // namespace local_server
