#pragma once
// Standard input as lines for the harness, read on a thread of its own. Unlike a blocking read of
// a stream, the reader can be told to end before the input does: it then goes on handing on lines
// while they keep coming and ends once the input pauses, so that nothing a writer sent goes
// unanswered (what the pipe holds, and the rest of a write still on its way into it), and the
// process need not wait for an input that stays open.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace halvesta::headless {

class InputLines {
 public:
  using LineFn = std::function<void(std::string line)>;
  // Reads `fd` once `start` is called: `line` for each line (its end-of-line left out; a last line
  // without one at the end of input too), then `ended` once.
  InputLines(int fd, LineFn line, std::function<void()> ended);
  ~InputLines();
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  // Starts the reader's thread, which the process ends without joining.
  void start();
  // Asks the reader to end at the input's end or once nothing has come for `kPause`, at most 64 MiB
  // on; before `start`, it does so once started. A line cut short then is left out: it was not
  // sent whole.
  void end_at_pause();
  static constexpr std::chrono::milliseconds kPause{5000};

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvesta::headless
