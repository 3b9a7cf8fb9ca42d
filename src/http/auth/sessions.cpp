/*
 * Keeps log-in sessions in a fixed set of slots and decides for a request whose session it
 * carries. The bearer token goes through session_from_request() to resolve_session(), where
 * touch() finds the slot and user_facts() supplies the user's current PIN fingerprint and rights.
 * A user's session holds while the fingerprint in its slot equals the record's, so a new PIN or a
 * deactivation ends it at its next use. A re-hash of an unchanged PIN is therefore bracketed by
 * begin_move() and end_move(). The session table and the facts cache each have a mutex of their
 * own.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "db/changes.h"
#include "db/db.h"
#include "http/auth/auth.h"
#include "http/request.h"
#include "json/json.h"
#include "text/text.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/hex.h"

namespace local_server {

HttpStatus auth_error_status(AuthError error) {
  // Locked gives 429; Missing and Invalid both give 401, so the text and the flag in SessionCheck
  // tell those two apart.
  return error == AuthError::Locked ? HttpStatus::TooManyRequests : HttpStatus::Unauthorized;
}

SessionCheck check_request_session(const RequestHead& head) {
  SessionResult result = session_from_request(head);
  if (auto* error = std::get_if<AuthError>(&result)) {
    return {std::nullopt, *error == AuthError::Missing, auth_error_status(*error), auth_error_text(*error)};
  }
  SessionCheck check;
  check.identity = std::move(std::get<SessionIdentity>(result));
  return check;
}

std::string_view auth_error_text(AuthError error) {
  switch (error) {
    case AuthError::Missing: return "entre com seu usuario e PIN";
    case AuthError::Invalid: return "sessao invalida: entre novamente";
    case AuthError::Locked: return "muitas tentativas: aguarde alguns minutos";
  }
  return "sessao invalida: entre novamente";
}

SessionTable::SessionTable(std::function<std::uint64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  // Drawn once, before any tag is computed: with another key later, touch() would no longer find
  // the slots already filled.
  random_bytes(tag_key_.data(), tag_key_.size());
}

// The first 8 bytes of SHA-256 over key and token. It reads kSessionTokenSize bytes without
// looking at the token's length, so callers check that first. A tag only narrows the search; the
// comparison of the full token decides.
std::uint64_t SessionTable::tag_of(std::string_view token) const {
  std::array<char, 16 + kSessionTokenSize> text;
  std::memcpy(text.data(), tag_key_.data(), tag_key_.size());
  std::memcpy(text.data() + tag_key_.size(), token.data(), kSessionTokenSize);
  const Digest32 digest = sha256(std::string_view(text.data(), text.size()));
  std::uint64_t tag = 0;
  std::memcpy(&tag, digest.data(), sizeof tag);
  return tag;
}

namespace {

// A last use later than `now` counts as no idle time. Plain unsigned subtraction would wrap: with
// now 100 and last use 105 the session would look idle for almost 2^64 ms and expire.
std::uint64_t idle_for(std::uint64_t now, std::uint64_t last_use) { return last_use > now ? 0 : now - last_use; }

}  // namespace

std::string SessionTable::create(std::string_view user_id, std::uint64_t fingerprint, bool installation) {
  unsigned char raw[kSessionTokenSize / 2];
  random_bytes(raw, sizeof raw);
  std::string token = hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  const std::uint64_t tag = tag_of(token);

  std::lock_guard<std::mutex> g(mu_);
  std::uint64_t now = now_ms_();
  // One user (or one name on many devices) can only push out its own
  // sessions, so a busy table never logs the manager out for them.
  SessionSlot* free = nullptr;
  SessionSlot* oldest = &slots_[0];
  SessionSlot* users_oldest = nullptr;
  std::size_t users_live = 0;
  for (auto& slot : slots_) {
    // A slot idle for kSessionIdleMs is free for reuse although its in_use is still set; no sweep
    // clears such slots.
    const bool live = slot.in_use && idle_for(now, slot.last_use_ms) < kSessionIdleMs;
    if (!live && free == nullptr) free = &slot;
    if (slot.last_use_ms < oldest->last_use_ms) oldest = &slot;
    if (live && slot.user_id == user_id) {
      ++users_live;
      if (users_oldest == nullptr || slot.last_use_ms < users_oldest->last_use_ms) users_oldest = &slot;
    }
  }
  // A user already at kSessionsPerUser live sessions replaces the least recently used of them,
  // even when other slots are free. Otherwise the first slot that is not live is taken, and only
  // with none left the least recently used of the whole table.
  SessionSlot* chosen = users_live >= kSessionsPerUser ? users_oldest : free != nullptr ? free : oldest;
  chosen->in_use = true;
  chosen->user_id = std::string(user_id);
  chosen->last_use_ms = now;
  std::memcpy(chosen->token.data(), token.data(), kSessionTokenSize);
  // tags_ runs parallel to slots_ by index. It is written under the same lock as the slot, since
  // touch() finds a slot through its tag alone.
  tags_[static_cast<std::size_t>(chosen - slots_.data())] = tag;
  chosen->pin_fingerprint = fingerprint;
  chosen->installation = installation;
  return token;
}

std::optional<SessionTable::Match> SessionTable::touch(std::string_view token) {
  if (token.size() != kSessionTokenSize) return std::nullopt;
  // Hashed before the lock: every request passes here.
  const std::uint64_t tag = tag_of(token);
  std::lock_guard<std::mutex> g(mu_);
  std::uint64_t now = now_ms_();
  for (std::size_t i = 0; i < kSessionSlots; ++i) {
    // remove() empties a slot but leaves its tag behind, so a tag hit still has to pass the
    // in_use, idle and token tests below.
    if (tags_[i] != tag) continue;
    SessionSlot& slot = slots_[i];
    if (!slot.in_use || idle_for(now, slot.last_use_ms) >= kSessionIdleMs) continue;
    if (CRYPTO_memcmp(slot.token.data(), token.data(), kSessionTokenSize) != 0) continue;
    // Each successful lookup restarts the idle period, so a session in steady use does not expire.
    slot.last_use_ms = now;
    return Match{slot.user_id, slot.pin_fingerprint, slot.installation};
  }
  return std::nullopt;
}

void SessionTable::remove(std::string_view token) {
  if (token.size() != kSessionTokenSize) return;
  std::lock_guard<std::mutex> g(mu_);
  for (auto& slot : slots_) {
    if (slot.in_use && CRYPTO_memcmp(slot.token.data(), token.data(), kSessionTokenSize) == 0) slot = SessionSlot{};
  }
}

void SessionTable::drop_installation() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& slot : slots_) {
    if (slot.in_use && slot.installation) slot = SessionSlot{};
  }
}

// Call with mu_ held. Slots whose fingerprint is not `old_fp` stay as they are, so a session
// opened under another PIN is not carried over.
void SessionTable::move_slots_locked(std::string_view user_id, std::uint64_t old_fp, std::uint64_t new_fp) {
  for (auto& slot : slots_) {
    if (slot.in_use && slot.user_id == user_id && slot.pin_fingerprint == old_fp) slot.pin_fingerprint = new_fp;
  }
}

void SessionTable::update_fingerprints(std::string_view user_id, std::uint64_t old_fp, std::uint64_t new_fp) {
  std::lock_guard<std::mutex> g(mu_);
  move_slots_locked(user_id, old_fp, new_fp);
}

void SessionTable::begin_move(std::string_view user_id, std::uint64_t from, std::uint64_t to) {
  std::lock_guard<std::mutex> g(mu_);
  moves_.push_back(Move{std::string(user_id), from, to});
}

void SessionTable::end_move(std::string_view user_id, std::uint64_t from, std::uint64_t to, bool written) {
  std::lock_guard<std::mutex> g(mu_);
  // One step with the move's end, so no check finds the move gone and the
  // slots not yet moved.
  if (written) move_slots_locked(user_id, from, to);
  for (auto it = moves_.begin(); it != moves_.end(); ++it) {
    // One entry goes per call: if two log-ins announced the same move, the second stays announced
    // until its own end_move().
    if (it->user_id == user_id && it->from == from && it->to == to) {
      moves_.erase(it);
      break;
    }
  }
}

// True means the session is gone and the request is to be refused; false means its slot carries
// another fingerprint than `matched`, and the caller should look again.
bool SessionTable::remove_if_unchanged(std::string_view token, std::uint64_t matched,
                                       std::optional<std::uint64_t> current) {
  if (token.size() != kSessionTokenSize) return true;
  const std::uint64_t tag = tag_of(token);
  std::lock_guard<std::mutex> g(mu_);
  for (std::size_t i = 0; i < kSessionSlots; ++i) {
    if (tags_[i] != tag) continue;
    SessionSlot& slot = slots_[i];
    if (!slot.in_use || CRYPTO_memcmp(slot.token.data(), token.data(), kSessionTokenSize) != 0) continue;
    // The slot was moved after touch() read it, so the mismatch seen by the caller is out of date.
    if (slot.pin_fingerprint != matched) return false;
    if (current) {
      for (const Move& m : moves_) {
        // The record is already rewritten but end_move() has not run. For a re-hash from A to B,
        // the slot holds A and the record gives B; the announced move A to B lets the slot take B
        // here instead of being dropped.
        if (m.user_id == slot.user_id && m.from == matched && m.to == *current) {
          slot.pin_fingerprint = *current;
          return false;
        }
      }
    }
    slot = SessionSlot{};
  }
  return true;
}

std::size_t SessionTable::sessions_in_use() const {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t n = 0;
  // Counts expired sessions too, until their slot is reused or cleared.
  for (const auto& slot : slots_) n += slot.in_use ? 1 : 0;
  return n;
}

SessionTable& session_table() {
  static SessionTable table([] { return uptime_ms(); });
  return table;
}

// `pinHash` wins over `pin`; with neither there is no fingerprint. The first 8 digest bytes are
// joined with the first as the highest: bytes 01 02 and so on give 0x0102...
std::optional<std::uint64_t> pin_fingerprint(std::string_view user_record) {
  auto text = json_get_string(user_record, "pinHash");
  if (!text) text = json_get_string(user_record, "pin");
  if (!text) return std::nullopt;
  Digest32 digest = sha256(*text);
  std::uint64_t fp = 0;
  for (int i = 0; i < 8; ++i) fp = (fp << 8) | digest[static_cast<std::size_t>(i)];
  return fp;
}

namespace {

bool inactive(std::string_view record) {
  auto active = json_get(record, "active");
  // A record without `active` counts as active.
  return active && *active == "false";
}

SessionIdentity user_identity(std::string user_id, std::string_view record) {
  SessionIdentity id;
  id.user_id = std::move(user_id);
  if (auto perms = json_get(record, "perms")) id.perms = json_string_list(*perms);
  std::vector<std::string> roles;
  // When `roles` is present, `role` is not read, even if the list is empty.
  if (auto list = json_get(record, "roles")) {
    roles = json_string_list(*list);
  } else if (auto role = json_get_string(record, "role")) {
    roles.push_back(std::move(*role));
  }
  for (const auto& role : roles) {
    if (role == "Gerente") id.gerente = true;
  }
  return id;
}

// What a session check takes from a user record: the PIN fingerprint (none
// when the user is inactive or has no PIN) and the identity.
struct UserFacts {
  std::optional<std::uint64_t> fingerprint;
  SessionIdentity identity;
};

// The facts of the users seen lately, so a request costs neither a store read
// nor a hash. Any change to a user drops them all; a read that began before
// such a change is not kept, as it may hold the bytes the change replaced.
class UserFactsCache {
 public:
  // Registered when the cache is first used; changes before that had no entries to drop.
  UserFactsCache() { add_change_listener(&on_change); }

  // The facts, or the epoch to hand to keep() after reading the record.
  std::variant<UserFacts, std::uint64_t> find(std::string_view user_id, std::uint64_t store) {
    std::lock_guard<std::mutex> g(mu_);
    for (const Entry& e : entries_) {
      if (e.user_id == user_id && e.store == store) return e.facts;
    }
    return epoch_;
  }

  void keep(std::uint64_t epoch, std::uint64_t store, std::string_view user_id, const UserFacts& facts) {
    std::lock_guard<std::mutex> g(mu_);
    // If find() gave epoch 7 and a user changed during the record's read, epoch_ is now 8 and the
    // facts are not stored. The caller still uses them for its own request.
    if (epoch != epoch_) return;
    // A full cache is emptied whole; the users dropped are read again at their next request.
    if (entries_.size() >= kEntries) entries_.clear();
    entries_.push_back(Entry{std::string(user_id), store, facts});
  }

 private:
  static constexpr std::size_t kEntries = 64;
  struct Entry {
    std::string user_id;
    std::uint64_t store = 0;
    UserFacts facts;
  };

  static void on_change(Collection col, std::string_view id, bool deleted);

  void drop_all() {
    std::lock_guard<std::mutex> g(mu_);
    // The epoch rises under the same lock as the clearing, so a keep() that comes after it with
    // the old epoch is turned away.
    ++epoch_;
    entries_.clear();
  }

  std::mutex mu_;
  std::uint64_t epoch_ = 0;
  std::vector<Entry> entries_;
};

UserFactsCache& user_facts_cache() {
  static UserFactsCache cache;
  return cache;
}

void UserFactsCache::on_change(Collection col, std::string_view, bool) {
  if (col == Collection::Usuarios) user_facts_cache().drop_all();
}

// None when the user is absent.
std::optional<UserFacts> user_facts(const std::string& user_id) {
  UserFactsCache& cache = user_facts_cache();
  // Taken before the record is read, so the entry is filed under the store generation that was
  // current when the lookup began.
  const std::uint64_t store = store_generation();
  auto found = cache.find(user_id, store);
  if (auto* facts = std::get_if<UserFacts>(&found)) return std::move(*facts);
  auto record = get_usuario(user_id);
  // Absence is not cached: each check for a missing user reads the store.
  if (!record) return std::nullopt;
  UserFacts facts;
  // An inactive user is cached without a fingerprint, which resolve_session() treats as a
  // mismatch.
  if (!inactive(*record)) facts.fingerprint = pin_fingerprint(*record);
  facts.identity = user_identity(user_id, *record);
  cache.keep(std::get<std::uint64_t>(found), store, user_id, facts);
  return facts;
}

}  // namespace

SessionResult resolve_session(SessionTable& table, std::string_view token) {
  // A second look only when a log-in's re-hash moved the slot between the
  // match and the record's read.
  for (int look = 0; look < 2; ++look) {
    auto match = table.touch(token);
    if (!match) return AuthError::Invalid;
    if (match->installation) {
      // Sessions opened with the installation PIN end as soon as the installation is done, at
      // their next use at the latest.
      if (is_initialized()) {
        table.remove(token);
        return AuthError::Invalid;
      }
      return SessionIdentity{};
    }
    auto facts = user_facts(match->user_id);
    const std::optional<std::uint64_t> current = facts ? facts->fingerprint : std::nullopt;
    // An absent or inactive user, or one without a PIN, has no `current` and never matches;
    // remove_if_unchanged() then has no move to look for.
    if (current && *current == match->pin_fingerprint) return std::move(facts->identity);
    if (table.remove_if_unchanged(token, match->pin_fingerprint, current)) return AuthError::Invalid;
  }
  // Reached when the slot's fingerprint moved during both looks; this request is refused, but the
  // session is not removed here.
  return AuthError::Invalid;
}

SessionResult resolve_session(std::string_view token) { return resolve_session(session_table(), token); }

SessionResult session_from_request(SessionTable& table, const RequestHead& head) {
  auto value = head.header_value("Authorization");
  if (!value) return AuthError::Missing;
  static constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched with its exact case and one space; further whitespace around the token
  // is trimmed below.
  if (value->size() <= 6 || !value->starts_with(kScheme)) return AuthError::Invalid;
  std::string_view token = trim_unicode(value->substr(kScheme.size()));
  if (token.size() != kSessionTokenSize) return AuthError::Invalid;
  return resolve_session(table, token);
}

SessionResult session_from_request(const RequestHead& head) { return session_from_request(session_table(), head); }

void remove_session(std::string_view token) { session_table().remove(token); }
void drop_installation_sessions() { session_table().drop_installation(); }
void update_session_fingerprints(std::string_view user_id, std::uint64_t old_fp, std::uint64_t new_fp) {
  session_table().update_fingerprints(user_id, old_fp, new_fp);
}

}  // namespace local_server
