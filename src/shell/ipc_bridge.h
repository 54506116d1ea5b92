#pragma once
// The IPC bridge between the page and the core: one message {"cmd", "args"} from the page, one
// reply. Framework commands ("plugin:…") pass the window permissions first and run here; every
// other name goes to the command table. Only the application's own pages are answered.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/app_host.h"
#include "platform/events.h"
#include "platform/updater.h"
#include "shell/commands.h"

namespace halvesta::shell {

// The command table as the bridge reaches it: runs (or starts) the command and replies once.
using CommandDispatch = std::function<void(const std::string& name, const json::Value& args, CommandReplyFn reply)>;
// Runs blocking work off the main thread.
using SpawnBlocking = std::function<void(std::function<void()>)>;

// Whether `uri` is a page of the application's own origin ("halvesta-app://localhost/…").
bool is_app_page(std::string_view uri);

// The framework and plug-in commands the window permissions grant: app information, events,
// window and web-view queries, process exit and restart, and the update check.
class FrameworkCommands {
 public:
  FrameworkCommands(platform::AppHost& host, platform::EventSink& events, platform::UpdaterOptions updater,
                    SpawnBlocking spawn);
  void run(const std::string& key, const json::Value& args, CommandReplyFn reply);

 private:
  void run_updater(const std::string& command, CommandReplyFn reply);

  platform::AppHost& host_;
  platform::EventSink& events_;
  SpawnBlocking spawn_;
  std::atomic<std::uint64_t> next_listener_{1};
  struct UpdaterState;
  std::shared_ptr<UpdaterState> updater_;
};

class IpcBridge {
 public:
  IpcBridge(std::string window_label, CommandDispatch dispatch, FrameworkCommands& framework)
      : label_(std::move(window_label)), dispatch_(std::move(dispatch)), framework_(framework) {}

  // One message from the page at `page_uri`.
  void handle(std::string_view page_uri, std::string_view message, CommandReplyFn reply);
  // Called with the command name of every call that reaches the command table (test hook).
  void set_observer(std::function<void(const std::string&, const CommandReply&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  std::string label_;
  CommandDispatch dispatch_;
  FrameworkCommands& framework_;
  std::function<void(const std::string&, const CommandReply&)> observer_;
};

}  // namespace halvesta::shell
