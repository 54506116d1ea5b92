#pragma once
// Absolute URLs taken apart (over libcurl's URL parser), and the pairs of a form-encoded query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvesta::base::http {

struct Url {
  std::string scheme;  // lower case
  bool has_credentials = false;  // a user name, password or login options
  std::string host;    // lower case for "http" and "https"; IPv6 in brackets
  std::optional<std::uint32_t> port;  // only when written and not the scheme's default
  std::string path;    // "/" when none is written
  std::optional<std::string> query;   // without "?", present (maybe empty) when written
  bool has_fragment = false;
  std::optional<std::string> fragment;  // without "#", when a non-empty one is written

  // scheme "://" host, and ":" port when there is one.
  std::string origin() const;
};

// An absolute URL with a scheme and a host; nothing for any other text.
std::optional<Url> parse_url(std::string_view text);

// The pairs of an application/x-www-form-urlencoded text in order: split on "&" (empty pieces
// skipped), name and value split at the first "=", "+" read as a space and %XX decoded.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace halvesta::base::http
