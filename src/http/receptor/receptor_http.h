// The radio receivers' WebSocket endpoint /api/receptor and the radio
// administrator routes, wired into the web server at start.
#pragma once

#include <system_error>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"

namespace local_server {

// The whole link of one receiver: token, handshake, registration, the loop
// (commands, the frequency every 10 s, the 5 s silence rule, messages), the end.
asio::awaitable<std::error_code> handle_receptor(HttpsConnection& conn, RequestHead& head);

// POST /api/radio/varredura: 200 with the sweep result or 503 with its text.
asio::awaitable<std::error_code> handle_radio_sweep(HttpsConnection& conn, RequestHead& head, std::string_view body);

// /api/receptor, the radio administrator routes, the feed's radio document and
// the status document's radio flag. Once, before the listener starts.
void install_receptor_routes();

}  // namespace local_server
