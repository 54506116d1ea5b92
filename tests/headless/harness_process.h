#pragma once
// The built halvesta-headless as a child process: lines to its standard input, lines from its
// standard output, standard error kept in a file. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace halvesta::testing {

class HarnessProcess {
 public:
  // Starts the harness with XDG_DATA_HOME set to `data_home`; with a `wrapper`, that command line
  // runs with the harness's own appended (a wrapper that ends by running them).
  explicit HarnessProcess(const std::filesystem::path& data_home, const std::vector<std::string>& args = {},
                          const std::vector<std::string>& wrapper = {});
  ~HarnessProcess();
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  void send(const std::string& line);
  void close_input();
  // The next output line; nothing at the end of output or after `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Lines until the reply of call `id`, which is returned parsed (null when none came).
  json::Value reply_to(std::int64_t id, std::vector<std::string>* other_lines = nullptr);
  // Every line until the end of output.
  std::vector<std::string> rest();
  void signal(int sig);
  pid_t pid() const { return pid_; }
  // The exit status (-1 when it did not end within a minute, or ended by a signal).
  int wait_exit();
  std::string error_output() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::filesystem::path err_file_;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

// The parsed reply lines ({"id", "resolve"|"reject"}) by id.
std::map<std::int64_t, json::Value> replies_by_id(const std::vector<std::string>& lines);

}  // namespace halvesta::testing
