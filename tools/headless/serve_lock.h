#pragma once
// One serve mode per data folder: the serving harness holds an exclusive lock (flock) on the file
// "serve.lock" in the data folder for as long as it runs, and writes its address into it once it
// listens. A later start finds the lock taken and reads the address instead of serving the same
// store a second time. The address carries the token, so the file is the user's own (0600); the
// lock goes with the process, so a harness that died leaves nothing to clean up.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace halvesta::headless {

class ServeLock {
 public:
  // Opens (making it when missing) the lock file of `data_root`, which is made too. Throws
  // std::runtime_error when the file cannot be opened or is not fit to hold the address (a link,
  // another user's, not a regular file).
  explicit ServeLock(const std::filesystem::path& data_root);

  // Takes the lock when no other process holds it; what an earlier holder wrote is cleared.
  bool try_take();
  bool held() const { return held_; }
  // The holder's address, once it wrote one.
  void publish(const std::string& address);
  // Clears the address (the holder, when it stops serving).
  void withdraw();
  // The address the holder wrote, when the file holds a whole one.
  std::optional<std::string> published() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  base::UniqueFd fd_;
  bool held_ = false;
};

// What a start finds: the lock taken for it, or the address another harness serves this data
// folder at. Waits (at most `bound`) while another holds the lock without an address yet, that is
// while it is starting; nullopt from `running` after that wait, or when the lock was taken.
struct ServeClaim {
  bool taken = false;
  std::optional<std::string> running;
};
ServeClaim claim_or_find(ServeLock& lock, std::chrono::milliseconds bound);

// The address of the harness that serves `data_root`, without taking its lock and without making
// anything; nullopt when none serves it (or it did not write its address within `bound`).
std::optional<std::string> serving_address(const std::filesystem::path& data_root, std::chrono::milliseconds bound);

}  // namespace halvesta::headless
