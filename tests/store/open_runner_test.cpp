// Opening a store over small stand-in migrations: ledger, runner failures, pre-upgrade backup,
// the gates before an upgrade and the foreign-key window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <regex>
#include <vector>

#include "base/digest.h"
#include "store/database_files.h"
#include "store/db.h"
#include "store/migration_runner.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace open_runner_test {

using namespace halvesta;
using namespace halvesta::store;
using halvesta::testing::TempDir;

namespace {

// The tables the gates read, without the triggers and checks that would keep bad rows out,
// and with the photos constraint that the rebuild at version 37 removes.
constexpr const char* kCore =
    "CREATE TABLE projects (id TEXT PRIMARY KEY);\n"
    "CREATE TABLE photos (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),\n"
    "  content_sha256 TEXT NOT NULL, UNIQUE(project_id, content_sha256));\n"
    "CREATE INDEX idx_photos_hash ON photos(content_sha256);\n"
    "CREATE TABLE photo_decisions (project_id TEXT NOT NULL REFERENCES projects(id),\n"
    "  photo_id TEXT NOT NULL REFERENCES photos(id), status TEXT NOT NULL, PRIMARY KEY (project_id, photo_id));\n"
    "CREATE TABLE sequence_items (project_id TEXT NOT NULL REFERENCES projects(id),\n"
    "  photo_id TEXT NOT NULL REFERENCES photos(id), position INTEGER NOT NULL, PRIMARY KEY (project_id, photo_id));\n"
    "CREATE TABLE comparison_events (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),\n"
    "  left_photo_id TEXT NOT NULL REFERENCES photos(id), right_photo_id TEXT NOT NULL REFERENCES photos(id));\n";

// Rebuilds photos without the content constraint, copying the rows that `keep` selects.
std::string rebuild_photos(const std::string& keep = "1") {
  // The text in keep is pasted into the WHERE clause as it stands: "1" copies every row, while "id
  // <> 'p2'" loses that one photo. The other tables refer to photos by name, so after the rename
  // their references lead to the new table. The drop also takes idx_photos_hash with it, and
  // nothing here makes that index again.
  return "CREATE TABLE photos_new (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),\n"
         "  content_sha256 TEXT NOT NULL);\n"
         "INSERT INTO photos_new SELECT id, project_id, content_sha256 FROM photos WHERE " +
         keep +
         ";\n"
         "DROP TABLE photos;\n"
         "ALTER TABLE photos_new RENAME TO photos;\n";
}

// Owns the SQL texts that the migration records point into.
class Migrations {
 public:
  // Stores the SQL and the description first and then a record pointing at both. The texts sit in
  // a deque because push_back there leaves earlier elements where they are; in a vector, growth
  // would move the strings and leave the older records dangling. A copy of this object would still
  // point into its source, while a move hands the strings over in place, which is what lets
  // numbered return one by value.
  Migrations& add(int version, std::string sql, std::string description = "step") {
    texts_.push_back(std::move(sql));
    texts_.push_back(std::move(description));
    // The record takes the description before the SQL, the reverse of the order in which the two
    // were stored: the last text is the description, the one before it the SQL.
    list_.push_back({version, texts_.back(), texts_[texts_.size() - 2]});
    return *this;
  }
  std::span<const Migration> all() const { return list_; }
  // Counts records, not version numbers, and n must not exceed how many were added. The span looks
  // into list_, so a later add can invalidate it; finish adding before taking one.
  std::span<const Migration> first(std::size_t n) const { return std::span(list_).first(n); }

 private:
  std::deque<std::string> texts_;
  std::vector<Migration> list_;
};

// Version 1 is the core; every later version creates a table of its own.
Migrations numbered(int last) {
  // Versions run from 1 without a gap, so first(n) of the result ends exactly at version n. For
  // example numbered(3) holds the core, then t2 at version 2 and t3 at version 3.
  Migrations m;
  m.add(1, kCore, "fixture core");
  for (int v = 2; v <= last; ++v) m.add(v, "CREATE TABLE t" + std::to_string(v) + " (x);", "step " + std::to_string(v));
  return m;
}

AppError open_error(const std::filesystem::path& file, const OpenOptions& options) {
  try {
    Store::open(file, options);
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "open succeeded";
  return AppError("NONE", "");
}

// Leaves every other option at its default; a test that needs a hook sets it on the returned
// value.
OpenOptions with(std::span<const Migration> migrations) {
  OpenOptions o;
  o.migrations = migrations;
  return o;
}

// Matches on the start of the name alone, so an unfinished copy ending in .partial, or a journal
// beside a backup, is listed as well. Tests that expect an exact count rely on this to notice
// leftovers. Directory order is unspecified, hence the sort, which lets two listings be compared
// directly.
std::vector<std::string> backups_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().native().starts_with("projects.backup-before-")) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A plain connection, foreign keys off, for arranging rows the schema would refuse.
Store raw_pool(const std::filesystem::path& file) {
  ConnectionOptions plain;
  plain.foreign_keys = false;
  return Store::open_pool(file, plain);
}

// The same for a backup, kept in the journal mode it was written in.
Store backup_pool(const std::filesystem::path& file) {
  ConnectionOptions plain;
  plain.foreign_keys = false;
  plain.wal = false;
  return Store::open_pool(file, plain);
}

std::int64_t count_rows(const Store& store, const std::string& sql) { return halvesta::testing::scalar_int(store, sql); }

// The name is put between quotes without escaping, which suits the plain literals passed in here.
bool has_table(const Store& store, const std::string& name) {
  return count_rows(store, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + name + "'") > 0;
}

class StoreOpen : public ::testing::Test {
 protected:
  // Must stay declared before file: members are initialised in declaration order, and file is
  // built from this folder.
  TempDir dir{"halvesta-open"};
  std::filesystem::path file = dir / "projects.sqlite";
};

}  // namespace

