// The restore stream's lines, fed in chunks to a real store.
#include <gtest/gtest.h>

#include <string>

#include "cloud/provision/restore.h"
#include "db/changes.h"
#include "db/db.h"
#include "json/json.h"
#include "pin/pin.h"
#include "../../db/db_test_util.h"

namespace local_server {
namespace {

using testing::log_cursor;
using testing::log_since;

// Runs a whole backup stream through the restore code as a download would deliver it, in pieces
// that ignore line ends. RestoreState carries the unfinished line and the counts from one
// feed_restore_chunk() call to the next, and finish_restore() must follow the last chunk to take
// in a final line without a line feed. The tests then look at the counts, the log and the store.
class RestoreTest : public testing::StoreTest {
 protected:
  // Feeds the stream in chunks of `chunk` bytes, then finishes it.
  RestoreState restore(const std::string& stream, std::size_t chunk) {
    RestoreState st;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // substr() shortens the last piece by itself. A returned value would be an error that stops
      // the restore, while a bad line is only counted as skipped.
      EXPECT_FALSE(feed_restore_chunk(st, std::string_view(stream).substr(at, chunk)));
    }
    EXPECT_FALSE(finish_restore(st));
    // Nothing may be left over after finishing, neither a partial line nor the mark of an
    // oversized one.
    EXPECT_TRUE(st.line.empty());
    EXPECT_FALSE(st.oversized);
    return st;
  }
};

TEST_F(RestoreTest, StreamLines) {
  // The text around the x's takes 27 bytes: 16 for "produtos", "grande" and two tabs, 9 for the
  // opening of the object and 2 for its end. That makes 3200 bytes in all, above the 3072 limit.
  const std::string big = "produtos\tgrande\t{\"nome\":\"" + std::string(3200 - 27, 'x') + "\"}";
  ASSERT_EQ(big.size(), 3200u);
  // An empty `logged` demands that no WARN appears at all, so lines without two tabs and lines
  // that are not UTF-8 are counted as skipped in silence. Device-local config lines count as
  // neither: of eight lines, only perfil is counted. The "longest kept line" has 23 bytes around
  // its y's and so is exactly at the limit; it gets past the length check and is refused one step
  // later, with a different message.
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t restored, skipped;
    std::vector<std::string> logged;      // WARN texts expected
    std::vector<std::pair<Collection, std::string>> stored;
    std::vector<std::pair<Collection, std::string>> absent;
  } cases[] = {
      {"plain", "produtos\tp1\t{\"nome\":\"Pão\"}\ncategorias\tc1\t{\"nome\":\"a\\tb\"}\n", 2, 0, {},
       {{Collection::Produtos, "p1"}, {Collection::Categorias, "c1"}}, {}},
      {"device-local config lines", "config\tnuvem\t{\"url\":\"x\"}\nconfig\ttls\t{}\nconfig\tidentidade\t{}\n"
       "config\trede\t{}\nconfig\tsetup\t{}\nconfig\testacao\t{}\nconfig\timpressora\t{}\nconfig\tperfil\t{\"nome\":\"Casa\"}\n",
       1, 0, {}, {{Collection::Config, "perfil"}},
       {{Collection::Config, "nuvem"}, {Collection::Config, "tls"}, {Collection::Config, "identidade"}}},
      {"same id outside config is stored", "produtos\tnuvem\t{}\n", 1, 0, {}, {{Collection::Produtos, "nuvem"}}, {}},
      {"oversized line then valid", big + "\nprodutos\tp2\t{}\n", 1, 1,
       {"WARN  [inicio] registro maior que 3072 bytes ignorado"}, {{Collection::Produtos, "p2"}},
       {{Collection::Produtos, "grande"}}},
      {"longest kept line", "produtos\tp3\t{\"nome\":\"" + std::string(kRestoreLineLimit - 23, 'y') + "\"}\n", 0, 1,
       {"WARN  [inicio] produtos/p3 ignorado: "}, {}, {}},
      {"last line without LF", "produtos\tp4\t{}\nprodutos\tp5\t{}", 2, 0, {},
       {{Collection::Produtos, "p4"}, {Collection::Produtos, "p5"}}, {}},
      {"empty lines", "\n\nprodutos\tp6\t{}\n\n", 1, 0, {}, {{Collection::Produtos, "p6"}}, {}},
      {"one tab, no tab", "produtos\tp7\nsem tab\n", 0, 2, {}, {}, {{Collection::Produtos, "p7"}}},
      {"unknown collection", "coisas\tc\t{}\n", 0, 1, {"WARN  [inicio] coleção desconhecida no backup: coisas"}, {}, {}},
      {"validation failure", "produtos\tp8\t{nao json\n", 0, 1, {"WARN  [inicio] produtos/p8 ignorado: "}, {},
       {{Collection::Produtos, "p8"}}},
      {"invalid id", "produtos\tid com espaço\t{}\n", 0, 1, {"WARN  [inicio] produtos/id com espaço ignorado: InvalidId"},
       {}, {}},
      {"not UTF-8", "produtos\tp9\t{\"nome\":\"\xff\"}\n", 0, 1, {}, {}, {{Collection::Produtos, "p9"}}},
  };
  for (const Case& c : cases) {
    // The result must not depend on where the stream is cut. Chunks of one byte split every field
    // and every multi-byte character, and 7 cuts at shifting places within the lines.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, kRestoreReadBuffer}) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      // Without an empty store, records from the previous chunk size would satisfy the `stored`
      // checks.
      fresh_store();
      auto from = log_cursor();
      RestoreState st = restore(c.stream, chunk);
      EXPECT_EQ(st.restored, c.restored);
      EXPECT_EQ(st.skipped, c.skipped);
      std::string log = log_since(from);
      for (const std::string& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << log;
      if (c.logged.empty()) {
        EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
      }
      for (const auto& [col, id] : c.stored) EXPECT_TRUE(get(col, id)) << id;
      for (const auto& [col, id] : c.absent) EXPECT_FALSE(get(col, id)) << id;
    }
  }
}

