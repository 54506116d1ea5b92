#pragma once
// The application's start-up, shared by the desktop application and the headless harness: the
// data root, its "cache" folder, the store and the cache sweep. The window, tray and deep links
// stay with the desktop, which wires them in through the hooks.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell/backend.h"

namespace halvesta::shell {

// A failed start-up step; `what()` is the text the process reports before it ends.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// In order: creates `data_root`/"cache" with every missing parent, each level it makes 0700
// whatever the umask, and takes the group and other permissions off the data root, the folder
// above it and the cache where they exist (failure: the system's error text), and removes the
// scratch folders a stopped process left in the cache;
// opens the store on `data_root`/"projects.sqlite" (failure: the error's message and a line naming
// the file and its newest pre-upgrade backup, the file left as it is) and takes the group and
// other permissions off the store's files and backups; then calls `allow_cache` with the cache folder, the framework's step of
// letting the page load files below it (failure: its exception's text); marks agent tasks left
// executing "interrupted"; seeds the demo project from the resource folder "demo"; creates the
// cloud client on the official origin (or "CORVALEN_CLOUD_ORIGIN", trimmed, when not empty) with
// its avatar cache ("cache"/"avatars") and device file ("cloud-device-id"); and builds the hosted
// agent engine, whose update notifier the caller replaces once it can emit events. A failure of the store, recovery, seeding or cloud client is
// the error's message. Nothing done before a failure is undone.
// With `damaged` the store's damage check runs beside the rest of the start and the first commands,
// except before an upgrade (checked before it): meanwhile the store's writes wait for its verdict,
// and a damaged file closes the store with the damage and calls `damaged` on the check's thread.
Backend start_core(const std::filesystem::path& data_root,
                   const std::function<void(const std::filesystem::path& cache_dir)>& allow_cache = nullptr,
                   const std::function<void(const AppError& damage)>& damaged = nullptr);

// What the caller adds to start-up.
struct StartupHooks {
  // Lets the page load files below the cache folder (see `start_core`).
  std::function<void(const std::filesystem::path& cache_dir)> allow_cache;
  // The caller's steps once the managed state is in place: its update notifier, deep links and
  // command table. Its exception ends start-up.
  std::function<void(Backend& backend)> wire;
  // Runs a task on the async runtime without waiting for it.
  std::function<void(std::function<void()>)> spawn;
  // Reports a store found damaged after start-up (the text a failed start reports); the process
  // then ends with status 1, the store closed. Without it the text goes to standard error.
  std::function<void(const std::string& what)> failed;
  // Waits (bounded) until the commands in flight have been answered, before a damaged store ends
  // the process: each is answered with the damage. May be empty.
  std::function<void()> drain;
  // When set, a store found damaged after start-up is handed to it (after `failed`) instead of
  // ending the process here: the caller answers everything asked before its end with the damage,
  // then ends with status 1 itself (the harness, whose input and connections outlive the check).
  std::function<void(const AppError& damage)> end_damaged;
};

// The whole start-up after the status item, for the window and the harness alike: `start_core` with
// the damage check beside it, the result put in `backend`, `hooks.wire` on it, then on `hooks.spawn`
// the warm-up of the latest project's next edit (`pipeline::warm_up`) and after it the cache sweep
// (orphaned derived files while the cache is over its budget, one line on standard error when bytes
// were reclaimed), not waited for. A store the check finds damaged is reported through `hooks.failed`,
// the commands in flight are answered with the damage (`hooks.drain`), and the process ends with
// status 1. Failures as `start_core`'s.
Backend& start_up(std::optional<Backend>& backend, const std::filesystem::path& data_root,
                  const StartupHooks& hooks);

// Waits for the store's damage check; when it found damage, does not return (its report ends the
// process). For an end that would otherwise come before the check's.
void wait_for_damage_check(const Backend& backend);

}  // namespace halvesta::shell