// Compares each ledger row with the migration it came from, then opens the same file again and
// expects an unchanged ledger. A reopen that ran anything again would add rows, change a recorded
// time or leave a backup.
TEST_F(StoreOpen, ANewFileGetsEveryMigrationRecordedAndAReopenChangesNothing) {
  Migrations m = numbered(3);
  Store store = Store::open(file, with(m.all()));
  EXPECT_TRUE(backups_in(dir.path()).empty());
  {
    Lease db = store.lease();
    Statement fk = db.prepare("PRAGMA foreign_keys");
    fk.require_row();
    EXPECT_EQ(fk.int64_at(0), 1);
    Statement st = db.prepare(
        "SELECT version, description, success, checksum, execution_time, typeof(checksum) AS kind, installed_on "
        "FROM schema_migrations ORDER BY version");
    for (const Migration& mig : m.all()) {
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.int64("version"), mig.version);
      EXPECT_EQ(st.text("description"), mig.description);
      EXPECT_EQ(st.int64("success"), 1);
      EXPECT_EQ(st.text("kind"), "blob");
      // The checksum is the SHA-384 digest of the SQL text, stored as raw bytes and not as hex:
      // 384 bits are the 48 bytes checked next. Any edit to the text of an applied migration
      // therefore changes it, which is how a modified migration is told.
      EXPECT_EQ(st.blob("checksum"), base::sha384_bytes(mig.sql));
      EXPECT_EQ(st.blob("checksum").size(), 48u);
      EXPECT_GE(st.int64("execution_time"), 0);
      EXPECT_FALSE(st.text("installed_on").empty());
    }
    // One step past the last migration finds nothing, so the ledger has no additional rows.
    EXPECT_FALSE(st.step());
  }
  // Joins version and execution time into one string, so that a single comparison covers the whole
  // ledger.
  const std::string ledger_sql = "SELECT group_concat(version || ':' || execution_time, ',') FROM schema_migrations";
  std::string before;
  {
    Lease db = store.lease();
    Statement st = db.prepare(ledger_sql);
    st.require_row();
    before = st.text_at(0);
  }
  // The leases above ended with their blocks, so each was given back before the store that lent it
  // is closed.
  store.close();

  Store again = Store::open(file, with(m.all()));
  Lease db = again.lease();
  Statement st = db.prepare(ledger_sql);
  st.require_row();
  EXPECT_EQ(st.text_at(0), before);
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

TEST_F(StoreOpen, ALedgerWithoutASuccessfulRowMakesNoBackup) {
  Migrations m = numbered(2);
  {
    Store pool = raw_pool(file);
    Lease db = pool.lease();
    // The ledger table exists but is empty. The file is therefore not new, yet it holds no applied
    // version that a backup could preserve or be tagged with, and both migrations still have to
    // run.
    db.exec(
        "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
        " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
        " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)");
  }
  Store store = Store::open(file, with(m.all()));
  EXPECT_TRUE(backups_in(dir.path()).empty());
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM schema_migrations"), 2);
}

