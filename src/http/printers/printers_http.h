// The printers' administrator routes: the models, the printers' status,
// discovery and the test page (GET /api/impressoras/modelos, /estado,
// /procurar and POST /api/impressoras/teste): the web server's side of the
// printers module.
#pragma once

namespace local_server {

// Adds the routes to the administrator routes; at start, before the
// listener starts.
void register_printer_routes();

}  // namespace local_server
