#pragma once
// System dialogs answered from a queue instead of a window: the headless harness (answers given on
// its input) and tests.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/dialogs.h"

namespace halvesta::platform {

class QueuedDialogs : public Dialogs {
 public:
  // `on_open` is told of each dialog as it opens, before it waits for its answer, with the dialog's
  // number (1, 2, …); `on_close` once it has its answer.
  using OpenFn = std::function<void(const DialogRequest&, std::uint64_t number)>;
  explicit QueuedDialogs(OpenFn on_open = nullptr, std::function<void(std::uint64_t number)> on_close = nullptr)
      : on_open_(std::move(on_open)), on_close_(std::move(on_close)) {}
  explicit QueuedDialogs(std::function<void(const DialogRequest&)> on_open)
      : on_open_([f = std::move(on_open)](const DialogRequest& r, std::uint64_t) { f(r); }) {}

  // Queues the answer of the next dialog to open: picked items, or nothing for cancel.
  void push(DialogAnswer answer);
  // Answers the dialog of that number, which must be waiting still; false (nothing changed) when
  // it is not, so an answer meant for one dialog never lands on a later one.
  bool answer(std::uint64_t number, DialogAnswer answer);
  // The dialogs waiting for an answer now, by number in the order they opened (a page that
  // connects later, or again, shows them too).
  std::vector<std::pair<std::uint64_t, DialogRequest>> waiting();
  // No further answers will come: once the queued answers are used up, a dialog waiting now and
  // every later one is cancelled.
  void close();
  // Takes the oldest queued answer, waiting for one while the queue is open.
  DialogAnswer show(const DialogRequest& request) override;

 private:
  OpenFn on_open_;
  std::function<void(std::uint64_t)> on_close_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DialogAnswer> answers_;
  std::uint64_t opened_ = 0;
  std::map<std::uint64_t, DialogRequest> waiting_;
  std::map<std::uint64_t, DialogAnswer> direct_;  // answers given to one waiting dialog
  bool closed_ = false;
};

// {"kind", "title", "filters", "defaultName"}: kind "openFile", "openFiles", "folder" or "save";
// filters [{"name", "extensions"}]; defaultName null when none.
json::Ordered to_json(const DialogRequest& request);

}  // namespace halvesta::platform
