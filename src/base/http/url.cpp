/*
 * Takes absolute URLs apart with libcurl's parser and splits form-encoded queries into decoded
 * pairs. `parse_url` copies each component out of the curl handle and normalises scheme, host and
 * port, so that `origin` gives equal text for equal origins written differently. `form_pairs`
 * works on its own text and needs no parsed URL.
 */
#include "base/http/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace halvesta::base::http {

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

namespace {

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  // An absent component is an error code to curl and becomes an empty optional here. A returned
  // text belongs to the caller, hence the copy and `curl_free`.
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so a "+" that comes from "%2B" is not turned into a space. A "%"
// without two hex digits after it stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // libcurl refuses white space and control characters, as a strict URL parser should.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string owned(text);
  // The flag admits schemes curl itself cannot speak. No scheme is guessed, so "example.com/x" is
  // refused.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Url url;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  url.scheme = to_lower_ascii(*scheme);
  const bool special = url.scheme == "http" || url.scheme == "https";
  url.host = special ? to_lower_ascii(*host) : *host;
  url.has_credentials = part(handle.get(), CURLUPART_USER) || part(handle.get(), CURLUPART_PASSWORD) ||
                        part(handle.get(), CURLUPART_OPTIONS);
  if (auto port = part(handle.get(), CURLUPART_PORT)) {
    const unsigned long value = std::stoul(*port);
    const bool is_default = (url.scheme == "http" && value == 80) || (url.scheme == "https" && value == 443);
    if (!is_default) url.port = static_cast<std::uint32_t>(value);
  }
  url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  url.query = part(handle.get(), CURLUPART_QUERY);
  // libcurl drops an empty fragment; any "#" starts one.
  url.has_fragment = text.find('#') != std::string_view::npos;
  url.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  return url;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value:
// "a=1&&b=x%3Dy&c" gives (a, 1), (b, x=y) and (c, empty).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(form_decode(piece), "");
    else
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace halvesta::base::http
