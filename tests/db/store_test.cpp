// Record store: collections, ids, the write path and the config helpers, on a
// real SQLite file.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/changes.h"
#include "db/collection.h"
#include "db/db.h"
#include "db/sqlite_util.h"
#include "db_test_util.h"
#include "platform/platform.h"

namespace local_server {
namespace {

using testing::SideConnection;
using testing::StoreTest;

// The position in this list is the collection's number, and that number is what the col column of
// registros holds: "pedidos" is entry 7, and PutOverKnownStoredBytes counts its rows with col = 7.
// Moving a name would hand rows already stored to another collection, so the order has to stay as
// it is.
TEST(Collections, NameTableInDatabaseOrder) {
  const std::vector<std::string> names = {
      "usuarios", "produtos", "categorias", "setores",   "grupos",     "clientes", "comandas", "pedidos", "chamados",
      "impressoras", "campainhas", "estoque", "config", "impressao", "impressoes", "reservas", "caixas"};
  // A collection added to the enum without a name here stops the test at this point, before the
  // loop compares positions.
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kCollectionCount));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto col = collection_from_name(names[i]);
    ASSERT_TRUE(col) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*col), i);
    EXPECT_EQ(collection_name(*col), names[i]);
  }
  EXPECT_EQ(collection_from_name("usuarios"), Collection::Usuarios);
  EXPECT_EQ(collection_from_name("caixas"), Collection::Caixas);
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal, so "config\0"sv is seven bytes long with the
  // NUL included. As a plain C string it would end at the NUL and match "config".
  for (std::string_view bad : {"Usuarios"sv, "usuario"sv, "usuarios "sv, ""sv, "CAIXAS"sv, "config\0"sv}) {
    EXPECT_FALSE(collection_from_name(bad)) << bad;
  }
}

