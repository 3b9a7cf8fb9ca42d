// The locked parts of the record API on a real store: what a user write
// stores, audit batches and sequence ranges.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "db_test_util.h"
#include "http/db_api/db_api.h"
#include "json/json.h"
#include "pin/pin.h"

namespace local_server {
namespace {

// Waits until exactly n grouped writes are queued, looking every millisecond for up to 20 s. The
// equality only works while something keeps the queue from draining; otherwise the count could
// pass through n between two looks.
void wait_for_queue(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (queued_grouped_writes() != n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(queued_grouped_writes(), n);
}

class RecordWriteTest : public testing::StoreTest {
 protected:
  // Left at its defaults, so it carries no user id. The tests use it for writes that must not run
  // into a user's rights: it may store a product where the plain user "ze" is denied.
  SessionIdentity installation;
  // With the defaults this is the weakest user, neither manager nor holder of a permission, so a
  // test names just the rights its case depends on.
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
  // The plain PIN is in the body and its hash comes as a separate argument. The stored text must
  // lose the "pin" member and gain "pinHash" at its end.
  auto r = api_put_record(Collection::Usuarios, "ana", "{\"nome\":\"Ana\",\"pin\":\"1234\"}", installation, hash);
  ASSERT_EQ(r.kind, WriteOutcome::Kind::Ok);
  EXPECT_EQ(*get(Collection::Usuarios, "ana"), "{\"nome\":\"Ana\",\"pinHash\":\"" + hash + "\"}");

  // A write without a PIN keeps the stored hash.
  r = api_put_record(Collection::Usuarios, "ana", "{\"nome\":\"Ana B\",\"pin\":\"\"}", installation, std::nullopt);
  ASSERT_EQ(r.kind, WriteOutcome::Kind::Ok);
  // The empty "pin" is dropped as well, and the hash is carried over from the stored record, so
  // renaming a user does not cost them their PIN.
  EXPECT_EQ(*get(Collection::Usuarios, "ana"), "{\"nome\":\"Ana B\",\"pinHash\":\"" + hash + "\"}");

  // An old plain "pin" becomes its legacy hash, never stays plain.
  put(Collection::Usuarios, "bia", "{\"pin\":\"5678\"}");
  // The old record was seeded with put, which stores the plain PIN as it is. This write says
  // nothing about a PIN, yet it is the one that converts it.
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
  // The body is 3011 bytes by itself: 9 before the name, 3000 of name and 2 after. Only the added
  // pinHash member takes it over the limit, so the size has to be judged on the text to be stored,
  // not on the body received.
  const std::string body = "{\"nome\":\"" + std::string(3000, 'a') + "\"}";
  auto r = api_put_record(Collection::Usuarios, "ana", body, installation,
                          std::string_view(make_pin_hash(std::nullopt, "ana", "1234")));
  // A failure of the store has its own outcome kind, with the cause in error, apart from Denied
  // and Invalid, which come from the rules.
  EXPECT_EQ(r.kind, WriteOutcome::Kind::Store);
  EXPECT_EQ(r.error, DbError::TooLarge);
  EXPECT_FALSE(get(Collection::Usuarios, "ana"));
}

TEST_F(RecordWriteTest, RefusalsAreLoggedWithTheActingUser) {
  put(Collection::Pedidos, "p1", "{\"status\":\"novo\"}");
  // Taken after the seeding and just before the call, so the search below sees only what the
  // delete logged.
  const std::uint64_t from = testing::log_cursor();
  auto r = api_delete_record(Collection::Pedidos, "p1", user("ze"));
  ASSERT_EQ(r.kind, WriteOutcome::Kind::Denied);
  EXPECT_EQ(r.text, "so o gerente apaga pedidos");
  EXPECT_NE(testing::log_since(from).find("WARN  [auth] ze: apagar pedidos/p1 negado (so o gerente apaga pedidos)"),
            std::string::npos)
      << testing::log_since(from);
  EXPECT_TRUE(get(Collection::Pedidos, "p1"));
  // The same delete of the same record now goes through, which shows that the refusal hung on the
  // role alone.
  EXPECT_EQ(api_delete_record(Collection::Pedidos, "p1", user("chefe", true)).kind, WriteOutcome::Kind::Ok);
  EXPECT_FALSE(get(Collection::Pedidos, "p1"));
}

// What one PUT costs the store, counted so that added work shows: the
// group's transaction, one read of the stored record, an order's tab only
// where the rules look at it (a new or moved order, a waiter's cancel), the write itself (none for the same bytes),
// and nothing more.
TEST_F(RecordWriteTest, StatementsOfOnePut) {
  put(Collection::Comandas, "1", R"({"num":1})");
  // A direct sale whose waiter is "ze", the one tab here on which that user may cancel an order.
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
    // Counts every statement, BEGIN and COMMIT or ROLLBACK included, so a refused write has a cost
    // too.
    std::uint64_t statements;
  };
  // The cases build on each other and must keep this order. The first creates o1, the second
  // changes it to "pronto", and the third costs 3 only because those very bytes are already
  // stored. The cancel by "ze" is refused and so leaves o1 as it was.
  const Case cases[] = {
      // BEGIN, stored order, its tab (open?), write, COMMIT
      {"new order", Collection::Pedidos, "o1", R"({"cmd":1,"status":"novo"})", user("chefe", true),
       WriteOutcome::Kind::Ok, 5},
      // a manager's change that keeps the tab needs no tab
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
    // The counter belongs to the whole store, so nothing else may touch the store between the two
    // readings. The checks come after the second one for that reason.
    const std::uint64_t before = store_statement_count();
    const WriteOutcome r = api_put_record(c.col, c.id, c.body, c.who, std::nullopt);
    const std::uint64_t spent = store_statement_count() - before;
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(spent, c.statements) << c.what;
  }
}

// ---- what two devices racing would get wrong ----

const std::string kFechada = "a comanda 21 ja foi fechada";
// Refuses a close whose list misses a live order of the tab: that order would be left on a closed
// tab without having been charged.
const std::string kFora = "a comanda 20 tem pedido que a conta nao incluiu";
// The opposite direction: the list names an order that is cancelled, absent or on another tab, so
// the bill would charge for something the tab no longer has.
const std::string kSaiu = "a conta inclui pedido que nao esta mais na comanda 20";

class TabConflictTest : public RecordWriteTest {
 protected:
  // The tests also call this by hand between cases, so it must give the same state however often
  // it runs. It seeds with put, past the rules of the API, which allows states a user write could
  // not create: o5 sits on closed tab 21, where a new order would be refused.
  void SetUp() override {
    RecordWriteTest::SetUp();
    put(Collection::Comandas, "20", R"({"num":20,"ident":"Mesa 20","open":true})");
    put(Collection::Comandas, "21", R"({"num":21,"ident":"Mesa 21","open":false,"paid":{"at":1}})");
    // paid while still marked open, as another app may leave it
    put(Collection::Comandas, "22", R"({"num":22,"ident":"Mesa 22","open":true,"paid":{"at":1}})");
    // No "open" member and a null "paid": such a tab counts as open. It takes new orders, and
    // renaming it is checked against the names of the other open tabs.
    put(Collection::Comandas, "23", R"({"num":23,"ident":"Mesa 23","paid":null})");
    // The outer blanks and the escaped accents are there for the name check, which must find this
    // tab equal to the same name in accented capitals without the blanks.
    put(Collection::Comandas, "24", R"({"num":24,"ident":"  A\u00e7a\u00ed Bar ","open":true})");
    // Tabs 25 and 26 share a name apart from capitals. That is allowed while 25 is closed, and it
    // is what makes reopening 25 a conflict.
    put(Collection::Comandas, "25", R"({"num":25,"ident":"Mesa 25","open":false})");
    put(Collection::Comandas, "26", R"({"num":26,"ident":"MESA 25","open":true})");
    // The amount is in cents, so 1000 is the R$ 10,00 of the refusal texts. A null "ok" marks a
    // request still waiting for approval.
    put(Collection::Comandas, "27", R"({"num":27,"ident":"Mesa 27","open":true,"disc":{"v":1000,"by":"ana","ok":null}})");
    put(Collection::Pedidos, "o1", R"({"cmd":20,"status":"preparo"})");
    put(Collection::Pedidos, "o2", R"({"cmd":20,"status":"cancelado"})");
    // The number 20.0 names tab 20 just as 20 does, so o3 is live there and a close has to list it
    // beside o1.
    put(Collection::Pedidos, "o3", R"({"status":"pronto","cmd":20.0})");
    put(Collection::Pedidos, "o4", R"({"cmd":"20","status":"preparo"})");  // names no tab
    // An order already on a closed tab: its status may still change and it may be moved out, as
    // only entering a closed tab is refused.
    put(Collection::Pedidos, "o5", R"({"cmd":21,"status":"entregue"})");
  }
};

// One write and its expected outcome. The identity must have a user id, since the loop reads it to
// find the refusal in the log, so `installation` cannot be used here.
struct ConflictCase {
  const char* what;
  Collection col;
  const char* id;
  std::string body;
  SessionIdentity who;
  WriteOutcome::Kind kind;
  std::string text;  // of a refusal
};

// Builds the write that closes tab 20. The argument is spliced in as the last members of "paid",
// so it is either empty or starts with a comma: passing ,"pedidos":["o1"] puts that list right
// after "total":100.
std::string closing(const char* named) {
  return std::string(R"({"num":20,"ident":"Mesa 20","open":false,"paid":{"at":2,"by":"ana","total":100)") + named +
         "}}";
}

// Each write alone on the seeded store: refused ones store nothing.
TEST_F(TabConflictTest, RefusedWithTheirTextsAndNothingStored) {
  // Given the rights to take payment and to move orders, so that her closes and moves reach the
  // conflict rules instead of stopping at a denial.
  const SessionIdentity ana = user("ana", false, {"pay", "transfer"});
  const SessionIdentity chefe = user("chefe", true);
  // Only these two kinds are expected. A case that came back Denied would have failed on rights
  // and proved nothing about conflicts.
  const WriteOutcome::Kind ok = WriteOutcome::Kind::Ok, conflict = WriteOutcome::Kind::Conflict;
  // Ids o1 to o5 and tabs 20 to 27 are seeded; the others are new. A numeric "cmd" is cut to a
  // whole number, so 21.5 names closed tab 21 and is refused, while the string "21" names no tab
  // and passes. A close's list works as a set: with o1 and o3 live, ["o1","o3","o1"] is accepted,
  // ["o1"] leaves o3 out, and adding the cancelled o2 names one too many. A list that is missing
  // or is not an array is not judged at all.
  const ConflictCase cases[] = {
      // orders
      {"new order, open tab", Collection::Pedidos, "n1", R"({"cmd":20,"status":"preparo"})", ana, ok, ""},
      {"new order, closed tab", Collection::Pedidos, "n2", R"({"cmd":21,"status":"preparo"})", ana, conflict,
       kFechada},
      {"new order by the manager, closed tab", Collection::Pedidos, "n3", R"({"cmd":21,"status":"preparo"})", chefe,
       conflict, kFechada},
      {"new order, fraction of a closed tab", Collection::Pedidos, "n4", R"({"cmd":21.5})", ana, conflict, kFechada},
      {"new order, paid tab still marked open", Collection::Pedidos, "n5", R"({"cmd":22})", ana, conflict,
       "a comanda 22 ja foi fechada"},
      {"new order, tab with paid null", Collection::Pedidos, "n6", R"({"cmd":23})", ana, ok, ""},
      {"new order, absent tab", Collection::Pedidos, "n7", R"({"cmd":99})", ana, ok, ""},
      {"new order, cmd as a string", Collection::Pedidos, "n8", R"({"cmd":"21"})", ana, ok, ""},
      {"status change on a closed tab", Collection::Pedidos, "o5", R"({"cmd":21,"status":"cancelado"})", chefe, ok,
       ""},
      {"moved to a closed tab", Collection::Pedidos, "o1", R"({"cmd":21,"status":"preparo"})", ana, conflict,
       kFechada},
      {"moved out of a closed tab", Collection::Pedidos, "o5", R"({"cmd":20,"status":"entregue"})", ana, ok, ""},
      // closes: the live orders of tab 20 are o1 and o3
      {"close naming its orders", Collection::Comandas, "20", closing(R"(,"pedidos":["o3","o1"])"), ana, ok, ""},
      {"close naming one twice", Collection::Comandas, "20", closing(R"(,"pedidos":["o1","o3","o1"])"), ana, ok,
       ""},
      {"close leaving an order out", Collection::Comandas, "20", closing(R"(,"pedidos":["o1"])"), ana, conflict,
       kFora},
      {"close naming none", Collection::Comandas, "20", closing(R"(,"pedidos":[])"), ana, conflict, kFora},
      {"close naming a cancelled order", Collection::Comandas, "20", closing(R"(,"pedidos":["o1","o2","o3"])"),
       ana, conflict, kSaiu},
      {"close naming an absent order", Collection::Comandas, "20", closing(R"(,"pedidos":["o1","o3","o9"])"), ana,
       conflict, kSaiu},
      {"close naming another tab's order", Collection::Comandas, "20", closing(R"(,"pedidos":["o1","o3","o5"])"),
       ana, conflict, kSaiu},
      {"close without a list is not judged", Collection::Comandas, "20", closing(""), ana, ok, ""},
      {"close with a list that is not one", Collection::Comandas, "20", closing(R"(,"pedidos":"o1")"), ana, ok,
       ""},
      {"paid noted while open is a close", Collection::Comandas, "20",
       R"({"num":20,"ident":"Mesa 20","open":true,"paid":{"pedidos":["o1"]}})", ana, conflict, kFora},
      {"rewriting a closed tab", Collection::Comandas, "21",
       R"({"num":21,"ident":"Mesa 21","open":false,"paid":{"at":1,"pedidos":[]}})", ana, ok, ""},
      // names
      {"new tab, name taken", Collection::Comandas, "30", R"({"num":30,"ident":"Mesa 20","open":true})", ana,
       conflict, "ja existe a comanda 20 aberta com esse nome"},
      {"new tab, name taken in capitals and blanks", Collection::Comandas, "30",
       R"({"num":30,"ident":" MESA 20\t","open":true})", ana, conflict, "ja existe a comanda 20 aberta com esse nome"},
      {"new tab, accented capitals", Collection::Comandas, "30", R"({"num":30,"ident":"A\u00c7A\u00cd BAR"})", ana,
       conflict, "ja existe a comanda 24 aberta com esse nome"},
      {"new tab, name of a closed tab", Collection::Comandas, "30", R"({"num":30,"ident":"mesa 21","open":true})",
       ana, ok, ""},
      {"new tab, name of a paid tab", Collection::Comandas, "31", R"({"num":31,"ident":"Mesa 22","open":true})",
       ana, ok, ""},
      {"new tab, another name", Collection::Comandas, "32", R"({"num":32,"ident":"Mesa 2","open":true})", ana, ok,
       ""},
      {"new tab written closed", Collection::Comandas, "33", R"({"num":33,"ident":"Mesa 20","open":false})", ana,
       ok, ""},
      {"new tab without a name", Collection::Comandas, "34", R"({"num":34,"open":true})", ana, ok, ""},
      {"reopening while the name is open again", Collection::Comandas, "25",
       R"({"num":25,"ident":"Mesa 25","open":true})", chefe, conflict, "ja existe a comanda 26 aberta com esse nome"},
      {"renamed to a taken name", Collection::Comandas, "23", R"({"num":23,"ident":"mesa 20"})", ana, conflict,
       "ja existe a comanda 20 aberta com esse nome"},
      {"a write of an open tab that keeps its name", Collection::Comandas, "26",
       R"({"num":26,"ident":"mesa 25","open":true,"obs":"x"})", ana, ok, ""},
      {"the same tab written again", Collection::Comandas, "20",
       R"({"num":20,"ident":"Mesa 20","open":true,"at":5})", ana, ok, ""},
      // discount approvals: tab 27 has R$ 10,00 asked
      {"approval of the amount asked", Collection::Comandas, "27",
       R"({"num":27,"ident":"Mesa 27","open":true,"disc":{"v":1000,"by":"ana","ok":"chefe"}})", chefe, ok, ""},
      {"approval of another amount, naming the request", Collection::Comandas, "27",
       R"({"num":27,"ident":"Mesa 27","open":true,"disc":{"v":800,"by":"ana","ok":"chefe","pedido":1000}})", chefe,
       ok, ""},
      {"approval of an amount not asked", Collection::Comandas, "27",
       R"({"num":27,"ident":"Mesa 27","open":true,"disc":{"v":800,"by":"ana","ok":"chefe"}})", chefe, conflict,
       "o pedido de desconto da comanda 27 agora e de R$ 10,00"},
      {"approval naming an earlier request", Collection::Comandas, "27",
       R"({"num":27,"ident":"Mesa 27","open":true,"disc":{"v":500,"by":"ana","ok":"chefe","pedido":500}})", chefe,
       conflict, "o pedido de desconto da comanda 27 agora e de R$ 10,00"},
      {"approval naming a request no longer there", Collection::Comandas, "20",
       R"({"num":20,"ident":"Mesa 20","open":true,"disc":{"v":500,"by":"ana","ok":"chefe","pedido":500}})", chefe,
       conflict, "a comanda 20 nao tem mais pedido de desconto"},
      {"the manager's own discount, none asked", Collection::Comandas, "20",
       R"({"num":20,"ident":"Mesa 20","open":true,"disc":{"v":300,"by":"chefe","ok":"chefe"}})", chefe, ok, ""},
      {"a request from a read before the close", Collection::Comandas, "21",
       R"({"num":21,"ident":"Mesa 21","open":true,"disc":{"v":300,"by":"ana","ok":null}})", ana, conflict,
       kFechada},
  };
  // A user's refusals are logged ten per 10 s, then counted: the first ten
  // of each user are looked for.
  std::map<std::string, int> logged;
  for (const ConflictCase& c : cases) {
    // Each case on the seeded store: the allowed writes are undone after.
    SetUp();
    // Empty when the case creates a record, so the comparison after a refusal also proves that no
    // new record appeared.
    const auto before = get(c.col, c.id);
    const std::uint64_t from = testing::log_cursor();
    const WriteOutcome r = api_put_record(c.col, c.id, c.body, c.who, std::nullopt);
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.text;
    // Checked for accepted writes too, whose text must be empty.
    EXPECT_EQ(r.text, c.text) << c.what;
    if (c.kind == WriteOutcome::Kind::Ok) {
      // Tabs and orders are stored byte for byte as sent, unlike user records, whose PIN members
      // are rewritten.
      EXPECT_EQ(get(c.col, c.id), c.body) << c.what;
    } else {
      EXPECT_EQ(get(c.col, c.id), before) << c.what;
      // The count goes up before the comparison, so a user's tenth refusal is still looked for and
      // the eleventh is the first one skipped. Skipping the rest of the loop body is fine only
      // because the log check is the last one.
      if (++logged[*c.who.user_id] > 10) continue;
      // Conflicts are logged as INFO under [comandas], even when the record is an order, for
      // example "ana: pedidos/n2 recusado (a comanda 21 ja foi fechada)". Denials for lack of
      // rights are WARN under [auth] instead.
      EXPECT_NE(testing::log_since(from).find(fmt::format("INFO  [comandas] {}: {}/{} recusado ({})",
                                                          *c.who.user_id, collection_name(c.col), c.id, c.text)),
                std::string::npos)
          << c.what << ": " << testing::log_since(from);
    }
  }
}

// The second of two writes in one group commit sees the first, not yet
// committed: the interleaving two devices produce when their writes arrive
// together. Each pair is lined up behind a held write.
TEST_F(TabConflictTest, SecondOfTwoRacingWritesSeesTheFirst) {
  struct Put {
    Collection col;
    const char* id;
    std::string body;
    bool by_manager = false;  // else by a cashier
  };
  // The first write must always succeed; the refusal is the text expected for the second.
  struct Pair {
    const char* what;
    Put first, second;
    std::string refusal;
  };
  // Each second write would be accepted alone on the seeded store, so its refusal can only come
  // from having seen the first. The two middle pairs are one race in both orders: with the close
  // first, n1 meets a closed tab; with n1 first, the list of o1 and o3 no longer covers the tab.
  // In the last pair the request has grown from 1000 to 5000, so an approval of 1000 is told R$
  // 50,00.
  const Pair pairs[] = {
      {"two waiters open the same table", {Collection::Comandas, "40", R"({"num":40,"ident":"Mesa 9","open":true})"},
       {Collection::Comandas, "41", R"({"num":41,"ident":"mesa 9","open":true})"},
       "ja existe a comanda 40 aberta com esse nome"},
      {"the close lands before the order", {Collection::Comandas, "20", closing(R"(,"pedidos":["o1","o3"])")},
       {Collection::Pedidos, "n1", R"({"cmd":20,"status":"preparo"})"}, "a comanda 20 ja foi fechada"},
      {"the order lands before the close", {Collection::Pedidos, "n1", R"({"cmd":20,"status":"preparo"})"},
       {Collection::Comandas, "20", closing(R"(,"pedidos":["o1","o3"])")}, kFora},
      {"a new request lands before the approval of the old one",
       {Collection::Comandas, "27", R"({"num":27,"ident":"Mesa 27","open":true,"disc":{"v":5000,"by":"ana","ok":null}})"},
       {Collection::Comandas, "27", R"({"num":27,"ident":"Mesa 27","open":true,"disc":{"v":1000,"by":"ana","ok":"chefe"}})",
        true},
       "o pedido de desconto da comanda 27 agora e de R$ 50,00"},
  };
  const SessionIdentity ana = user("ana", false, {"pay"}), chefe = user("chefe", true);
  // Runs on two threads at once. What it captures by reference is const and outlives both, as they
  // are joined inside the loop.
  auto put_as = [&](const Put& w) { return api_put_record(w.col, w.id, w.body, w.by_manager ? chefe : ana, std::nullopt); };
  for (const Pair& p : pairs) {
    // Replaces the store, which is possible here because the threads of the previous pair have
    // been joined.
    SetUp();
    // Shared between the threads, hence atomic: `running` tells that the holder is inside its
    // write, `held` keeps it there.
    std::atomic<bool> held{true}, running{false};
    std::thread holder([&] {
      // Runs as a grouped write itself and does not return while `held` is set, so writes arriving
      // meanwhile have to queue behind it.
      auto hold = [&](DbGuard&) {
        running = true;
        while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
      };
      ASSERT_TRUE(write_grouped(hold));
    });
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteOutcome first, second;
    std::thread a([&] { first = put_as(p.first); });
    // Fixes the order: the second thread starts only once the first write is in the queue. Started
    // together, either could come first. The count is 1 and not 2 because the write being held has
    // already left the queue.
    wait_for_queue(1);
    std::thread b([&] { second = put_as(p.second); });
    wait_for_queue(2);
    // Released only when both writes are waiting, so they are there to be taken together in the
    // next group.
    held = false;
    // The outcomes are plain objects filled in by the threads, so they may be read only after the
    // joins. A thread still joinable when destroyed would also end the process.
    for (std::thread* t : {&holder, &a, &b}) t->join();
    EXPECT_EQ(first.kind, WriteOutcome::Kind::Ok) << p.what << ": " << first.text;
    EXPECT_EQ(second.kind, WriteOutcome::Kind::Conflict) << p.what;
    EXPECT_EQ(second.text, p.refusal) << p.what;
    EXPECT_EQ(get(p.first.col, p.first.id), p.first.body) << p.what;
    // Compared with the body sent, not with an earlier state: in the discount pair both writes go
    // to tab 27, which must now hold the first one's body.
    EXPECT_NE(get(p.second.col, p.second.id), p.second.body) << p.what;
  }
}

TEST_F(RecordWriteTest, AuditBatchStampsEntriesWithTheUser) {
  // Held for the whole test: the same guard is handed to each batch and then used to read the
  // history back.
  DbGuard db = lock_db();
  // Only an object with a numeric "t" counts. The second has no "t", 7 is not an object and "5" is
  // a string, so one of the four is stored. The user is passed as ready JSON text, quotes
  // included.
  EXPECT_EQ(stamp_entries(db, "[{\"t\":5,\"x\":1},{\"x\":2},7,{\"t\":\"5\"}]", "\"ana\""), 1u);
  // A "by" sent in the entry is dropped in favour of the stamped one, so a client cannot sign for
  // somebody else. The number 1e3 is valid and keeps its spelling.
  EXPECT_EQ(stamp_entries(db, "[{\"t\":6,\"by\":\"outro\",\"y\":2}, {\"t\":1e3}]", "\"instalacao\""), 2u);
  // The walk ends where no element can be read (two commas in a row).
  EXPECT_EQ(stamp_entries(db, "[{\"t\":8},,{\"t\":9}]", "\"ana\""), 1u);
  // Over 3072 bytes once stamped: skipped, the next one still counts.
  const std::string big = "{\"t\":1,\"x\":\"" + std::string(3050, 'x') + "\"}";
  // The big entry is 3064 bytes as sent and would fit; the 11 bytes of ,"by":"ana" make it 3075.
  // The size therefore has to be checked after stamping.
  EXPECT_EQ(stamp_entries(db, "[" + big + ",{\"t\":2}]", "\"ana\""), 1u);
  auto items = db.history_texts();
  ASSERT_TRUE(items.ok());
  // One text per accepted entry, 1 + 2 + 1 + 1 in the order of the calls, each wrapped with its
  // collection name and with "by" as the last member. The entry with "t" 8 is here although its
  // batch broke off after it: what was read before the break stays.
  const std::vector<std::string> expected = {
      "{\"col\":\"auditoria\",\"rec\":{\"t\":5,\"x\":1,\"by\":\"ana\"}}",
      "{\"col\":\"auditoria\",\"rec\":{\"t\":6,\"y\":2,\"by\":\"instalacao\"}}",
      "{\"col\":\"auditoria\",\"rec\":{\"t\":1e3,\"by\":\"instalacao\"}}",
      "{\"col\":\"auditoria\",\"rec\":{\"t\":8,\"by\":\"ana\"}}",
      "{\"col\":\"auditoria\",\"rec\":{\"t\":2,\"by\":\"ana\"}}",
  };
  EXPECT_EQ(*items, expected);
}

// Needs no store: the range is worked out from its three arguments alone.
TEST(SeqRange, NextNumbers) {
  struct Case {
    // The last number handed out, as text; empty when the sequence has no record yet.
    std::optional<std::string_view> stored;
    std::uint32_t inicio, qtd;
    std::uint32_t first, last;
  };
  // The first number is the larger of stored + 1 and inicio, and the last is first + qtd - 1, with
  // qtd held between 1 and 1000. So "2" with inicio 100 gives 100, while "105" with inicio 50
  // gives 106. The sums wrap at 32 bits: 4294967291 + 9 passes the top and ends at 4, so a last
  // number may be smaller than the first.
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
