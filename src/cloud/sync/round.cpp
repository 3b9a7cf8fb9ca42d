#include "cloud/protocol.h"
#include "cloud/sync.h"
#include "cloud/sync/sync.h"
#include "json/json.h"
#include "logger/logger.h"
#include "text/text.h"

namespace local_server {

namespace {

bool sync_reply_empty(const CloudResponseHead& head) {
  return head.status == 204 || head.content_length == std::uint64_t{0};
}

}  // namespace

asio::awaitable<CloudResult<SyncOutcome>> sync_round(CloudConnection& conn, const CloudEndpoint& endpoint,
                                                     CloudSession& session, SyncState& state) {
  using Result = CloudResult<SyncOutcome>;
  // Asked before the database lock is taken: the routing table is the
  // kernel's, not the store's.
  const std::optional<std::string> ip = sync_ip();
  SyncRequest request;
  if (auto err = build_sync_request(state, ip, request, true)) co_return Result::failure(std::move(*err));

  // A full snapshot is sent as it is read, never whole in memory.
  std::optional<std::string> err;
  if (request.pieces) {
    err = co_await write_cloud_request(conn, "POST", endpoint, "/api/esp/sync", *request.pieces, request.measure,
                                       &session, true);
  } else {
    err = co_await write_cloud_request(conn, "POST", endpoint, "/api/esp/sync", request.body, &session, true);
  }
  if (err) co_return Result::failure(std::move(*err));
  auto head = co_await read_cloud_head(conn);
  if (!head) co_return Result::failure(head.error());
  if (head->status == 401 || head->status == 403) {
    co_return Result::failure("a nuvem recusou a sessão (token do dispositivo errado?)");
  }
  if (head->status < 200 || head->status > 299) {
    log_warn("[nuvem] sincronização: HTTP {}", head->status);
    co_return Result::failure("a nuvem respondeu com erro");
  }
  // A reply its own head says is empty (204, or a length of 0) took the
  // window and has nothing to apply.
  if (!sync_reply_empty(*head)) {
    auto body = co_await read_cloud_body(conn, *head, kLimitSync);
    if (!body) co_return Result::failure(body.error());
    // A cut body, an error page or a body that is missing though the head
    // promised one is no reply: nothing of it is applied and the same window
    // goes again.
    if (!utf8_valid(*body) || !json_is_whole_object(*body)) {
      co_return Result::failure(std::string(kMsgInvalidCloudReply));
    }
    if (auto err = apply_sync_reply(*body, state, uptime_ms())) co_return Result::failure(std::move(*err));
  }
  state.changes_acked = request.covers;
  co_return SyncOutcome{request.more, head->close};
}

}  // namespace local_server
