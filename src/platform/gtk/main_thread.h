#pragma once
// Running work on the GTK main thread from any thread.
#include <functional>
#include <future>
#include <type_traits>

namespace halvesta::platform::gtk {

bool on_main_thread();
// Queues `fn` on the main loop (runs it at once when called on the main thread).
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result; exceptions travel back to the caller.
template <typename Fn>
auto call_on_main(Fn fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  run_on_main([task] { (*task)(); });
  return result.get();
}

}  // namespace halvesta::platform::gtk
