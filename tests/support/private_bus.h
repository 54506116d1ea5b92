#pragma once
// A session bus of the test's own, on which no service can be started on demand (no service
// folders): a machine whose bus has no Secret Service, or, with `start_keyring`, one whose keyring
// daemon runs but was never unlocked (so a write is refused).
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace halvesta::testing {

class PrivateBus {
 public:
  // Starts the bus in `folder`; `started()` says whether it listens.
  explicit PrivateBus(const std::filesystem::path& folder);
  bool started() const { return started_; }
  std::string address() const { return "unix:path=" + (folder_ / "bus").string(); }
  // Starts a keyring daemon (Secret Service only, locked, its files in the folder) on the bus;
  // true once it owns its name.
  bool start_keyring();

 private:
  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  bool started_ = false;
};

}  // namespace halvesta::testing
