// The API routes behind a session that are neither the record API nor
// public: the updates feed, log-out and the administrator routes (status,
// log, backup request). Also the backup request flag and the notification
// that wakes the cloud loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"
#include "validate/rules.h"

namespace local_server {

// The installation session, a manager, or the permission word "admin".
bool is_administrator(const SessionIdentity& identity);

// Writes exactly one reply: GET /api/atualizacoes, POST /api/sair, the
// administrator routes (403 "sem permissao" for others), 404 "404" for
// anything else. `body` was read by the router.
asio::awaitable<std::error_code> route_other_api(HttpsConnection& conn, RequestHead& head,
                                                 const SessionIdentity& identity, std::string_view body);

// Wires `route_other_api` into the router; at start, before the listener
// starts.
void install_staff_routes();

using AdminHandler = asio::awaitable<std::error_code> (*)(HttpsConnection&, RequestHead&, std::string_view body);

// Administrator routes served outside this library (printers, radio, backup
// status, table links), added at start before the listener starts. Behind the
// same gate as the built-in ones; a route never added answers 404 "404".
void add_admin_route(std::string_view method, std::string_view path, AdminHandler handler);

// Documents of the parts served outside this library, set at start before
// the listener starts. Unset, each gives the figure of a server without that
// part running.
struct StatusSources {
  std::string (*backup)() = nullptr;      // the feed's "backup" member
  std::string (*radio)() = nullptr;       // the feed's "radio" member
  bool (*radio_linked)() = nullptr;       // the status document's radio figure
};
StatusSources& status_sources();

// POST /api/sair: ends the session named by the request's bearer token;
// 204 in every case.
asio::awaitable<std::error_code> handle_sair(HttpsConnection& conn, const RequestHead& head);

// The status document with every figure this process has: the machine's,
// the store's history bytes (read under the database lock, which must not be
// held by the caller) and the radio flag.
std::string system_status_json();

// Set by POST /api/backup/agora (before `cloud_wake` is notified); the cloud
// loop takes it and runs a backup at once.
extern std::atomic<bool> backup_now;

// Wakes the cloud loop. A notification while nobody waits is kept, one
// however many came, for the next wait. Safe from any thread.
class CloudWake {
 public:
  CloudWake();
  ~CloudWake();
  CloudWake(const CloudWake&) = delete;
  CloudWake& operator=(const CloudWake&) = delete;

  void notify();
  // Takes a kept notification at once, else waits for one. False when
  // `timeout` passed first.
  asio::awaitable<bool> wait(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

CloudWake& cloud_wake();

}  // namespace local_server
