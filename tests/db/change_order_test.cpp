// A poll that learns of a change must read the record as the change left it
// (or newer), never a cached copy the change replaced: its client moves past
// the change and will not be sent the record again. The test's own change
// listener is added before the store first opens, so it runs ahead of the
// record cache's and holds the writer at the moment its change is being
// made known, while the cache still has the record's old copy.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/changes.h"
#include "db/db.h"
#include "db/record_cache.h"
#include "db_test_util.h"

namespace local_server {
namespace {

using testing::StoreTest;

std::function<void()>* g_pause = nullptr;  // armed by a test, on the writer's thread

void pause_at_change(Collection, std::string_view, bool) {
  if (g_pause) (*g_pause)();
}

[[maybe_unused]] const bool g_listening = (add_change_listener(&pause_at_change), true);

// One record a poll lists: what the feed's read served, beside the store's
// bytes read in a snapshot (which never goes through the cache).
struct Polled {
  std::string id;
  std::optional<std::string> served;
  std::optional<std::string> stored;
};

std::vector<Polled> poll_since(std::uint32_t since) {
  std::vector<Polled> out;
  const ChangesFeed feed = changes_feed(fmt::format("/api/atualizacoes?boot={}&desde={}", boot_id(), since));
  for (const Change& c : feed.changes) {
    Polled p{c.id, {}, {}};
    {
      auto served = read_db().get_record(c.col, c.id);
      EXPECT_TRUE(served.ok());
      if (served) p.served = *served;
    }
    DbReader snapshot = read_db();
    EXPECT_TRUE(snapshot.begin_snapshot().ok());
    auto stored = snapshot.get_record(c.col, c.id);
    EXPECT_TRUE(stored.ok());
    if (stored) p.stored = *stored;
    out.push_back(std::move(p));
  }
  return out;
}

constexpr const char* kOld = R"({"v":1})";
constexpr const char* kNew = R"({"v":2})";

struct ChangeCase {
  const char* what;
  std::function<void()> change;  // changes pedidos/a, cached with kOld
  std::optional<std::string> left;  // what the change leaves stored
};

class ChangeOrder : public StoreTest {};

TEST_F(ChangeOrder, APollNeverServesTheCopyAChangeReplaced) {
  const std::vector<ChangeCase> cases = {
      {"a write", [] { ASSERT_TRUE(lock_db().put_record(Collection::Pedidos, "a", kNew).ok()); }, kNew},
      {"a delete", [] { ASSERT_TRUE(lock_db().delete_record(Collection::Pedidos, "a").ok()); }, std::nullopt},
      {"a write in a transaction",
       [] {
         DbGuard db = lock_db();
         ASSERT_TRUE(db.begin_transaction().ok());
         ASSERT_TRUE(db.put_record(Collection::Pedidos, "a", kNew).ok());
         ASSERT_TRUE(db.commit_transaction().ok());
       },
       kNew},
      {"a grouped write",
       [] {
         auto write = [](DbGuard& db) { return db.put_record(Collection::Pedidos, "a", kNew).ok(); };
         ASSERT_TRUE(write_grouped(write).ok());
       },
       kNew},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_store();
    put(Collection::Pedidos, "a", kOld);
    ASSERT_EQ(read_db().get_record(Collection::Pedidos, "a")->value_or(""), kOld);
    const std::uint32_t since = last_change_number();

    bool paused = false;
    std::vector<Polled> during;
    std::function<void()> pause = [&] {
      if (paused) return;
      paused = true;
      // The interleaving this test is for: the writer is at its change and
      // the cache still holds the old copy.
      EXPECT_EQ(record_cache().find(store_generation(), Collection::Pedidos, "a").bytes, kOld);
      during = poll_since(since);
    };
    g_pause = &pause;
    c.change();
    g_pause = nullptr;
    ASSERT_TRUE(paused);

    for (const Polled& p : during) {
      EXPECT_EQ(p.served, p.stored) << p.id << ": a poll during the change was served an old copy";
    }
    const std::vector<Polled> after = poll_since(since);
    ASSERT_EQ(after.size(), 1u) << "the change is listed once it is made";
    EXPECT_EQ(after[0].served, after[0].stored);
    EXPECT_EQ(after[0].stored, c.left);
  }
}

}  // namespace
}  // namespace local_server
