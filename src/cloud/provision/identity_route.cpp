/*
 * Answers GET /api/identidade: checks the `desafio` parameter, has prove_identity sign it and
 * returns the public key and signature as JSON.
 */
#include <cctype>

#include <fmt/format.h>

#include "cloud/provision/identity.h"
#include "http/response.h"
#include "http/router.h"

namespace local_server {

namespace {

bool challenge_ok(std::string_view c) {
  if (c.size() < 32 || c.size() > 128) return false;
  // std::isxdigit is defined for unsigned char values, so a byte above 127 must not reach it as a
  // negative number.
  for (unsigned char ch : c) {
    if (!std::isxdigit(ch)) return false;
  }
  return true;
}

asio::awaitable<std::error_code> handle_identidade(HttpsConnection& conn, RequestHead& head) {
  if (head.request_method() != "GET" || head.content_length() != 0) {
    // A body, if sent, is left unread here; giving up the connection keeps its bytes from being
    // taken for the next request.
    conn.keep_alive = false;
    co_return co_await send_text(conn, HttpStatus::MethodNotAllowed, "");
  }
  std::optional<std::string_view> challenge = head.query_value("desafio");
  if (!challenge || !challenge_ok(*challenge)) {
    co_return co_await send_text(conn, HttpStatus::BadRequest, "desafio invalido");
  }
  // Short work: one config read and one signature, like the record routes.
  auto proof = prove_identity(*challenge);
  if (auto* err = std::get_if<std::string>(&proof)) {
    co_return co_await send_text(conn, HttpStatus::ServiceUnavailable, *err);
  }
  const auto& p = std::get<IdentityProof>(proof);
  co_return co_await send_json(conn, fmt::format(R"({{"chave":"{}","assinatura":"{}"}})", p.chave, p.assinatura));
}

}  // namespace

void register_identity_route() { api_routes().identidade = &handle_identidade; }

}  // namespace local_server
