// Opening the store with the application's own migrations.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <fstream>
#include <thread>

#include "store/damage_check.h"
#include "store/db.h"
#include "store/migration_runner.h"
#include "store/migrations.h"
#include "support/process.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace open_test {

using namespace halvesta;
using namespace halvesta::store;
using halvesta::testing::scalar;
using halvesta::testing::TempDir;

namespace {

std::size_t backups_in_folder(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().native().starts_with("projects.backup-before-");
  return n;
}

// A new store with `sql` run on it, all of it in the file.
void make_store(const std::filesystem::path& file, const std::string& sql) {
  Store made = Store::open(file);
  made.lease().exec(sql + "; PRAGMA wal_checkpoint(TRUNCATE)");
  made.close();
}

}  // namespace

TEST(StoreOpenSchema, ANewDataRootGetsTheWholeSchemaAndAReopenAppliesNothing) {
  TempDir root("halvesta-root");
  const auto file = root / kDatabaseFileName;
  std::string ledger;
  {
    Store store = Store::open(file);
    EXPECT_EQ(store.path(), file);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(root / "projects.sqlite-wal"));
    EXPECT_EQ(scalar(store, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(store, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM schema_migrations WHERE success = 1 AND execution_time >= 0"),
              "47");
    EXPECT_EQ(scalar(store, "SELECT MAX(version) FROM schema_migrations"), "49");
    Lease db = store.lease();
    Statement st = db.prepare("SELECT version, description, checksum FROM schema_migrations ORDER BY version");
    for (const Migration& m : migrations()) {
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.int64("version"), m.version);
      EXPECT_EQ(st.text("description"), m.description);
      EXPECT_EQ(st.blob("checksum"), migration_checksum(m.sql));
    }
    EXPECT_FALSE(st.step());
  }
  EXPECT_EQ(backups_in_folder(root.path()), 0u);
  const std::string ledger_sql =
      "SELECT group_concat(version || '|' || installed_on || '|' || execution_time, ',') FROM schema_migrations";
  ledger = scalar(Store::open_pool(file), ledger_sql);

  Store again = Store::open(file);
  EXPECT_EQ(scalar(again, ledger_sql), ledger);
  EXPECT_EQ(backups_in_folder(root.path()), 0u);
  EXPECT_EQ(scalar(again, "PRAGMA foreign_keys"), "1");
}

TEST(StoreOpenSchema, AnUpgradeAcrossTheTableRebuildsKeepsEveryReference) {
  TempDir root("halvesta-upgrade");
  const auto file = root / kDatabaseFileName;
  OpenOptions older;
  older.migrations = migrations().first(33);
  Store::open(file, older).close();
  Store::open_pool(file).lease().exec(R"(
    INSERT INTO projects (id, title, created_at, updated_at) VALUES ('p1', 'Walk', 't', 't');
    INSERT INTO photos (id, project_id, import_index, original_path, filename, file_size, content_sha256, width,
                        height, thumbnail_path, preview_path, created_at)
    VALUES ('a', 'p1', 1, '/a.jpg', 'a.jpg', 1, 'h1', 10, 10, '/t/a', '/p/a', 't'),
           ('b', 'p1', 2, '/b.jpg', 'b.jpg', 1, 'h2', 10, 10, '/t/b', '/p/b', 't');
    INSERT INTO photo_decisions (project_id, photo_id, status, updated_at)
    VALUES ('p1', 'a', 'keep', 't'), ('p1', 'b', 'reject', 't');
    INSERT INTO sequence_items VALUES ('p1', 'a', 0, 't');
    INSERT INTO comparison_events (id, project_id, left_photo_id, right_photo_id, created_at)
    VALUES ('c1', 'p1', 'a', 'b', 't');
    INSERT INTO boards (id, project_id, created_at, updated_at) VALUES ('b1', 'p1', 't', 't');
    INSERT INTO canvas_nodes (id, board_id, node_type, created_at, updated_at) VALUES ('n1', 'b1', 'text', 't', 't');
    INSERT INTO board_annotations (id, board_id, anchor_type, node_id, body, created_at)
    VALUES ('an1', 'b1', 'node', 'n1', 'look here', 't');
  )");

  Store store = Store::open(file);
  EXPECT_EQ(scalar(store, "SELECT MAX(version) FROM schema_migrations"), "49");
  EXPECT_EQ(backups_in_folder(root.path()), 1u);
  // With foreign keys on, the rebuilds would have cleared or refused these references.
  EXPECT_EQ(scalar(store, "SELECT node_id FROM board_annotations WHERE id = 'an1'"), "n1");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM photo_decisions"), "2");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sequence_items"), "1");
  EXPECT_EQ(scalar(store,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name = 'photos' "
                     "AND instr(sql, 'UNIQUE(project_id, content_sha256)') > 0"),
            "0");
  EXPECT_EQ(scalar(store, "PRAGMA foreign_keys"), "1");
  // The older photos got their assets at the end of the open.
  EXPECT_EQ(scalar(store, "SELECT group_concat(photo_id || '>' || asset_id, ',') FROM asset_aliases"), "a>a,b>b");
}

