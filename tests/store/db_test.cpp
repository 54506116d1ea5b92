// The connection layer: pool hand-out, statements, row mapping, transactions and savepoints.
#include "store/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace db_test {

using namespace halvesta;
using namespace halvesta::store;
using namespace std::chrono_literals;
using halvesta::testing::scalar;
using halvesta::testing::error_of;
using halvesta::testing::TempDir;

namespace {

// The tests compare whole messages, so this prefix is put in front of the part that differs.
const std::string kDbPrefix = "本地数据库操作失败：";

// The scalar arrives as text; std::stoll throws if it does not start with a number, which fails
// the test.
std::int64_t count(Lease& db, const std::string& sql) { return std::stoll(scalar(db, sql)); }

// Polls `done` for at most five seconds.
bool eventually(const std::function<bool()>& done) {
  // 500 rounds of 10 ms make the five seconds. The condition is asked once more after the last
  // sleep, so a change during that sleep still counts.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Each test opens its own pool on a new directory and creates the tables it needs. The path is
// built from the directory, so the directory has to be declared first.
class StoreDb : public ::testing::Test {
 protected:
  TempDir dir{"halvesta-db"};
  std::filesystem::path file = dir / "projects.sqlite";
};

}  // namespace

TEST_F(StoreDb, EveryConnectionGetsTheSettingsAndOldOrIdleOnesAreReopened) {
  // The pool options are, in order, the wait for a connection, the idle limit and the lifetime
  // limit. A limit of zero has run out by the time the connection is next asked for.
  struct Case {
    const char* name;
    PoolOptions pool;
    bool same_connection;
  } cases[] = {
      {"kept", {}, true},
      {"retired at once", {30s, 600s, 0ms}, false},
      {"idle at once", {30s, 0ms, 1800s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a database file, so the existence check below proves that opening
    // the pool created it.
    std::filesystem::remove(file);
    Store store = Store::open_pool(file, {}, c.pool);
    EXPECT_TRUE(std::filesystem::exists(file));
    {
      Lease db = store.lease();
      // A temporary table lives as long as its connection. Finding it under the second lease means
      // the same connection was handed out, and missing it means a new one was opened.
      db.exec("CREATE TEMP TABLE marker(x)");
    }
    Lease db = store.lease();
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), "10000");
    EXPECT_EQ(scalar(db, "PRAGMA cache_size"), "-32768");  // KiB, whether reopened or kept
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name='marker'"), c.same_connection ? 1 : 0);
  }
}

TEST_F(StoreDb, AFileThatCannotBeOpenedFailsAtOnce) {
  // SQLite creates a missing file but not a missing directory, so this open fails with code 14.
  AppError missing_dir = error_of([&] { Store::open_pool(dir / "absent" / "projects.sqlite"); });
  EXPECT_EQ(missing_dir.code(), "DATABASE");
  EXPECT_EQ(missing_dir.message(), kDbPrefix + "error returned from database: (code: 14) unable to open database file");
  EXPECT_TRUE(missing_dir.retriable());

  // A read-only open must not create the database: it fails, and the check after it finds no file.
  ConnectionOptions read_only;
  read_only.read_only = true;
  read_only.wal = false;
  EXPECT_EQ(error_of([&] { Store::open_pool(file, read_only); }).code(), "DATABASE");
  EXPECT_FALSE(std::filesystem::exists(file));

  // The file now exists and can be opened, so the failure comes from its content: code 26 instead
  // of 14.
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::fputs("this is not a database, only some text that is long enough to be read as a header", f);
  std::fclose(f);
  EXPECT_THAT(error_of([&] { Store::open_pool(file); }).message(),
              ::testing::HasSubstr("(code: 26) file is not a database"));
}

TEST_F(StoreDb, SqliteFailuresCarryTheExtendedCodeAndMessage) {
  Store store = Store::open_pool(file);
  Lease db = store.lease();
  db.exec(
      "CREATE TABLE t(x TEXT UNIQUE NOT NULL);"
      "CREATE TRIGGER t_no_delete BEFORE DELETE ON t BEGIN SELECT RAISE(ABORT, 't rows are append-only'); END;"
      "INSERT INTO t VALUES ('a');");
  // Extended codes hold the basic code in the low byte. All three constraint failures are 19 plus
  // a multiple of 256: 2067 is 19 + 8 * 256, 1299 is 19 + 5 * 256 and 1811 is 19 + 7 * 256.
  struct Case {
    const char* sql;
    const char* text;
  } cases[] = {
      {"INSERT INTO t VALUES ('a')", "(code: 2067) UNIQUE constraint failed: t.x"},
      {"INSERT INTO t VALUES (NULL)", "(code: 1299) NOT NULL constraint failed: t.x"},
      {"DELETE FROM t", "(code: 1811) t rows are append-only"},
      {"SELEC 1", "(code: 1) near \"SELEC\": syntax error"},
      {"SELECT * FROM absent", "(code: 1) no such table: absent"},
  };
  for (const auto& c : cases) {
    // Preparing and running are in one lambda because a syntax error or a missing table fails in
    // the first, while a constraint fails in the second.
    AppError prepared = error_of([&] { db.prepare(c.sql).run(); });
    EXPECT_EQ(prepared.code(), "DATABASE");
    EXPECT_EQ(prepared.message(), kDbPrefix + "error returned from database: " + c.text) << c.sql;
    EXPECT_EQ(database_failure_text(prepared), std::string("error returned from database: ") + c.text);
    AppError executed = error_of([&] { db.exec(c.sql); });
    EXPECT_EQ(executed.message(), prepared.message()) << c.sql;
  }
  // The one row from the set-up is still there and alone, so no failed statement changed the
  // table.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(StoreDb, RowMappingFailuresNameTheColumn) {
  Store store = Store::open_pool(file);
  Lease db = store.lease();
  // One row with a column of each storage class, so that each read can be tried against a fitting
  // and an unfitting type.
  Statement st = db.prepare("SELECT 'text' AS t, 7 AS i, NULL AS n, 1.5 AS r, x'00ff' AS b");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text("t"), "text");
  EXPECT_EQ(st.int64("i"), 7);
  EXPECT_EQ(st.opt_text("n"), std::nullopt);
  EXPECT_EQ(st.text_view("t"), "text");
  EXPECT_EQ(st.opt_text_view("t"), std::optional<std::string_view>("text"));
  EXPECT_EQ(st.opt_text_view("n"), std::nullopt);
  EXPECT_EQ(st.opt_int64("n"), std::nullopt);
  EXPECT_DOUBLE_EQ(st.real("r"), 1.5);
  // An integer may be read as a real, but not the other way round: reading the 1.5 as an integer
  // is one of the failures below.
  EXPECT_DOUBLE_EQ(st.real("i"), 7.0);
  // The length is given because the blob starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(st.blob("b"), std::string("\0\xff", 2));
  EXPECT_TRUE(st.has_column("b"));
  // Column names are matched with their case.
  EXPECT_FALSE(st.has_column("B"));

