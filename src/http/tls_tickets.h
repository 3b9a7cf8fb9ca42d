// Keys for TLS session tickets: a current key that encrypts new tickets and
// the previous one that still opens older tickets. Keys come from the
// system's random source and are replaced every 6 hours; a ticket lives 12.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace local_server {

inline constexpr std::uint64_t kTicketRotateMs = 6ull * 3600 * 1000;
inline constexpr std::uint64_t kTicketLifetimeMs = 12ull * 3600 * 1000;

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aes{};   // AES-256-CBC
  std::array<unsigned char, 32> hmac{};  // HMAC-SHA256
  std::uint64_t made_ms = 0;
};

class TicketKeys {
 public:
  // `now_ms`: a monotonic millisecond clock.
  explicit TicketKeys(std::function<std::uint64_t()> now_ms);

  // Draws the first key; false when the random source fails.
  bool init();
  // The key for a new ticket, replacing the current one when it is 6 h old.
  // Nothing when a replacement cannot be drawn and the old one is too old.
  std::optional<TicketKey> for_new_ticket();

  struct Found {
    TicketKey key;
    bool renew;  // opened with the previous key: issue a fresh ticket
  };
  // The key that made a ticket, by name; nothing for unknown or expired keys.
  std::optional<Found> find(const unsigned char* name);

 private:
  void rotate_if_due(std::uint64_t now);

  std::function<std::uint64_t()> now_ms_;
  std::mutex mu_;
  std::optional<TicketKey> current_;
  std::optional<TicketKey> previous_;
};

// Fills a key from the system's random source; false on failure.
bool draw_ticket_key(TicketKey& key, std::uint64_t now_ms);

}  // namespace local_server
