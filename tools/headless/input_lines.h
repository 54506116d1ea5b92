#pragma once
// Standard input as lines for the harness, read on a thread of its own. Unlike a blocking read of
// a stream, the reader can be told to stop waiting: it then hands on every line that has already
// arrived (all the input holds at that moment) and ends, so that nothing sent before the end goes
// unanswered and the process need not wait for more.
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
  // Asks the reader to hand on what has arrived and end; before `start`, it does so once started.
  // A line cut short at that moment is left out: it was not sent whole.
  void end_now();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvesta::headless
