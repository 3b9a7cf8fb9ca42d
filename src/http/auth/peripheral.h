// The peripherals' token: print stations and radio receivers present it; its
// SHA-256 digest comes from config `impressora` ("hash", 64 hex digits),
// loaded on the first check that finds it and kept until the process ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace local_server {

// Nothing when the token's digest matches, else the refusal text:
// "perifericos nao configurados: o token vem da nuvem com a organizacao",
// "config/impressora invalido" or "token invalido" (logged as a warning).
std::optional<std::string> check_peripheral_token(std::string_view token);

// Forgets the loaded digest; tests only (a restart does it in the server).
void reset_peripheral_token_for_tests();

}  // namespace local_server
