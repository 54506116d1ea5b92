// Background runs: one run per task at a time, a task queued again runs again, and every way a run
// ends leaves a state the user can see.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dispatch.h"
#include "support/project_store.h"

namespace dispatch_test {

using namespace halvesta;
using namespace std::chrono_literals;
using halvesta::testing::ProjectStore;

namespace {

// Holds one queued task, t, and records each project id that the dispatcher reports. The work of a
// run is supplied by each test, so what is observed is the dispatcher's own handling around it.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    db_.add_project("p");
    db_.add_task("p", "t", "queued", 1);
  }

  // The callback may come from a run's thread while the test reads the list, hence the lock. It
  // also captures the fixture, so a test waits for idle before it returns.
  std::shared_ptr<agent::engine::Dispatcher> dispatcher(agent::engine::Dispatcher::RunInner run) {
    return agent::engine::Dispatcher::create(db_.store(), std::move(run), [this](const std::string& project) {
      std::lock_guard lock(mu_);
      notified_.push_back(project);
    });
  }
  // Returns a copy made under the lock, so the caller can inspect it while runs go on.
  std::vector<std::string> notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }
  std::string task_row() { return db_.scalar("SELECT state||'|'||reason FROM agent_tasks WHERE id='t'"); }

  ProjectStore db_;
  std::mutex mu_;
  std::vector<std::string> notified_;
};

}  // namespace

// A normal end, a cancellation and an exhausted budget leave the row as the run left it. The two
// other interruptions listed pause the task, and a database error fails it, with code and message
// as the reason. For a foreign exception the reason is a fixed text and its own "boom" is not
// shown.
TEST_F(DispatchTest, RunEndingsBecomeStates) {
  struct Case {
    std::function<void()> ending;
    const char* row;  // the task afterwards
  } cases[] = {
      {[] {}, "running|r"},
      {[] { throw AppError("CANCELLED", "任务已停止"); }, "running|r"},
      {[] { throw AppError("BUDGET_EXCEEDED", "模型回合已达上限"); }, "running|r"},
      {[] { throw AppError("MEMORY_SCOPE_CHANGED", "作者记忆授权或来源已变化，请基于当前记忆重新委托"); },
       "paused|MEMORY_SCOPE_CHANGED：作者记忆授权或来源已变化，请基于当前记忆重新委托"},
      {[] { throw AppError("AI_RESULT_UNKNOWN", "x"); }, "paused|AI_RESULT_UNKNOWN：x"},
      {[] { throw AppError("DATABASE", "本地数据库操作失败：disk"); }, "failed|DATABASE：本地数据库操作失败：disk"},
      {[] { throw std::runtime_error("boom"); },
       "failed|AI_RESULT_UNKNOWN：分析意外中断，已保留进度；请先查看用量，避免重复提交"},
  };
  for (const Case& c : cases) {
    // The reason "r" is a marker: a row that still reads "running|r" afterwards was not touched by
    // the dispatcher.
    db_.exec("UPDATE agent_tasks SET state='running',reason='r' WHERE id='t'");
    // The list grows over the loop, so each case is checked for exactly one more notification,
    // whatever its ending.
    const std::size_t before = notified().size();
    auto d = dispatcher([&](const std::string&) { c.ending(); });
    d->dispatch("t");
    ASSERT_TRUE(d->wait_idle(10s));
    EXPECT_EQ(task_row(), c.row);
    EXPECT_FALSE(d->running("t"));
    ASSERT_EQ(notified().size(), before + 1);
    EXPECT_EQ(notified().back(), "p");
  }
}

// The first run is held at the future while two more dispatches arrive, which must not start a
// second run beside it. On release it sets the row to queued, which calls for run 2; that one sets
// paused, so there is no third. Three dispatches thus give two runs and two notifications.
TEST_F(DispatchTest, OneRunAtATimeAndAQueuedTaskRunsAgain) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs = 0;
  auto d = dispatcher([&](const std::string&) {
    if (++runs == 1) {
      released.wait();
      // Queued again while this run finishes (a resume committed meanwhile).
      db_.exec("UPDATE agent_tasks SET state='queued' WHERE id='t'");
    } else {
      db_.exec("UPDATE agent_tasks SET state='paused' WHERE id='t'");
    }
  });
  d->dispatch("t");
  d->dispatch("t");
  EXPECT_TRUE(d->running("t"));
  d->dispatch("t");
  release.set_value();
  ASSERT_TRUE(d->wait_idle(10s));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(notified(), (std::vector<std::string>{"p", "p"}));
}

TEST_F(DispatchTest, ATaskWhoseRowIsGoneIsNotNotified) {
  auto d = dispatcher([&](const std::string&) { db_.exec("DELETE FROM agent_tasks WHERE id='t'"); });
  d->dispatch("t");
  ASSERT_TRUE(d->wait_idle(10s));
  EXPECT_FALSE(d->running("t"));
  EXPECT_TRUE(notified().size() == 1);  // the project id was read before the run
  // A second dispatcher starts when the row is already missing. It has no project id to read, so
  // the count stays at 1.
  auto gone = dispatcher([](const std::string&) {});
  gone->dispatch("t");
  ASSERT_TRUE(gone->wait_idle(10s));
  EXPECT_EQ(notified().size(), 1u);
}

TEST_F(DispatchTest, ARunWaitsBehindACommandThatAskedForTheStoreAfterIt) {
  // The first promise tells the test that the run has begun; the second holds the run back until
  // the test owns the store.
  std::promise<void> entered, go;
  std::shared_future<void> started = go.get_future().share();
  std::mutex order_mu;
  std::vector<std::string> order;
  const auto served = [&](const char* who) {
    std::lock_guard lock(order_mu);
    order.push_back(who);
  };
  store::Store store = db_.store();
  auto d = dispatcher([&](const std::string&) {
    entered.set_value();
    started.wait();
    store::Lease db = store.lease();
    served("run");
  });
  d->dispatch("t");
  entered.get_future().wait();  // the run's own reads before it are done
  // Declared outside the block because it can finish only after the lease held inside has been
  // released, and is joined after that.
  std::thread command;
  {
    // Holding the store makes both requests queue up. The run is let go first, and the command's
    // thread is created only once the run is seen waiting, which fixes the order of asking.
    store::Lease held = store.lease();
    go.set_value();
    for (int i = 0; i < 6000 && store.queued() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(store.queued(), 1u);  // the run's lease waits
    command = std::thread([&] {
      store::Lease db = store.lease();
      served("command");
    });
    // Both must be waiting before the lease is released at the end of the block; otherwise the
    // order served would prove nothing.
    for (int i = 0; i < 6000 && store.queued() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(store.queued(), 2u);
  }
  command.join();
  ASSERT_TRUE(d->wait_idle(10s));
  // The command asked second and is served first.
  EXPECT_EQ(order, (std::vector<std::string>{"command", "run"}));
}

}  // namespace dispatch_test
