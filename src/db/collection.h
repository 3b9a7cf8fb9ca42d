// The 17 collections, the record id rule and the store's error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace local_server {

enum class Collection : std::uint8_t {
  Usuarios = 0, Produtos, Categorias, Setores, Grupos, Clientes, Comandas, Pedidos,
  Chamados, Impressoras, Campainhas, Estoque, Config, Impressao, Impressoes, Reservas, Caixas
};
inline constexpr int kCollectionCount = 17;

std::optional<Collection> collection_from_name(std::string_view name);
std::string_view collection_name(Collection col);

// 1 to 15 bytes of ASCII letters, digits, '.', '_' and '-'.
bool valid_record_id(std::string_view id);

inline constexpr std::size_t kMaxRecordBytes = 3072;

// Config records by id. Device-local: they belong to this server alone and
// are never put in or taken from a backup.
bool is_device_local_config(std::string_view id);
// Secrets of this device: hidden from clients, in reads and in the feed.
bool is_hidden_config(std::string_view id);
// Written only by the server itself, never by a client: the device-local
// records, `layout`, `receptor`, the history's `historico` and the
// sequence counters (`seq-` ids).
bool is_server_owned_config(std::string_view id);

enum class DbError { UnknownCollection, InvalidId, TooLarge, Storage };

// "colecao desconhecida", "id invalido", "registro muito grande", "erro no banco de dados".
std::string_view db_error_text(DbError e);
// 404, 400, 413, 500.
int db_error_status(DbError e);
// The variant's name ("Storage" and so on), for log lines.
std::string_view db_error_name(DbError e);

}  // namespace local_server
