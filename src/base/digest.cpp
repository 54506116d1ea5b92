/*
 * Computes SHA-256 and SHA-384 digests with OpenSSL and writes bytes as hex. A `Digest` takes its
 * input over any number of `update` calls and is ended by one finish call; the one-shot functions
 * run the same sequence on a local object. A failed set-up ends the process, so a constructed
 * object has an initialised context.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace halvesta::base {

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = kind == DigestKind::Sha256 ? EVP_sha256() : EVP_sha384();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) {
    // Allocation failure inside OpenSSL: nothing sensible can continue.
    std::fputs("halvesta: cannot initialise digest\n", stderr);
    std::abort();
  }
}

// Defaulted here, where `Impl` is complete, as `unique_ptr` needs to delete it. A move leaves the
// source without an `Impl`, so it may only be destroyed or assigned to.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
  if (size) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Digest::finish_bytes() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Digest::finish_hex() { return hex_lower(finish_bytes()); }

std::string hex_lower(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up give an index within 0 to 15: 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string sha256_bytes(std::string_view bytes) {
  Digest d(DigestKind::Sha256);
  d.update(bytes);
  return d.finish_bytes();
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_bytes(bytes)); }

std::string sha384_bytes(std::string_view bytes) {
  Digest d(DigestKind::Sha384);
  d.update(bytes);
  return d.finish_bytes();
}

std::string sha384_hex(std::string_view bytes) { return hex_lower(sha384_bytes(bytes)); }

// Upper-case digits are refused, so an accepted text can be compared directly with what
// `sha256_hex` returns.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace halvesta::base
