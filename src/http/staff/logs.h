// The log as administrators read it from the app: a slice of the in-memory
// log in whole lines, from where the client's previous read ended, as
// {"text":"…","start":S,"next":N}. A client that polls with "next" as its
// next `desde` sees every line once. Positions count every byte ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "http/https.h"
#include "logger/logger.h"

namespace local_server {

inline constexpr std::size_t kLogPiece = 128;       // bytes copied per lock
inline constexpr std::size_t kLogChunk = 4096;      // output sent once it holds this much
inline constexpr std::size_t kLogOutputRoom = 4912;  // a chunk plus one piece escaped at 6 bytes a byte

// Builds the excerpt document a part at a time, so that nothing is sent while
// the log's lock is held. The range is fixed at construction: lines logged
// later come with the next read. The text never splits a UTF-8 character: a
// `desde` inside one starts after it, a copy cut short by the log wrapping
// under it ends before it, and bytes that are not UTF-8 come out as U+FFFD.
class LogExcerpt {
 public:
  LogExcerpt(const LogBuffer& buffer, std::uint64_t desde);

  // Appends to `out` until it holds kLogChunk bytes or more (returns false:
  // send it and call again) or until the document is complete (returns true).
  bool fill(std::string& out);

  std::uint64_t start() const { return start_; }
  // The position after the last byte in the text; final once fill returned true.
  std::uint64_t next() const { return next_; }

 private:
  void take_byte(std::string& out, unsigned char b, std::uint64_t position);

  const LogBuffer& buffer_;
  std::uint64_t start_ = 0;
  std::uint64_t stop_ = 0;
  std::uint64_t next_ = 0;  // the next position to copy
  bool opened_ = false;
  // An incomplete UTF-8 sequence carried from one piece to the next.
  unsigned char pending_[4] = {};
  std::size_t pending_len_ = 0;
  std::size_t pending_need_ = 0;
  std::uint64_t pending_at_ = 0;
};

// Writes the excerpt from `desde` as chunks of a chunked reply whose head
// the caller sent; the caller also sends the last chunk.
asio::awaitable<std::error_code> handle_logs(HttpsConnection& conn, std::uint64_t desde);
asio::awaitable<std::error_code> handle_logs(HttpsConnection& conn, const LogBuffer& buffer, std::uint64_t desde);

}  // namespace local_server
