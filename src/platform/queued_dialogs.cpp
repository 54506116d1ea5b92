/*
 * Each show call blocks its thread until an answer arrives or the queue is closed. It registers
 * the request under a fresh number and then waits; push feeds the shared queue, while answer
 * targets one number. One mutex guards the queue, both maps and the closed flag, and is released
 * before callbacks or notifications.
 */
#include "platform/queued_dialogs.h"

namespace halvesta::platform {

void QueuedDialogs::push(DialogAnswer answer) {
  {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  cv_.notify_one();
}

void QueuedDialogs::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool QueuedDialogs::answer(std::uint64_t number, DialogAnswer answer) {
  {
    std::lock_guard lock(mu_);
    // A dialog answered but not yet woken is still in waiting_, so the second test refuses another
    // answer.
    if (!waiting_.contains(number) || direct_.contains(number)) return false;
    direct_.emplace(number, std::move(answer));
  }
  // Waking one waiter could pick another dialog, which would sleep again and leave this one
  // blocked.
  cv_.notify_all();
  return true;
}

std::vector<std::pair<std::uint64_t, DialogRequest>> QueuedDialogs::waiting() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::uint64_t, DialogRequest>> out;
  for (const auto& [number, request] : waiting_)
    if (!direct_.contains(number)) out.emplace_back(number, request);
  return out;
}

DialogAnswer QueuedDialogs::show(const DialogRequest& request) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    number = ++opened_;
    waiting_.emplace(number, request);
  }
  // Runs unlocked after registration, so the callback may itself call answer with this number.
  if (on_open_) on_open_(request, number);
  DialogAnswer answer;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !answers_.empty() || direct_.contains(number); });
    waiting_.erase(number);
    // A direct answer wins, leaving queued ones for other dialogs; with neither, the default
    // answer means cancel.
    if (auto direct = direct_.find(number); direct != direct_.end()) {
      answer.swap(direct->second);
      direct_.erase(direct);
    } else if (!answers_.empty()) {
      answer.swap(answers_.front());
      answers_.pop_front();
    }
  }
  if (on_close_) on_close_(number);
  return answer;
}

json::Ordered to_json(const DialogRequest& request) {
  static constexpr const char* kKinds[] = {"openFile", "openFiles", "folder", "save"};
  json::Ordered filters = json::Ordered::array();
  for (const DialogFilter& f : request.filters) {
    json::Ordered o = json::Ordered::object();
    o["name"] = f.name;
    o["extensions"] = f.extensions;
    filters.push_back(std::move(o));
  }
  json::Ordered o = json::Ordered::object();
  // The enumerator's value is the index, so kKinds must keep the enum's order.
  o["kind"] = kKinds[static_cast<int>(request.kind)];
  o["title"] = request.title;
  o["filters"] = std::move(filters);
  o["defaultName"] = request.default_name ? json::Ordered(*request.default_name) : json::Ordered(nullptr);
  return o;
}

}  // namespace halvesta::platform
