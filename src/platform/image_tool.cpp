/*
 * Runs a helper program to completion or to a deadline, and holds the process-wide settings that
 * say where the helper is. run_process spawns the child with both outputs on pipes, empties them
 * while it waits, kills the child's process group and only then reaps it; that order keeps the
 * group id valid for the kill. The settings are worked out from the executable's location on first
 * use unless set_image_tool has stored others before, and one mutex guards both accesses.
 */
#include "platform/image_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/unique_fd.h"

extern char** environ;

namespace halvesta::platform {

namespace {

constexpr std::size_t kOutputCap = 4 * 1024 * 1024;

// Reads what is available; false at end of file or on an error.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Output past the cap is still read but dropped: a pipe left full would block the child in
      // its write and turn a talkative run into a time-out.
      if (into.size() < kOutputCap) into.append(buf, std::min<std::size_t>(n, kOutputCap - into.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now, but the stream is still open. This answer depends on the descriptor
    // being non-blocking; otherwise read would wait here past the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

[[noreturn]] void throw_errno(int e) { throw std::system_error(e, std::generic_category()); }

}  // namespace

ProcessOutcome run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw_errno(EINVAL);
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 onto 1
  // and 2 survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno);
  base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno(errno);
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Mask and handlers are inherited across a spawn, so the child is given an empty mask and
  // default actions whatever the calling thread has blocked or ignored.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid) below
  // reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must go, or the read ends would never report end of file.
  out_write.reset();
  err_write.reset();
  // posix_spawn returns its error instead of setting errno; it is checked after the clean-up so
  // that both outcomes release the same things.
  if (rc != 0) throw_errno(rc);

  fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  // A pidfd tells when the child ends even while something it started keeps the pipes open.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ProcessOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A timeout of zero or less ends here on the first pass, and the child is killed below.
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    // With a pidfd the child's exit wakes poll, so the wait can be long; the 60-second cap keeps
    // the value within int, and the loop simply waits again. Without one the exit is noticed by
    // looking every 20 ms.
    const int wait_ms = pidfd.get() >= 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 20;
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
    // A stream at end of file leaves the poll set; its hang-up would otherwise wake every later
    // poll at once.
    if (out_open) out_open = drain(out_read.get(), outcome.out);
    if (err_open) err_open = drain(err_read.get(), outcome.err);
    bool ended;
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ended = ::poll(&p, 1, 0) > 0;
    } else {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped, so its pid stays reserved for the kill. With WNOHANG
      // the call also succeeds when nothing has ended, and si_pid then stays 0.
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    if (ended) {
      // Picks up what the child wrote between the drain above and its exit.
      if (out_open) drain(out_read.get(), outcome.out);
      if (err_open) drain(err_read.get(), outcome.err);
      break;
    }
  }
  // The child is not yet reaped, so its process group id cannot have been reused: whatever is
  // left of the group (everything, after a time-out) is killed before the child is collected.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a time-out the exit code stays -1 even if the child happened to exit normally just
  // before the kill.
  if (WIFEXITED(status) && !outcome.timed_out) {
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    outcome.signaled = true;
  }
  return outcome;
}

namespace {

std::mutex settings_mutex;
std::optional<ImageToolSettings> settings;

}  // namespace

ImageToolSettings image_tool_for(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  const std::filesystem::path beside = folder / kImageToolName;
  ImageToolSettings s;
  s.path = beside;
  std::error_code ec;
  // For /opt/app/bin/studio the candidates are in /opt/app/bin and then /opt/app/lib/halvesta. The
  // error_code overload makes an unreadable candidate count as absent instead of throwing.
  for (const std::filesystem::path& candidate :
       {beside, (folder.parent_path() / "lib" / "halvesta" / kImageToolName).lexically_normal()}) {
    if (std::filesystem::is_regular_file(candidate, ec)) {
      s.path = candidate;
      break;
    }
  }
  return s;
}

ImageToolSettings default_image_tool() {
  std::error_code ec;
  return image_tool_for(std::filesystem::read_symlink("/proc/self/exe", ec));
}

// Hands out a copy, so a caller's settings do not change under it when set_image_tool runs on
// another thread.
ImageToolSettings image_tool() {
  std::lock_guard lock(settings_mutex);
  if (!settings) settings = default_image_tool();
  return *settings;
}

void set_image_tool(ImageToolSettings s) {
  std::lock_guard lock(settings_mutex);
  settings = std::move(s);
}

}  // namespace halvesta::platform
