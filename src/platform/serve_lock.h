#pragma once
// One door per data folder: the process that opens the store of a data folder for the user (the
// desktop window, or the harness serving the browser mode) holds an exclusive lock (flock) on the
// file "serve.lock" in that folder for as long as it runs, and writes into it who it is: the
// serving harness its address once it listens, the window the line "window". A later start finds
// the lock taken and reads that instead of opening the same store a second time. The address
// carries the token, so the file is the user's own (0600); the lock goes with the process, so one
// that died leaves nothing to clean up.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace halvesta::platform {

// Who holds a data folder's lock, as the holder wrote it: the window, or else the address the
// harness serves the data folder at.
struct LockHolder {
  bool window = false;
  std::string address;
};

class ServeLock {
 public:
  // Opens (making it when missing) the lock file of `data_root`, which is made too. Throws
  // std::runtime_error when the file cannot be opened or is not fit to hold the address (a link,
  // another user's, not a regular file).
  explicit ServeLock(const std::filesystem::path& data_root);

  // Takes the lock when no other process holds it; what an earlier holder wrote is cleared.
  bool try_take();
  bool held() const { return held_; }
  // The serving harness's address, once it listens.
  void publish(const std::string& address);
  // The window's mark, once it holds the lock.
  void publish_window();
  // Clears what the holder wrote (when it stops serving).
  void withdraw();
  // What the holder wrote, when the file holds a whole line of it.
  std::optional<LockHolder> published() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  void write_line(const std::string& text);

  std::filesystem::path file_;
  base::UniqueFd fd_;
  bool held_ = false;
};

// What a start finds: the lock taken for it, or the holder of it. Waits (at most `bound`) while
// another holds the lock without having written who it is, that is while it is starting; no
// holder after that wait, or when the lock was taken.
struct ServeClaim {
  bool taken = false;
  std::optional<LockHolder> holder;
};
ServeClaim claim_or_find(ServeLock& lock, std::chrono::milliseconds bound);

// The holder of `data_root`'s lock, without taking it and without making anything; nullopt when
// nothing holds it (or the holder did not write who it is within `bound`).
std::optional<LockHolder> lock_holder(const std::filesystem::path& data_root, std::chrono::milliseconds bound);

}  // namespace halvesta::platform
