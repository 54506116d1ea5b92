#pragma once
// The background runs of agent tasks: at most one run of a task is in flight; a task queued again
// while its run is finishing is run again by the same background run; every run ends with a
// notification; whatever ends a run abnormally becomes a state the user can see.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "store/db.h"

namespace halvesta::agent::engine {

// "AI_RESULT_UNKNOWN：分析意外中断，已保留进度；请先查看用量，避免重复提交": the reason of a run that
// ended without a result.
inline constexpr std::string_view kCrashReason = "AI_RESULT_UNKNOWN：分析意外中断，已保留进度；请先查看用量，避免重复提交";

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // One run of a task; returns when the task no longer runs, throws the AppError that ended it.
  using RunInner = std::function<void(const std::string& task_id)>;
  using Notify = std::function<void(const std::string& project_id)>;

  static std::shared_ptr<Dispatcher> create(store::Store store, RunInner run, Notify notify);

  // Starts the background run of the task unless one is in flight. Never fails.
  void dispatch(const std::string& task_id);
  // Waits until no background run is in flight, at most `timeout`; true when none is.
  bool wait_idle(std::chrono::milliseconds timeout);
  bool running(const std::string& task_id);

 private:
  Dispatcher(store::Store store, RunInner run, Notify notify)
      : store_(std::move(store)), run_(std::move(run)), notify_(std::move(notify)) {}
  void background(const std::string& task_id);
  // One run job: errors become the task's state as the table of run endings says.
  void run_job(const std::string& task_id);
  // Whether "SELECT state FROM agent_tasks WHERE id=?" says "queued", the read tried again a few
  // times when it fails; none when it never succeeds.
  std::optional<bool> still_queued(const std::string& task_id);

  store::Store store_;
  RunInner run_;
  Notify notify_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> running_;  // the ids with a background run
};

}  // namespace halvesta::agent::engine
