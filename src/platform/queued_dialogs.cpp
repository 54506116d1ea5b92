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

DialogAnswer QueuedDialogs::show(const DialogRequest& request) {
  if (on_open_) on_open_(request);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !answers_.empty(); });
  if (answers_.empty()) return std::nullopt;
  DialogAnswer answer;
  answer.swap(answers_.front());
  answers_.pop_front();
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
  o["kind"] = kKinds[static_cast<int>(request.kind)];
  o["title"] = request.title;
  o["filters"] = std::move(filters);
  o["defaultName"] = request.default_name ? json::Ordered(*request.default_name) : json::Ordered(nullptr);
  return o;
}

}  // namespace halvesta::platform
