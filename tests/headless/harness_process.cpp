/*
 * Starts the harness with pipes on its standard input and output and lets tests talk to it in
 * whole lines. The constructor leaves the parent's pipe ends in `in_` and `out_`; `send` writes to
 * one, and `line` cuts lines from what it read of the other into `buffer_`, with `reply_to` and
 * `rest` as loops over it. Closing the input is how a test normally lets the harness end, so it
 * comes before `rest` and `wait_exit`, unless a signal ends it. `status_` holds the result once
 * the child has been reaped.
 */
#include "harness_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/uuid.h"
#include "support/keyring_item.h"
#include "support/process.h"

extern char** environ;

namespace halvesta::testing {

using namespace std::chrono_literals;

namespace {
// The path lies beneath /dev/null, which is no folder, so a connection to it fails.
constexpr const char* kNoBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-session-bus";
// The session bus every test process of the run shares, as this process started with it (a test
// may point its harnesses at a bus of its own).
const std::string kSharedBus = [] {
  // Kept as a whole NAME=value entry, to compare with the lines of `environ`; empty when no bus is
  // set, and then nothing is replaced.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address ? "DBUS_SESSION_BUS_ADDRESS=" + std::string(address) : std::string();
}();
}  // namespace

HarnessProcess::HarnessProcess(const std::filesystem::path& data_home, const std::vector<std::string>& args,
                               const std::vector<std::string>& wrapper) {
  err_file_ = std::filesystem::temp_directory_path() / ("halvesta-headless-" + base::uuid_v4() + ".err");
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children: a harness started later that inherited
  // `in[1]` would hold this one's input open after `close_input`. The copies dup2 makes in the
  // child do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text = wrapper;
  argv_text.emplace_back(HALVESTA_HEADLESS_PATH);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = {"XDG_DATA_HOME=" + data_home.string()};
  // Every harness on the shared session bus shares the application's keyring items: a harness of
  // a test that does not hold the keyring tests' lock would read the login record or provider key
  // that the holder stored just then, so it gets a bus address that cannot be reached (no keyring).
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("XDG_DATA_HOME=", 0) == 0) continue;
    if (!kSharedBus.empty() && entry == kSharedBus && !KeyringLock::held()) env_text.emplace_back(kNoBus);
    else env_text.emplace_back(entry);
  }
  // The pointers lead into the strings, so they are taken only once both lists are complete. All
  // of this is built before the fork, leaving the child nothing to allocate.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    // No PATH search is made, so a wrapper must begin with a path. A failed start shows as exit
    // status 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

HarnessProcess::~HarnessProcess() {
  close_input();
  if (!status_ && pid_ > 0) {
    // A -1 with `status_` set means a signal ended the child and it is already reaped, so its pid
    // must not be signalled again.
    if (wait_exit() == -1 && !status_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  std::error_code ignored;
  std::filesystem::remove(err_file_, ignored);
}

void HarnessProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the harness stopped reading");
    done += static_cast<std::size_t>(n);
  }
}

void HarnessProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> HarnessProcess::line(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Buffered lines come before the end-of-output check. After "a\nb\nc" and the end, calls give
    // "a", "b", then nothing: the unfinished "c" is not returned.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string out = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return out;
    }
    if (eof_) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      eof_ = true;
    else
      buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Lines passed over are consumed, replies to other calls included, unless `other_lines` collects
// them. The time limit applies to each line, not to the whole search.
json::Value HarnessProcess::reply_to(std::int64_t id, std::vector<std::string>* other_lines) {
  while (auto l = line()) {
    json::Value v = json::parse(*l);
    if (v.contains("id") && v["id"] == id && (v.contains("resolve") || v.contains("reject"))) return v;
    if (other_lines) other_lines->push_back(*l);
  }
  return nullptr;
}

std::vector<std::string> HarnessProcess::rest() {
  std::vector<std::string> lines;
  while (auto l = line()) lines.push_back(*l);
  return lines;
}

void HarnessProcess::signal(int sig) { ::kill(pid_, sig); }

int HarnessProcess::wait_exit() {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  wait_for(
      [this] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
      },
      1min);
  return status_ ? *status_ : -1;
}

std::string HarnessProcess::error_output() const {
  std::ifstream f(err_file_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::map<std::int64_t, json::Value> replies_by_id(const std::vector<std::string>& lines) {
  std::map<std::int64_t, json::Value> out;
  for (const std::string& l : lines) {
    json::Value v = json::parse(l);
    // A repeated id keeps its last reply, so the map's size counts distinct ids; events are
    // dropped.
    if (v.contains("id") && (v.contains("resolve") || v.contains("reject"))) out[v["id"].get<std::int64_t>()] = v;
  }
  return out;
}

}  // namespace halvesta::testing
