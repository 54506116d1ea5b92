#pragma once
// The managed application state that every command handler borrows, and the application handle
// that the framework injects beside it.
#include <filesystem>
#include <memory>

#include "agent/recheck.h"
#include "cloud/cloud_auth.h"
#include "engine/engine.h"
#include "tools/tools.h"

#include "import/importer.h"
#include "platform/asset_scope.h"
#include "platform/browser.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "shell/file_selections.h"
#include "store/db.h"

namespace halvesta::shell {

namespace status_menu {
class StatusMenu;
}

// Set once at the end of start-up and never replaced; it outlives every command and background
// task. Members follow the order of the application state.
struct Backend {
  std::shared_ptr<cloud::CloudAuth> cloud;  // the same client the engine and the deep links use
  agent::engine::AgentEngine engine;
  store::Store store;
  std::filesystem::path cache_dir;  // the "cache" folder of the data root
  std::shared_ptr<import::ImportManager> imports = std::make_shared<import::ImportManager>();
  std::shared_ptr<SelectionRegistry> selections = std::make_shared<SelectionRegistry>();
  // The tool dispatcher the draft-evidence re-checks evaluate with.
  agent::recheck::Dispatch tools = [](store::Lease& db, const agent::Task& task, const agent::ToolCall& call) {
    agent::Task held = task;
    return agent::tools::execute(db, held, call);
  };
};

// The framework's side of a command: events to the page, system dialogs, the system browser, and
// the files the page may load (the cache folder, and single files commands allow).
struct AppHandle {
  platform::EventSink& events;
  platform::Dialogs& dialogs;
  platform::BrowserOpener& browser;
  platform::AssetScope& assets;
  // The status-bar menu; none without a desktop (the headless harness).
  status_menu::StatusMenu* menu = nullptr;
};

}  // namespace halvesta::shell
