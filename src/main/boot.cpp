#include "main/boot.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/labels.h"
#include "cloud/loop.h"
#include "cloud/provision/first_start.h"
#include "cloud/provision/identity.h"
#include "cloud/sync/sync.h"
#include "cloud/status.h"
#include "db/changes.h"
#include "db/db.h"
#include "db/maintenance.h"
#include "http/auth/login.h"
#include "http/db_api/db_api.h"
#include "http/https.h"
#include "http/print_station/print_station.h"
#include "http/printers/printers_http.h"
#include "http/receptor/receptor_http.h"
#include "http/router.h"
#include "http/staff/routes.h"
#include "http/voz/voz.h"
#include "http/table_links/table_links.h"
#include "logger/logger.h"
#include "mdns/mdns.h"
#include "net/watch.h"
#include "pin/pin.h"
#include "platform/platform.h"
#include "printers/descoberta.h"
#include "printers/fila.h"
#include "runtime/spawn.h"
#include "system/exit_after_delay.h"
#include "system/service.h"
#include "system/version.h"
#include "update/update.h"

namespace local_server {

void run() {
  start_runtime();
  spawn_detached(boot());
  // The boot never completes; this thread only has to stay out of the way.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

// One process per data folder: a second one (a double-click while the
// service runs) would run its own print queue, mDNS responder and cloud
// loop on the same store and print every waiting ticket again. It leaves at
// once, before it reads or writes anything in the folder (the log and the
// exit reason are the running one's). A lock that cannot be taken at all is
// only a warning: the store then decides whether the folder can be used.
std::optional<std::string> hold_data_folder() {
  const std::string lock_file = data_path("instancia.lock");
  switch (platform::hold_lock_file(lock_file)) {
    case platform::FolderHold::Held: return std::nullopt;
    case platform::FolderHold::Failed: return platform::last_error_text();
    case platform::FolderHold::Busy: break;
  }
  platform::write_stderr(format_log_line(
      LogLevel::Error, uptime_ms(),
      fmt::format("[boot] a pasta de dados {} já está em uso por outro local-server em execução; este termina",
                  log_clean(data_dir()))));
  platform::report_service_stopped();
  ::_exit(1);
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  asio::error_code ec;
  for (;;) co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> boot() {
  // Ctrl+C is taken before anything else: left to its default action it
  // would end the process with no reason recorded, and provisioning may
  // wait for ever. Its stop runs on a thread of its own, never behind the
  // work of this runtime. Without the signal there is no console stop.
  take_console_stop();

  // step 1: data folder (a failure shows up later, when the files are written)
  create_data_dir();
  const std::optional<std::string> unheld = hold_data_folder();

  // step 2: log, exit reason of the last run, panic hook, flush thread
  init_logging();
  if (unheld) log_warn("[boot] trava da pasta de dados indisponível ({}); seguindo sem ela", *unheld);

  // step 3
  log_info("[boot] local-server {} ({}) iniciando", kVersion, kSystemWord);
  // Made before, or by hand, they may still let others in: they hold keys
  // and tokens.
  const std::string seed_folder = platform::path_utf8(platform::fs_path(device_seed_path()).parent_path());
  for (const std::string& folder : {data_dir(), seed_folder}) {
    if (make_folder_private(folder)) {
      log_warn("[boot] a pasta {} estava aberta a outros usuários: agora {}", folder, platform::kPrivateDirAccess);
    }
  }

  // step 4: database
  if (auto err = open_database(data_dir())) {
    log_error("[db] {}", *err);
    co_await exit_after_delay(ExitReason::Falha);
  }
  // Before the first user exists only the installation PIN opens a session.
  prepare_installation_pin();

  // step 5: leftover update image
  remove_leftover_image();

  // step 6: print queue thread, woken by every job written; its routes and
  // the print station's
  set_print_work_hook(&wake_print_queue);
  start_print_queue(QueueSettings{&finish_print_job, {}});
  register_printer_routes();
  api_routes().impressora = &handle_impressora;

  // step 7: history counters
  load_history_counters();

  // step 8: provisioning; on a first start `rede`, an address, the first-start steps
  if (std::optional<ProvisioningSettings> settings = co_await provision()) {
    write_network_settings(*settings);
    co_await wait_for_address();
    co_await first_start_steps(*settings);
  }

  // step 9: multicast DNS
  spawn_detached(mdns_task());

  // step 10: HTTPS listener (the session check and log-in, the record API,
  // the staff's routes, the voice relay, the radio receivers', the identity,
  // the cloud status and the table links' routes join it first)
  install_auth_routes();
  install_record_routes();
  install_staff_routes();
  install_voz_route();
  install_receptor_routes();
  register_identity_route();
  register_cloud_status_routes();
  install_table_links_route({kLabelTableTag, kLabelTableStream});
  start_https();

  // step 11: wait for a network address
  co_await wait_for_address();

  // step 12: network watch, database maintenance, cloud loop (its sessions
  // run the sync rounds, which sit above it)
  spawn_detached(network_watch());
  spawn_detached(db_maintenance_task());
  spawn_detached(cloud_loop(sync_round));

  // step 13: Ctrl+C is served since step 1
  co_await wait_forever();
}

}  // namespace local_server
