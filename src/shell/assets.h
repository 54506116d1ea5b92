#pragma once
// The embedded web interface: every file of the page stored as a Brotli stream, looked up by
// exact path and decompressed on every request (nothing is cached), with the content-security
// hashes recorded when the application was built.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"

namespace halvesta::shell::assets {

// The served bytes of the entry whose path is exactly `path` ("/index.html"; case matters), or
// nothing when there is no such entry or its stream does not decompress.
std::optional<std::string> get(std::string_view path);
// The script hashes for every page followed by those of inline scripts of `path` (there are none).
std::vector<std::string> hashes(std::string_view path);
// Every entry with its stored bytes, in path order.
std::span<const base::EmbeddedFile> entries();
// The content type served for a path, by its extension.
std::string_view content_type(std::string_view path);
// Decodes one whole Brotli stream; nothing for a stream that is corrupt or truncated.
std::optional<std::string> brotli_decode(std::string_view stored);

// A response of the application's own URI scheme.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // set for pages
};
// Serves a request path of the application's origin: the entry with exactly that path ("/"
// stands for "/index.html"), HTML with its content-security policy; 404 for anything else.
Response serve(std::string_view path);

// The status-bar icon's source, a second copy of "/halvesta-mark.png".
std::string_view status_mark_png();

}  // namespace halvesta::shell::assets
