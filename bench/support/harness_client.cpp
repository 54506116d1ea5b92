/*
 * Runs the harness as a child process and speaks to it in lines of JSON over two pipes, timing
 * each call. A request is noted with its clock and CPU readings under its id, and the reply line
 * with that id closes the measurement. Replies may be awaited in another order than their
 * requests, since those read early are set aside. Bytes read but not yet used stay in one buffer
 * shared by both ways of reading, so each must leave it at the start of a line.
 */
#include "support/harness_client.h"
#include "support/harness_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/paths.h"

extern char** environ;

namespace halvesta::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

std::filesystem::path data_root_in(const std::filesystem::path& data_home) {
  return data_home / std::string(platform::kApplicationIdentifier) / "Corvalen";
}

// The reference points into this reply, so it must not outlive it.
const json::Value& TimedReply::value() const {
  if (!ok()) throw std::runtime_error("rejected: " + json::canonical(line));
  return line["resolve"];
}

HarnessClient::HarnessClient(const std::filesystem::path& data_home, bool settle) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on 0
  // and 1 do not carry the flag and survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_text = {"XDG_DATA_HOME=" + data_home.string()};
  // An inherited XDG_DATA_HOME is dropped, so the child sees only the one set above.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env_text.emplace_back(*e);
  // HALVESTA_HEADLESS names another build of the harness (one kept aside while this tree builds).
  std::string program = std::getenv("HALVESTA_HEADLESS") ? std::getenv("HALVESTA_HEADLESS") : headless_path();
  // These arrays point into `program` and `env_text`, which must not change before execve.
  // Building them before the fork leaves the child nothing to allocate.
  std::vector<char*> argv = {program.data(), nullptr}, envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Returns only on failure; _exit then leaves without running the parent's exit handlers. There
    // is no PATH search, so the program must be given as a path.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // Without settling, start-up work still under way falls into the first call's time.
  if (!settle) return;
  // A first call answers once start-up is through; the cache sweep it started runs on.
  if (!call("list_projects", {{"reply", "summary"}}).ok()) throw std::runtime_error("the harness did not start");
  wait_quiet();
}

// Closing its input tells the harness to finish. It has two minutes before it is killed, and its
// output pipe stays open until it is gone.
HarnessClient::~HarnessClient() {
  if (in_ >= 0) ::close(in_);
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out_ >= 0) ::close(out_);
}

// A pipe may take only part of a long request, so the rest is written in further rounds.
void HarnessClient::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the harness stopped reading");
    done += static_cast<std::size_t>(n);
  }
}

// Gives the offset of the line's end and leaves the line in the buffer; the caller must erase that
// many bytes plus one before the next call.
std::size_t HarnessClient::next_line(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // A reply of megabytes comes in many reads: each is searched once for the line's end.
    if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
      scanned_ = 0;
      return nl;
    }
    scanned_ = buffer_.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("no line from the harness in time");
    pollfd p{out_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t n = ::read(out_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the harness ended its output");
    buffer_.append(chunk_.data(), static_cast<std::size_t>(n));
  }
}

std::int64_t HarnessClient::start(const std::string& cmd, const json::Value& args) {
  const std::int64_t id = ++next_id_;
  const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + json::canonical(json::Value(cmd)) +
                           ",\"args\":" + json::canonical(args) + "}";
  // The clock is read before the CPU time and the write, so both count in the wall time.
  sent_[id] = {Clock::now(), cpu_ms()};
  send(line);
  return id;
}

