#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one single-instance GtkApplication with the window
// "main" and its web view. The page is served from the app URI scheme out of the embedded
// assets; local files come through the asset protocol within the asset scope; the page reaches
// the core through a script-message handler with replies; events are delivered by evaluating
// the page's dispatcher. A second launch hands its "halvesta:" links to the running instance.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/app_host.h"
#include "platform/asset_scope.h"
#include "platform/events.h"
#include "shell/ipc_bridge.h"

typedef struct _GtkWindow GtkWindow;

namespace halvesta::platform::gtk {

class DesktopApp : public platform::AppHost, public platform::EventSink {
 public:
  struct Hooks {
    // The set-up step: runs once on the main thread after the window exists; a thrown
    // exception ends start-up with its text.
    std::function<void()> setup;
    // Links of the scheme "halvesta" forwarded by a later launch (on the main thread).
    std::function<void(const std::vector<std::string>&)> links;
    // The page finished loading (test hook).
    std::function<void()> loaded;
  };

  DesktopApp(std::vector<std::string> argv, Hooks hooks);
  ~DesktopApp() override;

  // Runs the event loop; returns the exit status.
  int run();

  // Links of the scheme "halvesta" among the arguments the process was started with.
  const std::vector<std::string>& launch_links() const { return launch_links_; }
  AssetScope& asset_scope() { return scope_; }
  // The bridge that answers the page; set during the set-up step.
  void set_bridge(std::shared_ptr<shell::IpcBridge> bridge);
  // The window "main" (nullptr before it exists); dialogs belong to it.
  GtkWindow* main_window() const;
  // How the web view draws, as chosen for the display at start-up: {"drawing", "renderer" (GL_RENDERER,
  // null without a context), "accelerationPolicy" (the web view's setting: "always", "never" or
  // "on-demand")}.
  json::Value drawing() const;
  // Writes a PNG of the web view's visible area (test hook).
  void snapshot(const std::filesystem::path& png, std::function<void(bool)> done);

  // AppHost
  void show_application() override;
  bool has_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void show_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void exit(int code) override;
  void restart() override;
  json::Value window_command(std::string_view command, const json::Value& args) override;

  // EventSink (any thread)
  void emit(std::string_view event, const json::Value& payload) override;
  void emit(std::string_view event, const json::Ordered& payload) override;
  void channel(std::string_view channel, std::uint64_t channel_id, const json::Value& message) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> argv_;
  std::vector<std::string> launch_links_;
  AssetScope scope_;
};

// The "halvesta:" links among command-line arguments.
std::vector<std::string> scheme_links(const std::vector<std::string>& args);

}  // namespace halvesta::platform::gtk
