// The write-ahead log stays bounded: a commit or a lease that leaves it above its limit copies it
// back and truncates it, except after import's unsynced commits; synced commits stay FULL.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "store/db.h"
#include "store/log_writes.h"
#include "support/temp_dir.h"

namespace halvesta::store {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

class LogBound : public ::testing::Test {
 protected:
  LogBound() : store_(Store::open_pool(dir_ / "log.sqlite")) { store_.lease().exec("CREATE TABLE t(x BLOB)"); }
  ~LogBound() override { store_.close(); }

  std::int64_t log_size() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dir_ / "log.sqlite-wal", ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
  }
  static void insert(Lease& db, std::int64_t bytes) {
    db.prepare("INSERT INTO t VALUES(zeroblob(?))").bind(1, bytes).run();
  }
  static std::int64_t pragma(Lease& db, const char* name) {
    Statement st = db.prepare(std::string("PRAGMA ") + name);
    st.require_row();
    return st.int64_at(0);
  }

  testing::TempDir dir_;
  Store store_;
};

TEST_F(LogBound, ALargeCommitIsCopiedBackAndTheLogTruncated) {
  Lease db = store_.lease();
  Transaction tx(db);
  insert(db, 12 * kMiB);
  tx.commit();
  // The database is small, so the limit is its floor of 4 MiB.
  EXPECT_LE(log_size(), 4 * kMiB);
  EXPECT_EQ(pragma(db, "synchronous"), 2);  // FULL
  Statement st = db.prepare("SELECT length(x) FROM t");
  st.require_row();
  EXPECT_EQ(st.int64_at(0), 12 * kMiB);
}

TEST_F(LogBound, AWriteOutsideATransactionIsBoundedWhenTheLeaseIsGivenBack) {
  {
    Lease db = store_.lease();
    insert(db, 8 * kMiB);
    EXPECT_GT(log_size(), 8 * kMiB);
  }
  EXPECT_LE(log_size(), 4 * kMiB);
}

TEST_F(LogBound, UnsyncedCommitsAreLeftAloneAndTheNextSyncedOneIsBounded) {
  {
    Lease db = store_.lease();
    const UnsyncedCommits unsynced(db);
    EXPECT_EQ(pragma(db, "synchronous"), 1);  // NORMAL
    EXPECT_EQ(pragma(db, "wal_autocheckpoint"), 0);
    Transaction tx(db);
    insert(db, 12 * kMiB);
    tx.commit();
  }
  EXPECT_GT(log_size(), 12 * kMiB);  // not after the commit, nor when the lease went back
  Lease db = store_.lease();
  EXPECT_EQ(pragma(db, "synchronous"), 2);
  EXPECT_EQ(pragma(db, "wal_autocheckpoint"), 1000);
  Transaction tx(db);
  insert(db, 1024);
  tx.commit();
  EXPECT_LE(log_size(), 4 * kMiB);
}

TEST_F(LogBound, LargeCommitsLeaveTheCopyToTheBoundAndRestoreTheConnection) {
  Lease db = store_.lease();
  const std::int64_t cache = pragma(db, "cache_size");
  {
    const LargeCommits large(db);
    EXPECT_EQ(pragma(db, "wal_autocheckpoint"), 0);
    EXPECT_EQ(pragma(db, "cache_size"), -65536);
    EXPECT_EQ(pragma(db, "synchronous"), 2);  // still FULL
    Transaction tx(db);
    insert(db, 12 * kMiB);
    tx.commit();
    EXPECT_LE(log_size(), 4 * kMiB);  // the size bound still copies back after the commit
  }
  EXPECT_EQ(pragma(db, "wal_autocheckpoint"), 1000);
  EXPECT_EQ(pragma(db, "cache_size"), cache);
  {
    // Inside unsynced commits, the scope gives back the unsynced settings.
    const UnsyncedCommits unsynced(db);
    { const LargeCommits large(db); }
    EXPECT_EQ(pragma(db, "wal_autocheckpoint"), 0);
    EXPECT_EQ(pragma(db, "synchronous"), 1);
  }
  EXPECT_EQ(pragma(db, "wal_autocheckpoint"), 1000);
  Statement st = db.prepare("SELECT length(x) FROM t");
  st.require_row();
  EXPECT_EQ(st.int64_at(0), 12 * kMiB);
}

