// The process entry. There is no service dispatcher on this platform: the
// program runs in console mode, and SIGTERM plays the service manager's STOP.
#include <signal.h>
#include <sys/stat.h>

#include "main/boot.h"
#include "platform/platform.h"
#include "system/service.h"

int main() {
  using namespace local_server;
  // Keys and tokens live in the data folder: nothing we create is for others.
  ::umask(077);
  platform::raise_open_file_limit();
  // A peer that goes away must cost one failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  platform::program_path();
  start_service_control();
  run();
}
