// The print station: a device with its own printers that polls for the jobs
// no printer of the server serves (/api/impressora/, behind the
// peripherals' token), registers the sectors it serves in config `estacao`
// and reports each result. The job-result operation is shared with the
// server's own print queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "http/request.h"

namespace local_server {

// The route for every path under /api/impressora/ (wired into api_routes()).
asio::awaitable<std::error_code> handle_impressora(HttpsConnection& conn, RequestHead& head);

// Stores config `estacao` from the poll's `setores` and `ip` when it changed.
void station_register(std::string_view setores, std::string_view ip);
// The station text that `station_register` would store.
std::string station_text(std::string_view setores, std::string_view ip);

// The outcome of a poll: a job's JSON, nothing to do, or an error text.
struct StationPoll {
  std::optional<std::string> job;
  std::optional<std::string> error;
};
StationPoll next_station_job();

// {"<sector id>":"<label>",...}, or the error text.
struct StationSectors {
  std::string json;
  std::optional<std::string> error;
};
StationSectors station_sectors();

// Applies one job result ({"ok":true} or {"ok":false,"erro":...}): none on
// success, else "id invalido", "falha ao ler o banco de dados" or
// "falha ao gravar". A printed job's deletion and its order's move happen
// in one transaction.
std::optional<std::string> finish_print_job(std::string_view job_id, std::string_view result_json);

// "pronto" or "entregue" as the order's "aposImpressao" says, else "preparo".
std::string_view status_after_print(std::string_view order_json);
// The order with "status" set and a {"s":"impresso","t":..,"by":"impressora"}
// entry appended to "hist".
std::string mark_order_printed(std::string_view order_json, std::string_view status);

// Tests only: forgets the stored station text.
void reset_station_state_for_tests();

}  // namespace local_server
