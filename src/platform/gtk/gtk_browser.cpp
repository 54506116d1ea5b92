/*
 * Checks the address on the calling thread, then launches its handler on the main thread and waits
 * for the result.
 */
#include "platform/gtk/gtk_browser.h"

#include <gio/gio.h>

#include "platform/gtk/main_thread.h"

namespace halvesta::platform::gtk {

bool GtkBrowser::open(const std::string& url) {
  if (!is_openable_url(url)) return false;
  return call_on_main([&url] {
    GError* error = nullptr;
    bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) != 0;
    if (error) g_error_free(error);
    return ok;
  });
}

}  // namespace halvesta::platform::gtk
