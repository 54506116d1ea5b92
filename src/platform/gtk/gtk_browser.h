#pragma once
// The system browser through GIO's default handler for the address's scheme: the URL is passed
// to the handler as one argument, never through a shell, and only when `is_openable_url` holds.
#include "platform/browser.h"

namespace halvesta::platform::gtk {

class GtkBrowser : public BrowserOpener {
 public:
  bool open(const std::string& url) override;
};

}  // namespace halvesta::platform::gtk
