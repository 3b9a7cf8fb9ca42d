// Record validation, the write rules and the client view on arbitrary
// records. Input: a selector byte for the collection, one for the id and one
// for the acting user, then old record, new record and tab separated by zero
// bytes (a missing piece is an absent record).
#include <string>

#include "db/collection.h"
#include "fuzz_util.h"
#include "json/json.h"
#include "validate/rules.h"
#include "validate/validate.h"
#include "validate/view.h"

using namespace local_server;

namespace {

// Ids the rules and the view treat specially, and ordinary ones.
constexpr std::string_view kIds[] = {
    "1",      "42",        "init",     "setup",   "tls",      "impressora", "identidade", "nuvem",
    "rede",   "estacao",   "receptor", "perfil",  "delivery", "layout",     "historico",  "seq-mesa",
    "seq-",   "b123",      "u1",       "abc.def", "",         "x",
};

SessionIdentity identity_for(std::uint8_t b) {
  SessionIdentity who;
  if (b % 4 == 0) return who;  // the installation session
  who.user_id = "u1";
  who.gerente = b % 4 == 1;
  constexpr std::string_view kPerms[] = {"admin", "transfer", "approve", "discount", "caixa"};
  for (std::size_t i = 0; i < std::size(kPerms); ++i) {
    if ((b >> (2 + i)) & 1) who.perms.emplace_back(kPerms[i]);
  }
  return who;
}

std::optional<std::string_view> piece(const std::vector<std::string_view>& pieces, std::size_t i) {
  if (i >= pieces.size()) return std::nullopt;
  return pieces[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const auto col = static_cast<Collection>(fuzz::take_byte(input) % kCollectionCount);
  const std::string_view id = kIds[fuzz::take_byte(input) % std::size(kIds)];
  const SessionIdentity who = identity_for(fuzz::take_byte(input));
  // Own copies, so reads past a piece's end are seen.
  std::vector<std::string> owned;
  for (std::string_view p : fuzz::split_nul(input)) owned.emplace_back(p);
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  const auto old = piece(pieces, 0);
  const auto next = piece(pieces, 1);
  const auto comanda = piece(pieces, 2);

  if (next) {
    (void)validate_record(collection_name(col), id, *next);
    (void)validate_record("nada", id, *next);
  }
  (void)check_write(who, col, id, old, next, comanda);
  (void)check_write(who, col, id, old, std::nullopt, comanda);
  if (next) {
    auto text = stock_only_write(who, *next, old);
    if (text && old && !validate_json(*old) && old->find('{') != std::string_view::npos) {
      // Of a non-administrator's write only the stock is kept, over the old
      // record.
      const auto stock = json_get(*next, "stock");
      if (stock) FUZZ_CHECK(json_get(*text, "stock") == stock);
      FUZZ_CHECK(json_get(*text, "name") == json_get(*old, "name") || !stock);
    }
  }

  if (old) {
    for (bool full : {false, true}) {
      Sanitized s = sanitize_record(col, id, *old, full);
      if (col == Collection::Config && is_hidden_config(id)) FUZZ_CHECK(s.is_hidden());
      if (col == Collection::Usuarios && !s.is_hidden()) {
        // A user's PIN never reaches a client.
        std::string_view shown = s.view(*old);
        FUZZ_CHECK(!json_get(shown, "pin") && !json_get(shown, "pinHash"));
      }
    }
    (void)is_synced(col, id);
  }
  return 0;
}
