/*
 * Recognises the language of texts and turns them into unit-length vectors of hashed features. The
 * C entry point hands its buffers and the monotonic clock to `embed_with_clock`, which fixes one
 * language from text 0 and then takes the texts in order. Each text is either copied from the
 * caller's cache or encoded by a single `Encoder`, whose memo of hashed features is what the texts
 * of one call share. Text 0 must succeed before the others are tried, since its vector is what
 * they are compared with.
 */
#include "knowledge/sentence_embeddings.h"

#include <cmath>
#include <cstdio>  // CLD2's header uses FILE without including it
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include <cld2/public/compact_lang_det.h>

#include "base/digest.h"
#include "base/text.h"
#include "knowledge/corpus.h"

namespace halvesta::agent::knowledge::embeddings {
namespace {

constexpr std::size_t kMaxUtf16Units = 2000;
// Larger budgets are cut to this: 10000 ms behaves as 3000 ms.
constexpr std::uint32_t kMaxBudgetMs = 3000;

bool is_han(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x323AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || c == 0x3007;
}
// One such character is enough to switch off the Han rule in `language_of`, because Japanese and
// Korean text can also be mostly Han.
bool is_kana_or_hangul(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F);
}

// One encoding pass: features already hashed are looked up instead of hashed again (within the
// call only).
class Encoder {
 public:
  // Splits the lower-cased text into alphanumeric runs, adds up the signed features of each run
  // and scales the sum to length 1. On false, `out` is left untouched.
  bool encode(std::string_view text, std::uint32_t language, float* out) {
    sum_.assign(kDimension, 0.0);
    features_ = 0;
    const std::string lowered = lower(text);
    std::vector<std::size_t> starts;  // character offsets of the current word
    std::string word;
    auto flush = [&] {
      if (word.empty()) return;
      // The closing offset lets character i be cut as starts[i] to starts[i + 1], even the last
      // one. For "añb" the offsets are 0, 1, 3 and then 4.
      starts.push_back(word.size());
      if (language == kChinese)
        chinese_word(word, starts);
      else
        english_word(word, starts);
      word.clear();
      starts.clear();
    };
    for (std::size_t pos = 0; pos < lowered.size();) {
      const std::size_t begin = pos;
      if (base::is_unicode_alphanumeric(base::next_scalar(lowered, pos))) {
        starts.push_back(word.size());
        word.append(lowered, begin, pos - begin);
      } else {
        flush();
      }
    }
    // A word that reaches the end of the text has no separator after it to trigger the flush.
    flush();
    if (features_ == 0) return false;
    double norm = 0;
    for (double v : sum_) norm += v * v;
    // Features can exist and still cancel out, when opposite signs meet in the same dimensions;
    // dividing by that norm would give NaN.
    if (norm == 0) return false;
    norm = std::sqrt(norm);
    for (std::uint32_t i = 0; i < kDimension; ++i) out[i] = static_cast<float>(sum_[i] / norm);
    return true;
  }

 private:
  // `starts` holds each character's offset in `word` and then the word's length.
  void english_word(const std::string& word, const std::vector<std::size_t>& starts) {
    // The letter and the \x1f separator keep the kinds of feature apart, so the word "cat" and the
    // trigram "cat" are hashed as different strings.
    add("w\x1f" + word);
    // Character trigrams of the word padded with one space each side.
    const std::string padded = " " + word + " ";
    // Character boundaries in `padded`, shifted by one for the leading space. For "cat" they are 0
    // to 5, giving " ca", "cat" and "at "; a one-letter word still gives one trigram.
    std::vector<std::size_t> at;
    at.push_back(0);
    for (std::size_t s : starts) at.push_back(s + 1);
    at.push_back(padded.size());
    for (std::size_t i = 0; i + 3 < at.size(); ++i) add("t\x1f" + padded.substr(at[i], at[i + 3] - at[i]));
  }
  // A run of n characters gives n single characters and n - 1 pairs. Pairs never span two runs,
  // since each run arrives separately.
  void chinese_word(const std::string& word, const std::vector<std::size_t>& starts) {
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      add("u\x1f" + word.substr(starts[i], starts[i + 1] - starts[i]));
      if (i + 2 < starts.size()) add("b\x1f" + word.substr(starts[i], starts[i + 2] - starts[i]));
    }
  }
  void add(const std::string& feature) {
    ++features_;
    auto it = memo_.find(feature);
    if (it == memo_.end()) {
      const std::string d = base::sha256_bytes(feature);
      const auto b0 = static_cast<unsigned char>(d[0]), b1 = static_cast<unsigned char>(d[1]);
      // Two bytes give 65536 values, a multiple of 512, so the remainder favours no dimension.
      const int index = ((b0 << 8) | b1) % static_cast<int>(kDimension);
      const int sign = (static_cast<unsigned char>(d[2]) & 1) ? -1 : 1;
      // Index and sign share one int. Index 5 with a negative sign is stored as -6 and read back
      // as 5; the extra 1 is needed because index 0 could not carry a minus sign.
      it = memo_.emplace(feature, index * sign - (sign < 0 ? 1 : 0)).first;
    }
    // Stored as index (positive sign) or -(index + 1) (negative sign).
    const int v = it->second;
    if (v >= 0)
      sum_[static_cast<std::size_t>(v)] += 1.0;
    else
      sum_[static_cast<std::size_t>(-v - 1)] -= 1.0;
  }