TEST(Collections, RecordIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Fifteen bytes is the longest id and sixteen is refused. The explicit length 3 keeps the NUL
  // inside "a\0b"; without it the string would stop at "a", which is a valid id, and the case
  // would check nothing.
  const std::vector<Case> cases = {
      {"1", true},          {"1.2", true},           {"b77", true},           {"A_b-c.9", true},
      {std::string(15, 'x'), true}, {std::string(16, 'x'), false}, {"", false}, {"a b", false},
      {"a/b", false},       {"caf\xc3\xa9", false},  {"a\tb", false},         {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_record_id(c.id), c.valid) << '"' << c.id << '"';
}

// One table of config ids serves the client view, the feed, the write
// rules and the backups.
TEST(Collections, ConfigIdClasses) {
  // In these rows the classes nest: the four hidden ids are also device-local, and the seven
  // device-local ones are also server-owned. Names match exactly and by case, so "TLS" and "tls "
  // fall in no class. The exception is the "seq-" prefix: "seq-mesa" and the bare "seq-" are
  // server-owned, while "seq" is not.
  struct Case {
    std::string_view id;
    bool device_local;
    bool hidden;
    bool server_owned;
  } cases[] = {
      {"tls", true, true, true},          {"setup", true, true, true},
      {"impressora", true, true, true},   {"identidade", true, true, true},
      {"rede", true, false, true},        {"nuvem", true, false, true},
      {"estacao", true, false, true},     {"layout", false, false, true},
      {"receptor", false, false, true},   {"historico", false, false, true},
      {"seq-mesa", false, false, true},   {"seq-", false, false, true},
      {"init", false, false, false},      {"perfil", false, false, false},
      {"delivery", false, false, false},  {"TLS", false, false, false},
      {"tls ", false, false, false},      {"seq", false, false, false},
      {"", false, false, false},          {"minha-config", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_device_local_config(c.id), c.device_local) << c.id;
    EXPECT_EQ(is_hidden_config(c.id), c.hidden) << c.id;
    EXPECT_EQ(is_server_owned_config(c.id), c.server_owned) << c.id;
  }
}

TEST(Collections, ErrorTextsAndStatuses) {
  struct Case {
    DbError e;
    std::string_view text;
    int status;
    std::string_view name;
  };
  // The text for Storage is general and carries no cause. The cause from SQLite goes to the log,
  // as FailedWriteKeepsOldRecordAndPostsNoChange checks.
  const Case cases[] = {
      {DbError::UnknownCollection, "colecao desconhecida", 404, "UnknownCollection"},
      {DbError::InvalidId, "id invalido", 400, "InvalidId"},
      {DbError::TooLarge, "registro muito grande", 413, "TooLarge"},
      {DbError::Storage, "erro no banco de dados", 500, "Storage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_error_text(c.e), c.text);
    EXPECT_EQ(db_error_status(c.e), c.status);
    EXPECT_EQ(db_error_name(c.e), c.name);
  }
}

TEST(StoreOpen, FailureNamesPathAndCause) {
  testing::TempDir dir;
  // Neither of the two folder levels exists, and opening must report that instead of creating
  // them. The result is an optional message, so a value means failure and an empty one means
  // success.
  std::string missing = dir.path() + "/nao/existe";
  auto err = open_database(missing);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // "begins with" test.
  EXPECT_EQ(err->rfind((std::filesystem::path(missing) / "tulko.db").string() + ": ", 0), 0u) << *err;
  // The 11 is "/tulko.db" (9) plus ": " (2). A longer message therefore has some cause after the
  // prefix.
  EXPECT_GT(err->size(), missing.size() + 11);
}

// A data folder named with accents holds the store under that exact name,
// as std::filesystem and another SQLite connection see it.
TEST(StoreOpen, FolderNamedWithAccents) {
  testing::TempDir dir;
  // The accents are written as UTF-8 bytes, the form in which the store takes its path. fs_path
  // turns the same bytes into a filesystem path, because on Windows a plain narrow string would be
  // read in the system code page.
  const std::string folder = dir.path() + "/Restaurante S\xc3\xa3o Jo\xc3\xa3o";
  ASSERT_TRUE(std::filesystem::create_directory(platform::fs_path(folder)));
  auto err = open_database(folder);
  ASSERT_FALSE(err) << *err;
  auto put = lock_db().put_record(Collection::Estoque, "pq1", R"({"qtd":12})");
  ASSERT_TRUE(put.ok()) << db_error_text(put.error());
  // The expected name is spelled separately as a u8 literal, not built from `folder`, so a folder
  // created under a garbled name would not be found here.
  const std::filesystem::path file = platform::fs_path(dir.path()) / u8"Restaurante São João" / "tulko.db";
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  SideConnection other(folder + "/tulko.db");
  // Another connection can count the row only once it is committed to this very file.
  EXPECT_EQ(other.query_i64("SELECT count(*) FROM registros"), 1);
}

#ifndef _WIN32
// (On Windows the data folder's ACL covers the files.)
TEST(StoreOpen, DatabaseFilesArePrivateWhateverTheUmask) {
  testing::TempDir dir;
  // With this umask a file created in the usual way ends up as 0644 (0666 without 022), so finding
  // 0600 shows that the store narrows the mode itself. The umask belongs to the whole process, so
  // it is put back before the assertion, which could leave the test early.
  mode_t old = ::umask(022);
  auto err = open_database(dir.path());
  ::umask(old);
  ASSERT_FALSE(err) << *err;
  // In WAL mode SQLite keeps these two companion files while the store is open. The -wal file
  // holds record bytes too, so it needs the same mode as the main file.
  for (const char* name : {"/tulko.db", "/tulko.db-wal", "/tulko.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + name).c_str(), &st), 0) << name;
    // The mask removes the file type bits that stat returns in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

#endif

TEST(StoreOpenDeathTest, UseBeforeOpenIsFatal) {
  // The "threadsafe" style starts the test program again for the child. The "fast" style would
  // fork this process, and the child would inherit any store that an earlier test had opened.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs only this test, so no store has been opened there.
  EXPECT_DEATH((void)lock_db(), "banco aberto no início");
}

TEST_F(StoreTest, SchemaAndPragmas) {
  SideConnection s(db_file());
  // sqlite_master keeps the text of CREATE TABLE as it was written, so this pins the column order,
  // the constraints and even the spacing. A harmless reformatting of the schema text fails here
  // too.
  EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='registros' AND "
                        "sql LIKE '%col INTEGER NOT NULL, id TEXT NOT NULL, json BLOB NOT NULL, UNIQUE (col, id)%'"),
            1);
  EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='historico' AND "
                        "sql LIKE '%n INTEGER PRIMARY KEY AUTOINCREMENT, item BLOB NOT NULL%'"),
            1);
  // WAL mode is recorded in the database file, so a connection that never asked for it still
  // reports it.
  EXPECT_EQ(s.query_i64("SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);
  // Opening again over existing tables creates nothing and keeps the rows.
  put(Collection::Produtos, "p1", "{\"a\":1}");
  ASSERT_FALSE(open_database(dir().path()));
  EXPECT_EQ(get(Collection::Produtos, "p1"), "{\"a\":1}");
}

TEST_F(StoreTest, ReadWriteDeleteAndChanges) {
  EXPECT_EQ(get(Collection::Pedidos, "12"), std::nullopt);
  put(Collection::Pedidos, "12", "{\"cmd\":3}");
  EXPECT_EQ(get(Collection::Pedidos, "12"), "{\"cmd\":3}");
  // Same id in another collection is another record.
  EXPECT_EQ(get(Collection::Comandas, "12"), std::nullopt);
  // Change numbers start from 0 in this test's store, so the numbers here are absolute: the put is
  // 1, the delete 2 and the delete of the absent record 3.
  EXPECT_EQ(last_change_number(), 1u);
  auto c = read_change(1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->col, Collection::Pedidos);
  EXPECT_EQ(c->id, "12");
  EXPECT_FALSE(c->deleted);

  ASSERT_TRUE(lock_db().delete_record(Collection::Pedidos, "12"));
  EXPECT_EQ(get(Collection::Pedidos, "12"), std::nullopt);
  // Deleting an absent record still succeeds and posts a delete.
  ASSERT_TRUE(lock_db().delete_record(Collection::Pedidos, "nada"));
  EXPECT_EQ(last_change_number(), 3u);
  ASSERT_TRUE(read_change(3));
  EXPECT_TRUE(read_change(3)->deleted);
  EXPECT_EQ(read_change(3)->id, "nada");
}

TEST_F(StoreTest, IdenticalWritePostsNoChangeAndWritesNothing) {
  SideConnection s(db_file());
  // The change number alone would not show a row rewritten with the same bytes, so a trigger
  // counts the inserts. It is part of the schema and fires for the store's own connection. A
  // replacement counts as well, since it also goes through an INSERT: the third put brings the
  // count to 2.
  s.exec("CREATE TABLE escritas (n INTEGER);"
         "CREATE TRIGGER conta AFTER INSERT ON registros BEGIN INSERT INTO escritas VALUES (1); END;");
  put(Collection::Estoque, "a", "{\"q\":1}");
  put(Collection::Estoque, "a", "{\"q\":1}");
  EXPECT_EQ(last_change_number(), 1u);
  EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM escritas"), 1);
  // One byte more is a change.
  put(Collection::Estoque, "a", "{\"q\":1} ");
  EXPECT_EQ(last_change_number(), 2u);
  EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM escritas"), 2);
}

// The put for a caller that has already read the record under the same
// guard: the bytes it passes stand for the stored ones.
TEST_F(StoreTest, PutOverKnownStoredBytes) {
  SideConnection s(db_file());
  s.exec("CREATE TABLE escritas (n INTEGER);"
         "CREATE TRIGGER conta AFTER INSERT ON registros BEGIN INSERT INTO escritas VALUES (1); END;");
  auto g = lock_db();
  // Absent: written, with its change.
  ASSERT_TRUE(g.put_record_over(Collection::Pedidos, "7", "{\"q\":1}", std::nullopt));
  EXPECT_EQ(last_change_number(), 1u);
  // Identical to the stored bytes: nothing written, no change.
  ASSERT_TRUE(g.put_record_over(Collection::Pedidos, "7", "{\"q\":1}", "{\"q\":1}"));
  EXPECT_EQ(last_change_number(), 1u);
  EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM escritas"), 1);
  // Different: replaced, with its change.
  ASSERT_TRUE(g.put_record_over(Collection::Pedidos, "7", "{\"q\":2}", "{\"q\":1}"));
  EXPECT_EQ(last_change_number(), 2u);
  EXPECT_EQ(**g.get_record(Collection::Pedidos, "7"), "{\"q\":2}");
  // 7 is the number of Pedidos. One row after two writes means that the second replaced the first
  // instead of adding to it.
  EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM registros WHERE col = 7"), 1);
  // Same checks, in the same order, as put_record.
  const std::string too_large(3073, ' ');
  EXPECT_EQ(g.put_record_over(Collection::Pedidos, "bad id", too_large, std::nullopt).error(), DbError::TooLarge);
  EXPECT_EQ(g.put_record_over(Collection::Pedidos, "bad id", "{}", std::nullopt).error(), DbError::InvalidId);
  EXPECT_EQ(last_change_number(), 2u);
}

// Many threads taking the lock in turn: every increment made under it stays.
TEST_F(StoreTest, LockExcludesUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = lock_db();
        // The counter is a plain long, and its read and write are kept apart on purpose. If two
        // threads were ever inside together, both could read the same value and one increment
        // would be lost. The yield widens that gap in one round of 64, and the total must still be
        // 8 × 20000 = 160000.
        long seen = counter;
        if (i % 64 == 0) std::this_thread::yield();  // hold it a little longer now and then
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST_F(StoreTest, RewriteMovesRecordToEndOfListing) {
  put(Collection::Produtos, "a", "{\"v\":1}");
  put(Collection::Produtos, "b", "{\"v\":1}");
  put(Collection::Produtos, "c", "{\"v\":1}");
  put(Collection::Categorias, "x", "{}");
  EXPECT_EQ(ids(Collection::Produtos), (std::vector<std::string>{"a", "b", "c"}));
  // A changed write inserts the row anew, so the record goes behind the others: a, b, c becomes b,
  // c, a. Whoever relies on the listing order gets the order of last change, not of creation.
  put(Collection::Produtos, "a", "{\"v\":2}");
  EXPECT_EQ(ids(Collection::Produtos), (std::vector<std::string>{"b", "c", "a"}));
  // An unchanged write leaves the order alone.
  put(Collection::Produtos, "b", "{\"v\":1}");
  // Had the identical write of "b" moved it, the order would now be c, a, b.
  auto recs = lock_db().list_records(Collection::Produtos);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 3u);
  EXPECT_EQ((*recs)[2], (std::pair<std::string, std::string>{"a", "{\"v\":2}"}));
  EXPECT_EQ((*recs)[0].first, "b");
  // A collection without records gives an empty list, not an error.
  EXPECT_TRUE(lock_db().list_ids(Collection::Reservas)->empty());
}

TEST_F(StoreTest, SizeLimitComesBeforeIdCheck) {
  // 3070 letters and two quotes make 3072 bytes, the largest record accepted. The extra space in
  // the cases below makes it 3073.
  const std::string at_limit = "\"" + std::string(3070, 'x') + "\"";
  ASSERT_EQ(at_limit.size(), 3072u);
  auto g = lock_db();
  EXPECT_TRUE(g.put_record(Collection::Clientes, "ok", at_limit));
  struct Case {
    std::string id;
    std::string json;
    DbError e;
  };
  // The second and third cases break both rules and must report TooLarge, so the size check has to
  // stay ahead of the id check.
  const Case cases[] = {
      {"ok", at_limit + " ", DbError::TooLarge},
      {"bad id", at_limit + " ", DbError::TooLarge},
      {"", at_limit + " ", DbError::TooLarge},
      {"bad id", "{}", DbError::InvalidId},
      {std::string(16, 'a'), "{}", DbError::InvalidId},
  };
  for (const auto& c : cases) {
    auto r = g.put_record(Collection::Clientes, c.id, c.json);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.e) << c.id;
  }
  // The one change is that of the accepted write; the five refused ones posted nothing.
  EXPECT_EQ(last_change_number(), 1u);
  EXPECT_EQ(**g.get_record(Collection::Clientes, "ok"), at_limit);
}

TEST_F(StoreTest, InvalidIdsRunNoSql) {
  // With the table gone every statement would fail with Storage; an invalid
  // id must be refused before that.
  SideConnection s(db_file());
  s.exec("DROP TABLE registros");
  auto g = lock_db();
  for (const std::string& id : std::vector<std::string>{"", "a/b", "a b", "\xc3\xa9", std::string(16, '1')}) {
    auto r = g.get_record(Collection::Usuarios, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DbError::InvalidId) << id;
    auto t = g.get_record_text(Collection::Usuarios, id);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), DbError::InvalidId) << id;
    auto d = g.delete_record(Collection::Usuarios, id);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), DbError::InvalidId) << id;
    auto p = g.put_record(Collection::Usuarios, id, "{}");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), DbError::InvalidId) << id;
  }
  EXPECT_EQ(last_change_number(), 0u);
  // This is the control for the loop above: a valid id does reach SQL and fails with Storage,
  // which proves that the table is gone and that the InvalidId results came earlier.
  auto ok_id = g.get_record(Collection::Usuarios, "u1");
  ASSERT_FALSE(ok_id);
  EXPECT_EQ(ok_id.error(), DbError::Storage);
}