// The opening holds an exclusive lock of "projects.sqlite.open-lock" beside the store, so an
// opening elsewhere (another process, here another descriptor of the lock file) waits for it.
TEST(StoreOpenSchema, AnOpeningWaitsWhileAnotherHoldsTheFoldersLock) {
  TempDir root("halvesta-root");
  const auto file = root / kDatabaseFileName;
  const auto lock_file = root / "projects.sqlite.open-lock";
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> opened{false};
  std::thread opening([&] {
    Store store = Store::open(file);
    opened = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(opened.load());
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing was created while it waited
  ::close(held);
  opening.join();
  EXPECT_TRUE(opened.load());
  // Released once open: the lock can be taken again at once.
  const int again = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

// A file that is not a sound store is told at the opening and left as it was found.
TEST(StoreOpenDamage, AnEmptyFileOrAMalformedStoreIsRefusedAndLeftAsItIs) {
  namespace fs = std::filesystem;
  const auto opening_fails = [](const fs::path& file) {
    try {
      Store::open(file);
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "DATABASE");
      return e.message();
    }
    ADD_FAILURE() << "opened";
    return std::string();
  };
  {
    TempDir root("halvesta-root");
    const auto file = root / kDatabaseFileName;
    std::ofstream{file};
    EXPECT_EQ(opening_fails(file),
              "本地数据库操作失败：数据库文件为空（0 字节），不是可用的项目库；未用新的空库替换它");
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_FALSE(fs::exists(root / "projects.sqlite-wal"));
  }
  {
    TempDir root("halvesta-root");
    const auto file = root / kDatabaseFileName;
    {
      Store store = Store::open(file);
      Lease db = store.lease();
      db.exec("CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
              "INSERT INTO filler SELECT randomblob(300) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // A page in the middle of the file overwritten with garbage.
    const auto size = fs::file_size(file);
    ASSERT_GT(size, 100u * 4096u);
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
      f << std::string(4096, '\x5a');
    }
    const std::string message = opening_fails(file);
    EXPECT_TRUE(message.starts_with("本地数据库操作失败：数据库文件已损坏，未打开：")) << message;
    EXPECT_EQ(fs::file_size(file), size);
  }
}

// The damage check left to the caller: the opening goes on and the check beside it tells the same
// damage as an opening that checks; an upgrade still refuses the damaged file before it writes a
// backup or migrates. A sound file passes the check.
TEST(StoreOpenDamage, ACheckLeftToTheCallerTellsTheSameDamageAndAnUpgradeStillRefusesIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::size_t made_with;  // migrations the store was made with
    bool damaged;
    bool opens;  // with the check left to the caller
  };
  const Case cases[] = {
      {"damaged, current", migrations().size(), true, true},
      {"damaged, upgrade pending", 33, true, false},
      {"sound, current", migrations().size(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("halvesta-root");
    const auto file = root / kDatabaseFileName;
    {
      OpenOptions made;
      made.migrations = migrations().first(c.made_with);
      Store store = Store::open(file, made);
      store.lease().exec(
          "CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
          "INSERT INTO filler SELECT randomblob(300) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
      store.close();
    }
    const auto size = fs::file_size(file);
    if (c.damaged) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
      f << std::string(4096, '\x5a');
    }
    const std::optional<AppError> damage = damage_of(file);
    EXPECT_EQ(damage.has_value(), c.damaged);
    if (damage) {
      EXPECT_EQ(damage->code(), "DATABASE");
      EXPECT_TRUE(damage->message().starts_with("本地数据库操作失败：数据库文件已损坏，未打开：")) << damage->message();
      try {
        Store::open(file);
        ADD_FAILURE() << "opened";
      } catch (const AppError& e) {
        EXPECT_EQ(e.message(), damage->message());
      }
    }
    try {
      open_checking_damage_later(file).close();
      EXPECT_TRUE(c.opens);
    } catch (const AppError& e) {
      EXPECT_FALSE(c.opens) << e.message();
      ASSERT_TRUE(damage);
      EXPECT_EQ(e.message(), damage->message());
    }
    EXPECT_EQ(backups_in_folder(root.path()), 0u);
    EXPECT_EQ(fs::file_size(file), size);
  }
}

// While the check beside the store runs, reads go on and a write that changes rows waits for its
// verdict, holding the connection: a damaged file refuses it (rolled back, nothing of it in the
// file), the caller queued behind it and every later lease with the damage itself; a sound file
// lets it commit before the caller behind it reads.
TEST(StoreOpenDamage, WritesWaitForTheCheckBesideTheStoreAndADamagedFileRefusesEveryOne) {
  namespace fs = std::filesystem;
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    TempDir root("halvesta-root");
    const auto file = root / kDatabaseFileName;
    make_store(file,
               "CREATE TABLE t(x); CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
               "FROM n WHERE i<2000) INSERT INTO filler SELECT randomblob(300) FROM n");
    if (damaged) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2 / 4096 * 4096));
      f << std::string(4096, '\x5a');
    }
    Store store = open_checking_damage_later(file);
    // Neither a read nor a transaction that changes nothing waits for the verdict.
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM t"), "0");
    {
      Lease db = store.lease();
      Transaction tx(db);
      tx.commit();
    }
    std::optional<AppError> write_error, read_error;
    std::atomic<bool> written = false;
    std::string read;
    std::thread writer, reader;
    {
      Lease held = store.lease();
      writer = std::thread([&] {
        try {
          Lease db = store.lease();
          db.exec("INSERT INTO t VALUES (1)");
          written = true;
        } catch (const AppError& e) {
          write_error = e;
        }
      });
      ASSERT_TRUE(halvesta::testing::wait_for([&] { return store.queued() == 1; }, std::chrono::seconds(20)));
    }
    // The writer has the connection now; the reader queues behind it.
    reader = std::thread([&] {
      try {
        read = scalar(store, "SELECT COUNT(*) FROM t");
      } catch (const AppError& e) {
        read_error = e;
      }
    });
    ASSERT_TRUE(halvesta::testing::wait_for([&] { return store.queued() == 1; }, std::chrono::seconds(20)))
        << written << (write_error ? write_error->message() : "") << (read_error ? read_error->message() : "") << read;
    EXPECT_FALSE(written);
    const std::optional<AppError> damage = check_damage_beside(store);
    writer.join();
    reader.join();
    EXPECT_EQ(damage.has_value(), damaged);
    if (damaged) {
      ASSERT_TRUE(write_error && read_error);
      EXPECT_FALSE(written);
      EXPECT_TRUE(damage->message().starts_with("本地数据库操作失败：数据库文件已损坏，未打开：")) << damage->message();
      EXPECT_EQ(write_error->message(), damage->message());
      EXPECT_EQ(read_error->message(), damage->message());
      try {
        store.lease();
        ADD_FAILURE() << "leased";
      } catch (const AppError& e) {
        EXPECT_EQ(e.message(), damage->message());
      }
      ConnectionOptions read_only;
      read_only.read_only = true;
      read_only.create = false;
      EXPECT_EQ(scalar(Store::open_pool(file, read_only), "SELECT COUNT(*) FROM t"), "0");
    } else {
      EXPECT_TRUE(written) << (write_error ? write_error->message() : "");
      EXPECT_EQ(read, "1");
      EXPECT_FALSE(store.damage_verdict());
    }
  }
}

