// The change log: the last 64 record writes and deletes, numbered, which the
// updates feed and the cloud sync poll. Nothing is pushed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/collection.h"

namespace local_server {

struct Change {
  std::string id;  // a record id (at most 15 bytes: no allocation)
  std::uint32_t seq = 0;
  bool deleted = false;
  Collection col = Collection::Usuarios;
};

// The feed document and exactly the entries written into its "changes".
struct ChangesFeed {
  std::string document;
  std::vector<Change> changes;
};

inline constexpr std::uint32_t kChangeSlots = 64;

// Ring of the last 64 changes (change N in slot N mod 64) with the last change
// number. Its lock is taken after the database lock, never before it.
class ChangeLog {
 public:
  ChangeLog() = default;
  // Numbering continues after `last` (tests start near the wrap).
  explicit ChangeLog(std::uint32_t last) : last_(last) {}

  void record_change(Collection col, std::string_view id, bool deleted);
  // The change numbered `n`; none when never written or already overwritten.
  std::optional<Change> read_change(std::uint32_t n) const;
  std::uint32_t last_change() const;
  // The feed for a request target's "boot" and "desde".
  ChangesFeed feed(std::string_view target, std::uint32_t boot) const;
  // Forgets every change and sets the last number (a fresh process's state is 0).
  void reset(std::uint32_t last = 0);

 private:
  mutable std::mutex mu_;
  // Created at the first change: before it there are no slots at all.
  std::unique_ptr<std::array<std::optional<Change>, kChangeSlots>> slots_;
  std::uint32_t last_ = 0;
};

// The process-wide change log.
ChangeLog& change_log();

// Posted by put_record and delete_record after their database work, with the
// database lock held. A write (not a delete) to `impressao` raises
// print_work_pending first.
void record_change(Collection col, std::string_view id, bool deleted);
std::optional<Change> read_change(std::uint32_t n);
std::uint32_t last_change_number();

// Random, odd, fixed for the life of the process.
std::uint32_t boot_id();

// Raised at start and by every write to `impressao`; the print-station route
// swaps it to false before it scans the jobs.
extern std::atomic<bool> print_work_pending;

// Called (under the database lock) each time a write raises
// print_work_pending, so the print queue need not wait for its next pass.
// Set once at start; it must only take leaf locks.
void set_print_work_hook(void (*hook)());

// Called under the database lock for every change, once it is committed and
// before it is posted, with the change's collection, record id and deleted
// flag: for in-memory copies of records that must be read again, which are
// gone by the time a reader of the change log can learn of it. A listener must only take leaf locks and
// must not call back into the store. Added at start or on a module's first
// use; at most kMaxChangeListeners, and adding one twice adds it once.
using ChangeListener = void (*)(Collection col, std::string_view id, bool deleted);
inline constexpr std::size_t kMaxChangeListeners = 8;
void add_change_listener(ChangeListener listener);

// {"boot":B,"seq":S,"reload":R,"db":true,"changes":[...]} for the target's
// query keys "boot" and "desde".
ChangesFeed changes_feed(std::string_view target);
std::string changes_feed_document(std::string_view target);

}  // namespace local_server
