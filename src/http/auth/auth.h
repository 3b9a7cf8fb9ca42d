// Sessions: a fixed table of 256 slots in memory (a restart logs everybody
// out), at most 8 of them for one user name, and the lookup that turns a request's "Bearer" token into the acting
// user. Log-in fills the table; the router only reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/response.h"
#include "http/router.h"
#include "validate/rules.h"

namespace local_server {

struct RequestHead;

enum class AuthError { Missing, Invalid, Locked };

// 401, 401, 429.
HttpStatus auth_error_status(AuthError error);
// "entre com seu usuario e PIN", "sessao invalida: entre novamente",
// "muitas tentativas: aguarde alguns minutos".
std::string_view auth_error_text(AuthError error);

using SessionResult = std::variant<SessionIdentity, AuthError>;

inline constexpr std::size_t kSessionSlots = 256;
inline constexpr std::size_t kSessionsPerUser = 8;
inline constexpr std::size_t kSessionTokenSize = 32;  // lowercase hex of 16 random bytes
inline constexpr std::uint64_t kSessionIdleMs = 43200ull * 1000;

struct SessionSlot {
  bool in_use = false;
  std::string user_id;  // the name given at log-in (also for the installation)
  std::uint64_t last_use_ms = 0;
  std::array<char, kSessionTokenSize> token{};
  std::uint64_t pin_fingerprint = 0;  // 0 for the installation session
  bool installation = false;
};

class SessionTable {
 public:
  // `now_ms`: a monotonic millisecond clock.
  explicit SessionTable(std::function<std::uint64_t()> now_ms);

  // A new session; returns its token. A user who already has 8 live
  // sessions loses the least recently used of them; otherwise the first slot
  // that is empty or idle for 12 h, else the least recently used one of all.
  std::string create(std::string_view user_id, std::uint64_t fingerprint, bool installation);

  struct Match {
    std::string user_id;
    std::uint64_t pin_fingerprint = 0;
    bool installation = false;
  };
  // The slot in use that holds the token and was used less than 12 h ago;
  // renews its last use. Slots are found by a keyed hash of their token, and
  // the token itself is compared in constant time, so the time taken tells
  // nothing of the tokens held.
  std::optional<Match> touch(std::string_view token);

  // Empties every slot holding the token.
  void remove(std::string_view token);
  // Empties every installation slot.
  void drop_installation();
  // Slots of the user (exact bytes) with the old fingerprint get the new one.
  void update_fingerprints(std::string_view user_id, std::uint64_t old_fp, std::uint64_t new_fp);

  // A log-in's re-hash of the user's PIN hash, from fingerprint `from` to
  // `to`: announced before the record is written, ended (the user's slots on
  // `from` moved to `to` when `written`) after. In between, a session check
  // that already reads the new record does not take the move for a PIN change.
  void begin_move(std::string_view user_id, std::uint64_t from, std::uint64_t to);
  void end_move(std::string_view user_id, std::uint64_t from, std::uint64_t to, bool written);

  // A check matched the slot of `token` holding fingerprint `matched`, then
  // read the user's record with `current` (none: gone, inactive or without
  // a PIN). Empties the slot only when it still holds `matched` and no
  // re-hash is moving it to `current`; a slot being moved gets `current`.
  // True when the session is gone; false when its slot changed meanwhile and
  // the check must look again.
  bool remove_if_unchanged(std::string_view token, std::uint64_t matched, std::optional<std::uint64_t> current);

  std::size_t sessions_in_use() const;

 private:
  // A keyed hash of a token: scanning these is cheap, and without the key a
  // match says nothing about a token's bytes.
  std::uint64_t tag_of(std::string_view token) const;
  void move_slots_locked(std::string_view user_id, std::uint64_t old_fp, std::uint64_t new_fp);

  std::function<std::uint64_t()> now_ms_;
  std::array<unsigned char, 16> tag_key_{};
  struct Move {
    std::string user_id;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };

  mutable std::mutex mu_;
  std::vector<Move> moves_;  // re-hashes under way
  std::array<SessionSlot, kSessionSlots> slots_;
  std::array<std::uint64_t, kSessionSlots> tags_{};  // of each slot's token
};

// The process-wide table, on the process's uptime clock.
SessionTable& session_table();

// First 8 bytes of the SHA-256 of the user record's decoded "pinHash"
// string, or of its "pin" string when "pinHash" is not a string.
std::optional<std::uint64_t> pin_fingerprint(std::string_view user_record);

// The identity behind a token, or Invalid (the slot is emptied when the
// installation is done meanwhile, or the user is gone, inactive or changed
// PIN).
SessionResult resolve_session(SessionTable& table, std::string_view token);
SessionResult resolve_session(std::string_view token);

// Missing without an Authorization header; Invalid unless it holds
// "Bearer " and a 32-byte token of a live session.
SessionResult session_from_request(const RequestHead& head);
SessionResult session_from_request(SessionTable& table, const RequestHead& head);

// The router's session check: `session_from_request` as the gate reads it.
SessionCheck check_request_session(const RequestHead& head);

void remove_session(std::string_view token);
void drop_installation_sessions();
void update_session_fingerprints(std::string_view user_id, std::uint64_t old_fp, std::uint64_t new_fp);

}  // namespace local_server