TimedReply HarnessClient::wait(std::int64_t id) {
  for (;;) {
    // The reply may have been read while another id was awaited.
    if (auto done = arrived_.find(id); done != arrived_.end()) {
      TimedReply out = std::move(done->second);
      arrived_.erase(done);
      return out;
    }
    const std::size_t size = next_line(std::chrono::minutes(5));
    // A view into the buffer, valid only until the erase below.
    const std::string_view text(buffer_.data(), size);
    // Reply lines start with their id as the harness writes them; other lines are skipped unparsed.
    const auto sent = text.starts_with("{\"id\":") ? sent_.find(std::strtoll(text.data() + 6, nullptr, 10)) : sent_.end();
    if (sent == sent_.end()) {
      if (text.starts_with("{\"dialogOpened\":")) dialog_opened_ = Clock::now();
      buffer_.erase(0, size + 1);
      continue;
    }
    // Timed once the whole line is in, before it is parsed.
    TimedReply& out = arrived_[sent->first];
    out.wall_ms = ms(Clock::now() - sent->second.at);
    if (dialog_opened_) out.after_dialog_ms = ms(Clock::now() - *dialog_opened_);
    // Cleared so that a later reply is not measured from the same dialog.
    dialog_opened_.reset();
    out.cpu_ms = cpu_ms() - sent->second.cpu_ms;
    out.bytes = size;
    try {
      out.line = json::parse(text);
    } catch (...) {
      // The line goes even when it does not parse, so the next read starts on a fresh one.
      buffer_.erase(0, size + 1);
      throw;
    }
    buffer_.erase(0, size + 1);
    sent_.erase(sent);
  }
}

// For replies too large to hold: a 3 MiB reply is counted in full, but only its first 1 MiB is
// kept and `resolve` is null; one that fits is parsed. Replies to other requests are dropped here,
// so none should be outstanding.
TimedReply HarnessClient::call_counted(const std::string& cmd, const json::Value& args) {
  const std::int64_t id = start(cmd, args);
  // The comma keeps id 1 from matching id 12.
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  TimedReply out;
  std::string head;  // the reply's first bytes
  bool ours = false;
  for (;;) {
    // Whole lines that are not the reply are skipped; the reply's bytes are counted and dropped.
    if (!ours) {
      const std::size_t nl = buffer_.find('\n');
      // Judged only once enough bytes for the prefix, or a whole line, have come.
      if (buffer_.size() >= prefix.size() || nl != std::string::npos) {
        if (buffer_.compare(0, prefix.size(), prefix) == 0) {
          ours = true;
        } else if (nl != std::string::npos) {
          buffer_.erase(0, nl + 1);
          continue;
        }
      }
    }
    if (ours) {
      const std::size_t nl = buffer_.find('\n');
      const std::size_t take = nl == std::string::npos ? buffer_.size() : nl;
      if (head.size() < (1 << 20)) head.append(buffer_, 0, std::min(take, (std::size_t{1} << 20) - head.size()));
      out.bytes += take;
      buffer_.erase(0, nl == std::string::npos ? take : nl + 1);
      if (nl != std::string::npos) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("no reply from the harness in time");
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(out_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the harness ended its output");
    buffer_.append(chunk_.data(), static_cast<std::size_t>(n));
  }
  const Sent sent = sent_[id];
  sent_.erase(id);
  out.wall_ms = ms(Clock::now() - sent.at);
  out.cpu_ms = cpu_ms() - sent.cpu_ms;
  // The erasing above bypassed next_line, whose search must start afresh.
  scanned_ = 0;
  out.line = out.bytes == head.size() ? json::parse(head) : json::Value{{"id", id}, {"resolve", nullptr}};
  return out;
}

double HarnessClient::cpu_ms() const {
  // The first figure of each thread's schedstat is its time on a CPU, in nanoseconds.
  double total = 0;
  // If the process is gone the listing is empty and the sum is 0.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total += ns / 1e6;
  }
  return total;
}

// Each 50 ms sample above 1 ms of CPU restarts the quiet span, so a span of 500 ms takes about ten
// idle samples in a row.
void HarnessClient::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  double last = cpu_ms();
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = cpu_ms();
    // Less than a millisecond of CPU in 50 ms is an idle process (its loops wake now and then).
    if (now - last > 1.0) since = Clock::now();
    last = now;
    if (Clock::now() - since >= quiet) return;
  }
  throw std::runtime_error("the harness did not come to rest in time");
}

}  // namespace halvesta::bench
