/*
 * Turns the radio codes that receivers report into button presses, and presses of registered bells
 * into call records in the store. note_codes merges one report into the registry's recent codes
 * and returns the new presses; raise_bell_calls then looks each one up and writes its call. They
 * are separate steps because the first needs the registry's mutex held by its caller, while the
 * second works on the store and takes that mutex itself afterwards. The registered bells are kept
 * in a map that is read again after a change to their collection.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "clock/clock.h"
#include "db/changes.h"
#include "db/db.h"
#include "json/json.h"
#include "logger/logger.h"
#include "receptor/receptor.h"
#include "text/text.h"
#include "validate/validate.h"

namespace local_server {

namespace {

// 1 to 16 hexadecimal digits, upper-cased.
std::optional<std::string> code_id(std::string_view item) {
  // Upper case gives one spelling per code: 1a2b and 1A2B share a registry entry and match the
  // bell whose record id is 1A2B.
  auto id = json_get_string(item, "id");
  if (!id || id->empty() || id->size() > 16) return std::nullopt;
  std::string code;
  for (char c : *id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return code;
}

std::optional<std::int64_t> number_member(std::string_view object, std::string_view key) {
  auto value = json_get(object, key);
  if (!value) return std::nullopt;
  return json_number_i64(*value);
}

template <typename T>
void set_in_range(T& field, std::optional<std::int64_t> value, std::int64_t max) {
  if (value && *value >= 0 && *value <= max) field = static_cast<T>(*value);
}

}  // namespace

std::vector<NovaPressao> note_codes(ReceiverRegistry& registry, std::string_view codigos, std::string_view via,
                                    std::int16_t default_rssi, RadioClock::time_point now,
                                    const BellIdents* bells) {
  std::vector<NovaPressao> presses;
  JsonArrayIter items(codigos);
  std::size_t heard = 0;
  while (auto item = items.next()) {
    auto code = code_id(*item);
    if (!code) continue;
    // With a bell map, codes of unregistered bells don't use up the limit, so noise early in a
    // report can't crowd out a registered bell. Without one, as after a failed read, each valid
    // code counts.
    if (!bells || bells->contains(*code)) {
      if (heard == kMaxCodesPerReport) break;
      ++heard;
    }
    const std::int64_t n = number_member(*item, "n").value_or(1);
    const auto reported_rssi = number_member(*item, "rssi");
    const std::int16_t rssi =
        reported_rssi ? static_cast<std::int16_t>(std::clamp<std::int64_t>(*reported_rssi, -150, 20)) : default_rssi;

    CodigoRadio entry;
    bool new_press = true;
    auto it = std::find_if(registry.codigos.begin(), registry.codigos.end(),
                           [&](const CodigoRadio& c) { return c.id == *code; });
    if (it != registry.codigos.end()) {
      // A sighting less than a second after the last belongs to the same press, whichever receiver
      // sent it. Because last moves with each sighting, a code heard at 0, 0.6 and 1.2 s is one
      // press; heard again at 2.2 s, it is a second.
      new_press = it->last <= now && now - it->last >= std::chrono::seconds(1);
      entry = std::move(*it);
      registry.codigos.erase(it);
    } else {
      entry.id = *code;
      entry.via = std::string(via);
      entry.rssi = rssi;
    }
    set_in_range(entry.bits, number_member(*item, "bits"), 255);
    set_in_range(entry.proto, number_member(*item, "proto"), 255);
    set_in_range(entry.pulso, number_member(*item, "pulso"), 4294967295LL);
    // Within one press the receiver with the strongest signal keeps the entry. A new press starts
    // over with the one that reports it first, even if weaker than before.
    if (new_press || rssi >= entry.rssi) {
      entry.via = std::string(via);
      entry.rssi = rssi;
    }
    if (new_press) {
      ++entry.presses;
      presses.push_back({*code, n});
    }
    entry.last = now;
    // Newest first, so the cut below drops the code heard longest ago. If that code comes back,
    // its count starts afresh and it is a new press.
    registry.codigos.insert(registry.codigos.begin(), std::move(entry));
    if (registry.codigos.size() > kMaxRecentCodes) registry.codigos.resize(kMaxRecentCodes);
  }
  return presses;
}

namespace {

struct BellMap {
  std::atomic<std::uint64_t> generation{1};  // moved on by every change to `campainhas`
  // Guards what follows; taken before the database lock for a reload, never
  // under it (the listener only moves `generation`).
  std::mutex mu;
  std::shared_ptr<const BellIdents> bells;
  std::uint64_t loaded_at = 0;  // the generation `bells` was read at
  std::uint64_t loads = 0;
};

BellMap& bell_map() {
  static BellMap map;
  return map;
}

void note_bell_change(Collection col, std::string_view, bool) {
  // No mutex here: a reload holds mu while it waits for the database lock, so a listener running
  // under that lock and waiting for mu would deadlock with it.
  if (col == Collection::Campainhas) bell_map().generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

// Read again when a change came since; on a failed read the next press tries
// again.
std::shared_ptr<const BellIdents> known_bells() {
  // Registered once, before the generation and the store are first read; a change between a read
  // and a later registration would go unnoticed.
  static const bool listening = (add_change_listener(&note_bell_change), true);
  (void)listening;
  BellMap& map = bell_map();
  std::lock_guard<std::mutex> g(map.mu);
  // Read before the store: a change after this moves the generation past it,
  // so the map is read again at the next press.
  const std::uint64_t generation = map.generation.load(std::memory_order_acquire);
  if (map.bells && map.loaded_at == generation) return map.bells;
  auto fresh = std::make_shared<BellIdents>();
  const DbStatus read =
      lock_db().for_each_record(Collection::Campainhas, [&](std::string_view id, std::string_view json) {
        if (!utf8_valid(json)) return;  // as absent
        auto ident = json_get_string(json, "ident");
        fresh->emplace(std::string(id), ident ? std::move(*ident) : std::string());
      });
  // The partly filled map is dropped and loaded_at stays as it was, which makes the next call read
  // again. The caller gets null, not the previous map.
  if (!read) return nullptr;
  map.bells = std::move(fresh);
  map.loaded_at = generation;
  ++map.loads;
  return map.bells;
}

BellLookup lookup_bell(std::string_view code) {
  // A 16-digit code is no record id: the store could never hold its bell.
  if (!valid_record_id(code)) return {BellLookup::Kind::ReadError, {}};
  auto bells = known_bells();
  if (!bells) return {BellLookup::Kind::ReadError, {}};
  auto it = bells->find(std::string(code));
  if (it == bells->end()) return {};
  if (it->second.empty()) return {BellLookup::Kind::NoIdent, {}};
  return {BellLookup::Kind::Ident, it->second};
}

std::uint64_t bell_map_loads_for_tests() {
  BellMap& map = bell_map();
  std::lock_guard<std::mutex> g(map.mu);
  return map.loads;
}

void forget_bells_for_tests() { bell_map().generation.fetch_add(1, std::memory_order_acq_rel); }

namespace {

// The store's part of one press; whether the bell is registered (a read
// error counts as registered for the latest signal).
bool raise_bell_call(const std::string& code) {
  const BellLookup bell = lookup_bell(code);
  switch (bell.kind) {
    case BellLookup::Kind::Absent: return false;
    case BellLookup::Kind::NoIdent: return true;
    case BellLookup::Kind::ReadError:
      log_warn("[receptor] campainha {}: falha ao ler o cadastro", code);
      return true;
    case BellLookup::Kind::Ident: break;
  }
  const std::string& ident = bell.ident;

  // Locked after lookup_bell, which may need the database lock itself for a reload. Held to the
  // end, so that no other thread can add the same call between the check and the write.
  DbGuard db = lock_db();
  // One id per bell: while the call b1A2B stands, further presses of 1A2B add nothing.
  const std::string id = "b" + code;
  auto existing = db.get_record(Collection::Chamados, id);
  if (existing && *existing) {
    log_info("[receptor] campainha {} ({}) já está chamando", code, ident);
    return true;
  }
  auto at = now_ms();
  if (!at) {
    log_warn("[receptor] campainha {} ({}): sem hora certa ainda, chamado não criado", code, ident);
    return true;
  }
  const std::string call =
      fmt::format(R"({{"id":"{}","bell":"{}","label":{},"at":{}}})", id, code, json_quote(ident), *at);
  if (auto refusal = validate_record("chamados", id, call)) {
    log_warn("[receptor] chamado da campainha {} recusado: {}", code, *refusal);
    return true;
  }
  if (db.put_record(Collection::Chamados, id, call)) {
    log_info("[receptor] campainha {}: chamado de {}", code, ident);
  } else {
    log_warn("[receptor] campainha {}: falha ao gravar o chamado", code);
  }
  return true;
}

}  // namespace

void raise_bell_calls(const std::vector<NovaPressao>& presses) {
  for (const auto& press : presses) {
    const bool registered = raise_bell_call(press.code);
    // An unregistered code counts as a signal from n = 2 on; one with n = 1, or without n, is
    // passed over.
    if (!registered && press.n < 2) continue;
    ReceiverRegistry& r = receiver_registry();
    const auto now = receptor_settings().now();
    std::lock_guard<std::mutex> g(r.mu);
    r.latest_signal = std::make_pair(press.code, now);
  }
}

std::optional<std::string> latest_signal_report() {
  ReceiverRegistry& r = receiver_registry();
  const auto now = receptor_settings().now();
  std::lock_guard<std::mutex> g(r.mu);
  if (!r.latest_signal) return std::nullopt;
  const auto at = r.latest_signal->second;
  // Reading doesn't use the signal up: it is still given at 1.9 s and gone at 2 s. A time ahead of
  // now counts as fresh.
  if (at <= now && now - at >= std::chrono::seconds(2)) return std::nullopt;
  return r.latest_signal->first;
}

}  // namespace local_server
