#include "input_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <utility>

namespace halvesta::headless {

namespace {
// What the reader takes at most once told to end: a writer that never pauses cannot hold it.
constexpr std::size_t kEndingBound = std::size_t{64} << 20;
}  // namespace

struct InputLines::State {
  int fd = -1;
  LineFn line;
  std::function<void()> ended;
  int wake[2] = {-1, -1};
  std::string pending;

  // Reads once; false at the end of input or on a failed read.
  bool read_some(std::size_t& taken) {
    char buffer[1 << 16];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    taken += static_cast<std::size_t>(n);
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t at; (at = pending.find('\n', from)) != std::string::npos; from = at + 1)
      line(pending.substr(from, at - from));
    pending.erase(0, from);
    return true;
  }

  bool readable(int which, int timeout_ms) {
    pollfd p{which, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
  }

  void run() {
    std::size_t taken = 0;
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r;
      do r = ::poll(p, 2, -1);
      while (r < 0 && errno == EINTR);
      if (r < 0) break;
      if (p[1].revents) {
        // Told to end: what the input holds and what keeps coming, until it pauses.
        std::size_t after = 0;
        bool more = true;
        while (after < kEndingBound && readable(fd, static_cast<int>(kPause.count())) && (more = read_some(after))) {
        }
        if (!more && !pending.empty()) line(std::exchange(pending, {}));
        break;
      }
      if (!read_some(taken)) {
        if (!pending.empty()) line(std::exchange(pending, {}));
        break;
      }
    }
    ended();
  }
};

InputLines::InputLines(int fd, LineFn line, std::function<void()> ended)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->line = std::move(line);
  state_->ended = std::move(ended);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the input reader");
}

InputLines::~InputLines() = default;

void InputLines::start() {
  std::thread([state = state_] { state->run(); }).detach();
}

void InputLines::end_at_pause() {
  const char one = 1;
  while (::write(state_->wake[1], &one, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace halvesta::headless
