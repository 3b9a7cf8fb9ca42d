/*
 * Frames, signs and sends requests to the cloud and reads the replies. A caller first opens a
 * session, which proves knowledge of the organization token and derives a key, then sends requests
 * signed with that key; each reply is read as a head and then, if wanted, a body. The session's
 * counter changes with each signed request, so the requests of one session must be built in the
 * order they are sent. Bytes of the body that arrive with the head travel in `rest`, and
 * read_cloud_body starts from them.
 */
#include "cloud/protocol.h"

#include <fmt/format.h>

#include "cloud/labels.h"
#include "json/json.h"
#include "system/version.h"
#include "text/text.h"
#include "util/hex.h"

namespace local_server {

namespace {

// The view points into `d` and must not outlive it; a temporary digest is fine only within the
// expression that makes it.
std::string_view digest_view(const Digest32& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// The head for a body of `size` bytes; `digest` gives its SHA-256, asked
// only for a signed request.
template <typename Digest>
std::string request_head(std::string_view method, const CloudEndpoint& endpoint, std::string_view path,
                         std::size_t size, Digest digest, CloudSession* session, bool keep_alive) {
  std::string authorization;
  if (session != nullptr) {
    // Raised before signing, so the first signed request of a session carries 1. A number is used
    // up even if the send then fails.
    ++session->counter;
    const std::string counter = std::to_string(session->counter);
    const std::string body_digest = hex_encode(digest_view(digest()));
    // For a GET of /x as first request the signed text is "GET\n/x\n1\n" followed by the 64 hex
    // digits of the empty body's SHA-256. The header repeats the counter so the other side can
    // rebuild this text.
    const Digest32 signature =
        hmac_sha256_parts(digest_view(session->key), {method, "\n", path, "\n", counter, "\n", body_digest});
    authorization =
        fmt::format("Authorization: Tulko {}:{}:{}\r\n", session->sessao, counter, hex_encode(digest_view(signature)));
  }
  // Both optional parts are either empty or whole lines with their CRLF, so leaving one out never
  // puts a blank line in the middle of the head.
  std::string content;
  if (method == "POST") content = fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", size);
  return fmt::format("{} {}{} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}/{}\r\n{}{}Connection: {}\r\n\r\n", method,
                     endpoint.prefix, path, endpoint.host, kProductWord, kVersion, authorization, content,
                     keep_alive ? "keep-alive" : "close");
}

}  // namespace

std::string cloud_request_head(std::string_view method, const CloudEndpoint& endpoint, std::string_view path,
                               std::string_view body, CloudSession* session, bool keep_alive) {
  return request_head(method, endpoint, path, body.size(), [&] { return sha256(body); }, session, keep_alive);
}

asio::awaitable<std::optional<std::string>> write_cloud_request(CloudConnection& conn, std::string_view method,
                                                                const CloudEndpoint& endpoint, std::string_view path,
                                                                std::string_view body, CloudSession* session,
                                                                bool keep_alive) {
  std::string head = cloud_request_head(method, endpoint, path, body, session, keep_alive);
  // A small body travels in the head's record; a large one follows in
  // pieces and is never copied.
  bool sent = false;
  // An empty body, as in a GET, also goes this way and costs a single write.
  if (body.size() <= kCloudBodyStep) {
    head.append(body);
    sent = co_await cloud_write(conn, head);
  } else {
    sent = co_await cloud_write(conn, head);
    if (sent) sent = co_await cloud_write(conn, body);
  }
  if (!sent) co_return std::string(kMsgSendLost);
  co_return std::nullopt;
}

// Rewinds first, so it works from any position, and leaves the body at its end; the sending
// overload rewinds again by itself.
std::optional<BodyMeasure> measure_body(BodyPieces& body) {
  BodyMeasure measure;
  Sha256 hash;
  std::string piece;
  body.rewind();
  for (bool ended = false; !ended;) {
    piece.clear();
    // The call that reports the end may also have appended bytes, so the piece is hashed and
    // counted before the loop looks at `ended`.
    const std::optional<bool> read = body.next(piece, kCloudPieceBytes);
    if (!read) return std::nullopt;
    ended = *read;
    hash.update(piece);
    measure.size += piece.size();
  }
  measure.digest = hash.finish();
  return measure;
}

asio::awaitable<std::optional<std::string>> write_cloud_request(CloudConnection& conn, std::string_view method,
                                                                const CloudEndpoint& endpoint, std::string_view path,
                                                                BodyPieces& body, const BodyMeasure& measure,
                                                                CloudSession* session, bool keep_alive) {
  // The first piece starts out as the head. `next` fills up to a total of 65536, so a head of 200
  // bytes leaves room for 65336 body bytes in the first write.
  std::string piece = request_head(
      method, endpoint, path, measure.size, [&] { return measure.digest; }, session, keep_alive);
  // Counts the head too, because `sent` does: a 200-byte head and a 100000-byte body must add up
  // to 100200.
  const std::size_t expected = piece.size() + measure.size;
  body.rewind();
  std::size_t sent = 0;
  for (bool ended = false; !ended;) {
    const std::optional<bool> read = body.next(piece, kCloudPieceBytes);
    if (!read) co_return std::string(kMsgDbRead);
    ended = *read;
    // A snapshot held while a slow cloud takes its time keeps the store's
    // log from starting over, and every local write makes it longer.
    if (ended) body.done();
    sent += piece.size();
    if (!co_await cloud_write(conn, piece)) co_return std::string(kMsgSendLost);
    piece.clear();
  }
  // The same snapshot gives the same bytes; anything else must not pass for
  // the body the head announced.
  if (sent != expected) co_return std::string(kMsgDbRead);
  co_return std::nullopt;
}

asio::awaitable<CloudResult<CloudSession>> open_cloud_session(CloudConnection& conn, const CloudEndpoint& endpoint) {
  using Result = CloudResult<CloudSession>;
  unsigned char nonce[32];
  random_bytes(nonce, sizeof nonce);
  // 16 random bytes become 32 hex digits. A fresh value per session gives each session its own
  // proof and key.
  const std::string cliente = hex_encode(std::string_view(reinterpret_cast<const char*>(nonce), 16));
  // The token is the HMAC key and is not sent itself. The label already ends in a line feed, so
  // the message is three lines: label, organization, client nonce, the last without a line feed.
  const std::string prova =
      hex_encode(digest_view(hmac_sha256_parts(endpoint.token, {kLabelSessionProof, endpoint.org, "\n", cliente})));
  // Quoted, though provisioning only admits letters, digits and '-': the id
  // must never be able to change the shape of the body.
  const std::string body =
      fmt::format(R"({{"org":{},"cliente":"{}","prova":"{}"}})", json_quote(endpoint.org), cliente, prova);
  // Sent unsigned, as there is no session key yet. It keeps the connection alive because the
  // session is valid only on this one.
  if (auto err = co_await write_cloud_request(conn, "POST", endpoint, "/api/esp/sessao", body, nullptr, true)) {
    co_return Result::failure(std::move(*err));
  }
  auto head = co_await read_cloud_head(conn);
  if (!head) co_return Result::failure(head.error());
  // These two get their own message, which points at the organization or the secret; another
  // status outside 200 to 299 is reported as a refused session.
  if (head->status == 401 || head->status == 403) co_return Result::failure(std::string(kMsgServerRefused));
  if (head->status < 200 || head->status > 299) co_return Result::failure(std::string(kMsgSessionRefused));
  auto reply = co_await read_cloud_body(conn, *head, kLimitSessao);
  if (!reply) co_return Result::failure(reply.error());
  if (!utf8_valid(*reply)) co_return Result::failure(std::string(kMsgInvalidCloudReply));
  auto sessao = json_get_string(*reply, "sessao");
  auto servidor = json_get_string(*reply, "servidor");
  // `servidor` may be empty but must be present; `sessao` must have 1 to 64 bytes, since it is
  // written into the Authorization line of each later request.
  if (!sessao || sessao->empty() || sessao->size() > 64 || !servidor || servidor->size() > 128) {
    co_return Result::failure(std::string(kMsgInvalidCloudReply));
  }
  CloudSession session;
  session.sessao = std::move(*sessao);
  // Mixes in the values of both sides, under a label other than the proof's, so the proof that
  // went over the wire is not the key.
  session.key = hmac_sha256_parts(endpoint.token, {kLabelSessionKey, cliente, "\n", *servidor});
  co_return Result(std::move(session));
}

CloudResult<CloudResponseHead> parse_cloud_head(std::string_view head) {
  using Result = CloudResult<CloudResponseHead>;
  auto invalid = [] { return Result::failure(std::string(kMsgInvalidServerReply)); };
  if (!utf8_valid(head)) return invalid();
  // Takes one line off the front of `head`. A bare line feed ends a line as well as CRLF does;
  // without one, the rest is the last line and `head` becomes empty, which ends the header loop.
  auto next_line = [&head]() {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };

  const std::string_view status_line = next_line();
  const std::size_t blank = status_line.find(' ');
  if (blank == std::string_view::npos) return invalid();
  // From "HTTP/1.1 200 OK" this leaves "200 OK", then "200". Without a reason phrase the second
  // search finds nothing and the code is kept whole.
  std::string_view code = status_line.substr(blank + 1);
  code = code.substr(0, code.find(' '));
  auto status = parse_u64_decimal(code);
  // The bound is that of the 16-bit field: 70000 is refused here instead of being cut to 4464 by
  // the cast.
  if (!status || *status > 65535) return invalid();

  CloudResponseHead out;
  out.status = static_cast<std::uint16_t>(*status);
  bool connection_close = false;
  while (!head.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not spoil the reply.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_unicode(line.substr(0, colon));
    const std::string_view value = trim_unicode(line.substr(colon + 1));
    if (ascii_iequal(name, "connection")) {
      connection_close = ascii_iequal(value, "close");
    } else if (ascii_iequal(name, "transfer-encoding")) {
      // Must be refused here: read_cloud_body knows only a length or the end of the stream, and
      // would return the chunk sizes as part of the body.
      if (ascii_iequal(value, "chunked")) return Result::failure(std::string(kMsgChunked));
    } else if (ascii_iequal(name, "content-length")) {
      out.content_length = parse_u64_decimal(value);
    }
  }
  // Without a length the body ends only where the stream does, so such a connection cannot carry
  // another request.
  out.close = connection_close || !out.content_length;
  return out;
}

asio::awaitable<CloudResult<CloudResponseHead>> read_cloud_head(CloudConnection& conn) {
  using Result = CloudResult<CloudResponseHead>;
  std::array<char, kCloudHeadBuffer> buffer;
  std::size_t filled = 0;
  for (;;) {
    // Tested before reading, so a head that fills the 2048 bytes exactly is still accepted; only a
    // full buffer without a blank line fails.
    if (filled == buffer.size()) co_return Result::failure(std::string(kMsgHeadTooLarge));
    const auto got = co_await cloud_read(conn, std::span<char>(buffer.data() + filled, buffer.size() - filled));
    if (got.error || got.count == 0) co_return Result::failure(std::string(kMsgReplyLost));
    filled += got.count;
    // Searches all bytes so far, not just the new ones, because the four-byte separator may be
    // split between two reads.
    const std::string_view seen(buffer.data(), filled);
    const std::size_t end = seen.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    // The head keeps its blank line and the remainder is copied out of the local buffer. With 300
    // bytes read and the separator at 196, the head is 200 bytes and `rest` the other 100.
    auto head = parse_cloud_head(seen.substr(0, end + 4));
    if (head) head->rest = std::string(seen.substr(end + 4));
    co_return head;
  }
}

asio::awaitable<CloudResult<std::string>> read_cloud_body(CloudConnection& conn, const CloudResponseHead& head,
                                                          std::size_t limit) {
  using Result = CloudResult<std::string>;
  const auto& length = head.content_length;
  // A declared length over the limit fails before any of the body is read.
  if (length && *length > limit) co_return Result::failure(std::string(kMsgTooLarge));
  std::string body = head.rest;
  std::array<char, kCloudBodyStep> buffer;
  for (;;) {
    // Tested before each read: a body that came whole with the head, or has length 0, must not
    // wait for bytes that a kept-alive connection will not send. Bytes past the length are
    // dropped.
    if (length && body.size() >= *length) {
      body.resize(static_cast<std::size_t>(*length));
      co_return Result(std::move(body));
    }
    const auto got = co_await cloud_read(conn, buffer);
    if (got.error) co_return Result::failure(std::string(kMsgReplyLost));
    // With a length the body is still short at this point, so the end of the stream is a loss;
    // without one it is the normal end.
    if (got.count == 0) {
      if (length) co_return Result::failure(std::string(kMsgReplyLost));
      co_return Result(std::move(body));
    }
    body.append(buffer.data(), got.count);
    if (body.size() > limit) co_return Result::failure(std::string(kMsgTooLarge));
  }
}

// The session serves this one GET, which is signed with counter 1, and is dropped on return. The
// caller still has to read the body and close the connection.
asio::awaitable<CloudResult<CloudResponseHead>> cloud_get(CloudConnection& conn, const CloudEndpoint& endpoint,
                                                          std::string_view path) {
  using Result = CloudResult<CloudResponseHead>;
  auto session = co_await open_cloud_session(conn, endpoint);
  if (!session) co_return Result::failure(session.error());
  if (auto err = co_await write_cloud_request(conn, "GET", endpoint, path, "", &*session, false)) {
    co_return Result::failure(std::move(*err));
  }
  auto head = co_await read_cloud_head(conn);
  if (head && (head->status == 401 || head->status == 403)) co_return Result::failure(std::string(kMsgServerRefused));
  co_return head;
}

}  // namespace local_server