TEST_F(RestoreTest, RecordsEnterTheChangeLogAndAnUnchangedOneCounts) {
  put(Collection::Produtos, "p1", "{\"nome\":\"Pão\"}");
  // Read after the first put, so only what the restore adds is measured.
  const auto before = change_log().last_change();
  RestoreState st = restore("produtos\tp1\t{\"nome\":\"Pão\"}\nprodutos\tp2\t{}\n", 1000);
  // p1 is identical to the stored record and still counts as restored, although it adds no entry
  // to the change log.
  EXPECT_EQ(st.restored, 2u);
  EXPECT_EQ(change_log().last_change(), before + 1);  // only p2 changed anything
}

// A backup of older apps may carry a user's plain PIN: the store keeps the
// hash the record API would make, never the PIN.
TEST_F(RestoreTest, PlainPinOfAUserIsStoredAsItsHash) {
  // One user per case: ana's PIN is hashed, bia's existing hash wins over her PIN, cai's empty PIN
  // is dropped without a hash, and dan is left as he is.
  RestoreState st = restore(
      "usuarios\tana\t{\"nome\":\"Ana\",\"pin\":\"2468\"}\n"
      "usuarios\tbia\t{\"nome\":\"Bia\",\"pin\":\"1357\",\"pinHash\":\"abc\"}\n"
      "usuarios\tcai\t{\"nome\":\"Cai\",\"pin\":\"\"}\n"
      "usuarios\tdan\t{\"nome\":\"Dan\",\"pinHash\":\"def\"}\n"
      "produtos\tp1\t{\"pin\":\"1\"}\n",
      1000);
  EXPECT_EQ(st.restored, 5u);
  const std::string ana = get(Collection::Usuarios, "ana").value_or("");
  EXPECT_FALSE(json_get(ana, "pin")) << ana;
  EXPECT_EQ(json_get_string(ana, "nome"), "Ana");
  // The hash is tested by using it. The wrong PIN on the next line rules out a hash that would
  // match anything.
  EXPECT_TRUE(check_user_pin(ana, "ana", "2468", std::nullopt).match) << ana;
  EXPECT_FALSE(check_user_pin(ana, "ana", "1357", std::nullopt).match);
  EXPECT_EQ(get(Collection::Usuarios, "bia"), R"({"nome":"Bia","pinHash":"abc"})");
  EXPECT_EQ(get(Collection::Usuarios, "cai"), R"({"nome":"Cai"})");
  EXPECT_EQ(get(Collection::Usuarios, "dan"), R"({"nome":"Dan","pinHash":"def"})");
  EXPECT_EQ(get(Collection::Produtos, "p1"), R"({"pin":"1"})");  // only users hold PINs
}

// A record the store rejects as invalid is skipped, but a failing database is returned as an
// error, since later lines would fare no better.
TEST_F(RestoreTest, StoreFailureStopsTheRestore) {
  // Makes each insert into registros fail, which stands for a database that can no longer be
  // written.
  side().exec("CREATE TRIGGER nega BEFORE INSERT ON registros BEGIN SELECT RAISE(ABORT, 'nega'); END;");
  RestoreState st;
  auto err = feed_restore_chunk(st, "produtos\tp1\t{}\nprodutos\tp2\t{}\n");
  ASSERT_TRUE(err);
  // The caller gets a fixed message, not the trigger's own text.
  EXPECT_EQ(*err, "falha ao gravar o banco de dados");
  EXPECT_EQ(st.restored, 0u);
}

}  // namespace
}  // namespace local_server
