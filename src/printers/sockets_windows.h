// Winsock helpers shared by the Windows transports and discovery. Internal
// to the printers library.
#pragma once

#include <winsock2.h>

#include <chrono>

namespace local_server {

// Winsock's start-up, once per process (it stays for the process).
bool winsock_ready();

// Connects within the deadline: 0 or the error (WSAETIMEDOUT when it ran
// out). The socket is blocking again afterwards.
int connect_within(SOCKET s, const sockaddr* addr, int len, std::chrono::steady_clock::time_point deadline);

}  // namespace local_server