  std::vector<double> sum_;
  std::size_t features_ = 0;
  std::unordered_map<std::string, int> memo_ = [] {
    std::unordered_map<std::string, int> m;
    m.reserve(8192);
    return m;
  }();
};

// The monotonic clock does not jump when the system time is set, so a deadline built on it holds.
double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::uint32_t language_of(std::string_view text) {
  std::size_t letters = 0, han = 0;
  bool other_cjk = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::next_scalar(text, pos);
    if (is_kana_or_hangul(c)) other_cjk = true;
    // ASCII digits do not count as letters, so a text full of numbers can still pass the Han
    // majority.
    if (!base::is_unicode_alphanumeric(c) || (c >= '0' && c <= '9')) continue;
    ++letters;
    if (is_han(c)) ++han;
  }
  // Needs a strict majority: 3 Han of 4 letters pass (6 > 4), 2 of 4 do not (4 > 4) and go on to
  // CLD2.
  if (!other_cjk && letters > 0 && han * 2 > letters) return kChinese;
  bool reliable = false;
  const CLD2::Language found =
      CLD2::DetectLanguage(text.data(), static_cast<int>(text.size()), true, &reliable);
  if (!reliable) return 0;
  if (found == CLD2::ENGLISH) return kEnglish;
  if (found == CLD2::CHINESE || found == CLD2::CHINESE_T) return kChinese;
  return 0;
}

bool encode(std::string_view text, std::uint32_t language, float* out) {
  Encoder encoder;
  return encoder.encode(text, language, out);
}

void embed_with_clock(const char* const* texts, std::size_t count, float* vectors, std::uint8_t* ok,
                      std::uint32_t budget_ms, cv_embedding_result* result, const float* cached_vectors,
                      const std::uint8_t* cached_ok, const cv_embedding_profile* cached_profile,
                      std::uint8_t* reused, const std::function<double()>& now) {
  if (!result) return;
  *result = {};
  // `result` is already zeroed here, so a rejected call reports status 0. The limit of 501 is the
  // query plus 500 candidates.
  if (budget_ms == 0 || count < 1 || count > 501 || !texts || !vectors || !ok || !cached_vectors || !cached_ok ||
      !cached_profile || !reused)
    return;
  try {
    const double start = now();
    const double deadline = start + static_cast<double>(std::min(budget_ms, kMaxBudgetMs)) / 1000.0;

    const std::string_view query = texts[0] ? std::string_view(texts[0]) : std::string_view();
    // A null or badly encoded query counts as an unsupported language (status 3), not as a
    // failure.
    const std::uint32_t language = texts[0] && base::is_valid_utf8(query) ? language_of(query) : 0;
    if (language == 0) {
      result->status = 3;
      return;
    }
    result->language = language;
    result->dimension = kDimension;
    result->revision = kRevision;
    result->status = 1;
    // Vectors of another language, revision or dimension are not comparable with the new ones, so
    // a mismatch in any of the three turns off the cache for the whole call.
    const bool cache_fits = cached_profile->language == result->language &&
                            cached_profile->revision == result->revision &&
                            cached_profile->dimension == result->dimension;
    Encoder encoder;
    for (std::size_t i = 0; i < count; ++i) {
      // Also tested before the query, so status 2 with `processed` 0 is possible. A text already
      // begun is finished even if it runs past the deadline.
      if (now() >= deadline) {
        result->status = 2;
        break;
      }
      float* slot = vectors + i * kSlot;
      // The query is encoded afresh even when the caller marks it as cached.
      if (i > 0 && cached_ok[i] == 1 && cache_fits) {
        std::memcpy(slot, cached_vectors + i * kSlot, sizeof(float) * kDimension);
        ok[i] = 1;
        reused[i] = 1;
        ++result->processed;
        continue;
      }
      if (texts[i]) {
        const std::string_view text(texts[i]);
        if (base::is_valid_utf8(text)) {
          const std::size_t units = base::count_utf16_units(text);
          // A text that is empty, too long or in another language leaves its `ok` byte as the
          // caller set it, yet still counts as processed.
          if (units >= 1 && units <= kMaxUtf16Units && language_of(text) == language)
            ok[i] = encoder.encode(text, language, slot) ? 1 : 0;
        }
      }
      ++result->processed;
      // Reads back the byte the caller had to zero: if the query was skipped above, nothing has
      // written it.
      if (i == 0 && ok[0] != 1) {
        result->status = 0;
        break;
      }
    }
  } catch (...) {
    // Exceptions must not cross the C boundary. Slots and counts filled before the failure stay as
    // they are, so callers have to look at the status.
    result->status = 0;
  }
}

}  // namespace halvesta::agent::knowledge::embeddings

extern "C" void cv_sentence_embeddings(const char* const* texts, std::size_t count, float* vectors,
                                       std::uint8_t* ok, std::uint32_t budget_ms, cv_embedding_result* result,
                                       const float* cached_vectors, const std::uint8_t* cached_ok,
                                       const cv_embedding_profile* cached_profile, std::uint8_t* reused) {
  halvesta::agent::knowledge::embeddings::embed_with_clock(texts, count, vectors, ok, budget_ms, result,
                                                           cached_vectors, cached_ok, cached_profile, reused,
                                                           halvesta::agent::knowledge::embeddings::monotonic_seconds);
}
