#pragma once
// Worker pools: the async runtime that runs command handlers and background tasks.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace halvesta::base {

// A fixed set of threads taking tasks in order of submission. Tasks must not throw (an escaping
// exception is swallowed so the worker survives). The destructor waits for the tasks expected,
// runs the tasks already queued, then joins.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task);
  // A task to come later from elsewhere (one parked until something it waits for is there, which
  // holds no thread meanwhile): counted as queued from `expect` until `spawn_expected` gives it or
  // `forget_expected` says it will not come.
  void expect();
  void spawn_expected(std::function<void()> task);
  void forget_expected();
  // Waits until no task is queued, expected or running, at most `timeout`; true when the pool is idle.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::size_t size() const { return threads_.size(); }

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_;  // a task arrived or the pool stops
  std::condition_variable idle_;  // a task finished
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  std::size_t expected_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Threads of the async runtime: at least four, else one per hardware thread.
std::size_t default_worker_count();

// Work beside the caller, the one way a caller's own work gets threads beside it (`in_parallel`, the
// store's reads beside a lease): `work` run on a thread of its own beside the caller's (at once on
// the caller's, when no thread is to be had); `wait` waits for it and rethrows its failure, the
// destructor only waits.
class WorkBeside {
 public:
  explicit WorkBeside(std::function<void()> work);
  ~WorkBeside();
  WorkBeside(const WorkBeside&) = delete;
  WorkBeside& operator=(const WorkBeside&) = delete;
  void wait();

 private:
  void run() noexcept;
  std::function<void()> work_;
  std::exception_ptr failed_;
  std::optional<std::thread> thread_;
};

// Runs `each(i)` for every i below `n`, on the calling thread and at most `threads - 1` more (no
// more than the machine has), each taking the next i in turn; returns once all have ended,
// rethrowing the first failure (the others still end). The threads are `WorkBeside`'s: with none
// to be had, the calling thread runs them all.
void in_parallel(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& each);

}  // namespace halvesta::base