// Every kind of write waits for the check beside the store, not only those the update hook sees: a
// WITHOUT ROWID table's rows and a whole-table delete are counted by SQLite only once committed.
// Each waits in the commit and is refused with the damage, nothing of it kept; a transaction that
// changed nothing goes on at once.
TEST(StoreOpenDamage, EveryKindOfWriteWaitsForTheCheckAndAnEmptyTransactionDoesNot) {
  struct Case {
    const char* name;
    std::function<void(Lease&)> write;
    bool waits;
  };
  const auto autocommit = [](const char* sql) { return [sql](Lease& db) { db.exec(sql); }; };
  const Case cases[] = {
      {"a rowid table's insert", autocommit("INSERT INTO r VALUES (3)"), true},
      {"a WITHOUT ROWID table's insert", autocommit("INSERT INTO w VALUES (3, 3)"), true},
      {"a WITHOUT ROWID table's update", autocommit("UPDATE w SET v = 9 WHERE k = 1"), true},
      {"a whole-table delete", autocommit("DELETE FROM r"), true},
      {"a WITHOUT ROWID table's whole-table delete", autocommit("DELETE FROM w"), true},
      {"a transaction writing both tables",
       [](Lease& db) {
         Transaction tx(db);
         db.exec("INSERT INTO w VALUES (3, 3)");
         db.exec("DELETE FROM r");
         tx.commit();
       },
       true},
      {"a transaction changing nothing",
       [](Lease& db) {
         Transaction tx(db);
         db.exec("UPDATE r SET x = 0 WHERE 0");
         db.exec("DELETE FROM w WHERE k > 100");
         tx.commit();
       },
       false},
  };
  const char* const kept = "SELECT (SELECT group_concat(x) FROM r) || ';' || (SELECT group_concat(k || v) FROM w)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("halvesta-root");
    const auto file = root / kDatabaseFileName;
    make_store(file,
               "CREATE TABLE r(x); CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID; "
               "INSERT INTO r VALUES (1), (2); INSERT INTO w VALUES (1, 1), (2, 2)");
    Store store = open_checking_damage_later(file);
    std::optional<AppError> error;
    std::atomic<bool> done = false;
    std::thread writer([&] {
      try {
        Lease db = store.lease();
        c.write(db);
      } catch (const AppError& e) {
        error = e;
      }
      done = true;
    });
    ASSERT_TRUE(halvesta::testing::wait_for([&] { return done || store.awaiting_verdict() == 1; },
                                            std::chrono::seconds(20)));
    EXPECT_EQ(done.load(), !c.waits) << (error ? error->message() : "");
    const AppError damage = AppError::database("数据库文件已损坏，未打开：page 7 is never used");
    store.damage_checked(damage);
    writer.join();
    EXPECT_EQ(store.awaiting_verdict(), 0u);
    if (c.waits) {
      EXPECT_EQ(error ? error->message() : "answered ok", damage.message());
      ConnectionOptions read_only;
      read_only.read_only = true;
      read_only.create = false;
      EXPECT_EQ(scalar(Store::open_pool(file, read_only), kept), "1,2;11,22");
    } else {
      EXPECT_FALSE(error) << error->message();
    }
  }
}

