#include "engine/dispatch.h"

#include <optional>
#include <thread>

#include "engine/task_operations.h"

namespace halvesta::agent::engine {
namespace {

std::optional<std::string> project_of(const store::Store& store, const std::string& task_id) {
  try {
    store::Lease db = store.lease();
    auto st = db.prepare("SELECT project_id FROM agent_tasks WHERE id=?");
    st.bind(1, task_id);
    if (st.step()) return st.text_at(0);
  } catch (const AppError&) {
    // No project id for this run; the run goes on.
  }
  return std::nullopt;
}

void record_state(const store::Store& store, const std::string& task_id, std::string_view state,
                  std::string_view reason) {
  try {
    agent_state(store, task_id, state, reason);
  } catch (const AppError&) {
    // A refused or failed write leaves the task as it was.
  }
}

}  // namespace

std::shared_ptr<Dispatcher> Dispatcher::create(store::Store store, RunInner run, Notify notify) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(store), std::move(run), std::move(notify)));
}

void Dispatcher::dispatch(const std::string& task_id) {
  {
    std::lock_guard lock(mu_);
    if (!running_.insert(task_id).second) return;
  }
  std::thread([self = shared_from_this(), task_id] { self->background(task_id); }).detach();
}

bool Dispatcher::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return running_.empty(); });
}

bool Dispatcher::running(const std::string& task_id) {
  std::lock_guard lock(mu_);
  return running_.count(task_id) > 0;
}

void Dispatcher::run_job(const std::string& task_id) {
  try {
    run_(task_id);
  } catch (const AppError& e) {
    if (e.code() == "BUDGET_EXCEEDED" || e.code() == "CANCELLED") return;
    const bool pause = e.code() == "AI_RESULT_UNKNOWN" || e.code() == "MEMORY_SCOPE_LIMIT" ||
                       e.code() == "MEMORY_SCOPE_CHANGED";
    record_state(store_, task_id, pause ? "paused" : "failed", e.code() + "：" + e.message());
  } catch (...) {
    // A run that ended without a result of its own.
    record_state(store_, task_id, "failed", kCrashReason);
  }
}

std::optional<bool> Dispatcher::still_queued(const std::string& task_id) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      store::Lease db = store_.lease();
      auto st = db.prepare("SELECT state FROM agent_tasks WHERE id=?");
      st.bind(1, task_id);
      return st.step() && st.text_at(0) == "queued";
    } catch (const AppError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 << attempt));
    }
  }
  return std::nullopt;
}

void Dispatcher::background(const std::string& task_id) {
  // A command waiting for the store goes before the run's next hold.
  store::BackgroundLeases background_leases;
  // A state that cannot be read counts as queued (the task may just have been queued again and
  // must not be left without a run), but only a few times in a row.
  constexpr int kUnreadableRuns = 3;
  int unreadable = 0;
  for (;;) {
    const std::optional<std::string> project = project_of(store_, task_id);
    run_job(task_id);
    if (project && notify_) notify_(*project);
    std::unique_lock lock(mu_);
    const std::optional<bool> queued = still_queued(task_id);
    if (queued) unreadable = 0;
    if (queued ? *queued : ++unreadable <= kUnreadableRuns) continue;
    running_.erase(task_id);
    if (running_.empty()) idle_.notify_all();
    return;
  }
}

}  // namespace halvesta::agent::engine
