// The routes the server wires into the router at start that the in-process
// tests go through: the session check and log-in, the record API, the
// staff's routes and the voice relay. Header only, so that the benchmarks,
// which are built without the tests, use it too.
#pragma once

#include "http/auth/login.h"
#include "http/db_api/db_api.h"
#include "http/staff/routes.h"
#include "http/voz/voz.h"

namespace local_server::testing {

inline void install_server_routes() {
  install_auth_routes();
  install_record_routes();
  install_staff_routes();
  install_voz_route();
}

}  // namespace local_server::testing
