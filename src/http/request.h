// A request is kept as its raw head (at most 1024 bytes, up to and including
// the blank line); every accessor scans the buffer again and returns a view
// into it. The body is read only when a route asks for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/https.h"

namespace local_server {

inline constexpr std::size_t kHeadSize = 1024;

// Body limits of the routes (the largest accepted Content-Length).
inline constexpr std::uint64_t kBodyLimitSession = 4096;
inline constexpr std::uint64_t kBodyLimitSessao = 256;
inline constexpr std::uint64_t kBodyLimitImpressora = 512;

struct RequestHead {
  std::array<char, kHeadSize> buffer{};
  std::size_t fill = 0;

  std::string_view filled() const { return {buffer.data(), fill}; }

  // The longest valid UTF-8 prefix of the filled part.
  std::string_view head_text() const;
  // First line without its line end; empty for an empty head.
  std::string_view request_line() const;
  // Up to the first blank (space only) of the request line.
  std::string_view request_method() const;
  // The second blank-separated piece; "/" when the line has no blank.
  std::string_view request_target() const;
  // The target up to its first '?'.
  std::string_view request_path() const;
  // First header line whose name matches without regard to ASCII case; the
  // value trimmed. The scan stops at the first empty line.
  std::optional<std::string_view> header_value(std::string_view name) const;

  std::optional<std::string_view> query_value(std::string_view key) const;
  std::optional<std::uint64_t> query_u64(std::string_view key) const;
  std::optional<std::uint32_t> query_u32(std::string_view key) const;
  bool query_has_i64(std::string_view key) const;

  // Content-Length as a strict unsigned number; 0 when absent or unusable.
  std::uint64_t content_length() const;
  // Offset just past the first CR LF CR LF of the filled part, if any.
  std::optional<std::size_t> head_end() const;
  // Whether the head is complete: at least 4 bytes and a blank line.
  bool complete() const { return fill >= 4 && head_end().has_value(); }
};

// Reads once into the free part of the buffer. Count 0 means the stream ended,
// the read failed or the connection's deadline passed (the error says which).
asio::awaitable<TlsReadResult> read_head_more(HttpsConnection& conn, RequestHead& head);

// Exactly Content-Length bytes, or nothing when the length is over `limit`,
// the head is incomplete, or the stream ends, fails or stalls before the
// whole body is in. Every failure clears keep_alive.
asio::awaitable<std::optional<std::string>> read_body(HttpsConnection& conn, const RequestHead& head,
                                                      std::uint64_t limit);

}  // namespace local_server