  // Null fails only for the reads that must return a value; the optional ones return nothing for
  // it, as seen above. A wrong type or an unknown name fails for both kinds. Index 5 is one past
  // the end, since the five columns are numbered 0 to 4.
  struct Case {
    std::function<void()> read;
    std::string text;
  } cases[] = {
      {[&] { st.text("missing"); }, "no column found for name: missing"},
      {[&] { st.opt_int64("missing"); }, "no column found for name: missing"},
      {[&] { st.text("n"); }, "error occurred while decoding column n: unexpected null"},
      {[&] { st.int64("n"); }, "error occurred while decoding column n: unexpected null"},
      {[&] { st.int64("t"); }, "error occurred while decoding column t: mismatched types; expected INTEGER, found TEXT"},
      {[&] { st.text("i"); }, "error occurred while decoding column i: mismatched types; expected TEXT, found INTEGER"},
      {[&] { st.text_view("n"); }, "error occurred while decoding column n: unexpected null"},
      {[&] { st.opt_text_view("i"); }, "error occurred while decoding column i: mismatched types; expected TEXT, found INTEGER"},
      {[&] { st.text_view("missing"); }, "no column found for name: missing"},
      {[&] { st.opt_int64("r"); }, "error occurred while decoding column r: mismatched types; expected INTEGER, found REAL"},
      {[&] { st.real("t"); }, "error occurred while decoding column t: mismatched types; expected REAL, found TEXT"},
      {[&] { st.text_at(1); }, "error occurred while decoding column i: mismatched types; expected TEXT, found INTEGER"},
      {[&] { st.int64_at(5); }, "column index out of bounds: the len is 5, but the index is 5"},
  };
  for (const auto& c : cases) {
    AppError e = error_of(c.read);
    EXPECT_EQ(e.code(), "DATABASE");
    EXPECT_EQ(e.message(), kDbPrefix + c.text);
  }
  // The failed reads did not move the statement: it had one row, and the next step finds the end.
  EXPECT_FALSE(st.step());

