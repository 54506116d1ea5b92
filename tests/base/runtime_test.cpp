// The worker pool of the async runtime.
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace runtime_test {

using namespace halvesta;
using namespace std::chrono_literals;

TEST(WorkerPool, RunsTasksSideBySide) {
  base::WorkerPool pool(2);
  // Each task waits for the other: both finish only when they run at the same time.
  std::promise<void> a, b;
  std::shared_future<void> fa = a.get_future().share(), fb = b.get_future().share();
  std::atomic<int> done{0};
  pool.spawn([&] {
    a.set_value();
    if (fb.wait_for(1min) == std::future_status::ready) ++done;
  });
  pool.spawn([&] {
    b.set_value();
    if (fa.wait_for(1min) == std::future_status::ready) ++done;
  });
  EXPECT_TRUE(pool.wait_idle(2min));
  EXPECT_EQ(done, 2);
}

TEST(WorkerPool, SurvivesThrowingTasksAndFinishesQueuedWorkWhenDestroyed) {
  std::atomic<int> ran{0};
  {
    base::WorkerPool pool(1);
    pool.spawn([] { throw std::runtime_error("task failure"); });
    for (int i = 0; i < 5; ++i) pool.spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran, 5);
}

// A task expected from elsewhere counts as queued until it is given or forgotten: the pool is not
// idle meanwhile, and its end waits for it and runs it.
TEST(WorkerPool, WaitsForAnExpectedTaskUntilItIsGivenOrForgotten) {
  std::atomic<int> ran{0};
  std::promise<void> ending;
  std::thread giver;
  {
    base::WorkerPool pool(1);
    pool.expect();
    EXPECT_FALSE(pool.wait_idle(0ms));
    pool.forget_expected();
    EXPECT_TRUE(pool.wait_idle(1min));
    pool.expect();
    EXPECT_FALSE(pool.wait_idle(0ms));
    // Given only once the pool has begun to end: the end waits for it.
    giver = std::thread([&, f = ending.get_future()]() mutable {
      f.wait();
      pool.spawn_expected([&] { ++ran; });
    });
    ending.set_value();
  }
  giver.join();
  EXPECT_EQ(ran, 1);
}

// Every index runs once, whatever the count and the threads asked for; the first failure comes
// back to the caller once the rest have run.
TEST(InParallel, RunsEachIndexOnceAndGivesBackAFailureAfterTheRest) {
  struct Case {
    std::size_t n, threads;
    bool fail;
  };
  const Case cases[] = {{0, 4, false}, {1, 8, false}, {100, 1, false}, {1000, 0, false}, {5000, 8, false},
                        {1000, 8, true}, {3, 16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " on " + std::to_string(c.threads));
    std::vector<std::atomic<int>> runs(c.n);
    const std::size_t failing = c.n / 2;
    const auto each = [&](std::size_t i) {
      ++runs[i];
      if (c.fail && i == failing) throw std::runtime_error("index failed");
    };
    if (c.fail) {
      EXPECT_THROW(base::in_parallel(c.n, c.threads, each), std::runtime_error);
    } else {
      EXPECT_NO_THROW(base::in_parallel(c.n, c.threads, each));
    }
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  }
}

// Work beside the caller has ended when `wait` returns, which gives back its failure; a scope
// left without `wait` still waits for it.
TEST(WorkBeside, EndsByTheWaitWhichGivesBackItsFailure) {
  std::atomic<int> ran{0};
  {
    base::WorkBeside work([&] { ++ran; });
    work.wait();
    EXPECT_EQ(ran, 1);
  }
  base::WorkBeside failing([] { throw std::runtime_error("work failed"); });
  EXPECT_THROW(failing.wait(), std::runtime_error);
  EXPECT_NO_THROW(failing.wait());
  { base::WorkBeside unwaited([&] { ++ran; }); }
  EXPECT_EQ(ran, 2);
}

}  // namespace runtime_test
