#include "http/tls_tickets.h"

#include <cstring>

#include "platform/platform.h"

namespace local_server {

namespace {

bool system_random(unsigned char* out, std::size_t len) { return platform::random_bytes(out, len); }

}  // namespace

bool draw_ticket_key(TicketKey& key, std::uint64_t now_ms) {
  if (!system_random(key.name.data(), key.name.size())) return false;
  if (!system_random(key.aes.data(), key.aes.size())) return false;
  if (!system_random(key.hmac.data(), key.hmac.size())) return false;
  key.made_ms = now_ms;
  return true;
}

TicketKeys::TicketKeys(std::function<std::uint64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

bool TicketKeys::init() {
  TicketKey key;
  if (!draw_ticket_key(key, now_ms_())) return false;
  std::lock_guard<std::mutex> g(mu_);
  current_ = key;
  previous_.reset();
  return true;
}

void TicketKeys::rotate_if_due(std::uint64_t now) {
  if (current_ && now - current_->made_ms < kTicketRotateMs) return;
  TicketKey fresh;
  if (!draw_ticket_key(fresh, now)) return;  // keep the old key; the caller checks its age
  previous_ = current_;
  current_ = fresh;
}

std::optional<TicketKey> TicketKeys::for_new_ticket() {
  std::uint64_t now = now_ms_();
  std::lock_guard<std::mutex> g(mu_);
  rotate_if_due(now);
  // A key that could not be replaced in time issues no more tickets.
  if (!current_ || now - current_->made_ms >= kTicketLifetimeMs) return std::nullopt;
  return current_;
}

std::optional<TicketKeys::Found> TicketKeys::find(const unsigned char* name) {
  std::uint64_t now = now_ms_();
  std::lock_guard<std::mutex> g(mu_);
  rotate_if_due(now);
  if (current_ && std::memcmp(current_->name.data(), name, current_->name.size()) == 0) {
    return Found{*current_, false};
  }
  // The previous key encrypted tickets for at most 6 h after it was made;
  // all of them have expired 12 h after that.
  if (previous_ && now - previous_->made_ms < kTicketRotateMs + kTicketLifetimeMs &&
      std::memcmp(previous_->name.data(), name, previous_->name.size()) == 0) {
    return Found{*previous_, true};
  }
  return std::nullopt;
}

}  // namespace local_server
