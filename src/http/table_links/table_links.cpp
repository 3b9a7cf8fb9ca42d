/*
 * Answers a list of table ids with one URL-ready code per id and the base address they follow. A
 * request enters handle_mesas_links, which hands the body and the labels stored at start to
 * table_links; that copies the key, reads the cloud settings and calls table_code for each
 * accepted id. The key is shared state behind a mutex, while the labels are read without a lock,
 * so install_table_links_route has to run before requests arrive.
 */
#include "http/table_links/table_links.h"

#include <mutex>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "db/db.h"
#include "http/https.h"
#include "http/request.h"
#include "http/staff/routes.h"
#include "json/json.h"
#include "text/text.h"
#include "util/crypto.h"

namespace local_server {
namespace {

constexpr std::size_t kMaxTableIdBytes = 64;
constexpr std::size_t kMaxTables = 100;
constexpr std::size_t kTagBytes = 8;

std::mutex& key_mutex() {
  static std::mutex mu;
  return mu;
}

std::string& key_storage() {
  static std::string key;
  return key;
}

// Set once at start, before the route is served.
TableCodeLabels route_labels;

// After each byte fewer than 6 bits wait in `acc`; higher bits are already written, so shifting
// them out loses nothing. The single byte 0xFF gives 63 ('_'), then its last two bits padded with
// zeros give 48 ('w').
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// Literals with static storage: TableLinksError keeps only a view of them while the reply is sent.
constexpr std::string_view kNoKey = "aguardando a primeira sincronizacao com a nuvem";
constexpr std::string_view kNoCloud = "nuvem nao configurada";
constexpr std::string_view kBadTable = "identificacao de mesa invalida ou mesas demais";

}  // namespace

std::string mesas_key() {
  std::lock_guard<std::mutex> g(key_mutex());
  return key_storage();
}

// Compare and assign share one lock, so of two callers bringing the same new key only one gets
// true.
bool set_mesas_key(std::string_view key) {
  std::lock_guard<std::mutex> g(key_mutex());
  if (key_storage() == key) return false;
  key_storage().assign(key);
  return true;
}

// The tag depends on key and id, so an id keeps its code until the key changes. It also seeds the
// stream and travels unsealed in front, which lets a holder of the key unseal the id.
std::string table_code(std::string_view key, std::string_view id, const TableCodeLabels& labels) {
  const Digest32 tag_mac = hmac_sha256_parts(key, {labels.tag, id});
  const std::string_view tag(reinterpret_cast<const char*>(tag_mac.data()), kTagBytes);
  std::string sealed(tag);
  sealed.append(id);
  // Each block seals up to 32 bytes: a 40-byte id uses block 0 for bytes 0 to 31 and block 1 for
  // 32 to 39.
  for (std::size_t block = 0; block * 32 < id.size(); ++block) {
    const char n = static_cast<char>(block);
    const Digest32 stream = hmac_sha256_parts(key, {labels.stream, tag, std::string_view(&n, 1)});
    for (std::size_t i = block * 32; i < id.size() && i < block * 32 + 32; ++i) {
      sealed[kTagBytes + i] = static_cast<char>(sealed[kTagBytes + i] ^ stream[i - block * 32]);
    }
  }
  return base64url(sealed);
}

std::variant<std::string, TableLinksError> table_links(std::string_view body, const TableCodeLabels& labels) {
  const std::string key = mesas_key();
  if (key.empty()) return TableLinksError{HttpStatus::ServiceUnavailable, kNoKey};

  const std::optional<std::string> nuvem = config_get("nuvem");
  std::optional<std::string> url, org;
  if (nuvem) {
    url = json_get_string(*nuvem, "url");
    org = json_get_string(*nuvem, "org");
  }
  if (!url || !org) return TableLinksError{HttpStatus::ServiceUnavailable, kNoCloud};

  // A body that is not UTF-8, like one that is not an array, gives an empty `chaves` list, not an
  // error.
  if (!utf8_valid(body)) body = {};
  std::string chaves = "[";
  std::size_t start = 0;
  while (start < body.size() && json_is_space(body[start])) ++start;
  if (start < body.size() && body[start] == '[') {
    JsonArrayIter items(body.substr(start));
    std::size_t count = 0;
    while (auto item = items.next()) {
      if (item->empty() || item->front() != '"') continue;
      std::optional<std::string> text = json_decode_string(*item);
      if (!text) continue;
      // Only decoded strings count, duplicates included; the 101st refuses the whole request. The
      // length limit applies to bytes after trimming.
      ++count;
      const std::string_view id = trim_unicode(*text);
      if (count > kMaxTables || id.empty() || id.size() > kMaxTableIdBytes) {
        return TableLinksError{HttpStatus::BadRequest, kBadTable};
      }
      json_push_separator(chaves);
      chaves += json_quote(table_code(key, id, labels));
    }
  }
  chaves += ']';

  std::string_view base_url = *url;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string base = fmt::format("{}/{}/", base_url, *org);
  return fmt::format("{{\"base\":{},\"chaves\":{}}}", json_quote(base), chaves);
}

namespace {

asio::awaitable<std::error_code> handle_mesas_links(HttpsConnection& conn, RequestHead&, std::string_view body) {
  std::variant<std::string, TableLinksError> reply = table_links(body, route_labels);
  if (auto* error = std::get_if<TableLinksError>(&reply)) {
    co_return co_await send_text(conn, error->status, error->text);
  }
  co_return co_await send_json(conn, std::get<std::string>(reply));
}

}  // namespace

void install_table_links_route(const TableCodeLabels& labels) {
  // Copies views, not characters: the label texts must outlive the route.
  route_labels = labels;
  add_admin_route("POST", "/api/mesas/links", &handle_mesas_links);
}

}  // namespace local_server
