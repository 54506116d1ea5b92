/*
 * Filters URLs by their text alone, without resolving any name, before an opener gets them. The
 * authority is cut out first, then split into host and port, and the scheme decides last which
 * hosts are acceptable.
 */
#include "platform/browser.h"

#include "base/text.h"

namespace halvesta::platform {

bool is_openable_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = base::to_lower_ascii(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string host;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = base::to_lower_ascii(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
  } else {
    // "example.com:8080" gives the host "example.com" and leaves ":8080"; without a colon nothing
    // is left. Bracketed hosts are split above because they contain colons themselves.
    auto colon = authority.find(':');
    host = base::to_lower_ascii(authority.substr(0, colon));
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (host.empty()) return false;
  if (!authority.empty()) {  // ":port"
    // Size 2 to 6 means the colon and one to five digits.
    if (authority.front() != ':' || authority.size() < 2 || authority.size() > 6) return false;
    for (char c : authority.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (scheme == "https") return true;
  return scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
}

bool open_url(BrowserOpener& browser, const std::string& url) {
  try {
    return is_openable_url(url) && browser.open(url);
  } catch (...) {
    return false;
  }
}

}  // namespace halvesta::platform
