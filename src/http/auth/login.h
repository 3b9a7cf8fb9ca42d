// POST /api/sessao: the PIN log-in that opens a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"

namespace local_server {

// What the PIN check found, kept for the re-hash that may follow.
struct LoginCheck {
  bool match = false;
  bool installation = false;      // the installation PIN before `init`
  bool user_exists = false;       // a user record has the name
  bool needs_rehash = false;      // matched an older form of the hash
  std::uint64_t fingerprint = 0;  // of the record as verified (0 for the installation)
  std::string record;             // the user record as verified
  std::optional<std::string> org;
};

// Checks the PIN: the installation PIN while the installation is not done,
// else the user's record. Takes the database lock itself (call without it).
LoginCheck check_login_pin(std::string_view user, std::string_view pin);

// Replaces an older hash form by the current one. The record is rewritten
// only when it still holds exactly the bytes that were verified, so a change
// made meanwhile (deactivation, new PIN, new rights) is never undone. The
// fingerprint the new session gets.
std::uint64_t rehash_after_login(std::string_view user, std::string_view pin, const LoginCheck& check);

asio::awaitable<std::error_code> handle_sessao(HttpsConnection& conn, RequestHead& head);

// Wires the session check and the log-in into the router; at start, before
// the listener starts.
void install_auth_routes();

}  // namespace local_server
