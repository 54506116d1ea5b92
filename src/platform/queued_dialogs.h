#pragma once
// System dialogs answered from a queue instead of a window: the headless harness (answers given on
// its input) and tests.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/json.h"
#include "platform/dialogs.h"

namespace halvesta::platform {

class QueuedDialogs : public Dialogs {
 public:
  // `on_open` is told of each dialog as it opens, before it waits for its answer.
  explicit QueuedDialogs(std::function<void(const DialogRequest&)> on_open = nullptr) : on_open_(std::move(on_open)) {}

  // Queues the answer of the next dialog to open: picked items, or nothing for cancel.
  void push(DialogAnswer answer);
  // No further answers will come: once the queued answers are used up, a dialog waiting now and
  // every later one is cancelled.
  void close();
  // Takes the oldest queued answer, waiting for one while the queue is open.
  DialogAnswer show(const DialogRequest& request) override;

 private:
  std::function<void(const DialogRequest&)> on_open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DialogAnswer> answers_;
  bool closed_ = false;
};

// {"kind", "title", "filters", "defaultName"}: kind "openFile", "openFiles", "folder" or "save";
// filters [{"name", "extensions"}]; defaultName null when none.
json::Ordered to_json(const DialogRequest& request);

}  // namespace halvesta::platform
