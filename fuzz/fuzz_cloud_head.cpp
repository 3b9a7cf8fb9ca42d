// The cloud reply head parser on arbitrary heads (as the reader hands them
// over: at most 2048 bytes). A failure is one of its two messages; a head
// read has the status of its status line, and is left open to the end of
// the stream exactly when it gives no usable Content-Length or says close.
#include <string>
#include <string_view>

#include "cloud/protocol.h"
#include "fuzz_util.h"
#include "text/text.h"

using namespace local_server;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kCloudHeadBuffer) return 0;
  const std::string head(fuzz::as_text(data, size));  // no spare bytes around it
  auto got = parse_cloud_head(head);
  if (!got) {
    FUZZ_CHECK(got.error() == kMsgInvalidServerReply || got.error() == kMsgChunked);
    if (got.error() == kMsgChunked) FUZZ_CHECK(lower(head).find("chunked") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(utf8_valid(head));
  FUZZ_CHECK(got->rest.empty());

  // The status: the digits after the status line's first blank.
  std::string_view status_line = std::string_view(head).substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  std::string_view code = status_line.substr(status_line.find(' ') + 1);
  code = code.substr(0, code.find(' '));
  FUZZ_CHECK(parse_u64_decimal(code) == std::optional<std::uint64_t>(got->status));

  if (!got->content_length) FUZZ_CHECK(got->close);
  if (got->content_length) {
    FUZZ_CHECK(lower(head).find("content-length") != std::string::npos);
    FUZZ_CHECK(head.find(std::to_string(*got->content_length)) != std::string::npos);
  }
  if (got->close && got->content_length) FUZZ_CHECK(lower(head).find("close") != std::string::npos);
  return 0;
}
