// The few operating-system facilities the program needs, behind one small
// interface (Linux here; the product's own target has its Windows forms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace local_server::platform {

// Milliseconds since the computer started (CLOCK_BOOTTIME).
std::uint64_t tick_count_ms();

// Path of the running program, read once at start; none when unknown.
const std::optional<std::string>& program_path();

// Environment variable value, none when unset.
std::optional<std::string> env(const char* name);

// Every NAME=VALUE pair of the process environment, in its order.
std::vector<std::pair<std::string, std::string>> environment();

// Default for an unset ProgramData.
const char* default_program_data();

// The whole file; none when it cannot be opened or read (a folder, a file
// without read permission) or holds more than `limit` bytes. Never throws.
std::optional<std::string> read_file(const std::string& path, std::size_t limit);

// Raises RLIMIT_NOFILE to its hard limit.
void raise_open_file_limit();

// How many descriptors the process may hold open; none when there is no
// such limit.
std::optional<std::uint64_t> open_file_limit();

// Ends both directions of a connected socket, callable from any thread
// while its owner keeps it open: the owner's waits on it then complete and
// its reads see the end of the stream.
void shutdown_socket(int handle);

// Gives the memory the allocator holds free back to the system (after a
// burst of connections the heap is left full of small free holes that it
// would otherwise keep for good).
void return_free_memory();

}  // namespace local_server::platform
