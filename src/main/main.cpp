// The process entry: under the service manager the service `local-server`,
// otherwise (and always on Linux, where SIGTERM plays the service manager's
// STOP) a console program.
#include "main/boot.h"
#include "platform/platform.h"
#include "system/service.h"

int main() {
  using namespace local_server;
  // Keys and tokens live in the data folder: nothing we create is for others;
  // and a peer that goes away must cost one failed write, not the process.
  platform::prepare_process();
  platform::raise_open_file_limit();
  platform::program_path();
  // Returns once the service has stopped; refused from a console.
  if (platform::run_service_dispatcher("local-server", run, service_control_handler)) return 0;
  start_service_control();
  run();
}
