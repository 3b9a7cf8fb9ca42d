/*
 * Serves record bytes from memory under one mutex. After a miss in find() the reader fetches the
 * record from the store and passes it to keep() with the epoch it was given. Any drop() in between
 * raises the epoch and makes keep() refuse, whichever record changed.
 */
#include "db/record_cache.h"

#include "db/changes.h"

namespace local_server {

namespace {

// What one entry costs besides its bytes: the node, its hash and two strings.
constexpr std::size_t kEntryOverhead = 96;

}  // namespace

// The collection takes exactly one byte, so equal ids in two collections stay apart without a
// separator.
std::string RecordCache::key_of(Collection col, std::string_view id) {
  std::string key;
  key.reserve(1 + id.size());
  key.push_back(static_cast<char>(col));
  key.append(id);
  return key;
}

// The caller must hold `mu_`.
void RecordCache::clear_locked() {
  entries_.clear();
  held_ = 0;
}

RecordCache::Lookup RecordCache::find(std::uint64_t generation, Collection col, std::string_view id) {
  const std::string key = key_of(col, id);
  std::lock_guard<std::mutex> g(mu_);
  if (generation != generation_) {
    if (generation < generation_) return Lookup{std::nullopt, epoch_};  // an old store: keep() refuses it
    clear_locked();
    generation_ = generation;
    ++epoch_;
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) return Lookup{it->second, epoch_};
  return Lookup{std::nullopt, epoch_};
}

void RecordCache::keep(std::uint64_t epoch, std::uint64_t generation, Collection col, std::string_view id,
                       const std::string& bytes) {
  // Must match what drop() subtracts, where the key size already includes the collection byte. A
  // 10-byte id with 200 bytes of data costs 96 + 1 + 10 + 200 = 307.
  const std::size_t cost = kEntryOverhead + 1 + id.size() + bytes.size();
  // Without this an oversized record would empty the cache and still not fit.
  if (cost > budget_) return;
  std::string key = key_of(col, id);
  std::lock_guard<std::mutex> g(mu_);
  if (epoch != epoch_ || generation != generation_) return;
  if (held_ + cost > budget_) clear_locked();
  auto [it, added] = entries_.try_emplace(std::move(key), bytes);
  // Two readers may miss the same record; the second adds nothing and must not be counted.
  if (added) held_ += cost;
}

void RecordCache::drop(Collection col, std::string_view id) {
  const std::string key = key_of(col, id);
  std::lock_guard<std::mutex> g(mu_);
  // Raised even when nothing is cached, as a reader may be about to keep the old bytes.
  ++epoch_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  held_ -= kEntryOverhead + key.size() + it->second.size();
  entries_.erase(it);
}

std::size_t RecordCache::bytes_held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

RecordCache& record_cache() {
  // 2 MB: a restaurant's menu, users and open tabs many times over.
  static RecordCache cache(2u << 20);
  // A static initializer, so the listener is registered once even when first calls race.
  static const bool listening = (add_change_listener([](Collection col, std::string_view id, bool) {
                                   record_cache().drop(col, id);
                                 }),
                                 true);
  (void)listening;
  return cache;
}

}  // namespace local_server
