/*
 * Checks the diagnostics report from its parts up to the whole. File usage is measured over
 * temporary data roots holding files of known size, backups are real SQLite files that are left
 * intact or damaged, and the full report is collected from an opened store. Modification times are
 * set by hand, because the backup check orders its results by them.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "shell/config.h"
#include "shell/diagnostics.h"
#include "store/domain.h"
#include "support/temp_dir.h"

namespace halvesta::shell::diagnostics {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::TempDir;

// Replaces what the file held, so its size is exactly the given number of bytes, which the usage
// tests add up.
void write(const fs::path& p, std::size_t bytes) {
  std::ofstream f(p, std::ios::binary);
  f << std::string(bytes, 'x');
}

// Each table gets a root page of its own, which makes the file several pages long and gives the
// corruption test a page to damage beyond the first.
void make_database(const fs::path& p) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  for (int i = 0; i < 20; ++i) {
    sqlite3_exec(db, ("CREATE TABLE t" + std::to_string(i) + "(a INTEGER PRIMARY KEY, b TEXT)").c_str(), nullptr,
                 nullptr, nullptr);
  }
  sqlite3_exec(db, "INSERT INTO t0(b) VALUES('hello')", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Counts from an hour ago, so a larger number means a newer file and small values stay in the
// past. Files written in quick succession could otherwise carry times too close to order.
void set_mtime(const fs::path& p, int seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seconds));
}

std::string backup(int n) { return "projects.backup-before-v" + std::to_string(n) + "-id.sqlite"; }

TEST(Diagnostics, BackupNames) {
  struct Case {
    const char* name;
    bool backup;
  };
  const Case cases[] = {
      {"projects.backup-before-v12-0f3e.sqlite", true},
      {"projects.backup-before-.sqlite", true},
      {"projects.backup-before-", false},  // the prefix alone
      {"projects.backup-before-m1-x.sqlite-wal", false},
      {"projects.sqlite", false},
      {"Projects.backup-before-v1.sqlite", false},
      {"projects.backup-before.sqlite", false},
  };
  // A name needs the exact, case-sensitive prefix with its last hyphen and must end in ".sqlite";
  // the part between may be empty, but a "-wal" side file does not count.
  for (const auto& c : cases) EXPECT_EQ(is_backup_name(c.name), c.backup) << c.name;
}

TEST(Diagnostics, FreshDataRootWithoutSideFilesOrCache) {
  TempDir root;
  write(root / "projects.sqlite", 4096);
  // Missing side files and a missing cache folder are normal in a new data root: they count as
  // zero and leave the result complete. The cache limit is only passed through, as 777 shows.
  Storage s = storage(root.path(), kScanLimitEntries, 777);
  EXPECT_EQ(s.database.to_json().dump(), R"({"bytes":4096,"files":1,"skippedEntries":0,"complete":true})");
  EXPECT_EQ(s.wal.to_json().dump(), R"({"bytes":0,"files":0,"skippedEntries":0,"complete":true})");
  EXPECT_EQ(s.shared_memory.to_json().dump(), R"({"bytes":0,"files":0,"skippedEntries":0,"complete":true})");
  EXPECT_EQ(s.cache.to_json().dump(), R"({"bytes":0,"files":0,"skippedEntries":0,"complete":true})");
  EXPECT_EQ(s.backups.to_json().dump(), R"({"bytes":0,"files":0,"skippedEntries":0,"complete":true})");
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.total_bytes, 4096u);
  EXPECT_EQ(s.cache_limit_bytes, 777u);
  EXPECT_EQ(s.scan_limit_entries, 100000u);
}

TEST(Diagnostics, UsageOfTheDataRoot) {
  TempDir root;
  write(root / "projects.sqlite-wal", 10);
  write(root / "projects.sqlite-shm", 20);
  fs::create_directories(root / "cache" / "avatars");
  write(root / "cache" / "a-320.jpg", 100);
  write(root / "cache" / "a-1400.jpg", 200);
  fs::create_symlink(root / "cache" / "a-320.jpg", root / "cache" / "link.jpg");
  write(root / backup(1), 5);
  write(root / backup(2), 7);
  write(root / "notes.txt", 1000);
  Storage s = storage(root.path(), kScanLimitEntries, 0);
  // Unlike the side files, the main database is expected to exist, so its absence is one skipped
  // entry and makes the whole result incomplete.
  EXPECT_EQ(s.database.to_json().dump(), R"({"bytes":0,"files":0,"skippedEntries":1,"complete":false})");
  EXPECT_EQ(s.wal.bytes, 10u);
  EXPECT_EQ(s.shared_memory.bytes, 20u);
  // The avatar folder and the symbolic link are skipped entries.
  EXPECT_EQ(s.cache.to_json().dump(), R"({"bytes":300,"files":2,"skippedEntries":2,"complete":false})");
  EXPECT_EQ(s.backups.to_json().dump(), R"({"bytes":12,"files":2,"skippedEntries":0,"complete":true})");
  // 10 and 20 for the side files, 300 for the cache and 12 for the backups; the 1000 bytes of
  // notes.txt belong to no category and are left out.
  EXPECT_EQ(s.total_bytes, 342u);
  EXPECT_FALSE(s.complete);
}

TEST(Diagnostics, AMissingOrFileRootCountsNothing) {
  TempDir root;
  write(root / "file", 3);
  // With no folder to look into, all five usages report a skipped entry, including those whose
  // absence inside an existing root would be fine.
  for (const fs::path& p : {root / "absent", root / "file"}) {
    Storage s = storage(p, kScanLimitEntries, 1);
    for (const FileUsage* u : {&s.database, &s.wal, &s.shared_memory, &s.cache, &s.backups}) {
      EXPECT_EQ(u->to_json().dump(), R"({"bytes":0,"files":0,"skippedEntries":1,"complete":false})");
    }
    EXPECT_EQ(s.total_bytes, 0u);
    EXPECT_FALSE(s.complete);
    EXPECT_TRUE(check_backups(p).empty());
  }
}

TEST(Diagnostics, ScanStopsAtTheLimit) {
  TempDir root;
  fs::create_directories(root / "cache");
  for (int i = 0; i < 5; ++i) write(root / "cache" / ("f" + std::to_string(i)), 1);
  FileUsage u = directory(root / "cache", false, 3);
  EXPECT_EQ(u.files, 3u);
  // Stopping at the limit adds a single skipped entry, not one for each of the two files left
  // unread.
  EXPECT_EQ(u.skipped_entries, 1u);
  EXPECT_FALSE(u.complete);
  // In backups mode names that do not match still count toward the limit.
  write(root / backup(1), 1);
  for (int i = 0; i < 4; ++i) write(root / ("other" + std::to_string(i)), 1);
  FileUsage b = directory(root.path(), true, 2);
  EXPECT_FALSE(b.complete);
  // The root holds six entries and only two are looked at. Directory order is unspecified, so the
  // one backup may or may not be among them.
  EXPECT_LE(b.files, 1u);
  EXPECT_EQ(directory(root / "absent", true, 10).to_json().dump(),
            R"({"bytes":0,"files":0,"skippedEntries":1,"complete":false})");
}

TEST(Diagnostics, BackupCheckTakesTheFiveNewestNewestFirst) {
  TempDir root;
  for (int i = 1; i <= 6; ++i) {
    make_database(root / backup(i));
    set_mtime(root / backup(i), i);
  }
  auto checked = check_backups(root.path());
  ASSERT_EQ(checked.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // The results run from backup 6 down to backup 2. The oldest is not checked, though the usage
    // count below still includes it.
    EXPECT_EQ(checked[i].name, backup(6 - i));
    EXPECT_EQ(checked[i].status, "ok");
    EXPECT_GT(checked[i].bytes, 0u);
  }
  EXPECT_EQ(directory(root.path(), true, kScanLimitEntries).files, 6u);
}

TEST(Diagnostics, BackupHealthStatuses) {
  TempDir root;
  make_database(root / backup(1));
  make_database(root / backup(2));
  {  // Damage a b-tree page of the second copy so that the quick check reports problems.
    // Opening for both reading and writing keeps the existing contents, where writing alone would
    // truncate the file. The block closes the stream, so the damage is on disk before the check.
    std::fstream f(root / backup(2), std::ios::in | std::ios::out | std::ios::binary);
    // With SQLite's default page size of 4096, this offset is the start of the fourth page; 0x7f
    // is no valid b-tree page type.
    f.seekp(4096 * 3);  // the page-type byte of a table's root page
    f << std::string(64, '\x7f');
  }
  write(root / backup(3), 5000);  // not a database at all
  fs::create_directories(root / backup(4));
  // The times are set after all the writing, since a write would renew them. They fix the result
  // order as backups 1, 2, 3 and 4.
  set_mtime(root / backup(1), 4);
  set_mtime(root / backup(2), 3);
  set_mtime(root / backup(3), 2);
  set_mtime(root / backup(4), 1);
  auto checked = check_backups(root.path());
  ASSERT_EQ(checked.size(), 4u);
  EXPECT_EQ(checked[0].status, "ok");
  EXPECT_EQ(checked[1].status, "corrupt");
  EXPECT_EQ(checked[2].status, "unreadable");
  EXPECT_EQ(checked[2].bytes, 5000u);
  EXPECT_EQ(checked[3].status, "unreadable");  // a folder with a backup name
  EXPECT_EQ(checked[3].bytes, 0u);
}

TEST(Diagnostics, ReportOfAStore) {
  TempDir root;
  fs::create_directories(root / "cache");
  store::Store store = store::Store::open(root / "projects.sqlite");
  {
    // The block gives the lease back before collect reads the store.
    store::Lease db = store.lease();
    db.exec(
        "INSERT INTO projects(id,title,brief,created_at,updated_at,revision) "
        "VALUES('p1','One','','2024-01-01T00:00:00+00:00','2024-01-01T00:00:00+00:00',0)");
  }
  agent::AiConfig provider;
  provider.providerId = "openai";
  provider.ready = true;
  json::Ordered report = collect(store, root / "cache", provider, 2147483648u);
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps insertion order, so this checks the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "collectedAt", "appVersion", "provider", "database",
                                            "failedAgentTasks", "migrationsApplied", "storage", "storedTexts",
                                            "notice"}));
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["appVersion"], std::string(shell::config::kVersion));
  EXPECT_EQ(json::write(report["provider"]), R"({"providerId":"openai","ready":true,"keySource":null})");
  EXPECT_EQ(json::write(report["database"]),
            R"({"agentTasks":0,"decisions":0,"drafts":0,"evidence":0,"hypotheses":0,"observations":0,"photos":0,"projects":1,"toolCalls":0})");
  EXPECT_EQ(report["failedAgentTasks"], 0);
  EXPECT_EQ(report["migrationsApplied"], 47);
  EXPECT_EQ(report["storage"]["cacheLimitBytes"], 2147483648u);
  EXPECT_EQ(report["storage"]["database"]["files"], 1);
  EXPECT_TRUE(report["storage"]["backupsChecked"].empty());
  EXPECT_EQ(json::write(report["storedTexts"]), R"({"checked":0,"complete":true,"damaged":[]})");
  // Six bytes are the first two characters of the notice, as each takes three bytes in UTF-8.
  EXPECT_EQ(report["notice"].get<std::string>().substr(0, 6), "诊断");
}

TEST(Diagnostics, FailuresOfTheReport) {
  TempDir root;
  fs::create_directories(root / "cache");
  store::Store store = store::Store::open(root / "projects.sqlite");
  agent::AiConfig provider;
  provider.providerId = "openai";
  provider.ready = true;
  provider.keySource = "halvesta";
  try {
    // The store is still intact here; the bare relative cache path, which has no parent folder, is
    // what makes the storage part fail. ADD_FAILURE is reached only if collect does not throw.
    collect(store, "cache", provider, 0);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DIAGNOSTICS_UNAVAILABLE");
    EXPECT_EQ(e.message(), "存储统计暂不可用");
  }
  {
    store::Lease db = store.lease();
    // Removes one of the tables the report counts, so this must come after the first failure case.
    // Both failures share a code, and the message tells them apart.
    db.exec("DROP TABLE tool_calls");
  }
  try {
    collect(store, root / "cache", provider, 0);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DIAGNOSTICS_UNAVAILABLE");
    EXPECT_EQ(e.message(), "无法读取诊断计数，请重试；项目数据未修改");
    EXPECT_FALSE(e.retriable());
    EXPECT_FALSE(e.details());
  }
}

}  // namespace
}  // namespace halvesta::shell::diagnostics
