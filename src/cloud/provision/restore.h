// The restore of the organization's backup at first start: a stream of
// "collection TAB id TAB json" lines, stored record by record through the
// store's put, holding only one line and one read buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace local_server {

// Longest line kept (without its line feed); longer ones are dropped whole.
inline constexpr std::size_t kRestoreLineLimit = 3136;
inline constexpr std::size_t kRestoreReadBuffer = 16384;

struct RestoreState {
  std::string line;
  bool oversized = false;
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
};

// Handles the complete line in the state (then empties it and clears the
// flag). None, or "falha ao gravar o banco de dados" when the store failed
// and the restore must stop.
std::optional<std::string> restore_backup_line(RestoreState& state);

// Feeds body bytes: split at line feeds, each complete line handled.
std::optional<std::string> feed_restore_chunk(RestoreState& state, std::string_view chunk);
// After the last byte: the last line when it had no line feed.
std::optional<std::string> finish_restore(RestoreState& state);

}  // namespace local_server