  AppError none = error_of([&] { db.prepare("SELECT 1 WHERE 0").require_row(); });
  EXPECT_EQ(none.message(), kDbPrefix + "no rows returned by a query that expected to return at least one row");
}

// Columns found by name in any order, a repeated name always as its first column, and a
// statement prepared again after its table changed reads its columns again.
TEST_F(StoreDb, ColumnsByNameFindTheFirstOfThatNameInAnyOrderAndFollowASchemaChange) {
  Store store = Store::open_pool(file);
  Lease db = store.lease();
  Statement st = db.prepare("SELECT 1 AS a, 2 AS b, 3 AS a, 4 AS c");
  ASSERT_TRUE(st.step());
  // The names are asked for in mixed order and more than once, so a lookup that goes on from the
  // last column found must still come back to the first "a", with 1, and not to the later one with
  // 3.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::int64_t>>{
           {"c", 4}, {"a", 1}, {"b", 2}, {"a", 1}, {"c", 4}, {"b", 2}, {"a", 1}})
    EXPECT_EQ(st.int64(name), value) << name;

  Statement ordered = db.prepare("SELECT 1 AS x, 2 AS y, 3 AS z");
  ASSERT_TRUE(ordered.step());
  EXPECT_EQ(ordered.int64("z"), 3);
  EXPECT_EQ(ordered.int64("x"), 1);
  EXPECT_EQ(ordered.int64("y"), 2);
  // Asking for a name that is not there must not disturb the lookups after it, so "x" is read
  // again next.
  EXPECT_FALSE(ordered.has_column("w"));
  EXPECT_EQ(ordered.int64("x"), 1);

  db.exec("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(5)");
  Statement all = db.prepare("SELECT * FROM t");
  ASSERT_TRUE(all.step());
  EXPECT_EQ(all.int64("a"), 5);
  EXPECT_FALSE(all.has_column("d"));
  // The reset ends the read on the table before the table is altered.
  all.reset();
  db.exec("ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'later'");
  // SQLite prepares the statement again at this step and expands the star anew, so the row now has
  // two columns. Column names remembered from before would not contain "d".
  ASSERT_TRUE(all.step());
  EXPECT_EQ(all.text("d"), "later");
  EXPECT_EQ(all.text_at(1), "later");
  EXPECT_EQ(error_of([&] { all.text_at(0); }).message(),
            kDbPrefix + "error occurred while decoding column a: mismatched types; expected TEXT, found INTEGER");
}

