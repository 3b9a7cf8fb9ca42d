#include "http/staff/logs.h"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "http/response.h"

namespace local_server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether `b` may follow the bytes of an incomplete sequence (the second
// byte's range depends on the first: no overlong forms, no surrogates, nothing
// past U+10FFFF).
bool may_follow(const unsigned char* seq, std::size_t len, unsigned char b) {
  if (!continuation(b)) return false;
  if (len != 1) return true;
  switch (seq[0]) {
    case 0xE0: return b >= 0xA0;
    case 0xED: return b <= 0x9F;
    case 0xF0: return b >= 0x90;
    case 0xF4: return b <= 0x8F;
    default: return true;
  }
}

void escape_ascii(std::string& out, unsigned char b) {
  switch (b) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (b < 0x20) {
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    return;
  }
  out += static_cast<char>(b);
}

}  // namespace

LogExcerpt::LogExcerpt(const LogBuffer& buffer, std::uint64_t desde) : buffer_(buffer) {
  buffer.with_lock([&](const std::vector<char>& text, std::uint64_t cursor) {
    if (text.empty()) {
      start_ = stop_ = cursor;
      return;
    }
    auto byte_at = [&](std::uint64_t p) { return static_cast<unsigned char>(text[p % kLogTextSize]); };
    const std::uint64_t oldest = cursor > kLogTextSize ? cursor - kLogTextSize : 0;
    if (desde >= oldest && desde <= cursor) {
      start_ = desde;
      // A position inside a character starts after it.
      for (int i = 0; i < 3 && start_ < cursor && continuation(byte_at(start_)); ++i) ++start_;
    } else if (cursor > kLogTextSize) {
      // The first whole line still in the buffer.
      start_ = cursor;
      for (std::uint64_t p = oldest; p < cursor; ++p) {
        if (byte_at(p) == '\n') {
          start_ = p + 1;
          break;
        }
      }
    } else {
      start_ = 0;
    }
    // Only whole lines: a line still being written waits for its newline.
    stop_ = cursor;
    while (stop_ > start_ && byte_at(stop_ - 1) != '\n') --stop_;
  });
  next_ = start_;
}

void LogExcerpt::take_byte(std::string& out, unsigned char b, std::uint64_t position) {
  if (pending_len_ > 0) {
    if (may_follow(pending_, pending_len_, b)) {
      pending_[pending_len_++] = b;
      if (pending_len_ == pending_need_) {
        out.append(reinterpret_cast<const char*>(pending_), pending_len_);
        pending_len_ = 0;
      }
      return;
    }
    out += kReplacement;
    pending_len_ = 0;
  }
  if (b < 0x80) {
    escape_ascii(out, b);
  } else if (b >= 0xC2 && b <= 0xF4) {
    pending_[0] = b;
    pending_len_ = 1;
    pending_need_ = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    pending_at_ = position;
  } else {
    out += kReplacement;
  }
}

bool LogExcerpt::fill(std::string& out) {
  if (!opened_) {
    out += "{\"text\":\"";
    opened_ = true;
  }
  std::array<char, kLogPiece> scratch;
  while (next_ < stop_) {
    const std::uint64_t from = next_;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kLogPiece, stop_ - from));
    const bool copied = buffer_.with_lock([&](const std::vector<char>& text, std::uint64_t cursor) {
      // Overwritten since the range was fixed: the text ends here.
      if (text.empty() || (cursor > kLogTextSize && from < cursor - kLogTextSize)) return false;
      const std::size_t at = static_cast<std::size_t>(from % kLogTextSize);
      const std::size_t first = std::min(len, kLogTextSize - at);
      std::copy_n(text.data() + at, first, scratch.data());
      std::copy_n(text.data(), len - first, scratch.data() + first);
      return true;
    });
    if (!copied) {
      stop_ = from;
      break;
    }
    for (std::size_t i = 0; i < len; ++i) take_byte(out, static_cast<unsigned char>(scratch[i]), from + i);
    next_ = from + len;
    if (out.size() >= kLogChunk) return false;
  }
  if (pending_len_ > 0) {
    // A character cut by the end of what could be copied is left for the
    // next read, which starts at its first byte.
    next_ = pending_at_;
    pending_len_ = 0;
  }
  fmt::format_to(std::back_inserter(out), "\",\"start\":{},\"next\":{}}}", start_, next_);
  return true;
}

asio::awaitable<std::error_code> handle_logs(HttpsConnection& conn, const LogBuffer& buffer, std::uint64_t desde) {
  LogExcerpt excerpt(buffer, desde);
  std::string out;
  out.reserve(kLogOutputRoom);
  for (;;) {
    const bool done = excerpt.fill(out);
    if (auto ec = co_await send_chunk(conn, out)) co_return ec;
    if (done) co_return std::error_code{};
    out.clear();
  }
}

asio::awaitable<std::error_code> handle_logs(HttpsConnection& conn, std::uint64_t desde) {
  co_return co_await handle_logs(conn, log_buffer(), desde);
}

}  // namespace local_server
