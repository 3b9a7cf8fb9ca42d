#include "http/auth/login.h"

#include <fmt/format.h>

#include "db/db.h"
#include "http/auth/auth.h"
#include "http/auth/lockout.h"
#include "http/response.h"
#include "http/router.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pin/pin.h"
#include "text/text.h"

namespace local_server {

namespace {

bool valid_login_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct LoginInput {
  std::string user;
  std::string pin;
};

std::optional<LoginInput> parse_login(std::string_view body) {
  if (!utf8_valid(body)) return std::nullopt;
  auto user_slice = json_get(body, "usuario");
  auto pin_slice = json_get(body, "pin");
  if (!user_slice || !pin_slice) return std::nullopt;
  auto user = json_decode_string(*user_slice);
  auto pin = json_decode_string(*pin_slice);
  if (!user || !pin || !valid_login_name(*user) || !valid_pin_text(*pin)) return std::nullopt;
  return LoginInput{std::move(*user), std::move(*pin)};
}

asio::awaitable<std::error_code> send_auth_error(HttpsConnection& conn, AuthError error) {
  co_return co_await send_text(conn, auth_error_status(error), auth_error_text(error));
}

}  // namespace

LoginCheck check_login_pin(std::string_view user, std::string_view pin) {
  LoginCheck out;
  if (!is_initialized()) {
    out.installation = true;
    out.match = installation_pin_matches(pin);
    return out;
  }
  auto record = get_usuario(user);
  if (!record) {
    // The same work as a wrong PIN: the time of the answer must not tell
    // which names exist.
    spend_pin_check_time(pin);
    return out;
  }
  out.user_exists = true;
  out.org = org_id();
  const UserPinCheck r = check_user_pin(*record, user, pin, out.org);
  if (!r.match) return out;
  const auto fp = pin_fingerprint(*record);
  if (!fp) return out;  // a match always has a "pinHash" or "pin" string
  out.match = true;
  out.needs_rehash = r.needs_rehash;
  out.fingerprint = *fp;
  out.record = std::move(*record);
  return out;
}

std::uint64_t rehash_after_login(std::string_view user, std::string_view pin, const LoginCheck& check) {
  // The hash is made before the lock is taken: 2000 rounds are not short.
  const std::string hash =
      make_pin_hash(check.org ? std::optional<std::string_view>(*check.org) : std::nullopt, user, pin);
  const std::string updated = json_set(json_omit(check.record, {"pin", "pinHash"}), "pinHash", json_quote(hash));
  const auto new_fp = pin_fingerprint(updated);
  SessionTable& sessions = session_table();
  // Announced before the write: a check of one of the user's sessions that
  // reads the new record before the sessions are moved must not end it.
  if (new_fp) sessions.begin_move(user, check.fingerprint, *new_fp);
  bool written = false;
  std::optional<std::string> changed;  // the record as another write left it
  {
    DbGuard db = lock_db();
    auto current = db.get_record(Collection::Usuarios, user);
    // Only over the very bytes that were verified: anything written since
    // (a deactivation, another PIN, other rights) stays as it is.
    if (current && *current && **current == check.record) {
      written = db.put_record(Collection::Usuarios, user, updated).ok();
    } else if (current && *current) {
      changed = std::move(**current);
    }
  }
  if (new_fp) sessions.end_move(user, check.fingerprint, *new_fp, written);
  if (!written) {
    // Another write got there first, often a log-in of the same user on
    // another device that re-hashed the same PIN: when that PIN still opens
    // the record as it now stands, the session follows that record, or it
    // would be refused at its first use.
    if (changed && check_user_pin(*changed, user, pin, check.org).match) {
      if (const auto fp = pin_fingerprint(*changed)) return *fp;
    }
    return check.fingerprint;
  }
  return new_fp ? *new_fp : check.fingerprint;
}

asio::awaitable<std::error_code> handle_sessao(HttpsConnection& conn, RequestHead& head) {
  if (head.request_method() != "POST") {
    conn.keep_alive = false;
    co_return co_await send_text(conn, HttpStatus::MethodNotAllowed, "");
  }
  auto body = co_await read_body(conn, head, kBodyLimitSessao);
  if (!body) co_return co_await send_text(conn, HttpStatus::PayloadTooLarge, "corpo invalido");

  auto input = parse_login(*body);
  if (!input) co_return co_await send_auth_error(conn, AuthError::Invalid);
  // Before `init` every name tries the one installation PIN: the failures
  // count under one key, whatever the name.
  LoginAttempt attempt{input->user, conn.peer_ip(), !is_initialized()};
  // Only a user's own failures lock that user: the lockout needs to know
  // whether the name is one.
  attempt.known_name = !attempt.installation && get_usuario(input->user).has_value();
  if (refuse_if_locked(attempt)) co_return co_await send_auth_error(conn, AuthError::Locked);

  const LoginCheck check = check_login_pin(input->user, input->pin);
  attempt.installation = check.installation;
  attempt.known_name = check.user_exists;
  if (!check.match) co_return co_await send_auth_error(conn, register_pin_failure(attempt));

  std::uint64_t fingerprint = check.fingerprint;
  if (check.needs_rehash) fingerprint = rehash_after_login(input->user, input->pin, check);

  clear_lockout(attempt);
  const std::string token = session_table().create(input->user, fingerprint, check.installation);
  log_info("[auth] {} entrou{}", input->user, check.installation ? " (instalação)" : "");
  co_return co_await send_json(
      conn, fmt::format("{{\"sessao\":\"{}\",\"instalacao\":{}}}", token, check.installation ? "true" : "false"));
}

void install_auth_routes() {
  api_routes().session = &check_request_session;
  api_routes().sessao = &handle_sessao;
}

}  // namespace local_server