TEST_F(StoreDb, TextAndBlobsAreBoundAsTheirExactBytes) {
  Store store = Store::open_pool(file);
  Lease db = store.lease();
  db.exec("CREATE TABLE v(k INTEGER PRIMARY KEY, t, b)");
  // Paths are bytes and need not be valid UTF-8; they have to come back unchanged.
  const std::string raw_path = "/data/caf\xe9/\xff\xfe.jpg";  // not UTF-8
  // The explicit length keeps the zero byte and the letter after it; the literal alone would be
  // cut to "a".
  const std::string with_nul("a\0b", 3);
  Statement ins = db.prepare("INSERT INTO v(k, t, b) VALUES (?, ?, ?)");
  // An empty view has a null data pointer, and SQLite binds a null pointer as NULL. The row read
  // back must hold an empty text and an empty blob instead.
  ins.bind(1, 1).bind(2, std::string_view()).bind_blob(3, std::string_view()).run();
  ins.reset();
  ins.bind(1, 2).bind(2, raw_path).bind_blob(3, with_nul).run();
  ins.reset();
  // An empty optional is bound as NULL and a filled one as its value. The columns have no declared
  // type, so the 9 stays an integer.
  ins.bind(1, 3).bind(2, std::optional<std::string>()).bind(3, std::optional<std::int64_t>(9)).run();
  EXPECT_EQ(db.last_insert_rowid(), 3);

  // typeof() is read as well, because the value alone would not show whether SQLite stored text or
  // a blob.
  Statement st = db.prepare("SELECT t, typeof(t) AS tt, b, typeof(b) AS bt FROM v ORDER BY k");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text("tt"), "text");
  EXPECT_EQ(st.text("t"), "");
  EXPECT_EQ(st.text("bt"), "blob");
  EXPECT_EQ(st.blob("b"), "");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text("t"), raw_path);
  EXPECT_EQ(st.blob("b"), with_nul);
  ASSERT_TRUE(st.step());
  EXPECT_TRUE(st.is_null("t"));
  EXPECT_EQ(st.int64("b"), 9);
  EXPECT_FALSE(st.step());
}

TEST_F(StoreDb, ReusedStatementsStartAfreshAndEndWithTheirScope) {
  Store store = Store::open_pool(file);
  Lease db = store.lease();
  db.exec("CREATE TABLE v(k INTEGER PRIMARY KEY, t); INSERT INTO v VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  const std::string sql = "SELECT t FROM v WHERE k >= ? ORDER BY k";
  // Declared outside the scope below, so that a statement prepared inside it can live on after the
  // scope has ended.
  std::optional<Statement> outlives;
  {
    ReusedStatements reused(db);
    sqlite3_stmt* first = nullptr;
    {
      // This statement ends with 2 still bound and rows still to come, which is the state the next
      // user of the same text must not see.
      Statement st = db.prepare(sql);
      first = st.raw();
      st.bind(1, 2);
      ASSERT_TRUE(st.step());  // left in the middle of its rows
      EXPECT_EQ(st.text_at(0), "b");
    }
    {
      // The same text takes the kept statement: reset, with no binding left over (NULL matches nothing).
      Statement again = db.prepare(sql);
      EXPECT_EQ(again.raw(), first);
      // With the binding cleared the condition is k >= NULL, which is true for no row. A leftover
      // 2 would have returned "b".
      EXPECT_FALSE(again.step());
      again.reset();
      again.bind(1, 1);
      ASSERT_TRUE(again.step());
      EXPECT_EQ(again.text_at(0), "a");
      // While it is in use, the same text gets a statement of its own.
      Statement beside = db.prepare(sql);
      EXPECT_NE(beside.raw(), first);
      beside.bind(1, 3);
      ASSERT_TRUE(beside.step());
      EXPECT_EQ(beside.text_at(0), "c");
      // The first statement goes on from "a" to "b", so the one beside it did not move its
      // position.
      ASSERT_TRUE(again.step());
      EXPECT_EQ(again.text_at(0), "b");
    }
    // A failing prepare still throws its error inside the scope.
    EXPECT_EQ(error_of([&] { db.prepare("SELECT nothing FROM nowhere"); }).code(), "DATABASE");
    outlives.emplace(db.prepare(sql));
  }
  // A statement that outlives the scope still works and is finalized as usual; later ones are not kept.
  outlives->bind(1, 3);
  ASSERT_TRUE(outlives->step());
  EXPECT_EQ(outlives->text_at(0), "c");
  // This finalizes the statement, so that the check below can expect none on the connection.
  outlives.reset();
  // The statement is a temporary and is finalized at the end of this line; the pointer is used
  // only to print an address, not to reach the statement.
  sqlite3_stmt* plain = db.prepare(sql).raw();
  // Given a null statement, this SQLite call returns the first one still open on the connection.
  // Null back means neither the kept statement nor the later ones are left.
  EXPECT_EQ(sqlite3_next_stmt(db.raw(), nullptr), nullptr) << plain;
  // The connection closes cleanly: nothing kept is left unfinalized.
  db.exec("DROP TABLE v");
}

TEST_F(StoreDb, WaitingCallersAreServedInOrderOfArrival) {
  Store store = Store::open_pool(file);
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> threads;
  {
    Lease held = store.lease();
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // The lease is taken before the lock, and the number is recorded while the lease is held,
        // so the list shows the order in which the connection was handed out.
        Lease db = store.lease();
        std::lock_guard lock(order_mu);
        order.push_back(i);
      });
      // The next caller arrives only once this one is queued.
      ASSERT_TRUE(eventually([&] { return store.queued() == static_cast<std::size_t>(i + 1); }));
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(store.queued(), 0u);
}