TEST_F(StoreTest, FailedWriteKeepsOldRecordAndPostsNoChange) {
  put(Collection::Pedidos, "7", "{\"v\":1}");
  SideConnection s(db_file());
  // RAISE(ABORT) undoes the failing statement but leaves an open transaction open, so ending it is
  // up to the store. It also stops the insert half of a replacement, which would lose the old
  // record if its removal were kept.
  s.exec("CREATE TRIGGER falha BEFORE INSERT ON registros BEGIN SELECT RAISE(ABORT, 'insercao recusada'); END;");
  // Taken before the failing write, so that the log checked below starts here and holds nothing
  // from earlier steps.
  auto from = testing::log_cursor();
  {
    auto g = lock_db();
    auto r = g.put_record(Collection::Pedidos, "7", "{\"v\":2}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DbError::Storage);
    EXPECT_EQ(**g.get_record(Collection::Pedidos, "7"), "{\"v\":1}");
  }
  auto log = testing::log_since(from);
  EXPECT_NE(log.find("WARN  [db] erro no banco: insercao recusada\n"), std::string::npos) << log;
  // The second search starts one byte after the first match, so finding nothing means that the
  // message was logged exactly once.
  EXPECT_EQ(log.find("erro no banco", log.find("erro no banco") + 1), std::string::npos) << "logged once: " << log;
  EXPECT_EQ(last_change_number(), 1u);
  // The side connection sees the old row too: nothing was left half-done or open.
  EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM registros WHERE id = '7' AND json = CAST('{\"v\":1}' AS BLOB)"), 1);
  s.exec("DROP TRIGGER falha");
  // With the trigger gone the same write succeeds, so the failure left the store's connection
  // usable. Its change is number 2, with no number spent on the failed attempt.
  put(Collection::Pedidos, "7", "{\"v\":3}");
  EXPECT_EQ(get(Collection::Pedidos, "7"), "{\"v\":3}");
  EXPECT_EQ(last_change_number(), 2u);
}

TEST_F(StoreTest, ValuesOfTheWrongStorageTypeAreErrors) {
  put(Collection::Grupos, "g1", "{}");
  SideConnection s(db_file());
  // 4 is the number of Grupos. The quoted literal is stored as text, because a BLOB column does
  // not convert what it is given, and the store accepts only blobs as record bytes.
  s.exec("INSERT INTO registros (col, id, json) VALUES (4, 'g2', '{\"texto\":1}')");
  auto g = lock_db();
  auto r = g.get_record(Collection::Grupos, "g2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::Storage);
  // One bad row fails the whole listing: no partial list.
  auto l = g.list_records(Collection::Grupos);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), DbError::Storage);
  // Listing ids does not depend on the json column, so the bad row does no harm until an id itself
  // has the wrong type. A TEXT column leaves a blob as it is, so the next insert creates such an
  // id.
  EXPECT_TRUE(g.list_ids(Collection::Grupos));
  s.exec("INSERT INTO registros (col, id, json) VALUES (4, X'4142', X'7B7D')");  // a blob id
  EXPECT_FALSE(g.list_ids(Collection::Grupos));
}

