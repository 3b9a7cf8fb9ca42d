/*
 * Maps collections and store errors to fixed strings and numbers, and sorts config ids into
 * overlapping groups by exact match. Names are found by position in one table, so its order must
 * match the `Collection` enumerators: "config" sits at index 12 and gives `Collection::Config`.
 * The functions keep no state and take no lock.
 */
#include "db/collection.h"

#include <array>

#include "logger/logger.h"

namespace local_server {

namespace {

// The index is what the database stores: this order never changes.
constexpr std::array<std::string_view, kCollectionCount> kNames = {
    "usuarios",   "produtos", "categorias", "setores",   "grupos",    "clientes",
    "comandas",   "pedidos",  "chamados",   "impressoras", "campainhas", "estoque",
    "config",     "impressao", "impressoes", "reservas", "caixas",
};

constexpr std::string_view kDeviceLocal[] = {"tls", "rede", "nuvem", "setup", "estacao", "impressora", "identidade"};
// Each of these is in `kDeviceLocal` too, so a hidden record is also server-owned; "rede", "nuvem"
// and "estacao" are device-local yet not hidden.
constexpr std::string_view kHidden[] = {"tls", "setup", "impressora", "identidade"};
constexpr std::string_view kServerOwnedOthers[] = {"layout", "receptor", "historico"};

// `N` is deduced from the array, so an id added to a list needs no count changed. The match is
// case-sensitive.
template <std::size_t N>
bool one_of(const std::string_view (&ids)[N], std::string_view id) {
  for (std::string_view x : ids) {
    if (x == id) return true;
  }
  return false;
}

}  // namespace

bool is_device_local_config(std::string_view id) { return one_of(kDeviceLocal, id); }
bool is_hidden_config(std::string_view id) { return one_of(kHidden, id); }
bool is_server_owned_config(std::string_view id) {
  // The prefix alone is enough: "seq-" and "seq-pedidos" both match, while "seq" does not.
  return is_device_local_config(id) || one_of(kServerOwnedOthers, id) || id.starts_with("seq-");
}

std::optional<Collection> collection_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Collection>(i);
  }
  return std::nullopt;
}

std::string_view collection_name(Collection col) {
  auto i = static_cast<std::size_t>(col);
  // Every index comes from the table or from collection_from_name.
  if (i >= kNames.size()) panic("coleção fora da tabela");
  return kNames[i];
}

bool valid_record_id(std::string_view id) {
  // The limit counts bytes, prefix included: a "seq-" id has 11 left for the rest.
  if (id.empty() || id.size() > 15) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view db_error_text(DbError e) {
  switch (e) {
    case DbError::UnknownCollection: return "colecao desconhecida";
    case DbError::InvalidId: return "id invalido";
    case DbError::TooLarge: return "registro muito grande";
    case DbError::Storage: return "erro no banco de dados";
  }
  // Reached only by a value outside the enumerators, which is reported as a storage error here and
  // in the two functions below.
  return "erro no banco de dados";
}

int db_error_status(DbError e) {
  switch (e) {
    case DbError::UnknownCollection: return 404;
    case DbError::InvalidId: return 400;
    case DbError::TooLarge: return 413;
    case DbError::Storage: return 500;
  }
  return 500;
}

std::string_view db_error_name(DbError e) {
  switch (e) {
    case DbError::UnknownCollection: return "UnknownCollection";
    case DbError::InvalidId: return "InvalidId";
    case DbError::TooLarge: return "TooLarge";
    case DbError::Storage: return "Storage";
  }
  return "Storage";
}

}  // namespace local_server