// Callers queue one at a time behind a held lease, each recording its name once served; the
// queued callers are then served in the order the pool hands the connection out.
class Arrivals {
 public:
  explicit Arrivals(Store& store) : store_(store) {}
  // Threads that were not collected by served() are joined here, since destroying a joinable
  // std::thread ends the program. The store must outlive this object.
  ~Arrivals() {
    for (auto& t : threads_) t.join();
  }
  // Queues one more caller, a background one (as an agent task's run) or a command.
  void arrive(const std::string& name, bool background) {
    // The caller must hold the lease while this runs. Then nobody leaves the queue, and a count
    // one higher means that the new thread has arrived.
    const std::size_t before = store_.queued();
    threads_.emplace_back([this, name, background] {
      // The mark belongs to this thread and is set before the lease is asked for. Declared first,
      // it also ends after the lease.
      std::optional<BackgroundLeases> marked;
      if (background) marked.emplace();
      Lease db = store_.lease();
      std::lock_guard lock(mu_);
      order_.push_back(name);
    });
    ASSERT_TRUE(eventually([&] { return store_.queued() == before + 1; }));
  }
  // Call this after the held lease has gone back, or the joins wait for callers that cannot be
  // served. The list is emptied so that the destructor does not join the same threads twice.
  std::vector<std::string> served() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return order_;
  }

 private:
  Store& store_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

