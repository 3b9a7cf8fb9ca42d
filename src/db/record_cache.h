// Records read lately, kept in memory so a read by id skips SQLite. A change
// drops its record at once; a value read from the store before a change is
// not kept, as it may hold the bytes the change replaced. Only reads that
// take their own snapshot after the look-up may fill it, and never with a
// config record (keys and credentials stay in the store alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/collection.h"

namespace local_server {

class RecordCache {
 public:
  // Emptied whenever what it holds would pass `budget_bytes`.
  explicit RecordCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

  struct Lookup {
    std::optional<std::string> bytes;  // a hit
    std::uint64_t epoch = 0;           // for keep() after a miss
  };
  // `generation`: the store the caller reads; a newer one empties the cache.
  Lookup find(std::uint64_t generation, Collection col, std::string_view id);
  // Keeps bytes read after find() gave `epoch`, unless a change came since.
  void keep(std::uint64_t epoch, std::uint64_t generation, Collection col, std::string_view id,
            const std::string& bytes);
  // The record changed (or was deleted).
  void drop(Collection col, std::string_view id);

  std::size_t bytes_held() const;

 private:
  static std::string key_of(Collection col, std::string_view id);
  void clear_locked();

  const std::size_t budget_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::uint64_t epoch_ = 0;
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::string> entries_;
};

// The process-wide cache behind the readers' get_record, listening to the
// store's changes from the first store's opening.
RecordCache& record_cache();

}  // namespace local_server
