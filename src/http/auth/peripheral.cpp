/*
 * Compares the SHA-256 of a presented token with one process-wide digest. A mutex covers the load,
 * the comparison and the reset, so checks run one at a time and a reset cannot fall between load
 * and use.
 */
#include "http/auth/peripheral.h"

#include <mutex>

#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {

namespace {

struct PeripheralDigest {
  std::mutex mu;
  bool loaded = false;
  Digest32 digest{};
};

PeripheralDigest& peripheral_digest() {
  static PeripheralDigest state;
  return state;
}

}  // namespace

std::optional<std::string> check_peripheral_token(std::string_view token) {
  auto& state = peripheral_digest();
  std::lock_guard<std::mutex> lock(state.mu);
  if (!state.loaded) {
    // A failed load is not remembered: the next check reads the record again.
    std::string record;
    if (config_read("impressora", record) != ConfigRead::Found) {
      return std::string("perifericos nao configurados: o token vem da nuvem com a organizacao");
    }
    auto hash = json_get_string(record, "hash");
    std::optional<std::string> bytes = hash ? hex_decode(*hash) : std::nullopt;
    // The size is checked before the copy: the digest holds 32 bytes, and more would be written
    // past its end.
    if (!bytes || bytes->size() != state.digest.size()) return std::string("config/impressora invalido");
    std::copy(bytes->begin(), bytes->end(), state.digest.begin());
    state.loaded = true;
  }
  // The token is hashed first, so both sides of the comparison are 32 bytes long whatever was
  // sent.
  const Digest32 presented = sha256(token);
  const std::string_view a(reinterpret_cast<const char*>(presented.data()), presented.size());
  const std::string_view b(reinterpret_cast<const char*>(state.digest.data()), state.digest.size());
  if (constant_time_equal(a, b)) return std::nullopt;
  // Anyone on the network can send bad tokens: a flood must not wipe the log.
  static LogRateLimit& refusals = *new LogRateLimit("[perifericos] token recusado");
  if (refusals.admit()) log_warn("[perifericos] token recusado");
  return std::string("token invalido");
}

void reset_peripheral_token_for_tests() {
  auto& state = peripheral_digest();
  std::lock_guard<std::mutex> lock(state.mu);
  // The cleared flag makes the next check read the config again; the zeroed digest is not compared
  // before that load succeeds.
  state.loaded = false;
  state.digest = {};
}

}  // namespace local_server
