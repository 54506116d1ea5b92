#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace halvesta::base {

// RFC 4648 standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Refuses anything but canonical standard Base64 with correct padding.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace halvesta::base