TEST_F(StoreTest, TextReadsTreatInvalidUtf8AsAbsent) {
  // The byte 0xFF never occurs in valid UTF-8. The store takes it without complaint, since records
  // are bytes to it; the check is made by the text reads.
  const std::string bad = "{\"n\":\"\xff\"}";
  put(Collection::Usuarios, "u1", bad);
  put(Collection::Usuarios, "u2", "{\"n\":\"ok\"}");
  auto g = lock_db();
  EXPECT_EQ(**g.get_record(Collection::Usuarios, "u1"), bad);
  auto t = g.get_record_text(Collection::Usuarios, "u1");
  // The result has two layers: the outer one says that the read worked, the inner one is empty
  // because there is no usable text. Testing just the outer layer would take this record for a
  // present one.
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  EXPECT_EQ(**g.get_record_text(Collection::Usuarios, "u2"), "{\"n\":\"ok\"}");
}

TEST_F(StoreTest, ConfigHelpers) {
  EXPECT_EQ(config_get("tls"), std::nullopt);
  // config_put returns an error message, so nullopt is success. A record that is too large and an
  // invalid id get the same message, and the caller cannot tell them apart.
  EXPECT_EQ(config_put("receptor", "{\"freq\":433920000}"), std::nullopt);
  EXPECT_EQ(config_get("receptor"), "{\"freq\":433920000}");
  EXPECT_EQ(config_put("receptor", std::string(4000, ' ')), "falha ao gravar o banco de dados");
  EXPECT_EQ(config_put("bad id", "{}"), "falha ao gravar o banco de dados");
  // An invalid id reads as nullopt, just like an absent record. Callers that need the difference
  // use config_read.
  EXPECT_EQ(config_get("bad id"), std::nullopt);
  // Unchanged config writes post nothing.
  auto before = last_change_number();
  EXPECT_EQ(config_put("receptor", "{\"freq\":433920000}"), std::nullopt);
  EXPECT_EQ(last_change_number(), before);

  put(Collection::Usuarios, "u1", "{\"name\":\"Ana\"}");
  put(Collection::Usuarios, "u2", "{\"name\":\"\xfe\"}");
  EXPECT_EQ(get_usuario("u1"), "{\"name\":\"Ana\"}");
  // The record exists, but it is not valid UTF-8, so it reads as absent, like the missing "u3" and
  // the invalid id "../x".
  EXPECT_EQ(get_usuario("u2"), std::nullopt);
  EXPECT_EQ(get_usuario("u3"), std::nullopt);
  EXPECT_EQ(get_usuario("../x"), std::nullopt);

  put(Collection::Config, "setup", "{\"x\":1}");
  delete_setup_record();
  EXPECT_EQ(config_get("setup"), std::nullopt);
  EXPECT_TRUE(read_change(last_change_number())->deleted);
}

