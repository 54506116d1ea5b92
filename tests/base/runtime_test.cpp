// The worker pool of the async runtime.
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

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
