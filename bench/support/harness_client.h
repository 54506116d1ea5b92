#pragma once
// The built halvesta-headless as a benchmark sees it: started on a data root written beforehand,
// driven by JSON lines as the page's calls, each reply timed from the line sent to the reply read.
// Every wait is bounded; a failure throws std::runtime_error.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace halvesta::bench {

// The data root the harness opens under `data_home` (its XDG_DATA_HOME): the store and the
// "cache" folder go there before the harness starts.
std::filesystem::path data_root_in(const std::filesystem::path& data_home);

struct TimedReply {
  json::Value line;    // the whole reply line, {"id", "resolve"} or {"id", "reject"}
  double wall_ms = 0;  // line sent to reply read
  double cpu_ms = 0;   // CPU time of the harness's threads over the same span
  std::size_t bytes = 0;  // the reply line's size
  // From the last dialog opened (its "dialogOpened" line, answered at once from the queue) to the
  // reply read; negative when no dialog opened since the previous reply.
  double after_dialog_ms = -1;
  bool ok() const { return line.contains("resolve"); }
  const json::Value& value() const;  // the resolved value; throws for a rejection
};

class HarnessClient {
 public:
  // Starts the harness with XDG_DATA_HOME set to `data_home`, then waits until its start-up
  // background work (the cache sweep) has ended: its threads stay without CPU for a while.
  // With `settle` false it returns once the process runs: the first call is the caller's.
  explicit HarnessClient(const std::filesystem::path& data_home, bool settle = true);
  ~HarnessClient();
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  // One call, timed; lines other than its reply (events, dialogs) are skipped.
  TimedReply call(const std::string& cmd, const json::Value& args) { return wait(start(cmd, args)); }
  // A call sent without waiting, for calls made at once: each reply is timed from its own line
  // to the moment it was read, and replies to other calls that come meanwhile are kept for their
  // own `wait`.
  std::int64_t start(const std::string& cmd, const json::Value& args);
  TimedReply wait(std::int64_t id);
  // One call whose reply line is counted as it arrives, not kept (a whole view of gigabytes):
  // `line` is the reply parsed when it is short, else {"id", "resolve": null}; `bytes` its size.
  TimedReply call_counted(const std::string& cmd, const json::Value& args);
  // A line sent as it is (a dialog answer, say), nothing awaited.
  void send(const std::string& line);
  // Waits until the harness's threads have used no CPU for `quiet` (at most `bound`).
  void wait_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                  std::chrono::milliseconds bound = std::chrono::seconds(60));
  // CPU time the harness's live threads have used, from the scheduler's per-thread counters.
  double cpu_ms() const;
  pid_t pid() const { return pid_; }

 private:
  // The size of the next whole line, left at the front of `buffer_` (the caller erases it with its
  // line end): a reply of megabytes is read where it arrived, not copied out first.
  std::size_t next_line(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string chunk_ = std::string(1 << 20, '\0');  // one read's bytes
  std::size_t scanned_ = 0;  // `buffer_` holds no line end before this
  std::int64_t next_id_ = 0;
  struct Sent {
    std::chrono::steady_clock::time_point at;
    double cpu_ms;
  };
  std::map<std::int64_t, Sent> sent_;
  std::map<std::int64_t, TimedReply> arrived_;
  std::optional<std::chrono::steady_clock::time_point> dialog_opened_;
};

}  // namespace halvesta::bench