TEST_F(StoreTest, ConfigReadTellsAbsentFromError) {
  // The starting value shows that Absent leaves the caller's string alone, so a default set
  // beforehand survives.
  std::string out = "untouched";
  EXPECT_EQ(config_read("identidade", out), ConfigRead::Absent);
  EXPECT_EQ(out, "untouched");
  ASSERT_EQ(config_put("identidade", "{\"chave\":\"ab\"}"), std::nullopt);
  EXPECT_EQ(config_read("identidade", out), ConfigRead::Found);
  EXPECT_EQ(out, "{\"chave\":\"ab\"}");
  // Stored bytes that are not text are not "absent": a caller must not overwrite them.
  put(Collection::Config, "nuvem", "{\"u\":\"\xff\"}");
  EXPECT_EQ(config_read("nuvem", out), ConfigRead::Error);
  EXPECT_EQ(config_get("nuvem"), std::nullopt);
  // An id that can never exist is an Error too, not Absent.
  EXPECT_EQ(config_read("bad/id", out), ConfigRead::Error);

  SideConnection s(db_file());
  s.exec("DROP TABLE registros");
  // The record was Found a moment ago. With the table gone the answer must be Error, while
  // config_get gives the same nullopt as for a record never written.
  EXPECT_EQ(config_read("identidade", out), ConfigRead::Error);
  EXPECT_EQ(config_get("identidade"), std::nullopt);
}

