#pragma once
// The core of start-up, shared by the desktop application and the headless harness: the data
// root, its "cache" folder and the store. The window, tray and deep links stay with the desktop.
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "shell/backend.h"

namespace halvesta::shell {

// A failed start-up step; `what()` is the text the process reports before it ends.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// In order: creates `data_root`/"cache" with every missing parent, the data root and the cache
// 0700 whatever the umask, existing ones tightened to that (failure: the system's error text);
// opens the store on `data_root`/"projects.sqlite" (failure: the error's message and a line naming
// the file and its newest pre-upgrade backup, the file left as it is) and takes the group and
// other permissions off the store's files and backups; then calls `allow_cache` with the cache folder, the framework's step of
// letting the page load files below it (failure: its exception's text); marks agent tasks left
// executing "interrupted"; seeds the demo project from the resource folder "demo"; creates the
// cloud client on the official origin (or "CORVALEN_CLOUD_ORIGIN", trimmed, when not empty) with
// its avatar cache ("cache"/"avatars") and device file ("cloud-device-id"); and builds the hosted
// agent engine, whose update notifier the caller replaces once it can emit events. A failure of the store, recovery, seeding or cloud client is
// the error's message. Nothing done before a failure is undone.
Backend start_core(const std::filesystem::path& data_root,
                   const std::function<void(const std::filesystem::path& cache_dir)>& allow_cache = nullptr);

}  // namespace halvesta::shell
