/*
 * Makes, prints and parses UUIDs as 16 raw bytes. Parsing picks the text form by length, strips
 * its decoration and ends in parse_plain, the one place where hex becomes bytes. New identifiers
 * take bytes from the system random source, get their fixed bits set and go through the same
 * formatter as others.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace halvesta::base {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<UuidBytes> parse_plain(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  UuidBytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<UuidBytes> parse_hyphenated(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string plain;
  plain.reserve(32);
  // Dropping the four hyphens leaves 32 characters; a hyphen anywhere else stays in and fails as a
  // hex digit.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) plain.push_back(s[i]);
  return parse_plain(plain);
}

// Only s is lowered, so prefix must already be in lower case.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from where the last call stopped.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("halvesta: the system random source failed\n", stderr);
      std::abort();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string format_uuid(const UuidBytes& b) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::string uuid_v4() {
  UuidBytes b;
  random_bytes(b.data(), b.size());
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xff
  // becomes 0x4f and 0xbf, leaving 122 random bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return format_uuid(b);
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_plain(text);
  if (text.size() == 36) return parse_hyphenated(text);
  // 38 is 36 plus two braces; 45 below is 36 plus the nine characters of the URN prefix.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_hyphenated(text.substr(1, 36));
  if (text.size() == 45 && iequals_prefix(text, "urn:uuid:")) return parse_hyphenated(text.substr(9));
  return std::nullopt;
}

}  // namespace halvesta::base