TEST_F(StoreTest, IsInitializedStaysTrue) {
  EXPECT_FALSE(is_initialized());
  // Asked twice because a "no" must not be remembered: the init record written next has to turn
  // the answer to true.
  EXPECT_FALSE(is_initialized());
  ASSERT_EQ(config_put("init", "{}"), std::nullopt);
  EXPECT_TRUE(is_initialized());
  ASSERT_TRUE(lock_db().delete_record(Collection::Config, "init"));
  // A "yes" is remembered: the record is gone and the answer stays true.
  EXPECT_TRUE(is_initialized());
}

TEST_F(StoreTest, IsInitializedTakesStoreErrorAsInstalled) {
  SideConnection s(db_file());
  s.exec("DROP TABLE registros");
  // A store that cannot be read must not pass for a new, empty installation.
  EXPECT_TRUE(is_initialized());
}

TEST_F(StoreTest, StatementCacheKeepsSixteen) {
  SideConnection s(db_file());
  // The cache prepares its statements on the side connection. Being declared after it, the cache
  // is destroyed first, while the connection is still open.
  dbi::StatementCache cache(s.get(), 16);
  std::vector<std::string> sqls;
  // Seventeen different texts, "SELECT 0" to "SELECT 16", are one more than the cache holds.
  for (int i = 0; i < 17; ++i) sqls.push_back("SELECT " + std::to_string(i));
  sqlite3_stmt* first = cache.acquire(sqls[0]);
  ASSERT_NE(first, nullptr);
  for (int i = 1; i < 16; ++i) ASSERT_NE(cache.acquire(sqls[i]), nullptr);
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_EQ(cache.acquire(sqls[0]), first);  // a hit, now the most recent
  ASSERT_NE(cache.acquire(sqls[16]), nullptr);  // drops "SELECT 1", the least recent
  EXPECT_EQ(cache.size(), 16u);
  // The same pointer again means that the hit above saved this statement. Had the cache dropped by
  // order of arrival, "SELECT 0" would have been the one to go.
  EXPECT_EQ(cache.acquire(sqls[0]), first);
  // SQL that does not compile gives a null pointer and takes no place in the cache.
  EXPECT_EQ(cache.acquire("SELEC nada"), nullptr);
  EXPECT_EQ(cache.size(), 16u);
}

