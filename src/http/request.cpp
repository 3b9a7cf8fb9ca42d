/*
 * Parses a request in place: read_head_more() appends bytes to a fixed buffer, the accessors
 * rescan it on each call, and read_body() takes what follows the blank line and reads the rest
 * from the connection. Method, target and path are cut from the request line, which comes from
 * head_text(). The text accessors return views into the head's buffer, so these must not outlive
 * the head.
 */
#include "http/request.h"

#include <algorithm>

#include "text/query.h"
#include "text/text.h"

namespace local_server {

namespace {

std::string_view trim(std::string_view s) { return trim_unicode(s); }

// A line without its LF and the CR before it.
std::string_view strip_line_end(std::string_view line) {
  // The LF goes first, since the CR is last only once it is gone; at most one of each is removed.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view RequestHead::head_text() const {
  std::string_view all = filled();
  return all.substr(0, utf8_valid_prefix(all));
}

std::string_view RequestHead::request_line() const {
  std::string_view text = head_text();
  auto lf = text.find('\n');
  return strip_line_end(lf == std::string_view::npos ? text : text.substr(0, lf + 1));
}

std::string_view RequestHead::request_method() const {
  std::string_view line = request_line();
  return line.substr(0, line.find(' '));
}

std::string_view RequestHead::request_target() const {
  std::string_view line = request_line();
  auto first = line.find(' ');
  if (first == std::string_view::npos) return "/";
  std::string_view rest = line.substr(first + 1);
  // "GET /a?b=1 HTTP/1.1" gives "/a?b=1" here and "/a" in request_path(). Without a second blank,
  // find() returns npos and the rest of the line is taken.
  return rest.substr(0, rest.find(' '));
}

std::string_view RequestHead::request_path() const {
  std::string_view target = request_target();
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> RequestHead::header_value(std::string_view name) const {
  std::string_view text = head_text();
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  text.remove_prefix(lf + 1);
  while (!text.empty()) {
    lf = text.find('\n');
    std::string_view line = strip_line_end(lf == std::string_view::npos ? text : text.substr(0, lf + 1));
    // The line leaves text before the tests below, so continue moves on to the next one; a last
    // line without LF empties text and ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The split is at the first colon, so "Host: a:80" yields "a:80".
    if (ascii_iequal(trim(line.substr(0, colon)), name)) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::string_view> RequestHead::query_value(std::string_view key) const {
  // The qualifier is needed: inside the class the plain name finds the member and hides the free
  // function.
  return local_server::query_value(request_target(), key);
}
std::optional<std::uint64_t> RequestHead::query_u64(std::string_view key) const {
  return local_server::query_u64(request_target(), key);
}
std::optional<std::uint32_t> RequestHead::query_u32(std::string_view key) const {
  return local_server::query_u32(request_target(), key);
}
bool RequestHead::query_has_i64(std::string_view key) const {
  return local_server::query_has_i64(request_target(), key);
}

std::uint64_t RequestHead::content_length() const {
  auto value = header_value("Content-Length");
  if (!value) return 0;
  return parse_u64_decimal(*value).value_or(0);
}

std::optional<std::size_t> RequestHead::head_end() const {
  auto pos = filled().find("\r\n\r\n");
  if (pos == std::string_view::npos) return std::nullopt;
  return pos + 4;
}

asio::awaitable<TlsReadResult> read_head_more(HttpsConnection& conn, RequestHead& head) {
  if (head.fill >= kHeadSize) co_return TlsReadResult{};
  auto r = co_await tls_read(conn, std::span<char>(head.buffer.data() + head.fill, kHeadSize - head.fill));
  head.fill += r.count;
  co_return r;
}

asio::awaitable<std::optional<std::string>> read_body(HttpsConnection& conn, const RequestHead& head,
                                                      std::uint64_t limit) {
  std::uint64_t length = head.content_length();
  auto end = head.head_end();
  // The limit is tested before the body is allocated, so an oversized Content-Length costs no
  // memory.
  if (length > limit || head.fill < 4 || !end) {
    conn.keep_alive = false;
    co_return std::nullopt;
  }
  std::string body(static_cast<std::size_t>(length), '\0');
  // Part of the body may have come with the head: with a head of 200 bytes, fill 260 and length
  // 100, 60 bytes are copied and the loop reads 40. The cap keeps the copy inside body.
  std::size_t have = std::min<std::size_t>(head.fill - *end, body.size());
  std::copy_n(head.buffer.data() + *end, have, body.data());
  // The whole body within one deadline: a client that announces more than
  // it sends cannot hold the connection task.
  DeadlineScope scope(conn, conn.timings().body);
  // Its destructor clears the connection's reading mark on every way out, the early return in the
  // loop included.
  struct Reading {
    HttpsConnection& conn;
    ~Reading() { conn.reading_body(false); }
  } reading{conn};
  conn.reading_body(true);
  while (have < body.size()) {
    auto r = co_await tls_read(conn, std::span<char>(body.data() + have, body.size() - have));
    if (r.count == 0) {
      // The rest of the body may still arrive and would be taken for a new request, so the
      // connection is not reused.
      conn.keep_alive = false;
      co_return std::nullopt;
    }
    have += r.count;
  }
  co_return body;
}

}  // namespace local_server
