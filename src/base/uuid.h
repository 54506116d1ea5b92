#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvesta::base {

using UuidBytes = std::array<std::uint8_t, 16>;

// A new random UUID version 4 as hyphenated lower-case text (system random source).
std::string uuid_v4();
// Parses the four text forms: hyphenated, 32 plain hex digits, braced "{...}" and "urn:uuid:...",
// hex digits in either case. Any other text gives nothing.
std::optional<UuidBytes> parse_uuid(std::string_view text);
std::string format_uuid(const UuidBytes& bytes);  // hyphenated lower case
// Fills `size` bytes from the system random source; stops the process with a message if the
// source fails (it does not on supported systems).
void random_bytes(void* out, std::size_t size);

}  // namespace halvesta::base
