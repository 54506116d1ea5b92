#pragma once
// The managed application state that every command handler borrows, and the application handle
// that the framework injects beside it.
#include <filesystem>

#include "platform/asset_scope.h"
#include "platform/browser.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "store/db.h"

namespace halvesta::shell {

// Set once at the end of start-up and never replaced; it outlives every command and background
// task. Members follow the order of the application state; the cloud client, the agent engine and
// the import and selection registries join in their places (before `store`, and after
// `cache_dir`) as their subsystems are built.
struct Backend {
  store::Store store;
  std::filesystem::path cache_dir;  // the "cache" folder of the data root
};

// The framework's side of a command: events to the page, system dialogs, the system browser, and
// the files the page may load (the cache folder, and single files commands allow).
struct AppHandle {
  platform::EventSink& events;
  platform::Dialogs& dialogs;
  platform::BrowserOpener& browser;
  platform::AssetScope& assets;
};

}  // namespace halvesta::shell
