// The desktop application: builds the embedded context on its own thread, then runs the GTK
// application whose set-up step brings up the core in its fixed order.
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/heap.h"
#include "base/runtime.h"
#include "platform/gtk/desktop_app.h"
#include "platform/gtk/gtk_browser.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/main_thread.h"
#include "platform/paths.h"
#include "platform/private_folders.h"
#include "platform/serve_lock.h"
#include "shell/assets.h"
#include "shell/commands.h"
#include "shell/config.h"
#include "shell/deep_links.h"
#include "pipeline/events.h"
#include "shell/ipc_bridge.h"
#include "shell/lib.h"
#include "shell/permissions.h"
#include "shell/status_menu.h"

namespace {

using namespace halvesta;
namespace fs = std::filesystem;

// How long the window waits for a start of the browser mode on its data folder to say its address.
constexpr std::chrono::seconds kStartingBound{60};

// The test hook, off unless HALVESTA_SMOKE_DIR names a folder: a line for every call that
// reaches the command table ("calls.jsonl"; the reply only for "list_projects"), screenshots
// ("window.png", renewed for a minute) once "list_projects" has answered, the SHA-256 of
// each link handed on ("deep-links"), and how the web view draws ("drawing.json").
struct SmokeHook {
  fs::path dir;
  bool shot = false;
  static constexpr int kShots = 120;  // one a half second: a minute
  int shots = 0;
  explicit operator bool() const { return !dir.empty(); }
  void append(const std::string& name, const std::string& line) const {
    std::ofstream(dir / name, std::ios::app) << line << "\n";
  }
};

// Builds the generated context (configuration, permission tables, asset table) on a thread with
// an 8 MiB stack and waits for it.
void build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        pthread_setname_np(pthread_self(), "halvesta-context");
        try {
          (void)shell::config::main_window();
          (void)shell::config::content_security_policy();
          (void)shell::config::plugin_settings();
          (void)shell::config::package_info();
          (void)shell::permissions::resolved();
          if (!shell::assets::get("/index.html")) throw std::runtime_error("the embedded page does not decompress");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Halvesta: building the application context failed: %s\n", e.what());
          std::fflush(stderr);
          _exit(101);
        }
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
}

// Everything the set-up step brings up; it lives until the process ends.
struct Application {
  SmokeHook hook;
  base::WorkerPool runtime{base::default_worker_count()};
  platform::gtk::GtkTray tray;
  platform::gtk::GtkBrowser browser;
  std::unique_ptr<platform::gtk::GtkDialogs> dialogs;
  std::shared_ptr<shell::status_menu::StatusMenu> menu;
  std::optional<platform::ServeLock> door;
  std::optional<shell::Backend> backend;
  std::shared_ptr<shell::DeepLinkHandler> links;
  std::unique_ptr<shell::CommandTable> table;
  std::unique_ptr<shell::FrameworkCommands> framework;
  platform::gtk::DesktopApp* app = nullptr;

  void setup();
  void hold_data_folder(const fs::path& root);
  void wire(platform::gtk::DesktopApp& desktop, shell::Backend& core);
  void on_list_projects_reply();
};

void Application::setup() {
  auto& desktop = *app;
  if (hook) std::ofstream(hook.dir / "drawing.json") << desktop.drawing().dump() << "\n";
  // First the data folder's lock, before anything of the store is opened.
  hold_data_folder(platform::data_root());
  // 1. The status-bar item and its menu.
  menu = shell::status_menu::StatusMenu::install(tray, desktop);
  // 2–11. The data root with its cache folder, the store, the asset scope of the cache, the
  // recovery of agent tasks, the cloud client and the engine; then the window's own steps; then
  // the cache sweep in the background, which nobody waits for.
  shell::StartupHooks steps;
  steps.allow_cache = [&desktop](const fs::path& cache_dir) { desktop.asset_scope().allow_directory(cache_dir, true); };
  steps.wire = [this, &desktop](shell::Backend& core) { wire(desktop, core); };
  steps.spawn = [this](std::function<void()> work) { runtime.spawn(std::move(work)); };
  steps.failed = [](const std::string& what) { std::fprintf(stderr, "Halvesta: start-up failed: %s\n", what.c_str()); };
  steps.drain = [this] { runtime.wait_idle(std::chrono::seconds(10)); };
  shell::start_up(backend, platform::data_root(), steps);
}

