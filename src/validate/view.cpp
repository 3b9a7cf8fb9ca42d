/*
 * Decides what a reader may see of a stored record and which records go to the cloud. Users and
 * config records are filtered by member or hidden whole; records of other collections pass
 * unchanged. Text that cannot be filtered reliably, being invalid UTF-8 or not an object where
 * members must be picked, is hidden instead of being sent as it is.
 */
#include "validate/view.h"

#include "json/json.h"
#include "text/text.h"

namespace local_server {

namespace {

bool is_object(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && json_is_space(text[i])) ++i;
  return i < text.size() && text[i] == '{';
}

}  // namespace

Sanitized sanitize_record(Collection col, std::string_view id, std::string_view json,
                          bool full_users) {
  if (col == Collection::Usuarios) {
    if (!utf8_valid(json) || !is_object(json)) return Sanitized::hidden();
    // An omit list lets a newly added member through, while the pick list below drops it until it
    // is named there.
    if (full_users) return Sanitized::replaced(json_omit(json, {"pin", "pinHash"}));
    return Sanitized::replaced(
        json_pick(json, {"id", "name", "ini", "role", "roles", "active"}));
  }
  if (col == Collection::Config) {
    if (!utf8_valid(json)) return Sanitized::hidden();
    if (is_hidden_config(id)) return Sanitized::hidden();
    std::string picked;
    if (id == "rede") {
      if (!is_object(json)) return Sanitized::hidden();
      picked = json_pick(json, {"ssid", "apSsid"});
    } else if (id == "nuvem") {
      if (!is_object(json)) return Sanitized::hidden();
      picked = json_pick(json, {"url", "org"});
    } else {
      return Sanitized::unchanged();
    }
    // Keeps the stored bytes when picking removed nothing.
    if (picked == json) return Sanitized::unchanged();
    return Sanitized::replaced(std::move(picked));
  }
  return Sanitized::unchanged();
}

bool is_synced(Collection col, std::string_view id) {
  switch (col) {
    case Collection::Usuarios:
    case Collection::Produtos:
    case Collection::Categorias:
    case Collection::Setores:
    case Collection::Grupos:
    case Collection::Clientes:
    case Collection::Comandas:
    case Collection::Pedidos:
    case Collection::Chamados:
    case Collection::Campainhas:
      return true;
    case Collection::Config:
      return id == "perfil" || id == "delivery";
    // Collections not named above stay local, so a new one is not uploaded until listed.
    default:
      return false;
  }
}

}  // namespace local_server
