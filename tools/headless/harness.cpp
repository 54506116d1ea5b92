/*
 * Carries out input lines and calls from other threads, and sends back their replies. handle_line
 * acts on its line directly, while invoke posts to the main loop, whose run takes tasks one at a
 * time in the order posted. A command answers through the callback given to it, which may be after
 * the call that started it has returned. Once refuse_with has stored a damage reply, both ways in
 * answer new calls with it.
 */
#include "harness.h"

#include "engine/scripted_model.h"
#include "pipeline/events.h"

namespace halvesta::headless {

bool MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // ended_ is set under this same lock when the queue is seen empty, so a task is either run or
    // refused here, not left behind.
    if (ended_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void MainLoop::quit() {
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  cv_.notify_one();
}

void MainLoop::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return quitting_ || !tasks_.empty(); });
    // An empty queue here means quit was called. With two tasks queued at quit, two passes run
    // them and the third ends the loop.
    if (tasks_.empty()) {
      ended_ = true;
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Run unlocked, so that a task may itself call post or quit, which take mu_.
    lock.unlock();
    task();
    lock.lock();
  }
}

Harness::Harness(shell::Backend& backend, LineWriter& out, platform::AssetScope& assets)
    : backend_(backend),
      out_(out),
      events_(out),
      browser_(out),
      dialogs_(
          [&out](const platform::DialogRequest& r, std::uint64_t number) {
            const json::Ordered stream = dialog_opened_stream(r, number);
            out.notice(dialog_opened_line(r), &stream);
          },
          [&out](std::uint64_t number) { out.stream_only(dialog_closed_stream(number)); }),
      runtime_(base::default_worker_count()),
      table_(backend, shell::AppHandle{events_, dialogs_, browser_, assets}, runtime_),
      links_(shell::sign_in_completion(backend.cloud, events_, runtime_)) {
  // With a scripted model the harness runs the local engine with it as default provider.
  if (auto scripted = agent::engine::ScriptedModel::from_env())
    backend.engine = agent::engine::AgentEngine::with_providers(backend.store, *scripted, nullptr);
  // The engine's runs announce their changes as events on standard output.
  backend.engine.set_update_notifier(pipeline::events::update_notifier(events_));
}

void Harness::handle_line(std::string_view text) {
  if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines are ignored
  InputLine line = read_line(text);
  if (auto* call = std::get_if<Call>(&line)) {
    if (const auto damage = refused()) return out_.reply(call->id, *damage);
    table_.dispatch(call->cmd, std::move(call->args),
                    [this, id = call->id](shell::CommandReply reply) { out_.reply(id, reply); });
  } else if (auto* dialog = std::get_if<DialogLine>(&line)) {
    dialogs_.push(std::move(dialog->answer));
  } else if (auto* link = std::get_if<DeepLinkLine>(&line)) {
    deep_link(link->url);
  } else {
    auto& bad = std::get<BadLine>(line);
    if (bad.id)
      out_.reply(*bad.id, {false, json::Ordered(bad.text)});
    else
      out_.error(bad.text);
  }
}

void Harness::invoke(const std::string& cmd, const json::Value& args, shell::CommandReplyFn reply) {
  if (const auto damage = refused()) return reply(*damage);
  // The task and the failure path below both need the reply, and a refused post drops the task, so
  // they share it.
  auto shared = std::make_shared<shell::CommandReplyFn>(std::move(reply));
  if (!loop_.post([this, cmd, args, shared] { table_.dispatch(cmd, args, *shared); }))
    (*shared)({false, json::Ordered("halvesta-headless is stopping")});
}

void Harness::refuse_with(const AppError& damage) {
  {
    std::lock_guard lock(refused_mu_);
    refused_ = std::make_shared<const shell::CommandReply>(shell::CommandReply{false, json::Ordered(damage.to_json())});
  }
  // Closed after the reply is stored, so a call that follows a cancelled dialog is already
  // refused.
  dialogs_.close();
}

// The returned pointer keeps the reply alive after the lock is released.
std::shared_ptr<const shell::CommandReply> Harness::refused() const {
  std::lock_guard lock(refused_mu_);
  return refused_;
}

bool Harness::drain(std::chrono::milliseconds bound) {
  return runtime_.wait_idle(bound) && table_.wait_blocking_idle(bound) && backend_.imports->wait_idle(bound);
}

// Each wait gets the whole bound, and the first to time out skips the rest: with 2 s, four waits
// can take about 8 s.
bool Harness::finish(std::chrono::milliseconds bound) {
  dialogs_.close();
  // Commands first (one may still start an import job or an agent run), then the import jobs and
  // the agent runs.
  return runtime_.wait_idle(bound) && table_.wait_blocking_idle(bound) && backend_.imports->wait_idle(bound) &&
         backend_.engine.wait_runs(bound);
}

}  // namespace halvesta::headless