TEST_F(StoreTest, WriteInsideAnOpenTransactionNests) {
  // Our own connection's writes must also work as part of a larger
  // transaction (the history uses this): checked with the raw helper.
  SideConnection s(db_file());
  // SQLite refuses a BEGIN inside an open transaction, so the inner begin below can succeed only
  // by nesting, as a named savepoint does.
  ASSERT_EQ(dbi::exec(s.get(), "BEGIN"), SQLITE_OK);
  dbi::Txn inner(s.get(), "interna");
  ASSERT_EQ(inner.begin(), SQLITE_OK);
  s.exec("INSERT INTO registros VALUES (1, 'x', X'7B7D')");
  // Takes back row 'x' alone. An ordinary ROLLBACK would have ended the outer transaction as well,
  // which the autocommit check rules out: it gives 0 while a transaction is open.
  inner.rollback();
  EXPECT_EQ(sqlite3_get_autocommit(s.get()), 0);  // the outer one is still open
  dbi::Txn inner2(s.get(), "interna");
  ASSERT_EQ(inner2.begin(), SQLITE_OK);
  s.exec("INSERT INTO registros VALUES (1, 'y', X'7B7D')");
  // Ends just the inner level. Other connections see row 'y' after the outer COMMIT on the next
  // line.
  ASSERT_EQ(inner2.commit(), SQLITE_OK);
  ASSERT_EQ(dbi::exec(s.get(), "COMMIT"), SQLITE_OK);
  EXPECT_EQ(s.query_i64("SELECT COUNT(*) FROM registros WHERE col = 1"), 1);
  // Read through the store's own connection: col 1 is Produtos, and of the two inserts just 'y'
  // lasted.
  EXPECT_EQ(ids(Collection::Produtos), (std::vector<std::string>{"y"}));
}

}  // namespace
}  // namespace local_server
