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
    std::lock_guard lock(mu_);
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

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && running_ == 0; });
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
    task = nullptr;
    lock.lock();
    --running_;
    idle_.notify_all();
  }
}

std::size_t default_worker_count() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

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
  std::vector<std::thread> helpers;
  const std::size_t more = std::min({threads, have, n}) - (n == 0 || threads == 0 ? 0 : 1);
  helpers.reserve(more);
  for (std::size_t t = 0; t < more; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads made so far and this one do the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (failed) std::rethrow_exception(failed);
}

WorkBeside::WorkBeside(std::function<void()> work) : work_(std::move(work)) {
  try {
    thread_.emplace([this]() noexcept { run(); });
  } catch (const std::system_error&) {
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
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
}

void WorkBeside::run() noexcept {
  try {
    work_();
  } catch (...) {
    failed_ = std::current_exception();
  }
}

}  // namespace halvesta::base
