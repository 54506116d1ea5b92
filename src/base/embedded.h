#pragma once
#include <cstddef>
#include <string_view>

namespace halvesta::base {

// One file embedded into the binary at build time (see cmake/Embed.cmake). `name` is the path
// relative to the embedding base folder; the bytes are exact and followed by one NUL not counted
// in `size`. Tables end with a {nullptr, nullptr, 0} entry.
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

}  // namespace halvesta::base
