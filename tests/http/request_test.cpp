// The head accessors: every view is computed from the raw bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "http/request.h"

namespace local_server {
namespace {

RequestHead head_of(std::string_view bytes) {
  RequestHead h;
  std::size_t n = std::min(bytes.size(), kHeadSize);
  std::memcpy(h.buffer.data(), bytes.data(), n);
  h.fill = n;
  return h;
}

TEST(RequestHead, RequestLinePieces) {
  struct Case {
    std::string_view bytes, line, method, target, path;
  };
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a?b=1 HTTP/1.1", "GET", "/a?b=1", "/a"},
      {"GET\r\n\r\n", "GET", "GET", "/", "/"},
      {"GET ?q=1 HTTP/1.1\r\n\r\n", "GET ?q=1 HTTP/1.1", "GET", "?q=1", ""},
      {"GET  /x HTTP/1.1\r\n\r\n", "GET  /x HTTP/1.1", "GET", "", ""},       // two blanks: empty target
      {"GET\t/x HTTP/1.1\r\n\r\n", "GET\t/x HTTP/1.1", "GET\t/x", "HTTP/1.1", "HTTP/1.1"},  // a tab is no blank
      {"PUT /api/db/x HTTP/1.1\n\n", "PUT /api/db/x HTTP/1.1", "PUT", "/api/db/x", "/api/db/x"},
      {"", "", "", "/", "/"},
      {"GET /\xff HTTP/1.1\r\n\r\n", "GET /", "GET", "/", "/"},  // seen only up to the invalid byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    RequestHead h = head_of(c.bytes);
    EXPECT_EQ(h.request_line(), c.line);
    EXPECT_EQ(h.request_method(), c.method);
    EXPECT_EQ(h.request_target(), c.target);
    EXPECT_EQ(h.request_path(), c.path);
  }
}

TEST(RequestHead, HeaderValues) {
  RequestHead h = head_of(
      "GET / HTTP/1.1\r\n"
      "Host:  tulko.local \r\n"
      "  content-length : 12\r\n"
      "no colon here\r\n"
      "X-Twice: first\r\n"
      "x-twice: second\r\n"
      "Empty:\r\n"
      "\r\n"
      "After: body\r\n");
  EXPECT_EQ(h.header_value("Host"), "tulko.local");
  EXPECT_EQ(h.header_value("HOST"), "tulko.local");
  EXPECT_EQ(h.header_value("Content-Length"), "12");
  EXPECT_EQ(h.content_length(), 12u);
  EXPECT_EQ(h.header_value("X-Twice"), "first");
  EXPECT_EQ(h.header_value("Empty"), "");
  EXPECT_EQ(h.header_value("After"), std::nullopt);  // in the body
  EXPECT_EQ(h.header_value("no colon here"), std::nullopt);
  EXPECT_EQ(h.header_value("GET / HTTP/1.1"), std::nullopt);
}

TEST(RequestHead, ContentLengthSyntax) {
  struct Case {
    std::string_view value;
    std::uint64_t length;
  };
  const Case cases[] = {{"5", 5},   {"+5", 5},  {"  7  ", 7}, {"-5", 0}, {"0x5", 0}, {"1 2", 0},
                        {"", 0},    {"+", 0},   {"007", 7},   {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    std::string bytes = "PUT / HTTP/1.1\r\nContent-Length:" + std::string(c.value) + "\r\n\r\n";
    EXPECT_EQ(head_of(bytes).content_length(), c.length);
  }
  EXPECT_EQ(head_of("PUT / HTTP/1.1\r\n\r\n").content_length(), 0u);
}

TEST(RequestHead, QueryReaders) {
  RequestHead h = head_of("GET /a?b=1&c&b=2&x=1=2&n=+42&big=4294967296&neg=-3&e= HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.query_value("b"), "1");
  EXPECT_EQ(h.query_value("c"), std::nullopt);
  EXPECT_EQ(h.query_value("x"), "1=2");
  EXPECT_EQ(h.query_value("e"), "");
  EXPECT_EQ(h.query_value("B"), std::nullopt);
  EXPECT_EQ(h.query_u64("n"), 42u);
  EXPECT_EQ(h.query_u32("big"), std::nullopt);
  EXPECT_EQ(h.query_u64("big"), 4294967296u);
  EXPECT_TRUE(h.query_has_i64("neg"));
  EXPECT_FALSE(h.query_has_i64("x"));
  EXPECT_EQ(head_of("GET /a HTTP/1.1\r\n\r\n").query_value("a"), std::nullopt);
}

TEST(RequestHead, HeadEnd) {
  EXPECT_EQ(head_of("GET / HTTP/1.1\r\n\r\nbody").head_end(), 18u);
  EXPECT_TRUE(head_of("GET / HTTP/1.1\r\n\r\n").complete());
  EXPECT_FALSE(head_of("GET / HTTP/1.1\r\n").complete());
  EXPECT_FALSE(head_of("GET / HTTP/1.1\n\n").complete());
  EXPECT_TRUE(head_of("\r\n\r\n").complete());
}

}  // namespace
}  // namespace local_server
