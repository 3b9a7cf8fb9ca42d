// The record cache on its own: what a change, a newer store and the budget
// do to what it holds, and the reads it refuses to keep.
#include <string>

#include <gtest/gtest.h>

#include "db/record_cache.h"

namespace local_server {
namespace {

constexpr std::uint64_t kStore = 1;

// Reads `id` as a reader would: the look-up, then (on a miss) the store's
// bytes offered with the look-up's epoch.
void read_through(RecordCache& cache, Collection col, const std::string& id, const std::string& stored) {
  auto found = cache.find(kStore, col, id);
  if (!found.bytes) cache.keep(found.epoch, kStore, col, id, stored);
}

TEST(RecordCache, KeepsUntilTheRecordChanges) {
  RecordCache cache(1 << 20);
  EXPECT_FALSE(cache.find(kStore, Collection::Produtos, "a").bytes);
  read_through(cache, Collection::Produtos, "a", R"({"v":1})");
  read_through(cache, Collection::Pedidos, "a", R"({"p":1})");
  EXPECT_EQ(cache.find(kStore, Collection::Produtos, "a").bytes, R"({"v":1})");
  EXPECT_EQ(cache.find(kStore, Collection::Pedidos, "a").bytes, R"({"p":1})") << "collections share no entry";

  cache.drop(Collection::Produtos, "a");
  EXPECT_FALSE(cache.find(kStore, Collection::Produtos, "a").bytes);
  EXPECT_EQ(cache.find(kStore, Collection::Pedidos, "a").bytes, R"({"p":1})") << "only the changed record goes";
  cache.drop(Collection::Pedidos, "a");
  EXPECT_EQ(cache.bytes_held(), 0u);
}

// A read that looked up before a change may hold the bytes the change
// replaced: it is not kept, whichever record changed.
TEST(RecordCache, AReadOvertakenByAChangeIsNotKept) {
  RecordCache cache(1 << 20);
  for (const char* changed : {"a", "b"}) {
    SCOPED_TRACE(changed);
    auto found = cache.find(kStore, Collection::Produtos, "a");
    ASSERT_FALSE(found.bytes);
    cache.drop(Collection::Produtos, changed);
    cache.keep(found.epoch, kStore, Collection::Produtos, "a", R"({"v":"old"})");
    EXPECT_FALSE(cache.find(kStore, Collection::Produtos, "a").bytes);
  }
}

TEST(RecordCache, ANewerStoreEmptiesItAndAnOlderOneIsNeverKept) {
  RecordCache cache(1 << 20);
  read_through(cache, Collection::Produtos, "a", R"({"v":1})");
  auto old_reader = cache.find(kStore, Collection::Produtos, "b");

  auto fresh = cache.find(kStore + 1, Collection::Produtos, "a");
  EXPECT_FALSE(fresh.bytes) << "bytes of the store before";
  EXPECT_EQ(cache.bytes_held(), 0u);
  cache.keep(old_reader.epoch, kStore, Collection::Produtos, "b", R"({"v":1})");
  auto late = cache.find(kStore, Collection::Produtos, "b");
  cache.keep(late.epoch, kStore, Collection::Produtos, "b", R"({"v":1})");
  EXPECT_FALSE(cache.find(kStore + 1, Collection::Produtos, "b").bytes);
  EXPECT_EQ(cache.bytes_held(), 0u);

  cache.keep(fresh.epoch, kStore + 1, Collection::Produtos, "a", R"({"v":2})");
  EXPECT_EQ(cache.find(kStore + 1, Collection::Produtos, "a").bytes, R"({"v":2})");
}

TEST(RecordCache, StaysWithinItsBudget) {
  const std::string bytes(500, 'x');
  RecordCache cache(4096);
  for (int i = 0; i < 100; ++i) {
    read_through(cache, Collection::Produtos, std::to_string(i), bytes);
    EXPECT_LE(cache.bytes_held(), 4096u);
  }
  EXPECT_EQ(cache.find(kStore, Collection::Produtos, "99").bytes, bytes) << "the latest read is kept";
  read_through(cache, Collection::Produtos, "big", std::string(5000, 'y'));
  EXPECT_FALSE(cache.find(kStore, Collection::Produtos, "big").bytes) << "larger than the whole budget";
}

}  // namespace
}  // namespace local_server
