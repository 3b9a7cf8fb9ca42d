// WsReader on arbitrary client bytes: the messages (and the error that ends
// them) must not depend on how the bytes were cut into reads. The first two
// bytes seed the chunking.
#include <string>

#include "fuzz_util.h"
#include "http/websocket.h"

using namespace local_server;

namespace {

std::string describe(const WsReadResult& r) {
  if (const auto* m = std::get_if<WsMessage>(&r)) {
    return "m" + std::to_string(static_cast<int>(m->kind)) + ":" + std::to_string(m->payload.size()) + ":" +
           m->payload;
  }
  const auto& e = std::get<WsError>(r);
  return "e" + std::to_string(static_cast<int>(e.kind)) + ":" + std::string(e.protocol);
}

// Feeds `bytes` in pieces of the given sizes (cycled), taking every message
// as soon as it is complete; stops at the first error.
std::vector<std::string> read_all(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  WsReader reader;
  std::vector<std::string> out;
  std::size_t at = 0, turn = 0;
  for (;;) {
    while (auto r = reader.take()) {
      out.push_back(describe(*r));
      if (std::holds_alternative<WsError>(*r)) return out;
      FUZZ_CHECK(out.size() <= bytes.size());  // every message consumes bytes
    }
    if (at >= bytes.size()) return out;
    std::size_t n = std::min(bytes.size() - at, sizes[turn++ % sizes.size()]);
    reader.feed(bytes.substr(at, n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::uint32_t seed = fuzz::take_byte(input);
  seed = seed << 8 | fuzz::take_byte(input);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 16; ++i) {
    seed = seed * 1103515245u + 12345u;
    sizes.push_back(1 + (seed >> 16) % 300);
  }
  const auto whole = read_all(input, {input.size() + 1});
  FUZZ_CHECK(read_all(input, {1}) == whole);
  FUZZ_CHECK(read_all(input, sizes) == whole);
  return 0;
}
