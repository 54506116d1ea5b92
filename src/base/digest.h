#pragma once
// SHA-256 and SHA-384 (OpenSSL EVP), streaming and one-shot, with lower-case hex output.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halvesta::base {

enum class DigestKind { Sha256, Sha384 };

class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Raw digest bytes (32 or 48). The object may not be updated afterwards.
  std::string finish_bytes();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
std::string sha384_hex(std::string_view bytes);
std::string sha256_bytes(std::string_view bytes);
std::string sha384_bytes(std::string_view bytes);
std::string hex_lower(std::string_view bytes);
bool is_sha256_hex(std::string_view text);  // exactly 64 lower-case hex digits

}  // namespace halvesta::base
