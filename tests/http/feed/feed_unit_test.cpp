// The parts of the updates feed and the log route that need no socket: the
// log excerpt over a LogBuffer of its own, the "registros" entries over a
// real store, the lossy UTF-8 copy and the cloud wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "db_test_util.h"
#include "http/staff/logs.h"
#include "http/staff/routes.h"
#include "http/staff/updates.h"
#include "json/json.h"
#include "text/text.h"

namespace local_server {
namespace {

using namespace std::chrono_literals;

// ---- log excerpt ----

struct Excerpt {
  // Each fill() result is kept apart so tests can check chunk sizes, while document joins the same
  // bytes into the full JSON reply.
  std::vector<std::string> chunks;
  std::string document;
  std::string text;  // decoded
  // Both positions are read back from the JSON, not from the LogExcerpt, so a test sees what a
  // client would see.
  std::uint64_t start = 0;
  std::uint64_t next = 0;
};

// Plays the part of a client: drains a LogExcerpt chunk by chunk, then decodes the joined
// document. It also checks that start() and next() agree with the numbers written into the JSON.
Excerpt excerpt_of(const LogBuffer& buffer, std::uint64_t desde) {
  Excerpt e;
  LogExcerpt x(buffer, desde);
  std::string out;
  for (;;) {
    const bool done = x.fill(out);
    e.chunks.push_back(out);
    e.document += out;
    // fill() appends to the string it is given. Without this clear, every later chunk would repeat
    // the earlier ones and the joined document would no longer be valid JSON.
    out.clear();
    // The call that returns true has also written bytes, the closing part with start and next, so
    // the loop breaks after storing them and not before.
    if (done) break;
  }
  e.text = json_get_string(e.document, "text").value_or("<no text>");
  // A missing or non-numeric member becomes -1, which the cast turns into the largest 64-bit
  // value. The comparison with x.start() below then fails instead of passing on a plausible 0.
  e.start = static_cast<std::uint64_t>(json_number_i64(json_get(e.document, "start").value_or("")).value_or(-1));
  e.next = static_cast<std::uint64_t>(json_number_i64(json_get(e.document, "next").value_or("")).value_or(-1));
  EXPECT_EQ(x.start(), e.start);
  EXPECT_EQ(x.next(), e.next);
  return e;
}

struct FreshLog {
  // The buffer gets its memory here, before a test appends to it, and belongs to one test, so
  // positions start at 0.
  FreshLog() { buffer.allocate(); }
  LogBuffer buffer;
};

// Numbered lines of about 60 bytes; the bytes written.
std::string log_lines(LogBuffer& b, int from, int count) {
  // The returned string equals the bytes appended. When the buffer was empty before, a log
  // position is therefore also an index into this string, which the wrap-around test relies on.
  std::string all;
  for (int i = from; i < from + count; ++i) {
    std::string line = fmt::format("[{:>5}.000] INFO  linha {:06} ............................\n", i, i);
    b.append(line);
    all += line;
  }
  return all;
}

TEST(LogExcerpt, RangeCases) {
  FreshLog small;
  // Ten lines of 60 bytes put the cursor at 600, so the stale position further down is 1600.
  const std::string written = log_lines(small.buffer, 0, 10);
  const std::uint64_t cursor = small.buffer.cursor();

  // desde equal to the cursor: empty text, start and next at the cursor.
  Excerpt at_end = excerpt_of(small.buffer, cursor);
  EXPECT_EQ(at_end.document, fmt::format("{{\"text\":\"\",\"start\":{},\"next\":{}}}", cursor, cursor));

  // desde beyond the cursor (a stale position) with fewer than 65536 bytes: all from 0.
  Excerpt stale = excerpt_of(small.buffer, cursor + 1000);
  EXPECT_EQ(stale.start, 0u);
  EXPECT_EQ(stale.next, cursor);
  EXPECT_EQ(stale.text, written);

  // A line still being written waits for its newline.
  small.buffer.append("[    9.000] INFO  meia linha");
  // The excerpt stops after the last newline, so next stays at 600 although the buffer holds more.
  // Asking again from there returns the finished line in one piece, with no half line shown before
  // it.
  Excerpt partial = excerpt_of(small.buffer, 0);
  EXPECT_EQ(partial.text, written);
  EXPECT_EQ(partial.next, cursor);
  small.buffer.append(" completa\n");
  Excerpt completed = excerpt_of(small.buffer, partial.next);
  EXPECT_EQ(completed.text, "[    9.000] INFO  meia linha completa\n");
}

TEST(LogExcerpt, WrapAroundStartsAtTheFirstWholeLine) {
  FreshLog log;
  const std::string all = log_lines(log.buffer, 0, 2000);  // about 120 KB
  const std::uint64_t cursor = log.buffer.cursor();
  // 2000 lines of 60 bytes are 120000 bytes, so the 65536-byte buffer has wrapped and the oldest
  // byte left is at 54464.
  ASSERT_GT(cursor, 2 * kLogTextSize - 20000);

  // None of the three positions can be served as asked: the very beginning, one byte before the
  // oldest kept, and one byte past the cursor. All fall back to the first whole line still held.
  // With the oldest byte at 54464, inside the line that began at 54420, that is 54480.
  for (std::uint64_t desde : {std::uint64_t{0}, cursor - kLogTextSize - 1, cursor + 1}) {
    Excerpt e = excerpt_of(log.buffer, desde);
    const std::uint64_t oldest = cursor - kLogTextSize;
    EXPECT_GT(e.start, oldest) << desde;
    EXPECT_LE(e.start - oldest, 100u) << desde;
    EXPECT_EQ(all[e.start - 1], '\n') << desde;  // begins with a whole line
    EXPECT_EQ(e.next, cursor);
    EXPECT_EQ(e.text, all.substr(e.start)) << desde;
  }
  // The oldest position still in the buffer is served as asked.
  Excerpt exact = excerpt_of(log.buffer, cursor - kLogTextSize);
  // This position lies in the middle of a line, yet nothing is skipped. Moving to a line start is
  // reserved for positions that cannot be served, since a client continuing from a held position
  // would otherwise lose bytes.
  EXPECT_EQ(exact.start, cursor - kLogTextSize);
  EXPECT_EQ(exact.text, all.substr(exact.start));
}

TEST(LogExcerpt, EscapingTable) {
  struct Case {
    std::string bytes;
    std::string escaped;
  } cases[] = {
      {"aspas \" barra \\ tab \t fim", R"(aspas \" barra \\ tab \t fim)"},
      {"um \x01 dois \x1f", R"(um \u0001 dois \u001f)"},
      {"cr \r del \x7f", "cr \\u000d del \x7f"},
      {"acentos: reinício ção €𝄞", "acentos: reinício ção €𝄞"},
      {"solto \xff e \xc3 fim", "solto \xEF\xBF\xBD e \xEF\xBF\xBD fim"},
      {"barra / fica", "barra / fica"},
  };
  for (const auto& c : cases) {
    FreshLog log;
    log.buffer.append(c.bytes + "\n");
    Excerpt e = excerpt_of(log.buffer, 0);
    // next counts bytes of the log, not of the escaped text. The case with two stray bytes has 15
    // bytes plus the newline, so next is 16 even though each replacement makes the output two
    // bytes longer.
    EXPECT_EQ(e.document, fmt::format("{{\"text\":\"{}\\n\",\"start\":0,\"next\":{}}}", c.escaped, c.bytes.size() + 1))
        << c.escaped;
    EXPECT_TRUE(utf8_valid(e.document));
  }
}

TEST(LogExcerpt, ChunksOfAtLeast4096ThenTheRest) {
  FreshLog log;
  const std::string all = log_lines(log.buffer, 0, 1000);  // 60000 bytes
  ASSERT_EQ(all.size(), 60000u);
  Excerpt e = excerpt_of(log.buffer, 0);
  ASSERT_GE(e.chunks.size(), 3u);
  // The last chunk is left out because it carries whatever remains and may be short.
  for (std::size_t i = 0; i + 1 < e.chunks.size(); ++i) {
    EXPECT_GE(e.chunks[i].size(), kLogChunk);
    EXPECT_LT(e.chunks[i].size(), kLogChunk + kLogPiece * 6);
  }
  EXPECT_TRUE(e.chunks.back().ends_with(",\"start\":0,\"next\":60000}"));
  EXPECT_EQ(e.text, all);
}

TEST(LogExcerpt, NeverSplitsACharacter) {
  // desde inside a character starts after it.
  {
    FreshLog log;
    log.buffer.append("\xE2\x82\xAC euro\n");
    // Positions 1 and 2 are the continuation bytes of the euro sign at 0 to 2, so the excerpt
    // moves forward to 3, the next character's first byte.
    for (std::uint64_t desde : {1u, 2u}) {
      Excerpt e = excerpt_of(log.buffer, desde);
      EXPECT_EQ(e.start, 3u);
      EXPECT_EQ(e.text, " euro\n");
    }
  }
  // A copy cut short by the log wrapping under it stops before a character
  // whose first byte was already read, and "next" points at that byte.
  {
    FreshLog log;
    // The first part ends after the 32nd piece, whose last byte begins a
    // 3-byte character.
    std::string line = std::string(4095, 'a') + "\xE2\x82\xAC" + std::string(100, 'b') + "\n";
    log.buffer.append(line);
    LogExcerpt x(log.buffer, 0);
    std::string out;
    ASSERT_FALSE(x.fill(out));
    // 32 pieces of 128 bytes reach position 4096, so the byte at 4095 has been read. It is held
    // back because the rest of its character lies in the next piece.
    EXPECT_EQ(out, "{\"text\":\"" + std::string(4095, 'a'));
    // 1200 lines of 60 bytes are 72000, more than the buffer holds, so the two bytes that complete
    // the character are gone before the second fill().
    log_lines(log.buffer, 0, 1200);  // overwrites everything
    ASSERT_TRUE(x.fill(out));
    EXPECT_EQ(x.next(), 4095u);
    // out was not cleared, so the closing part follows the text of the first call. The reply ends
    // early but stays valid, and a client resumes at 4095.
    EXPECT_TRUE(out.ends_with("aaa\",\"start\":0,\"next\":4095}"));
    EXPECT_TRUE(utf8_valid(out));
  }
}

TEST(LogExcerpt, PollingWithNextSeesEveryLineOnceWhileAnotherThreadLogs) {
  FreshLog log;
  constexpr int kLines = 6000;
  // The reader's position, shared with the writer thread so that it can hold back when the reader
  // falls behind.
  std::atomic<std::uint64_t> reader_at{0};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      // Lines of varied length with multi-byte characters, written in two
      // parts so the reader meets half lines.
      std::string head = fmt::format("linha {} ", i);
      std::string tail = std::string(static_cast<std::size_t>(i % 37), 'x') + "ção\n";
      log.buffer.append(head);
      log.buffer.append(tail);
      // Stay within what the ring keeps for a reader that lags.
      while (log.buffer.cursor() - reader_at.load() > kLogTextSize / 2) std::this_thread::yield();
    }
  });
  std::string seen;
  std::uint64_t desde = 0;
  int polls = 0;
  const std::string last = fmt::format("linha {} {}ção\n", kLines - 1, std::string((kLines - 1) % 37, 'x'));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!seen.ends_with(last)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stuck at " << desde;
    Excerpt e = excerpt_of(log.buffer, desde);
    ++polls;
    // A start other than the one asked for would mean the buffer had wrapped past the reader and
    // lines were lost.
    ASSERT_EQ(e.start, desde);
    EXPECT_TRUE(e.text.empty() || e.text.back() == '\n');
    seen += e.text;
    desde = e.next;
    // Publishing the new position is what lets a waiting writer go on.
    reader_at = desde;
  }
  writer.join();
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    expected += fmt::format("linha {} {}ção\n", i, std::string(static_cast<std::size_t>(i % 37), 'x'));
  }
  // Comparing the whole text catches lost, repeated and reordered lines alike.
  EXPECT_EQ(seen, expected);
  // The lines total about 209 KB and the writer stays within roughly half a buffer of the reader,
  // so two polls could not have carried them.
  EXPECT_GT(polls, 2);
}