// An edit's lease waits for the check's verdict in its place in line without the connection: reads
// and transactions that write nothing are answered meanwhile, the edits then commit in the order
// they came, and a damaged file refuses each of them with the damage, nothing of them kept.
TEST(StoreOpenDamage, AnEditWaitingForTheCheckHoldsNoReadAndTheEditsKeepTheirOrder) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    TempDir root("halvesta-root");
    const auto file = root / kDatabaseFileName;
    make_store(file, "CREATE TABLE t(x INTEGER PRIMARY KEY, v)");
    Store store = open_checking_damage_later(file);
    const auto edit = [&](const char* value, std::optional<AppError>& error) {
      return std::thread([&store, value, &error] {
        try {
          Lease db = store.write_lease();
          Transaction tx(db);
          db.prepare("INSERT INTO t(v) VALUES (?)").bind(1, value).run();
          tx.commit();
        } catch (const AppError& e) {
          error = e;
        }
      });
    };
    std::optional<AppError> first_error, second_error;
    std::thread first = edit("first", first_error);
    ASSERT_TRUE(halvesta::testing::wait_for([&] { return store.awaiting_verdict() == 1; }, std::chrono::seconds(20)));
    std::thread second = edit("second", second_error);
    ASSERT_TRUE(halvesta::testing::wait_for([&] { return store.awaiting_verdict() == 2; }, std::chrono::seconds(20)));
    // Neither edit holds the connection: a read, a read in a transaction and a transaction that
    // changes nothing all go on before the verdict.
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM t"), "0");
    {
      Lease db = store.lease();
      Transaction read(db, Transaction::Mode::Deferred);
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), "0");
      read.commit();
      Transaction nothing(db);
      db.exec("DELETE FROM t WHERE x < 0");
      nothing.commit();
    }
    EXPECT_EQ(store.awaiting_verdict(), 2u);
    const AppError damage = AppError::database("数据库文件已损坏，未打开：page 3 is never used");
    store.damage_checked(damaged ? std::optional<AppError>(damage) : std::nullopt);
    first.join();
    second.join();
    EXPECT_EQ(store.awaiting_verdict(), 0u);
    if (damaged) {
      EXPECT_EQ(first_error ? first_error->message() : "committed", damage.message());
      EXPECT_EQ(second_error ? second_error->message() : "committed", damage.message());
      ConnectionOptions read_only;
      read_only.read_only = true;
      read_only.create = false;
      EXPECT_EQ(scalar(Store::open_pool(file, read_only), "SELECT COUNT(*) FROM t"), "0");
    } else {
      EXPECT_FALSE(first_error || second_error);
      EXPECT_EQ(scalar(store, "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY x)"), "first,second");
    }
  }
}

