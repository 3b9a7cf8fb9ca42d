// Client view of records and the cloud sync selection.
#include "validate/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace local_server {
namespace {

using Kind = Sanitized::Kind;

// One row is one call to sanitize_record: col, id, json and full_users go in, kind and text are
// what must come back, and name only labels a failure. Rows are filled by position, so a field
// added or moved here shifts the meaning of every row below.
struct Case {
  std::string name;
  Collection col;
  std::string id;
  std::string json;
  // Decides whether a user keeps perms: the first two rows differ only in this flag, and perms
  // survives only when it is true.
  bool full_users;
  Kind kind;
  std::string text;  // for Replaced
};

TEST(SanitizeRecord, Table) {
  const std::string user = R"({"id":"u1","name":"Ana","pinHash":"h","perms":["pay"]})";
  // The two members to drop, pin and perms, sit among public ones in no alphabetical order, so the
  // expected text shows that the remaining members keep their stored order.
  const std::string allPublic =
      R"({"active":true,"pin":"1","roles":["Gerente"],"role":"x","ini":"AN","name":"Ana","id":"u1","perms":[]})";
  // The byte 0xFF never occurs in valid UTF-8. This must stay an ordinary literal, since a raw one
  // would hold the backslash and letters instead of the byte.
  const std::string bad = "{\"name\":\"\xff\"}";
  // Close pairs of rows mark the boundaries. A user is Replaced even when the text comes out
  // equal, while rede with only ssid is Unchanged, yet blanks alone make it Replaced. The same bad
  // bytes are Hidden in Usuarios and Config but Unchanged in Comandas.
  const std::vector<Case> cases = {
      {"user with a session", Collection::Usuarios, "u1", user, true, Kind::Replaced,
       R"({"id":"u1","name":"Ana","perms":["pay"]})"},
      {"user without a session", Collection::Usuarios, "u1", user, false, Kind::Replaced,
       R"({"id":"u1","name":"Ana"})"},
      {"public members in stored order", Collection::Usuarios, "u1", allPublic, false,
       Kind::Replaced, R"({"active":true,"roles":["Gerente"],"role":"x","ini":"AN","name":"Ana","id":"u1"})"},
      {"every pin occurrence dropped", Collection::Usuarios, "u1",
       R"({"pin":"1","id":"u1","pin":"2","pinHash":"h"})", true, Kind::Replaced, R"({"id":"u1"})"},
      {"replaced even when equal", Collection::Usuarios, "u1", R"({"id":"u1"})", true,
       Kind::Replaced, R"({"id":"u1"})"},
      {"user not UTF-8", Collection::Usuarios, "u1", bad, true, Kind::Hidden, ""},
      {"user not an object", Collection::Usuarios, "u1", R"(["pinHash","h"])", true, Kind::Hidden,
       ""},
      {"user empty text", Collection::Usuarios, "u1", "", false, Kind::Hidden, ""},
      {"tls", Collection::Config, "tls", R"({"chave":"00"})", true, Kind::Hidden, ""},
      {"setup", Collection::Config, "setup", "{}", true, Kind::Hidden, ""},
      {"impressora", Collection::Config, "impressora", R"({"hash":"ab"})", true, Kind::Hidden, ""},
      {"identidade", Collection::Config, "identidade", R"({"chave":"00"})", true, Kind::Hidden, ""},
      {"rede with four members", Collection::Config, "rede",
       R"({"ssid":"casa","senha":"s","apSsid":"ap","apSenha":"t"})", true, Kind::Replaced,
       R"({"ssid":"casa","apSsid":"ap"})"},
      {"rede with ssid only", Collection::Config, "rede", R"({"ssid":"casa"})", true,
       Kind::Unchanged, ""},
      {"rede with blanks", Collection::Config, "rede", R"({ "ssid":"casa" })", true, Kind::Replaced,
       R"({"ssid":"casa"})"},
      {"rede not an object", Collection::Config, "rede", R"("senha")", true, Kind::Hidden, ""},
      {"nuvem", Collection::Config, "nuvem", R"({"url":"https://x","org":"o","token":"t"})", false,
       Kind::Replaced, R"({"url":"https://x","org":"o"})"},
      {"nuvem not an object", Collection::Config, "nuvem", "[1]", true, Kind::Hidden, ""},
      {"config not UTF-8", Collection::Config, "perfil", bad, true, Kind::Hidden, ""},
      {"other config", Collection::Config, "perfil", R"({"email":"a"})", false, Kind::Unchanged, ""},
      {"historico", Collection::Config, "historico", R"({"primeiro":3})", true, Kind::Unchanged, ""},
      {"other collection", Collection::Produtos, "1", R"({"pinHash":"x"})", false, Kind::Unchanged,
       ""},
      {"other collection not UTF-8", Collection::Comandas, "1", bad, true, Kind::Unchanged, ""},
  };
  for (const auto& c : cases) {
    Sanitized s = sanitize_record(c.col, c.id, c.json, c.full_users);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    // Hidden rows end at the kind check; neither text nor view() is examined for them.
    if (c.kind == Kind::Replaced) {
      EXPECT_EQ(s.text, c.text) << c.name;
      // view() is handed the stored json but must return the replacement here; in the Unchanged
      // branch it must give that json back.
      EXPECT_EQ(s.view(c.json), c.text) << c.name;
    } else if (c.kind == Kind::Unchanged) {
      EXPECT_EQ(s.view(c.json), c.json) << c.name;
    }
  }
}

TEST(IsSynced, Selection) {
  // The cast relies on the enumerators running from 0 to kCollectionCount - 1 without gaps.
  for (int i = 0; i < kCollectionCount; ++i) {
    auto col = static_cast<Collection>(i);
    bool expected = false;
    switch (col) {
      case Collection::Usuarios: case Collection::Produtos: case Collection::Categorias:
      case Collection::Setores: case Collection::Grupos: case Collection::Clientes:
      case Collection::Comandas: case Collection::Pedidos: case Collection::Chamados:
      case Collection::Campainhas:
        expected = true;
        break;
      // A collection added to the enum lands here and is expected not to sync until it is listed
      // above.
      default:
        break;
    }
    // Config depends on the id, so it has no single expected value and is checked by id after the
    // loop.
    if (col == Collection::Config) continue;
    EXPECT_EQ(is_synced(col, "x"), expected) << i;
    // An id that syncs under Config must make no difference in another collection.
    EXPECT_EQ(is_synced(col, "perfil"), expected) << i;
  }
  EXPECT_TRUE(is_synced(Collection::Config, "perfil"));
  EXPECT_TRUE(is_synced(Collection::Config, "delivery"));
  EXPECT_FALSE(is_synced(Collection::Config, "init"));
  EXPECT_FALSE(is_synced(Collection::Config, "nuvem"));
  // Ids are matched with case: perfil syncs, Perfil does not.
  EXPECT_FALSE(is_synced(Collection::Config, "Perfil"));
  // Named outright, so adding Caixas or Reservas to both the switch and is_synced still fails
  // here.
  EXPECT_FALSE(is_synced(Collection::Caixas, "1"));
  EXPECT_FALSE(is_synced(Collection::Reservas, "1"));
}

}  // namespace
}  // namespace local_server