// ---- lossy UTF-8 ----

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  // A cut but so far valid sequence counts as one part, so E2 82 gives one replacement. ED may not
  // be followed by A0, and C0 can never begin a character, so there each byte is replaced on its
  // own.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"ação", "ação"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"a\xe2\x82z", "a\xEF\xBF\xBDz"},              // cut 3-byte character: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"\xf0\x9d\x84", "\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// ---- "registros" ----

class FeedEntries : public testing::StoreTest {};

// The reader handed to feed_entries. It calls lock_db() anew for each record, so the lock is not
// kept between two reads.
DbResult<std::optional<std::string>> read_store(Collection col, std::string_view id) {
  return lock_db().get_record(col, id);
}

TEST_F(FeedEntries, EachRecordOnceInItsClientView) {
  put(Collection::Pedidos, "p1", R"({"n":1})");
  put(Collection::Produtos, "x", R"({"nome":"X"})");
  put(Collection::Pedidos, "p1", R"({"n":2})");
  put(Collection::Clientes, "c1", R"({"nome":"Ana"})");
  put(Collection::Config, "nuvem", R"({"url":"https://n","org":"o","token":"segredo"})");
  put(Collection::Config, "rede", R"({"ssid":"s","senha":"segredo","apSsid":"a","apSenha":"segredo"})");
  put(Collection::Config, "tls", R"({"chave":"segredo"})");
  put(Collection::Usuarios, "u", R"({"id":"u","name":"U","pinHash":"segredo","perms":["admin"]})");
  put(Collection::Pedidos, "p1", R"({"n":3})");
  { ASSERT_TRUE(lock_db().delete_record(Collection::Produtos, "x").ok()); }
  put(Collection::Estoque, "e", "{\"nome\":\"a\xffz\"}");

  ChangesFeed feed = changes_feed(fmt::format("/api/atualizacoes?boot={}&desde=0", boot_id()));
  // Eleven writes were made, counting the deletion, and the one to config tls is missing here.
  // Repeats are still present: p1 three times and x twice.
  ASSERT_EQ(feed.changes.size(), 10u);  // config tls is not listed

  auto with = feed_entries(feed.changes, true, &read_store);
  ASSERT_TRUE(with.ok());
  // The ten changes shrink to seven entries, each record standing at its latest change with its
  // current content. That is why p1 comes after the user, with n 3. Tokens, passwords and the PIN
  // hash are dropped from the records, and the deleted product has a null rec.
  EXPECT_EQ(*with,
            R"({"col":"clientes","id":"c1","rec":{"nome":"Ana"}},)"
            R"({"col":"config","id":"nuvem","rec":{"url":"https://n","org":"o"}},)"
            R"({"col":"config","id":"rede","rec":{"ssid":"s","apSsid":"a"}},)"
            R"({"col":"usuarios","id":"u","rec":{"id":"u","name":"U","perms":["admin"]}},)"
            R"({"col":"pedidos","id":"p1","rec":{"n":3}},)"
            R"({"col":"produtos","id":"x","rec":null},)"
            "{\"col\":\"estoque\",\"id\":\"e\",\"rec\":{\"nome\":\"a\xEF\xBF\xBDz\"}}");

  auto without = feed_entries(feed.changes, false, &read_store);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->find("clientes"), std::string::npos);
  // The client record is the first entry, so cutting after the first "},{" pair leaves the other
  // six. The flag must change nothing else in them.
  EXPECT_EQ(*without, with->substr(with->find("},{") + 2));
}

