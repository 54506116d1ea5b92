#pragma once
// The on-device sentence layer: one C function that recognises the language of a query, picks
// the sentence encoder for it and fills a vector for the query and for every candidate in the
// same language, copying vectors the caller already holds, until a deadline tested before each
// text. Everything lives in caller-owned buffers; nothing is kept between calls.
//
// Our encoder on Linux: language by a script rule (letters mostly Han, no kana or hangul:
// Chinese), else CLD2 (English, Chinese; anything else or no reliable answer is unsupported).
// Vectors: word unigrams and character trigrams (Chinese: character unigrams and bigrams), each
// hashed with SHA-256 to one of 512 dimensions and a sign, summed and L2-normalised. It measures
// shared wording, not meaning.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

extern "C" {

struct cv_embedding_result {
  std::uint32_t dimension;  // 1–1024 once an encoder was chosen, else 0
  std::uint32_t revision;
  std::uint32_t language;   // 0 none, 1 English, 2 Chinese
  std::uint32_t processed;  // texts examined, from text 0 on
  std::uint32_t status;     // 0 failed, 1 complete, 2 deadline reached, 3 unsupported language
};

struct cv_embedding_profile {
  std::uint32_t dimension;
  std::uint32_t revision;
  std::uint32_t language;
};

// Slots are 1024 float32 values each; text 0 is the query. `ok` and `reused` must be zeroed by
// the caller: only the bytes of texts handled are written. Every pointer must be present (a null
// one ends the call with `status` 0, `result` written only when it is present).
void cv_sentence_embeddings(const char* const* texts, std::size_t count, float* vectors, std::uint8_t* ok,
                            std::uint32_t budget_ms, cv_embedding_result* result, const float* cached_vectors,
                            const std::uint8_t* cached_ok, const cv_embedding_profile* cached_profile,
                            std::uint8_t* reused);
}

namespace halvesta::agent::knowledge::embeddings {

inline constexpr std::size_t kSlot = 1024;
inline constexpr std::uint32_t kDimension = 512;
// Raised whenever the encoder's vectors change.
inline constexpr std::uint32_t kRevision = 1;
inline constexpr std::uint32_t kEnglish = 1;
inline constexpr std::uint32_t kChinese = 2;

// The recognised language of a text: kEnglish, kChinese or 0 (other or unknown).
std::uint32_t language_of(std::string_view text);

// The encoder's vector for a text in `language` (kDimension values written to `out`); false when
// the text yields no feature.
bool encode(std::string_view text, std::uint32_t language, float* out);

// The function above with its monotonic clock (seconds) given, for tests.
void embed_with_clock(const char* const* texts, std::size_t count, float* vectors, std::uint8_t* ok,
                      std::uint32_t budget_ms, cv_embedding_result* result, const float* cached_vectors,
                      const std::uint8_t* cached_ok, const cv_embedding_profile* cached_profile,
                      std::uint8_t* reused, const std::function<double()>& now);

}  // namespace halvesta::agent::knowledge::embeddings
