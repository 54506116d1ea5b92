#pragma once
// Opens a URL in the system browser (the GTK layer launches the default handler; the headless
// harness prints it). Callers validate the URL before handing it over.
#include <string>

namespace halvesta::platform {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void open(const std::string& url) = 0;
};

}  // namespace halvesta::platform
