// The request head: every accessor on an arbitrary head of up to 1024 bytes,
// the Host rule and the WebSocket accept value. Views must lie inside the
// buffer and agree with each other.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "http/request.h"
#include "http/router.h"
#include "http/websocket.h"
#include "text/query.h"

using namespace local_server;

namespace {

std::vector<InterfaceAddr> no_interfaces() { return {}; }

bool inside(const RequestHead& head, std::string_view v) {
  if (v.empty()) return true;
  const char* begin = head.buffer.data();
  return v.data() >= begin && v.data() + v.size() <= begin + head.fill;
}

constexpr std::string_view kHeaders[] = {"Host", "Content-Length", "Connection", "Authorization",
                                         "Sec-WebSocket-Key", "Upgrade", "If-None-Match", ""};
constexpr std::string_view kKeys[] = {"desde", "boot", "agora", "v", "sessao", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RequestHead head;
  head.fill = std::min(size, head.buffer.size());
  std::memcpy(head.buffer.data(), data, head.fill);

  const std::string_view text = head.head_text();
  FUZZ_CHECK(inside(head, text));
  const std::string_view line = head.request_line();
  const std::string_view method = head.request_method();
  const std::string_view target = head.request_target();
  const std::string_view path = head.request_path();
  FUZZ_CHECK(inside(head, line) && inside(head, method));
  // A line without a blank has the target "/", which is not in the buffer.
  if (target != "/") FUZZ_CHECK(inside(head, target) && inside(head, path));
  FUZZ_CHECK(target.starts_with(path));
  FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  for (std::string_view name : kHeaders) {
    if (auto v = head.header_value(name)) FUZZ_CHECK(inside(head, *v));
  }
  for (std::string_view key : kKeys) {
    auto v = head.query_value(key);
    if (v) FUZZ_CHECK(inside(head, *v));
    FUZZ_CHECK(v == query_value(target, key));
    if (head.query_u64(key) || head.query_u32(key) || head.query_has_i64(key)) FUZZ_CHECK(v);
    if (auto n32 = head.query_u32(key)) FUZZ_CHECK(head.query_u64(key) == *n32);
  }
  (void)head.content_length();
  if (auto end = head.head_end()) FUZZ_CHECK(*end >= 4 && *end <= head.fill);
  (void)host_allowed(head.header_value("Host"), &no_interfaces);
  (void)host_allowed(std::string_view(text), &no_interfaces);
  FUZZ_CHECK(ws_accept_value(text).size() == 28);
  return 0;
}
