// The desktop application: builds the embedded context on its own thread, then runs the GTK
// application whose set-up step brings up the core in its fixed order.
#include <glib.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "platform/gtk/desktop_app.h"
#include "platform/gtk/gtk_browser.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/main_thread.h"
#include "platform/paths.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/deep_links.h"
#include "shell/ipc_bridge.h"
#include "shell/permissions.h"
#include "shell/status_menu.h"

namespace {

using namespace halvesta;
namespace fs = std::filesystem;

// The test hook, off unless HALVESTA_SMOKE_DIR names a folder: records the first command the page
// calls with its reply, a screenshot once "list_projects" has answered, and the SHA-256 of each
// link handed on.
struct SmokeHook {
  fs::path dir;
  bool first_recorded = false;
  bool shot = false;
  explicit operator bool() const { return !dir.empty(); }
  void write(const std::string& name, const std::string& text, bool append = false) const {
    std::ofstream f(dir / name, append ? std::ios::app : std::ios::trunc);
    f << text;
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

void create_directories_0777(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error(ec.message());
}

int run(int argc, char** argv) {
  build_context();
  SmokeHook hook;
  if (const char* dir = std::getenv("HALVESTA_SMOKE_DIR"); dir && *dir) hook.dir = dir;

  std::vector<std::string> args(argv, argv + argc);
  platform::gtk::DesktopApp* app_ptr = nullptr;
  std::shared_ptr<shell::status_menu::StatusMenu> menu;
  std::shared_ptr<shell::DeepLinkHandler> links;
  std::unique_ptr<shell::FrameworkCommands> framework;
  platform::gtk::GtkTray tray;

  platform::gtk::DesktopApp::Hooks hooks;
  hooks.setup = [&] {
    auto& app = *app_ptr;
    // 1. The status-bar item and its menu.
    menu = shell::status_menu::StatusMenu::install(tray, app);
    // 2. The data root and its cache folder.
    fs::path data_root = platform::data_root();
    fs::path cache_dir = data_root / "cache";
    create_directories_0777(cache_dir);
    // 4. The asset protocol may read the cache folder and everything below it.
    app.asset_scope().allow_directory(cache_dir, true);
    // 9. Deep links: the handler first, then the links this process was started with.
    links = std::make_shared<shell::DeepLinkHandler>([&hook](const std::string& url) {
      if (hook) hook.write("deep-links", base::sha256_hex(url) + "\n", true);
    });
    links->handle(app.launch_links());

    platform::UpdaterOptions updater;
    updater.endpoint = std::string(shell::config::kUpdateEndpoint);
    updater.public_key = std::string(shell::config::kUpdatePublicKey);
    updater.current_version = std::string(shell::config::kVersion);
    std::error_code ec;
    updater.install_path = fs::read_symlink("/proc/self/exe", ec);
    framework = std::make_unique<shell::FrameworkCommands>(app, app, updater, [](std::function<void()> work) {
      std::thread(std::move(work)).detach();
    });
    auto dispatch = [](const std::string& name, const json::Value&, shell::IpcReplyFn reply) {
      reply({false, "Command " + name + " not found"});
    };
    auto bridge = std::make_shared<shell::IpcBridge>(shell::config::main_window().label, dispatch, *framework);
    if (hook) {
      bridge->set_observer([&hook, &app](const std::string& name, const shell::IpcReply& reply) {
        std::string text = json::Value{{"cmd", name}, {"ok", reply.ok}, {"value", reply.value}}.dump();
        platform::gtk::run_on_main([&hook, &app, name, text] {
          if (!hook.first_recorded) {
            hook.first_recorded = true;
            hook.write("first-call.json", text);
          }
          if (name == "list_projects" && !hook.shot) {
            hook.shot = true;
            // Give the page a moment to draw the answer first.
            g_timeout_add_once(500, [](gpointer data) {
              auto* h = static_cast<std::pair<SmokeHook*, platform::gtk::DesktopApp*>*>(data);
              h->second->snapshot(h->first->dir / "window.png", [](bool) {});
              delete h;
            }, new std::pair<SmokeHook*, platform::gtk::DesktopApp*>(&hook, &app));
          }
        });
      });
    }
    app.set_bridge(bridge);
  };
  hooks.links = [&links](const std::vector<std::string>& urls) {
    if (links) links->handle(urls);
  };

  platform::gtk::DesktopApp app(args, std::move(hooks));
  app_ptr = &app;
  int status = app.run();
  // The process ends with the event loop: no closing or flushing step beyond standard streams.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
