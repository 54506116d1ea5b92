#pragma once
// Opens a URL in the system browser (the GTK layer launches the default handler; the headless
// harness prints it). Only addresses that pass `is_openable_url` are ever handed on.
#include <string>
#include <string_view>

namespace halvesta::platform {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // True when the address was handed to the browser; false when it was refused or the system
  // could not open it.
  virtual bool open(const std::string& url) = 0;
};

// An absolute https URL with a host and no user information, or an http URL on a loopback host
// (localhost, 127.0.0.1, [::1]; a development cloud origin); no white space, control characters
// or backslashes anywhere.
bool is_openable_url(std::string_view url);

// Hands an openable URL to the browser; false when the URL is not openable or the browser did not
// open it (an exception of the opener counts as not opened).
bool open_url(BrowserOpener& browser, const std::string& url);

}  // namespace halvesta::platform