// One door per data folder: the window holds the data folder's lock as the browser mode's server
// does, so that a start without a display says the window is open instead of serving the same store
// beside it. A data folder the browser mode serves is not opened a second time.
void Application::hold_data_folder(const fs::path& root) {
  platform::ensure_private_data_root(root);
  door.emplace(root);
  const platform::ServeClaim claim = platform::claim_or_find(*door, kStartingBound);
  if (claim.taken) {
    door->publish_window();
    return;
  }
  if (claim.holder && !claim.holder->window) {
    throw std::runtime_error("Halvesta already serves this data folder in the browser mode: open " + claim.holder->address +
                             " in a browser, or stop that start (Ctrl-C) and open the window again");
  }
  throw std::runtime_error("another Halvesta holds this data folder (" + door->file().string() + ")");
}

// The window's own start-up steps, once the managed state is in place.
void Application::wire(platform::gtk::DesktopApp& desktop, shell::Backend& core) {
  // 8. The engine's runs announce their changes to the page.
  core.engine.set_update_notifier(pipeline::events::update_notifier(desktop));
  // 9. Deep links: the handler first, then the links this process was started with. Each link
  // is completed in the background; a failure is remembered for the next status query.
  auto complete = shell::sign_in_completion(core.cloud, desktop, runtime);
  links = std::make_shared<shell::DeepLinkHandler>([this, complete](const std::string& url) {
    if (hook) hook.append("deep-links", base::sha256_hex(url));
    complete(url);
  });
  links->handle(desktop.launch_links());
  // 10. The managed state is in place: the command table serves the page from here on.
  dialogs = std::make_unique<platform::gtk::GtkDialogs>([this] { return app->main_window(); });
  shell::AppHandle handle{desktop, *dialogs, browser, desktop.asset_scope(), menu.get()};
  table = std::make_unique<shell::CommandTable>(core, handle, runtime);
  platform::UpdaterOptions updater;
  updater.endpoint = std::string(shell::config::kUpdateEndpoint);
  updater.public_key = std::string(shell::config::kUpdatePublicKey);
  updater.current_version = std::string(shell::config::kVersion);
  std::error_code ec;
  updater.install_path = fs::read_symlink("/proc/self/exe", ec);
  framework = std::make_unique<shell::FrameworkCommands>(
      desktop, desktop, updater, [this](std::function<void()> work) { runtime.spawn(std::move(work)); });
  auto bridge = std::make_shared<shell::IpcBridge>(
      shell::config::main_window().label,
      [this](const std::string& name, const json::Value& args, shell::CommandReplyFn reply) {
        table->dispatch(name, args, std::move(reply));
      },
      *framework);
  if (hook) {
    bridge->set_observer([this](const std::string& name, const shell::CommandReply& reply) {
      json::Ordered line = {{"cmd", name}, {"ok", reply.ok}};
      // The list comes written as text (the page receives it as is).
      if (name == "list_projects") line["value"] = reply.text.empty() ? reply.value : json::parse_ordered(reply.text.joined());
      platform::gtk::run_on_main([this, name, text = line.dump()] {
        hook.append("calls.jsonl", text);
        if (name == "list_projects") on_list_projects_reply();
      });
    });
  }
  desktop.set_bridge(bridge);
}

void Application::on_list_projects_reply() {
  if (hook.shot) return;
  hook.shot = true;
  // Give the page a moment to draw the answer first, then keep the screenshot current for a
  // while, since a loaded machine may draw late (each one replaces "window.png" whole).
  g_timeout_add(
      500, [](gpointer data) -> gboolean {
        auto* self = static_cast<Application*>(data);
        self->app->snapshot(self->hook.dir / "window.png", [](bool) {});
        return ++self->hook.shots < SmokeHook::kShots ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this);
}

int run(int argc, char** argv) {
  build_context();
  auto application = std::make_unique<Application>();
  if (const char* dir = std::getenv("HALVESTA_SMOKE_DIR"); dir && *dir) application->hook.dir = dir;

  Application* a = application.get();
  platform::gtk::DesktopApp::Hooks hooks;
  hooks.setup = [a] { a->setup(); };
  hooks.links = [a](const std::vector<std::string>& urls) {
    if (a->links) a->links->handle(urls);
  };
  platform::gtk::DesktopApp app(std::vector<std::string>(argv, argv + argc), std::move(hooks));
  a->app = &app;
  int status = app.run();
  // The process ends with the event loop: running commands and background work are dropped, and
  // nothing is closed or flushed beyond the standard streams.
  std::fflush(stdout);
  std::fflush(stderr);
  application.release();
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  base::use_one_heap();
  return run(argc, argv);
}