TEST_F(StoreOpen, AnUpgradeFirstWritesAVerifiedBackupTaggedWithTheCurrentVersion) {
  const Migrations m = numbered(21);
  struct Case {
    std::size_t current;
    // The tag expected in the backup's name: versions 1 and 2 both give m1, version 3 gives m2,
    // and the two later versions tried here give a v and their own number, as 20 gives v20.
    const char* tag;
  } cases[] = {{1, "m1"}, {2, "m1"}, {3, "m2"}, {4, "v4"}, {20, "v20"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    TempDir root("halvesta-backup");
    const auto db_file = root / "projects.sqlite";
    // Brings the file to the version under test and closes it; the open that follows finds
    // everything up to version 21 pending.
    Store::open(db_file, with(m.first(c.current))).close();
    Store store = Store::open(db_file, with(m.all()));
    EXPECT_EQ(count_rows(store, "SELECT MAX(version) FROM schema_migrations"), 21);

    const auto names = backups_in(root.path());
    ASSERT_EQ(names.size(), 1u);
    // The id is a random UUID (version 4) in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b. The id keeps two backups with the same tag from sharing a name.
    const std::regex form("projects\\.backup-before-" + std::string(c.tag) +
                          "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.sqlite");
    EXPECT_TRUE(std::regex_match(names[0], form)) << names[0];
    // The backup holds the schema as it was before the upgrade.
    Store backup = raw_pool(root / names[0]);
    // The ledger inside the backup shows when the copy was made: coming from version 4 it holds 4
    // rows, although the store itself already stands at 21.
    EXPECT_EQ(count_rows(backup, "SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(c.current));
    Lease db = backup.lease();
    Statement check = db.prepare("PRAGMA integrity_check");
    check.require_row();
    EXPECT_EQ(check.text_at(0), "ok");
  }
}

TEST_F(StoreOpen, TheBackupLandsInAFolderWhoseNameIsNotUtf8) {
  const auto folder = dir / "Fotos-\xff\xfe";  // bytes that are no UTF-8
  // Store and backup must both be reached by these raw bytes. Turning the path into UTF-8 text on
  // the way would fail or name a different folder.
  std::filesystem::create_directory(folder);
  const Migrations m = numbered(2);
  Store::open(folder / "projects.sqlite", with(m.first(1))).close();
  Store store = Store::open(folder / "projects.sqlite", with(m.all()));
  const auto names = backups_in(folder);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::StartsWith("projects.backup-before-m1-"));
  EXPECT_EQ(count_rows(raw_pool(folder / names[0]), "SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM schema_migrations"), 2);
}

// Each case opens a database with one list of migrations, may alter its ledger, then opens it with
// a second list that must be refused. Afterwards the ledger's row count and a missing table show
// how far the runner got before it stopped.
TEST_F(StoreOpen, ARunnerFailureStopsTheOpenWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Migrations&)> first;     // what the database was opened with before
    std::function<void(const Store&)> tamper;   // done to the ledger in between
    std::function<void(Migrations&)> then;      // what it is opened with now
    std::string message;
    std::int64_t ledger_rows;                   // afterwards
    // True where the second list reaches beyond the applied versions: the backup comes before the
    // runner's own checks, so it is there even when nothing is then migrated. In the case called
    // missing, the list ends at 2 while the ledger is at 3, so no upgrade is pending and no backup
    // is made.
    bool backup;
    const char* absent;                         // a table the failing or a later migration makes
  } cases[] = {
      {"modified",
       [](Migrations& m) { m.add(1, kCore).add(2, "CREATE TABLE t2 (x);"); },
       nullptr,
       [](Migrations& m) { m.add(1, kCore).add(2, "CREATE TABLE t2 (x, y);").add(3, "CREATE TABLE t3 (x);"); },
       "migration 2 was previously applied but has been modified", 2, true, "t3"},
      {"missing",
       [](Migrations& m) { m.add(1, kCore).add(2, "CREATE TABLE t2 (x);").add(3, "CREATE TABLE t3 (x);"); },
       nullptr,
       [](Migrations& m) { m.add(1, kCore).add(2, "CREATE TABLE t2 (x);"); },
       "migration 3 was previously applied but is missing in the resolved migrations", 3, false, nullptr},
      {"dirty",
       [](Migrations& m) { m.add(1, kCore).add(2, "CREATE TABLE t2 (x);"); },
       [](const Store& s) { s.lease().exec("UPDATE schema_migrations SET success = false WHERE version = 2"); },
       [](Migrations& m) { m.add(1, kCore).add(2, "CREATE TABLE t2 (x);").add(3, "CREATE TABLE t3 (x);"); },
       "migration 2 is partially applied; fix and remove row from `schema_migrations` table", 2, true, "t3"},
      {"execution",
       [](Migrations& m) { m.add(1, kCore); },
       nullptr,
       [](Migrations& m) {
         // Migration 2 commits and stays, which gives two ledger rows. Migration 3 creates t3
         // before its second statement fails, so the absence of t3 shows that a failing migration
         // is rolled back as a whole and not from the failing statement on.
         m.add(1, kCore).add(2, "CREATE TABLE t2 (x);").add(3, "CREATE TABLE t3 (x);\nINSERT INTO nowhere VALUES (1);");
       },
       "while executing migration 3: error returned from database: (code: 1) no such table: nowhere", 2, true, "t3"},
      {"database",
       [](Migrations& m) { m.add(1, kCore); },
       [](const Store& s) {
         // Makes the ledger refuse new rows, so the migration's own SQL succeeds and recording it
         // fails. That t2 is absent afterwards shows that a migration and its ledger row share one
         // transaction. 1811 is SQLite's extended code for a constraint raised by a trigger.
         s.lease().exec("CREATE TRIGGER no_ledger BEFORE INSERT ON schema_migrations BEGIN "
                        "SELECT RAISE(ABORT, 'ledger is read-only'); END");
       },
       [](Migrations& m) { m.add(1, kCore).add(2, "CREATE TABLE t2 (x);"); },
       "while executing migrations: error returned from database: (code: 1811) ledger is read-only", 1, true, "t2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("halvesta-runner");
    const auto db_file = root / "projects.sqlite";
    Migrations before, now;
    c.first(before);
    c.then(now);
    Store::open(db_file, with(before.all())).close();
    // The pool is a temporary that ends with this statement, before the database is opened again.
    if (c.tamper) c.tamper(raw_pool(db_file));

    const AppError e = open_error(db_file, with(now.all()));
    EXPECT_EQ(e.code(), "MIGRATION");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_FALSE(e.retriable());
    EXPECT_EQ(backups_in(root.path()).size(), c.backup ? 1u : 0u);
    Store after = raw_pool(db_file);
    EXPECT_EQ(count_rows(after, "SELECT COUNT(*) FROM schema_migrations"), c.ledger_rows);
    if (c.absent) {
      EXPECT_FALSE(has_table(after, c.absent));
    }
  }
}

// Migration 2 commits during the failed start, so the next start has only version 3 left to run.
// The mended text of version 3 differs from the broken one, which is accepted because a migration
// that failed has no ledger row and so no checksum to compare with.
TEST_F(StoreOpen, AFailedMigrationIsRetriedFromThereAtTheNextStart) {
  Migrations broken, mended;
  broken.add(1, kCore).add(2, "CREATE TABLE t2 (x);").add(3, "CREATE TABLE t3 (x); SELEC 1;");
  mended.add(1, kCore).add(2, "CREATE TABLE t2 (x);").add(3, "CREATE TABLE t3 (x);");
  Store::open(file, with(broken.first(1))).close();
  EXPECT_EQ(open_error(file, with(broken.all())).code(), "MIGRATION");
  Store store = Store::open(file, with(mended.all()));
  EXPECT_TRUE(has_table(store, "t2"));
  EXPECT_TRUE(has_table(store, "t3"));
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM schema_migrations"), 3);
  const auto names = backups_in(dir.path());
  ASSERT_EQ(names.size(), 2u);  // one per start that found an upgrade pending
  EXPECT_THAT(names[0], ::testing::StartsWith("projects.backup-before-m1-"));
  // The second start began from version 2 and not 1, but both versions carry the tag m1.
  EXPECT_THAT(names[1], ::testing::StartsWith("projects.backup-before-m1-"));
}

TEST_F(StoreOpen, RowsThatBreakOwnershipOrForeignKeysStopTheUpgradeAndLeaveTheDatabaseAlone) {
  // Rows that pass every gate: project a has one kept and one rejected photo, its sequence holds
  // the kept one, and its comparison uses two different photos of its own. Project b has a photo
  // without a decision. Hash h1 may occur in both projects because the constraint is per project.
  // Each case adds one bad row to this.
  const std::string base =
      "INSERT INTO projects VALUES ('a'), ('b');"
      "INSERT INTO photos VALUES ('pa1', 'a', 'h1'), ('pa2', 'a', 'h2'), ('pb1', 'b', 'h1');"
      "INSERT INTO photo_decisions VALUES ('a', 'pa1', 'keep'), ('a', 'pa2', 'reject');"
      "INSERT INTO sequence_items VALUES ('a', 'pa1', 0);"
      "INSERT INTO comparison_events VALUES ('c1', 'a', 'pa1', 'pa2');";
  struct Case {
    const char* name;
    const char* rows;
    bool refused;
  } cases[] = {
      {"sound rows", "", false},
      {"sequence item of a rejected photo", "INSERT INTO sequence_items VALUES ('a', 'pa2', 1);", true},
      {"sequence item without a decision", "INSERT INTO sequence_items VALUES ('b', 'pb1', 0);", true},
      {"decision of another project's photo", "INSERT INTO photo_decisions VALUES ('a', 'pb1', 'keep');", true},
      {"decision of a missing photo", "INSERT INTO photo_decisions VALUES ('a', 'gone', 'undecided');", true},
      {"comparison of a photo with itself", "INSERT INTO comparison_events VALUES ('c2', 'a', 'pa1', 'pa1');", true},
      {"comparison across projects", "INSERT INTO comparison_events VALUES ('c3', 'a', 'pa1', 'pb1');", true},
      {"dangling foreign key", "INSERT INTO photos VALUES ('px', 'no-such-project', 'h9');", true},
  };
  const Migrations m = numbered(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("halvesta-gates");
    const auto db_file = root / "projects.sqlite";
    Store::open(db_file, with(m.first(1))).close();
    // Foreign keys are off on this pool; with them on, the rows naming a missing photo or project
    // could not be inserted.
    raw_pool(db_file).lease().exec(base + c.rows);

    if (!c.refused) {
      Store store = Store::open(db_file, with(m.all()));
      EXPECT_TRUE(has_table(store, "t2"));
      EXPECT_EQ(backups_in(root.path()).size(), 1u);
      continue;
    }
    const AppError e = open_error(db_file, with(m.all()));
    EXPECT_EQ(e.code(), "MIGRATION");
    EXPECT_EQ(e.message(), "旧库存在归属或外键错误；已保存备份，停止升级");
    EXPECT_FALSE(e.retriable());
    // The backup is written before the gates look at the rows, so a refused upgrade leaves one as
    // well, as the message says.
    EXPECT_EQ(backups_in(root.path()).size(), 1u);
    Store after = raw_pool(db_file);
    EXPECT_EQ(count_rows(after, "SELECT COUNT(*) FROM schema_migrations"), 1);
    EXPECT_FALSE(has_table(after, "t2"));
    // The three photos of the base rows, plus one in the only case whose text contains "photos",
    // the dangling foreign key. The others name photo_decisions, sequence_items or
    // comparison_events, which do not contain that word.
    EXPECT_EQ(count_rows(after, "SELECT COUNT(*) FROM photos"), 3 + (std::string(c.rows).find("photos") != std::string::npos));
  }
}

TEST_F(StoreOpen, ABackupThatFailsItsIntegrityCheckStopsTheUpgrade) {
  const Migrations m = numbered(2);
  Store::open(file, with(m.first(1))).close();
  // A photo row is needed for the check to find a mismatch: the index entry holds 'h', while the
  // altered definition below calls for the project, 'a'.
  raw_pool(file).lease().exec("INSERT INTO projects VALUES ('a'); INSERT INTO photos VALUES ('p', 'a', 'h');");
  OpenOptions options = with(m.all());
  // Points the backup's index at another column, so its entries no longer match the table.
  options.after_backup = [](const std::filesystem::path& backup) {
    sqlite3* db = nullptr;
    // A failing ASSERT leaves only this lambda. The open would then go on with an unaltered
    // backup, and the checks below would fail as well.
    ASSERT_EQ(sqlite3_open(backup.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA writable_schema=ON;"
                           "UPDATE sqlite_master SET sql='CREATE INDEX idx_photos_hash ON photos(project_id)'"
                           " WHERE name='idx_photos_hash';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the hook returns, so no handle of its own is left on the backup when the
    // integrity check reads it.
    sqlite3_close(db);
  };
  const AppError e = open_error(file, options);
  EXPECT_EQ(e.code(), "BACKUP_FAILED");
  EXPECT_EQ(e.message(), "升级前备份完整性校验失败");
  EXPECT_FALSE(e.retriable());
  // A copy that failed its check is not one to restore from: it is removed, never named.
  EXPECT_TRUE(backups_in(dir.path()).empty());
  // The upgrade stopped before any migration ran: the store still has its single ledger row and no
  // t2.
  Store after = raw_pool(file);
  EXPECT_EQ(count_rows(after, "SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_FALSE(has_table(after, "t2"));
}

TEST_F(StoreOpen, ForeignKeysAreOffWhileThePhotosRebuildMayStillRun) {
  // Version 40 records what the connection's foreign-key setting was while migrations ran.
  const std::string record = "CREATE TABLE fk_seen AS SELECT foreign_keys AS fk FROM pragma_foreign_keys;";
  struct Case {
    const char* name;
    std::function<void(Migrations&)> before;  // applied first (nothing: a new file)
    // What version 40 is expected to record: 1 when foreign keys were on, 0 when off. They stay on
    // only if version 37 is recorded and photos has really lost its old constraint; either
    // condition alone is not enough, as the third case shows with a version 37 that did nothing.
    std::int64_t seen;
  } cases[] = {
      {"new file", nullptr, 0},
      {"photos rebuilt and recorded", [](Migrations& m) { m.add(1, kCore).add(37, rebuild_photos()); }, 1},
      {"recorded but photos still with the old constraint", [](Migrations& m) { m.add(1, kCore).add(37, "SELECT 1;"); },
       0},
      {"not yet rebuilt", [](Migrations& m) { m.add(1, kCore); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("halvesta-window");
    const auto db_file = root / "projects.sqlite";
    Migrations all;
    if (c.before) {
      Migrations first;
      c.before(first);
      Store::open(db_file, with(first.all())).close();
      // Copies the SQL because first ends with this block. The text has to be identical to what
      // was applied, or the runner would refuse it as modified.
      for (const Migration& mig : first.all()) all.add(mig.version, std::string(mig.sql));
    } else {
      all.add(1, kCore).add(37, rebuild_photos());
    }
    // Added last and with the highest version, so it runs after any rebuild. For a database that
    // was opened before, it is the only migration pending.
    all.add(40, record);
    Store store = Store::open(db_file, with(all.all()));
    EXPECT_EQ(count_rows(store, "SELECT fk FROM fk_seen"), c.seen);
    EXPECT_EQ(count_rows(store, "SELECT foreign_keys FROM pragma_foreign_keys"), 1);  // on again afterwards
  }
}

TEST_F(StoreOpen, ThePhotosRebuildKeepsReferencingRowsAndDanglingOnesAreReportedOnce) {
  Migrations m;
  m.add(1, kCore);
  Store::open(file, with(m.all())).close();
  raw_pool(file).lease().exec(
      "INSERT INTO projects VALUES ('a');"
      "INSERT INTO photos VALUES ('p1', 'a', 'h1'), ('p2', 'a', 'h2');"
      "INSERT INTO photo_decisions VALUES ('a', 'p1', 'keep'), ('a', 'p2', 'keep');");

  Migrations rebuilt;
  // Both photos are referenced by decisions when the rebuild drops the old table. With foreign
  // keys on, SQLite's DROP TABLE first deletes the table's rows, and those references would stand
  // in the way.
  rebuilt.add(1, kCore).add(37, rebuild_photos());
  {
    TempDir other("halvesta-rebuild");
    // Works on a copy, so that the original stays at version 1 for the lossy rebuild further down.
    // Only the main file is copied; the pools that wrote the rows were temporaries and are gone by
    // now.
    std::filesystem::copy_file(file, other / "projects.sqlite");
    Store store = Store::open(other / "projects.sqlite", with(rebuilt.all()));
    EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM photo_decisions"), 2);
    EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM sqlite_master WHERE name='photos' AND sql LIKE '%UNIQUE%'"), 0);
  }

  // A rebuild that loses a referenced photo is found after migrating; the next start, with the
  // rebuild recorded, opens no window and does not repeat the check.
  Migrations lossy;
  // Leaves out p2 while its decision stays, which makes that decision a dangling reference.
  lossy.add(1, kCore).add(37, rebuild_photos("id <> 'p2'"));
  const AppError e = open_error(file, with(lossy.all()));
  EXPECT_EQ(e.code(), "MIGRATION");
  EXPECT_EQ(e.message(), "照片表重建后存在悬挂引用；已保存备份，停止升级");
  // The dangling references are looked for after the migration has committed, so version 37 stays
  // recorded even though this open failed.
  EXPECT_EQ(count_rows(raw_pool(file), "SELECT COUNT(*) FROM schema_migrations WHERE version = 37"), 1);
  Store store = Store::open(file, with(lossy.all()));
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM photo_decisions"), 2);
}

namespace {

// A store at version 1 holding about `kib` KiB of rows, so that copying it takes that many bytes.
void fill(const std::filesystem::path& file, std::span<const Migration> first, int kib) {
  Store::open(file, with(first)).close();
  // The recursive query counts from 1 to kib and inserts 1024 random bytes for each number, so 256
  // gives 256 rows. The filler table is made outside the migrations, so it leaves the ledger as it
  // is.
  raw_pool(file).lease().exec("CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                              "FROM n WHERE i < " + std::to_string(kib) + ") INSERT INTO filler SELECT randomblob(1024) FROM n;");
}

// Files at most `bytes` long, as a full disk allows: a write past that fails with EFBIG.
class FileSizeLimit {
 public:
  // Lowers only the soft limit, which a process may raise again up to the hard one; that is how
  // the destructor can restore it. SIGXFSZ has to be ignored, since by default it ends the process
  // instead of letting the write fail. The limit covers every file this process writes, so keep
  // the scope short; the signal stays ignored afterwards.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &before_); }

 private:
  rlimit before_{};
};

}  // namespace

TEST_F(StoreOpen, AnUpgradeOnAFullDiskLeavesOnlyVerifiedBackups) {
  Migrations broken, mended;
  broken.add(1, kCore).add(2, "CREATE TABLE t2 (x); SELEC 1;");
  mended.add(1, kCore).add(2, "CREATE TABLE t2 (x);");
  fill(file, broken.first(1), 512);
  // The first start backs up, then its migration fails; the second finds the disk full while it copies.
  EXPECT_EQ(open_error(file, with(broken.all())).code(), "MIGRATION");
  const auto first = backups_in(dir.path());
  ASSERT_EQ(first.size(), 1u);
  {
    // 128 KiB, well below the 512 KiB of filler, so the copy is cut off partway. The error is
    // DATABASE and not MIGRATION because no migration has been reached.
    FileSizeLimit full(128 << 10);
    const AppError e = open_error(file, with(mended.all()));
    EXPECT_EQ(e.code(), "DATABASE");
    EXPECT_TRUE(e.retriable());
  }
  EXPECT_EQ(backups_in(dir.path()), first);  // the cut copy and its journal are gone
  EXPECT_TRUE(looks_whole(dir / first[0]));
  EXPECT_EQ(database_files(file).backups.front().filename(), first[0]);
  // With room again the upgrade goes through and adds one whole backup.
  Store store = Store::open(file, with(mended.all()));
  EXPECT_TRUE(has_table(store, "t2"));
  const auto after = backups_in(dir.path());
  ASSERT_EQ(after.size(), 2u);
  for (const std::string& name : after) EXPECT_TRUE(looks_whole(dir / name)) << name;
}

namespace {

// Registered on every connection the process opens: ends the process at once (SIGKILL), for a
// migration that is stopped in the middle of its transaction.
void halt_function(sqlite3_context*, int, sqlite3_value**) { raise(SIGKILL); }
// Has the form of an SQLite extension's entry point, and its result is passed back so that a
// failed registration fails the opening of the connection. The function halt takes no arguments,
// so a migration can call it as SELECT halt().
int register_halt(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "halt", 0, SQLITE_UTF8, nullptr, halt_function, nullptr, nullptr);
}

// Runs `Store::open` in a child that the migration named kills; true when it was killed.
bool open_killed(const std::filesystem::path& file, std::span<const Migration> migrations) {
  // The open runs in a child because SIGKILL allows no cleanup: no destructor runs and no rollback
  // is made, so the files stay as a sudden stop leaves them. A failed fork counts as not killed.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Registered after the fork, so only the child's connections know halt. SQLite takes the entry
    // point as a function without parameters, hence the cast.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_halt));
    try {
      Store::open(file, with(migrations));
    } catch (...) {
    }
    // Reached when the open returned or threw. Leaving with _exit keeps the child from running the
    // parent's remaining tests or exit handlers, and the normal exit makes the caller see that
    // nothing was killed.
    _exit(0);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

// A first start makes the store under another name and moves it into place when whole: one killed
// on the way leaves nothing under the store's name, and the next start makes it again from nothing.
TEST_F(StoreOpen, AFirstStartKilledWhileItMakesTheStoreLeavesNothingTheNextRefuses) {
  // The lists differ only in version 3, where the first one ends the process. By then versions 1
  // and 2 have run, so a partly made store is left behind.
  Migrations killed, whole;
  killed.add(1, kCore).add(2, "CREATE TABLE t2 (x); INSERT INTO t2 VALUES (1);").add(3, "SELECT halt();");
  whole.add(1, kCore).add(2, "CREATE TABLE t2 (x); INSERT INTO t2 VALUES (1);").add(3, "CREATE TABLE t3 (x);");
  ASSERT_TRUE(open_killed(file, killed.all()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(dir / "projects.sqlite.new"));
  Store store = Store::open(file, with(whole.all()));
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM schema_migrations"), 3);
  // A single row shows that migration 2 ran once in this store and was not repeated over the
  // leftovers of the killed start.
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM t2"), 1);
  EXPECT_EQ(halvesta::testing::scalar(store, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(backups_in(dir.path()).empty());
  for (const char* left : {"projects.sqlite.new", "projects.sqlite.new-journal", "projects.sqlite.new-wal"})
    EXPECT_FALSE(std::filesystem::exists(dir / left)) << left;
}

// Every start that finds the upgrade pending writes a whole backup of its own before it migrates;
// a start killed before the migration's commit leaves the store as it was, and no backup is removed.
TEST_F(StoreOpen, StartsKilledBetweenTheBackupAndTheCommitEachLeaveAWholeBackupAndTheStoreAsItWas) {
  Migrations killed, whole;
  killed.add(1, kCore).add(2, "CREATE TABLE t2 AS SELECT * FROM filler; SELECT halt();");
  whole.add(1, kCore).add(2, "CREATE TABLE t2 AS SELECT * FROM filler;");
  fill(file, killed.first(1), 256);
  // The filler's rows as a count and a digest of their bytes (a copy may number them anew).
  const auto rows_of = [](const Store& s) {
    Lease db = s.lease();
    // Sorted by content, so that the digest does not depend on the order in which a copy stores
    // its rows.
    const std::vector<std::string> rows = db.prepare("SELECT hex(b) FROM filler ORDER BY b").first_texts();
    std::string all;
    for (const std::string& row : rows) all += row;
    return std::to_string(rows.size()) + " " + base::sha256_hex(all);
  };
  const std::string old_rows = rows_of(raw_pool(file));
  // Guards the comparisons below, which would hold just as well between two empty tables.
  ASSERT_THAT(old_rows, ::testing::StartsWith("256 "));
  struct Start {
    bool killed;
    std::int64_t version;  // of the store afterwards
    // Grows by one with each start that finds version 2 pending: 1, 2, then 3. The fourth start
    // has nothing left to upgrade, so the count stays at 3.
    std::size_t backups;   // beside it afterwards
  } starts[] = {{true, 1, 1}, {true, 1, 2}, {false, 2, 3}, {false, 2, 3}};
  std::vector<std::string> before;
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    const Start& start = starts[i];
    SCOPED_TRACE("start " + std::to_string(i + 1));
    if (start.killed) {
      ASSERT_TRUE(open_killed(file, killed.all()));
    } else {
      Store::open(file, with(whole.all())).close();
    }
    Store store = raw_pool(file);
    EXPECT_EQ(count_rows(store, "SELECT MAX(version) FROM schema_migrations WHERE success"), start.version);
    EXPECT_EQ(rows_of(store), old_rows);
    EXPECT_EQ(has_table(store, "t2"), start.version == 2);
    // Closed before the next round, which may fork: an SQLite connection must not be carried into
    // a child process.
    store.close();
    const auto now = backups_in(dir.path());
    EXPECT_EQ(now.size(), start.backups);
    for (const std::string& name : before) EXPECT_THAT(now, ::testing::Contains(name));  // none removed
    before = now;
  }
  // Each is a whole copy of the store at version 1, under an id of its own.
  for (const std::string& name : before) {
    SCOPED_TRACE(name);
    EXPECT_THAT(name, ::testing::StartsWith("projects.backup-before-m1-"));
    EXPECT_TRUE(looks_whole(dir / name));
    Store backup = backup_pool(dir / name);
    EXPECT_EQ(halvesta::testing::scalar(backup, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(rows_of(backup), old_rows);
    EXPECT_EQ(count_rows(backup, "SELECT COUNT(*) FROM schema_migrations"), 1);
    EXPECT_FALSE(has_table(backup, "t2"));
  }
}

TEST_F(StoreOpen, ACopyLeftByAKilledOpeningIsRemovedByTheNext) {
  // Here the process ends in the hook, after the copy is written but before the open has finished
  // with it. That differs from a kill inside a migration, by which time the backup already has its
  // final name.
  const Migrations m = numbered(2);
  fill(file, m.first(1), 64);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OpenOptions killed = with(m.all());
    killed.after_backup = [](const std::filesystem::path&) { raise(SIGKILL); };
    Store::open(file, killed);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto left = backups_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], ::testing::EndsWith(".sqlite.partial"));  // never under a backup's own name
  EXPECT_TRUE(database_files(file).backups.empty());
  Store store = Store::open(file, with(m.all()));
  EXPECT_TRUE(has_table(store, "t2"));
  const auto after = backups_in(dir.path());
  // The listing would include a .partial file too, so a count of one shows that the abandoned copy
  // is gone and only the new backup remains.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_THAT(after[0], ::testing::EndsWith(".sqlite"));
  EXPECT_TRUE(looks_whole(dir / after[0]));
}

TEST_F(StoreOpen, AnUpgradeThatFreesMostPagesGivesThemBack) {
  Migrations m;
  m.add(1, kCore).add(2, "DROP TABLE filler;");
  fill(file, m.first(1), 2048);
  // Without an upgrade, pages freed by a delete are kept for later writes.
  raw_pool(file).lease().exec("DELETE FROM filler WHERE rowid % 2 = 0");
  Store::open(file, with(m.first(1))).close();
  // Every other one of the 2048 rows was deleted, but this open had no migration to run, so the
  // emptied pages are still in the file, on its free list.
  EXPECT_GT(count_rows(raw_pool(file), "PRAGMA freelist_count"), 256);
  Store store = Store::open(file, with(m.all()));
  EXPECT_LT(count_rows(store, "PRAGMA freelist_count"), 16);
  EXPECT_LT(count_rows(store, "PRAGMA page_count"), 64);
  // The page count above is what the connection sees; this checks the file itself. In write-ahead
  // mode the main file shrinks only when the log is copied back, and the store is still open here,
  // so that has happened without waiting for a close. The bound is 1 MiB, against about 2 MiB of
  // filler written.
  EXPECT_LT(std::filesystem::file_size(file), 1u << 20);
}

}  // namespace open_runner_test
