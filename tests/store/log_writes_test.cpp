// The store's file layer gathers the write-ahead log's writes: whatever a connection commits
// through it is in the log at once for every other connection, and the log it leaves is one
// SQLite recovers after a crash (every frame and checksum written, in order).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "store/log_writes.h"
#include "support/temp_dir.h"

namespace halvesta::store {
namespace {

namespace fs = std::filesystem;

sqlite3* open_db(const fs::path& path, const char* vfs) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << " in " << sql;
}

std::string bytes(std::mt19937& random, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

void put(sqlite3* db, int id, const std::string& value) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(id,n,v) VALUES(?,0,?)", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_int(st, 1, id);
  sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
}

struct Row {
  int id;
  int n;
  std::string v;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(sqlite3* db) {
  std::vector<Row> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id,n,v FROM t ORDER BY id", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW)
    out.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                   std::string(static_cast<const char*>(sqlite3_column_blob(st, 2)),
                               static_cast<std::size_t>(sqlite3_column_bytes(st, 2)))});
  sqlite3_finalize(st);
  return out;
}

std::string integrity(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  return out;
}

struct Case {
  const char* name;
  const char* synchronous;
  int cache_pages;     // small: the transaction spills frames into the log before its commit
  bool rewrite;        // rows changed again after the spill: frames overwritten and checksums rewritten
  bool rolled_back;    // a spilled transaction rolled back before the one committed
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LogWrites : public ::testing::TestWithParam<Case> {};

TEST_P(LogWrites, CommitsAreInTheLogForOtherConnectionsAndSurviveRecovery) {
  const Case& c = GetParam();
  testing::TempDir dir;
  const fs::path path = dir / "log.sqlite";
  ASSERT_NE(log_writes_vfs(), nullptr);
  sqlite3* writer = open_db(path, log_writes_vfs());
  exec(writer, "PRAGMA journal_mode=WAL");
  exec(writer, "PRAGMA wal_autocheckpoint=0");
  exec(writer, std::string("PRAGMA synchronous=") + c.synchronous);
  exec(writer, "PRAGMA cache_size=" + std::to_string(c.cache_pages));
  exec(writer, "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, v BLOB)");

  std::mt19937 random(7);
  std::vector<Row> expected;
  if (c.rolled_back) {
    exec(writer, "BEGIN IMMEDIATE");
    for (int i = 0; i < 40; ++i) put(writer, 1000 + i, bytes(random, 100'000));
    exec(writer, "ROLLBACK");
  }
  exec(writer, "BEGIN IMMEDIATE");
  // Rows of many pages and of one: runs longer than a write-out, and small frames between them.
  for (int i = 0; i < 40; ++i) {
    expected.push_back({i, 0, bytes(random, i % 4 == 0 ? 300'000 : 700)});
    put(writer, i, expected.back().v);
  }
  if (c.rewrite) {
    exec(writer, "UPDATE t SET n=n+1");
    exec(writer, "UPDATE t SET n=n+1 WHERE id%2=0");
    for (Row& r : expected) r.n = 1 + (r.id % 2 == 0 ? 1 : 0);
  }
  exec(writer, "COMMIT");

  // Another connection, of SQLite's own layer, sees the commit in the log (nothing is copied back).
  sqlite3* reader = open_db(path, nullptr);
  EXPECT_EQ(rows(reader), expected);
  sqlite3_close_v2(reader);

  // A crash now: the database and its log without the shared index, which SQLite rebuilds from the
  // log's frames, checking every checksum.
  const fs::path copy = dir / "copy.sqlite";
  fs::copy_file(path, copy);
  fs::copy_file(fs::path(path.native() + "-wal"), fs::path(copy.native() + "-wal"));
  sqlite3* recovered = open_db(copy, nullptr);
  EXPECT_EQ(rows(recovered), expected);
  EXPECT_EQ(integrity(recovered), "ok");
  sqlite3_close_v2(recovered);

  // The writer's own later reads and checkpoint go through the same file.
  EXPECT_EQ(rows(writer), expected);
  exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(fs::file_size(fs::path(path.native() + "-wal")), 0u);
  EXPECT_EQ(integrity(writer), "ok");
  sqlite3_close_v2(writer);
  sqlite3* reopened = open_db(path, log_writes_vfs());
  EXPECT_EQ(rows(reopened), expected);
  sqlite3_close_v2(reopened);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogWrites,
                         ::testing::Values(Case{"synced", "FULL", 2000, false, false},
                                           Case{"unsynced", "NORMAL", 2000, false, false},
                                           Case{"spilled_and_rewritten", "FULL", 10, true, false},
                                           Case{"spilled_and_rewritten_unsynced", "NORMAL", 10, true, false},
                                           Case{"rolled_back_after_a_spill", "FULL", 10, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvesta::store
