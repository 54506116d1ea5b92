#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <thread>

namespace halvesta::platform::gtk {

namespace {
// Set during static initialisation, before main() runs, on the thread that runs main(): the
// thread that runs GTK.
const std::thread::id kMainThread = std::this_thread::get_id();
}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == kMainThread; }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // An idle source always queues: work from a worker never runs on the worker itself.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace halvesta::platform::gtk