TEST_F(LogBound, AReaderOnAnotherConnectionDefersTheCopyWithoutWaiting) {
  // A writer that waited for the reader would wait out its busy time-out: ten minutes here, far
  // beyond anything a loaded machine adds to the commit itself.
  ConnectionOptions patient;
  patient.busy_timeout = std::chrono::minutes(10);
  Store writer = Store::open_pool(dir_ / "log.sqlite", patient);
  Store other = Store::open_pool(dir_ / "log.sqlite");
  {
    Lease reader = other.lease();
    Transaction read(reader, Transaction::Mode::Deferred);
    reader.prepare("SELECT COUNT(*) FROM t").require_row();
    Lease db = writer.lease();
    Transaction tx(db);
    insert(db, 12 * kMiB);
    const auto t0 = std::chrono::steady_clock::now();
    tx.commit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(5));
    EXPECT_GT(log_size(), 12 * kMiB);
  }
  other.close();
  writer.close();
  {
    Lease db = store_.lease();
    Transaction tx(db);
    insert(db, 1);
    tx.commit();
  }
  EXPECT_LE(log_size(), 4 * kMiB);
}

}  // namespace
}  // namespace halvesta::store

namespace halvesta::store {
namespace {

std::int64_t file_bytes(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// Within its bound (a tenth of a database of 120 MiB) a large commit's log is copied back beside
// the caller: the commit returns with the log in place, the database grows by what it held without
// another call, and the next commit writes the log again from its start instead of after it.
TEST_F(LogBound, ALogWithinTheBoundIsCopiedBackBesideTheCaller) {
  const std::filesystem::path database = dir_ / "log.sqlite";
  {
    Lease db = store_.lease();
    insert(db, 120 * kMiB);  // bound to 12 MiB now; this log is past it and truncated here
  }
  ASSERT_LE(log_size(), 4 * kMiB);
  const std::int64_t before = file_bytes(database);
  {
    Lease db = store_.lease();
    Transaction tx(db);
    insert(db, 8 * kMiB);
    tx.commit();
    EXPECT_GT(log_size(), 8 * kMiB);  // not copied back by the commit itself
  }
  // Bounded wait for the copy on the other thread.
  for (int i = 0; i < 6000 && file_bytes(database) < before + 8 * kMiB; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(file_bytes(database), before + 8 * kMiB);
  const std::int64_t log = log_size();
  {
    Lease db = store_.lease();
    Transaction tx(db);
    insert(db, 8 * kMiB);
    tx.commit();
  }
  // The same log written again (a page or two either way), neither grown nor truncated.
  EXPECT_GT(log_size(), 8 * kMiB);
  EXPECT_LE(log_size(), log + 64 * 1024);
  Lease db = store_.lease();
  Statement st = db.prepare("SELECT COUNT(*),SUM(length(x)) FROM t");
  st.require_row();
  EXPECT_EQ(st.int64_at(0), 3);
  EXPECT_EQ(st.int64_at(1), 136 * kMiB);
}

// Small commits one after another (an editing session): each time their log has grown by another
// MiB it is copied back beside them, before a commit reaches SQLite's automatic checkpoint (1,000
// frames, which copies and syncs inside that commit), and the next commit writes the log again from
// its start.
TEST_F(LogBound, SmallCommitsHaveTheirLogCopiedBackBesideThemAndStartItAgain) {
  const std::filesystem::path database = dir_ / "log.sqlite";
  const std::int64_t before = file_bytes(database);
  int commits = 0;
  // Up to the commit whose lease, given back, finds the log past a MiB: no commit after it.
  for (std::int64_t end = 0; commits < 900 && end < kMiB; ++commits) {
    Lease db = store_.lease();
    insert(db, 3000);
    end = log_written_end(db.raw());
  }
  ASSERT_LT(commits, 900);  // within a MiB of frames
  EXPECT_LT(log_size(), 4 * kMiB);
  // Bounded wait for the copy on the other thread.
  for (int i = 0; i < 6000 && file_bytes(database) < before + commits * 3000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(file_bytes(database), before + commits * 3000);
  Lease db = store_.lease();
  // The file has its pages before the pass has synced them and marked them copied: the pass ends first.
  db.wait_for_log_copy();
  insert(db, 3000);
  EXPECT_LT(log_written_end(db.raw()), 64 * 1024);
  Statement st = db.prepare("SELECT COUNT(*) FROM t");
  st.require_row();
  EXPECT_EQ(st.int64_at(0), commits + 1);
}

}  // namespace
}  // namespace halvesta::store
