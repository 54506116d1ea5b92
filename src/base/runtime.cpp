/*
 * Runs work on threads in two ways. A fixed pool's workers take tasks from one queue, with one
 * mutex guarding the queue and the state its waits test; `in_parallel` hands out indexes from a
 * shared counter to the caller and to short-lived helper threads. The pool discards a task's
 * exception, while `WorkBeside` and `in_parallel` keep one to rethrow on the calling thread.
 */
#include "base/runtime.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace halvesta::base {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    // Workers keep running during this wait, as `stopping_` is still false, so an expected task
    // can still arrive before they are told to stop.
    idle_.wait(lock, [this] { return expected_ == 0; });
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::expect() {
  std::lock_guard lock(mu_);
  ++expected_;
}

void WorkerPool::spawn_expected(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // Queued and uncounted under one lock, so `wait_idle` can't find the pool idle between the two
    // steps.
    --expected_;
  }
  wake_.notify_one();
  idle_.notify_all();  // the destructor waits for the expected
}

void WorkerPool::forget_expected() {
  {
    std::lock_guard lock(mu_);
    --expected_;
  }
  idle_.notify_all();
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && running_ == 0 && expected_ == 0; });
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    // Destroys what the task captured while the lock is free and `running_` still counts it, so
    // once `wait_idle` returns true the captures are gone too.
    task = nullptr;
    lock.lock();
    --running_;
    idle_.notify_all();
  }
}

std::size_t default_worker_count() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

WorkBeside::WorkBeside(std::function<void()> work) : work_(std::move(work)) {
  try {
    thread_.emplace([this]() noexcept { run(); });
  } catch (const std::system_error&) {
    // `thread_` stays empty here, so the work has ended when the constructor returns and `wait`
    // has only its failure to hand on.
    run();
  }
}

WorkBeside::~WorkBeside() {
  if (thread_) thread_->join();
}

void WorkBeside::wait() {
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  // The join orders the write in `run` before this read. The exchange clears the failure, so a
  // second `wait` doesn't throw it again.
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
}

void WorkBeside::run() noexcept {
  try {
    work_();
  } catch (...) {
    failed_ = std::current_exception();
  }
}

void in_parallel(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failed;
  const auto work = [&]() noexcept {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        each(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failed) failed = std::current_exception();
      }
    }
  };
  const std::size_t have = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // The calling thread is one of the workers: threads 8, have 4 and n 3 give 3 - 1 = 2 helpers.
  // With n or threads at 0 the minimum is 0, and subtracting 1 would wrap around.
  const std::size_t more = std::min({threads, have, n}) - (n == 0 || threads == 0 ? 0 : 1);
  {
    std::deque<WorkBeside> helpers;  // a helper that gets no thread has done the rest by then
    for (std::size_t t = 0; t < more && next.load() < n; ++t) helpers.emplace_back(work);
    work();
  }
  // Leaving the block joined the helpers, so `failed` can be read without `mu`.
  if (failed) std::rethrow_exception(failed);
}

}  // namespace halvesta::base