TEST_F(StoreDb, WaitingCommandsGoBeforeWaitingBackgroundRunsButPassThemOverOnlyAFewTimes) {
  // The expected orders below are worked out for four turns; another value should stop the build
  // here rather than fail a case.
  static_assert(kForegroundTurns == 4);
  // In the third case f1 to f4 pass over b1, which then gets its turn. The count starts again, so
  // f5 and f6 go before b2, which is served when no command is left.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> arrivals;  // name, background
    std::vector<std::string> served;
  } cases[] = {
      {"a command behind three runs goes first",
       {{"b1", true}, {"b2", true}, {"b3", true}, {"f1", false}},
       {"f1", "b1", "b2", "b3"}},
      {"each kind in order of arrival",
       {{"b1", true}, {"f1", false}, {"b2", true}, {"f2", false}},
       {"f1", "f2", "b1", "b2"}},
      {"a run waits for at most four commands in a row",
       {{"b1", true}, {"b2", true}, {"f1", false}, {"f2", false}, {"f3", false}, {"f4", false}, {"f5", false},
        {"f6", false}},
       {"f1", "f2", "f3", "f4", "b1", "f5", "f6", "b2"}},
      {"commands alone keep their order", {{"f1", false}, {"f2", false}, {"f3", false}}, {"f1", "f2", "f3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store = Store::open_pool(file);
    Arrivals arrivals(store);
    {
      Lease held = store.lease();
      for (const auto& [name, background] : c.arrivals) arrivals.arrive(name, background);
    }
    EXPECT_EQ(arrivals.served(), c.served);
    EXPECT_EQ(store.queued(), 0u);
  }
}

TEST_F(StoreDb, ABackgroundRunCompletesUnderASteadyStreamOfCommands) {
  // A run passed over for good would time out here.
  Store store = Store::open_pool(file, {}, PoolOptions{5s, 600s, 1800s});
  {
    Lease db = store.lease();
    db.exec("CREATE TABLE log(who TEXT)");
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> commands;
  // Four command threads keep the queue full of foreground callers until the run is done.
  for (int i = 0; i < 4; ++i)
    commands.emplace_back([&] {
      while (!done) {
        Lease db = store.lease();
        db.exec("INSERT INTO log VALUES('command')");
      }
    });
  // Of the four command threads one can hold the connection while three wait, so three in the
  // queue is as full as it gets.
  ASSERT_TRUE(eventually([&] { return store.queued() >= 3; }));
  std::optional<AppError> failure;
  std::thread run([&] {
    BackgroundLeases marked;
    try {
      // The lease is taken anew in every round, so the run has to queue again behind the commands
      // 50 times.
      for (int i = 0; i < 50; ++i) {
        Lease db = store.lease();
        Transaction tx(db);
        db.exec("INSERT INTO log VALUES('run')");
        tx.commit();
      }
    } catch (const AppError& e) {
      // An exception leaving a thread function would end the program, so the failure is kept and
      // checked after the join. Either way the flag is set next, and the command threads stop.
      failure = e;
    }
    done = true;
  });
  run.join();
  for (auto& t : commands) t.join();
  EXPECT_FALSE(failure) << failure->message();
  Lease db = store.lease();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM log WHERE who='run'"), 50);
  EXPECT_GT(count(db, "SELECT COUNT(*) FROM log WHERE who='command'"), 0);
}

TEST_F(StoreDb, ASecondLeaseOnTheSameThreadFailsAtOnce) {
  Store store = Store::open_pool(file);  // 30 s wait: a hang would show as a test time-out
  {
    Lease first = store.lease();
    // The thread would be waiting for itself, so the pool refuses at once and the caller never
    // enters the queue.
    AppError e = error_of([&] { store.lease(); });
    EXPECT_EQ(e.code(), "DATABASE");
    EXPECT_THAT(e.message(), ::testing::StartsWith(kDbPrefix));
    EXPECT_THAT(e.message(), ::testing::HasSubstr("already holds the connection"));
    EXPECT_EQ(store.queued(), 0u);
    // Moving the lease does not give the connection back: the thread still counts as its holder
    // under the new name.
    Lease moved = std::move(first);
    EXPECT_EQ(error_of([&] { Store(store).lease(); }).code(), "DATABASE");  // a copy shares the pool
  }
  // Once the block has ended the same thread may lease again, so the refusals left nothing behind.
  Lease again = store.lease();
  EXPECT_NE(again.raw(), nullptr);
}

TEST_F(StoreDb, AWaiterGivesUpAfterTheTimeOutAndLeavesTheQueue) {
  // The first option is the wait for a connection, cut to 50 ms.
  Store store = Store::open_pool(file, {}, PoolOptions{50ms, 600s, 1800s});
  std::optional<AppError> failure;
  {
    Lease held = store.lease();
    // The waiter needs a thread of its own, as a second lease on this one would fail at once with
    // a different message. It is joined while the lease is still held, so it can only end by
    // giving up.
    std::thread waiter([&] { failure = error_of([&] { store.lease(); }); });
    waiter.join();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "DATABASE");
  EXPECT_EQ(failure->message(), kDbPrefix + "pool timed out while waiting for an open connection");
  EXPECT_TRUE(failure->retriable());
  EXPECT_EQ(store.queued(), 0u);
  Lease next = store.lease();  // the abandoned ticket does not block later callers
  EXPECT_NE(next.raw(), nullptr);
}

TEST_F(StoreDb, AClosedStoreRefusesLeasesAndWakesItsWaiters) {
  Store store = Store::open_pool(file);
  const std::string closed = kDbPrefix + "attempted to acquire a connection on a closed pool";
  std::optional<AppError> waiter_failure;
  std::atomic<bool> closed_returned{false};
  std::thread holder_thread;
  {
    // An optional lets the test give the connection back at a chosen moment, before the block
    // ends.
    std::optional<Lease> held(store.lease());
    std::thread waiter([&] { waiter_failure = error_of([&] { store.lease(); }); });
    // Closing starts only when the waiter is in the queue, so its failure comes from being woken
    // and not from arriving too late.
    ASSERT_TRUE(eventually([&] { return store.queued() == 1; }));
    // close() on another thread waits for the held connection to come back.
    holder_thread = std::thread([&] {
      store.close();
      closed_returned = true;
    });
    // This join returns while the connection is still held, so the waiter was woken by the close
    // and not by a returned connection.
    waiter.join();
    // The pause gives close() time to return too early, which the next check would notice.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed_returned);
    held.reset();
  }
  holder_thread.join();
  EXPECT_TRUE(closed_returned);
  ASSERT_TRUE(waiter_failure);
  EXPECT_EQ(waiter_failure->message(), closed);
  EXPECT_EQ(error_of([&] { store.lease(); }).message(), closed);
}

TEST_F(StoreDb, AnIdleConnectionIsClosedInTheBackground) {
  // The idle limit is 30 ms, and nothing asks for a connection while the test waits, so the pool
  // has to close it without a caller's help.
  Store store = Store::open_pool(file, {}, PoolOptions{30s, 30ms, 1800s});
  {
    Lease db = store.lease();
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  }
  // Closing the last connection checkpoints and removes the write-ahead log.
  const auto wal = dir / "projects.sqlite-wal";
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(wal); }));
  // A new lease opens the file again and finds the row, which was moved out of the log before the
  // log was removed.
  Lease db = store.lease();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(StoreDb, TransactionsRollBackUnlessCommitted) {
  Store store = Store::open_pool(file);
  Lease db = store.lease();
  // The foreign key is deferred, so a child without a parent is accepted by the insert and refused
  // only at the commit.
  db.exec(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TABLE t(x)");
  {
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES ('committed')");
    tx.commit();
  }
  try {
    // The throw leaves the block, so the destructor rolls back while the stack unwinds, before the
    // handler runs.
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES ('thrown')");
    throw AppError("VALIDATION", "stop");
  } catch (const AppError&) {
  }
  {
    // A deferred transaction that simply goes out of scope is rolled back as well.
    Transaction tx(db, Transaction::Mode::Deferred);
    db.exec("INSERT INTO t VALUES ('dropped')");
  }
  {
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES ('failed commit'); INSERT INTO child VALUES (42)");
    // SQLite keeps the transaction open when a commit fails on a deferred key, so the destructor
    // still has to roll back after this.
    AppError e = error_of([&] { tx.commit(); });
    EXPECT_EQ(e.message(), kDbPrefix + "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  }
  // Autocommit is on only when no transaction is open, so none of the four blocks left one behind.
  EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM child"), 0);
}

TEST_F(StoreDb, ATransactionLeftOpenEndsWithTheLease) {
  Store store = Store::open_pool(file);
  {
    Lease db = store.lease();
    // BEGIN is sent as plain SQL, so no Transaction object exists to roll it back; that has to
    // happen when the lease is returned.
    db.exec("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1)");
  }
  Lease db = store.lease();
  EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(StoreDb, SavepointsUndoOnlyTheirOwnWork) {
  Store store = Store::open_pool(file);
  Lease db = store.lease();
  db.exec("CREATE TABLE t(x)");
  Transaction tx(db);
  db.exec("INSERT INTO t VALUES ('outer')");
  {
    // The space and the quotes in the name work only if it is quoted as an SQL identifier. The
    // block ends without a release, so its insert is undone and the outer one stays.
    Savepoint sp(db, "step \"one\"");
    db.exec("INSERT INTO t VALUES ('undone')");
  }
  {
    Savepoint sp(db, "step_two");
    db.exec("INSERT INTO t VALUES ('kept')");
    // A released savepoint hands its work to the outer transaction, whose commit below makes it
    // last.
    sp.release();
  }
  tx.commit();
  Statement st = db.prepare("SELECT group_concat(x, ',') FROM t");
  st.require_row();
  EXPECT_EQ(st.text_at(0), "outer,kept");
}

namespace {

// A read that passes over many pages holds a small page cache while it lasts, outside a write
// transaction only, and the connection's own setting comes back after it.
TEST(PassingRead, ShrinksTheCacheOutsideAWriteTransactionAndGivesItsOwnBack) {
  TempDir dir{"halvesta-passing"};
  Store store = Store::open_pool(dir / "projects.sqlite");
  Lease db = store.lease();
  db.exec("CREATE TABLE t(x)");
  struct Case {
    const char* name;
    const char* own;     // the connection's setting before
    const char* begin;   // the transaction the read runs in, if any
    const char* during;  // the setting while it reads
  };
  // Negative settings are KiB and positive ones are pages. The read asks for 2048 KiB, so -32768
  // drops to -2048, while -1024 is already smaller and stays. The 500 is a number of pages, so it
  // is replaced and not taken as a smaller size.
  const Case cases[] = {
      {"no transaction", "-32768", nullptr, "-2048"},
      {"a read transaction", "-32768", "BEGIN DEFERRED; SELECT COUNT(*) FROM t", "-2048"},
      {"a write transaction", "-32768", "BEGIN IMMEDIATE", "-32768"},
      {"an own setting already smaller", "-1024", nullptr, "-1024"},
      {"an own setting in pages", "500", nullptr, "-2048"},
  };
  for (const Case& c : cases) {
    db.exec(std::string("PRAGMA cache_size=") + c.own);
    // In the read case the SELECT matters: a deferred BEGIN alone takes no snapshot until
    // something is read.
    if (c.begin) db.exec(c.begin);
    {
      const PassingRead passing(db, 2048);
      EXPECT_EQ(scalar(db, "PRAGMA cache_size"), c.during) << c.name;
    }
    // The setting is compared while the case's transaction is still open, so it came back with the
    // end of the scope and not with the rollback.
    EXPECT_EQ(scalar(db, "PRAGMA cache_size"), c.own) << c.name;
    if (c.begin) db.exec("ROLLBACK");
  }
}

}  // namespace

namespace {

// A read beside the lease runs on a connection of its own and sees what the lease sees; inside a
// write transaction, whose rows only the lease sees, or when not asked to, it runs on the lease
// at `finish`. Its failure comes back from `finish`; a read never finished is waited for.
TEST(ReadBeside, ReadsWhatTheLeaseSeesOnAConnectionOfItsOwnOrOnTheLease) {
  TempDir dir{"halvesta-beside"};
  Store store = Store::open_pool(dir / "projects.sqlite");
  Lease db = store.lease();
  db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2)");
  struct Case {
    const char* name;
    const char* begin;  // the transaction the lease is in, if any
    bool beside;
    bool on_own;  // the read ran on a connection of its own
    std::int64_t rows;
  };
  const Case cases[] = {
      {"no transaction", nullptr, true, true, 2},
      {"a read transaction", "BEGIN DEFERRED; SELECT COUNT(*) FROM t", true, true, 2},
      {"a write transaction", "BEGIN IMMEDIATE; INSERT INTO t VALUES(3)", true, false, 3},
      {"not asked", nullptr, false, false, 2},
  };
  for (const Case& c : cases) {
    if (c.begin) db.exec(c.begin);
    // Empty until the read has run, so a read that never ran differs from both true and false in
    // the check below.
    std::optional<bool> own;
    std::int64_t rows = 0;
    // The callback must use the lease passed to it, which may be another connection. Its results
    // are looked at only after finish(), when the read is done.
    ReadBeside read(db, 1024, c.beside, [&](Lease& on) {
      own = on.raw() != db.raw();
      rows = count(on, "SELECT COUNT(*) FROM t");
    });
    read.finish();
    EXPECT_EQ(own, c.on_own) << c.name;
    EXPECT_EQ(rows, c.rows) << c.name;
    // The rollback also removes the third row, so the next case counts two again.
    if (c.begin) db.exec("ROLLBACK");
  }
  // Starting the read does not throw, even though the table is missing; the error is kept until
  // finish() is called.
  ReadBeside failing(db, 1024, true, [](Lease& on) { on.exec("SELECT * FROM no_such_table"); });
  EXPECT_EQ(error_of([&] { failing.finish(); }).code(), "DATABASE");
  // Declared outside the block, because the read writes to it by reference until the destructor
  // has waited for it.
  std::atomic<bool> ran{false};
  {
    ReadBeside unfinished(db, 1024, true, [&](Lease&) { ran = true; });
  }
  EXPECT_TRUE(ran);
}

}  // namespace

}  // namespace db_test