TEST_F(FeedEntries, HiddenRecordsAreLeftOutAndAbsentOnesAreNull) {
  put(Collection::Pedidos, "p1", R"({"n":1})");
  // A change whose record is gone by the time the feed reads it.
  std::vector<Change> changes = {{"p1", 1, false, Collection::Pedidos},
                                 {"sumiu", 2, false, Collection::Pedidos},
                                 {"tls", 3, false, Collection::Config},
                                 {"identidade", 4, false, Collection::Config}};
  // Both hidden records exist in the store, so their absence from the result comes from the hiding
  // rule and not from a failed lookup.
  put(Collection::Config, "tls", R"({"chave":"segredo"})");
  put(Collection::Config, "identidade", R"({"chave":"segredo"})");
  auto entries = feed_entries(changes, true, &read_store);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, R"({"col":"pedidos","id":"p1","rec":{"n":1}},{"col":"pedidos","id":"sumiu","rec":null})");
}

TEST_F(FeedEntries, StoreErrorStopsTheEntries) {
  put(Collection::Pedidos, "p1", R"({"n":1})");
  // Dropping the table through a second connection makes the next read fail as a storage error,
  // which must not be mistaken for an absent record and sent as null.
  side().exec("DROP TABLE registros");
  std::vector<Change> changes = {{"p1", 1, false, Collection::Pedidos}};
  auto entries = feed_entries(changes, true, &read_store);
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error(), DbError::Storage);
  // The store has lost its table, so a new one is made before anything else uses it.
  fresh_store();
}

