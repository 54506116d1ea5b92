#pragma once
// The harness as one object: the core started like the application's, the command table, the
// platform layers answered by lines, and the main-thread loop that runs input in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime.h"
#include "platform/asset_scope.h"
#include "platform/queued_dialogs.h"
#include "protocol.h"
#include "shell/backend.h"
#include "shell/commands.h"
#include "shell/deep_links.h"

namespace halvesta::headless {

// Tasks run one after another on the thread that calls `run` (the harness's main thread).
class MainLoop {
 public:
  // False, and the task dropped, once the loop has ended.
  bool post(std::function<void()> task);
  // Runs tasks until `quit` was called and the tasks posted before it have run.
  void run();
  void quit();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quitting_ = false;
  bool ended_ = false;
};

class Harness {
 public:
  // `assets` is the scope that start-up allowed the cache folder in.
  Harness(shell::Backend& backend, LineWriter& out, platform::AssetScope& assets);

  // One input line, on the main loop's thread.
  void handle_line(std::string_view text);
  // A call from elsewhere (the HTTP mode): runs on the main loop and replies through `reply`.
  void invoke(const std::string& cmd, const json::Value& args, shell::CommandReplyFn reply);
  void answer_dialog(platform::DialogAnswer answer) { dialogs_.push(std::move(answer)); }
  // The page's answer to the dialog of that number; false when that dialog is no longer waiting.
  bool answer_dialog(std::uint64_t number, platform::DialogAnswer answer) {
    return dialogs_.answer(number, std::move(answer));
  }
  // The dialogs waiting now, each as its dialogOpened object on the event stream.
  json::Ordered open_dialogs() {
    json::Ordered out = json::Ordered::array();
    for (const auto& [number, request] : dialogs_.waiting()) out.push_back(dialog_stream_form(request, number));
    return out;
  }
  // A link to the application's scheme, handed to the deep-link listener.
  void deep_link(const std::string& url) { links_.handle({url}); }

  MainLoop& loop() { return loop_; }
  // The async runtime of commands and background tasks, which `finish` waits for.
  base::WorkerPool& runtime() { return runtime_; }
  // End of input: pending dialogs are cancelled, then running commands and then import jobs get up
  // to `bound` each to end.
  bool finish(std::chrono::milliseconds bound);
  // Running commands, then import jobs, get up to `bound` each to end (dialogs stay open).
  bool drain(std::chrono::milliseconds bound);
  // The store was found damaged: every call from now on, queued already or still to come over
  // either door, is answered with the damage at once instead of being run (the commands running
  // meet it in the store), and dialogs waiting are cancelled.
  void refuse_with(const AppError& damage);

 private:
  shell::Backend& backend_;
  LineWriter& out_;
  LineEvents events_;
  LineBrowser browser_;
  platform::QueuedDialogs dialogs_;
  base::WorkerPool runtime_;
  shell::CommandTable table_;
  shell::DeepLinkHandler links_;
  MainLoop loop_;
  // The damage every call is answered with, once found (see `refuse_with`).
  std::shared_ptr<const shell::CommandReply> refused() const;
  mutable std::mutex refused_mu_;
  std::shared_ptr<const shell::CommandReply> refused_;
};

}  // namespace halvesta::headless
