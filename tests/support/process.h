#pragma once
// Child processes and bounded waits in tests.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace halvesta::testing {

// Polls `ready` until it holds or `limit` has passed; the last answer.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// A program started with extra environment entries ("NAME=value", before the inherited ones),
// standard output discarded and standard error appended to `err`. One still running when the
// object goes away is ended (SIGTERM, then SIGKILL).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& err);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status (128 + signal for a signal), or -1 when it did not end within `limit`.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

}  // namespace halvesta::testing