// ---- administrator rule ----

TEST(Administrator, Rule) {
  // An identity with no user counts as administrator. Otherwise the flag or the exact permission
  // "admin" is needed, at any place in the list. Other letter case or a trailing space does not
  // match.
  struct Case {
    SessionIdentity identity;
    bool admin;
  } cases[] = {
      {SessionIdentity{}, true},                                     // installation
      {SessionIdentity{"ana", {}, true}, true},                      // Gerente
      {SessionIdentity{"ana", {"admin"}, false}, true},
      {SessionIdentity{"ana", {"clients", "admin"}, false}, true},
      {SessionIdentity{"ana", {"Admin"}, false}, false},
      {SessionIdentity{"ana", {"admin "}, false}, false},
      {SessionIdentity{"ana", {}, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_administrator(c.identity), c.admin);
}

// ---- cloud wake-up ----

bool wait_on(asio::io_context& io, CloudWake& wake, std::chrono::milliseconds timeout) {
  auto f = asio::co_spawn(io, wake.wait(timeout), asio::use_future);
  // An io_context whose run() has returned stays stopped. Without the restart, a second wait on
  // the same context would never run and f.get() would block.
  io.restart();
  io.run();
  return f.get();
}

TEST(CloudWake, KeepsOneNotificationForTheNextWait) {
  asio::io_context io;
  CloudWake wake;
  EXPECT_FALSE(wait_on(io, wake, 20ms));
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wait_on(io, wake, 5s));
  EXPECT_FALSE(wait_on(io, wake, 20ms));  // two notifications, one wake-up
}

TEST(CloudWake, WakesAWaiterFromAnotherThread) {
  asio::io_context io;
  CloudWake wake;
  auto f = asio::co_spawn(io, wake.wait(10s), asio::use_future);
  std::thread runner([&] { io.run(); });
  // Gives the coroutine time to suspend, so that notify() meets a waiter and not a wait that has
  // yet to begin.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  wake.notify();
  EXPECT_TRUE(f.get());
  // Far below the 10 second timeout, so the wake-up must have come from notify().
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  runner.join();
}

}  // namespace
}  // namespace local_server