// Once the check has passed, an edit's lease is any other lease: no wait, served in its turn.
TEST(StoreOpenDamage, AnEditAfterTheVerdictTakesTheConnectionAtOnce) {
  TempDir root("halvesta-root");
  const auto file = root / kDatabaseFileName;
  make_store(file, "CREATE TABLE t(x)");
  Store store = open_checking_damage_later(file);
  EXPECT_FALSE(check_damage_beside(store));
  {
    Lease db = store.write_lease();
    db.exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(store.awaiting_verdict(), 0u);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM t"), "1");
}

// A statement that meets the damaged page before the check's verdict waits for it and is answered
// with the damage as the check tells it, not with SQLite's own "database disk image is malformed":
// on the store's connection, and on a read's own connection beside the lease.
TEST(StoreOpenDamage, AStatementMeetingTheDamageBeforeTheVerdictIsAnsweredWithIt) {
  namespace fs = std::filesystem;
  const char* const sum = "SELECT sum(length(x)) FROM filler";
  struct Case {
    const char* name;
    std::function<void(Store&)> read;
  };
  const Case cases[] = {
      {"on the lease", [&](Store& store) { scalar(store, sum); }},
      {"beside the lease",
       [&](Store& store) {
         Lease db = store.lease();
         ReadBeside beside(db, 1024, true, [&](Lease& own) {
           ASSERT_NE(own.raw(), db.raw());
           own.exec(sum);
         });
         beside.finish();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("halvesta-root");
    const auto file = root / kDatabaseFileName;
    make_store(file,
               "CREATE TABLE t(x); CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
               "FROM n WHERE i<2000) INSERT INTO filler SELECT randomblob(300) FROM n");
    // The filler table's root page overwritten: every read of the table meets it.
    std::int64_t root_page = 0, page_size = 0;
    {
      Store s = Store::open_pool(file);
      root_page = std::stoll(scalar(s, "SELECT rootpage FROM sqlite_master WHERE name = 'filler'"));
      page_size = std::stoll(scalar(s, "PRAGMA page_size"));
      s.close();
    }
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>((root_page - 1) * page_size));
      f << std::string(static_cast<std::size_t>(page_size), '\x5a');
    }
    Store store = open_checking_damage_later(file);
    std::optional<AppError> error;
    std::thread reader([&] {
      try {
        c.read(store);
      } catch (const AppError& e) {
        error = e;
      }
    });
    ASSERT_TRUE(halvesta::testing::wait_for([&] { return error || store.awaiting_verdict() == 1; },
                                            std::chrono::seconds(20)));
    EXPECT_FALSE(error) << error->message();
    const std::optional<AppError> damage = check_damage_beside(store);
    reader.join();
    ASSERT_TRUE(damage && error);
    EXPECT_EQ(error->message(), damage->message());
    EXPECT_EQ(error->message().find("malformed (code"), std::string::npos);
  }
}

}  // namespace open_test
