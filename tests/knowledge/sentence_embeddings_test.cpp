/*
 * Checks the function that turns a query and its candidates into vectors, through its C-style
 * interface of raw pointers and caller-owned buffers. The first text is the query: it fixes the
 * language, and the candidates after it get a vector only if they fit that language. Each text has
 * a slot of kSlot floats and an ok flag, while one result holds the status and counts for the
 * whole call. Call bundles these buffers for the tests, and embed_with_clock replaces the time
 * source so that deadlines can be hit exactly.
 */
#include "knowledge/sentence_embeddings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/digest.h"

namespace halvesta::agent::knowledge::embeddings {
namespace {

// Caller-owned buffers of one call, zero-filled as the contract asks.
struct Call {
  std::vector<std::string> texts;
  // These point into texts. Moving a Call keeps them valid because the strings stay where they
  // are, but a copy would still point at the strings of its source.
  std::vector<const char*> pointers;
  // Slot i starts at i * kSlot. Only its first kDimension floats carry the vector; the rest stay
  // zero.
  std::vector<float> vectors, cached;
  std::vector<std::uint8_t> ok, cached_ok, reused;
  cv_embedding_profile profile{};
  cv_embedding_result result{};

  explicit Call(std::vector<std::string> t) : texts(std::move(t)) {
    for (const auto& s : texts) pointers.push_back(s.c_str());
    const std::size_t n = texts.size();
    vectors.assign(n * kSlot, 0.0f);
    cached.assign(n * kSlot, 0.0f);
    ok.assign(n, 0);
    cached_ok.assign(n, 0);
    reused.assign(n, 0);
  }
  void run(std::uint32_t budget = 3000) {
    cv_sentence_embeddings(pointers.data(), texts.size(), vectors.data(), ok.data(), budget, &result, cached.data(),
                           cached_ok.data(), &profile, reused.data());
  }
  const float* slot(std::size_t i) const { return vectors.data() + i * kSlot; }
};

bool all_zero(const cv_embedding_result& r) {
  return r.dimension == 0 && r.revision == 0 && r.language == 0 && r.processed == 0 && r.status == 0;
}

// Hashes the raw bytes of the floats, so a change in a single bit shows. The padding after
// kDimension is left out.
std::string vector_digest(const float* v) {
  return base::sha256_hex(std::string_view(reinterpret_cast<const char*>(v), kDimension * sizeof(float)));
}

TEST(SentenceEmbeddings, InvalidCallsLeaveEveryResultFieldZero) {
  Call c({"a red car on a wet street at night", "a blue car parked in the street"});
  // Set to nonzero first, so that the zeros seen afterwards must have been written by the call.
  // The budget of 0 is what makes this call invalid.
  c.result = {9, 9, 9, 9, 9};
  c.run(0);
  EXPECT_TRUE(all_zero(c.result));
  // 502 is a query and 501 candidates, one more than a ranking may hold. The buffers are sized for
  // 502 texts in both rounds.
  for (std::size_t count : {std::size_t{0}, std::size_t{502}}) {
    std::vector<std::string> many(502, "a red car on a wet street at night");
    Call big(many);
    big.result = {9, 9, 9, 9, 9};
    cv_sentence_embeddings(big.pointers.data(), count, big.vectors.data(), big.ok.data(), 3000, &big.result,
                           big.cached.data(), big.cached_ok.data(), &big.profile, big.reused.data());
    EXPECT_TRUE(all_zero(big.result)) << count;
  }
  // Any one pointer missing: nothing is read or written but the zeroed result.
  for (int missing = 0; missing < 7; ++missing) {
    // Built anew for each missing pointer, so nothing written in one round can hide a fault in the
    // next.
    Call m({"a red car on a wet street at night", "a blue car parked in the street"});
    m.result = {9, 9, 9, 9, 9};
    cv_sentence_embeddings(missing == 0 ? nullptr : m.pointers.data(), 2, missing == 1 ? nullptr : m.vectors.data(),
                           missing == 2 ? nullptr : m.ok.data(), 3000, &m.result,
                           missing == 3 ? nullptr : m.cached.data(), missing == 4 ? nullptr : m.cached_ok.data(),
                           missing == 5 ? nullptr : &m.profile, missing == 6 ? nullptr : m.reused.data());
    EXPECT_TRUE(all_zero(m.result)) << missing;
    EXPECT_EQ(m.ok, (std::vector<std::uint8_t>{0, 0})) << missing;
  }
  // Without a result buffer the call returns without touching anything.
  Call r({"a red car on a wet street at night"});
  cv_sentence_embeddings(r.pointers.data(), 1, r.vectors.data(), r.ok.data(), 3000, nullptr, r.cached.data(),
                         r.cached_ok.data(), &r.profile, r.reused.data());
  EXPECT_EQ(r.ok[0], 0);
}

TEST(SentenceEmbeddings, LanguagesOfQueryAndCandidates) {
  struct Case {
    const char* query;
    // Status 1 is a finished call, 2 a passed deadline and 3 a query in an unsupported language; 0
    // is left for invalid calls. Language is 0 whenever none was settled.
    std::uint32_t status, language;
  };
  const Case cases[] = {
      {"a red car on a wet street at night", 1, kEnglish},
      {"雨夜街道上的红色汽车", 1, kChinese},
      {"雨夜街道上的紅色汽車與行人", 1, kChinese},  // Traditional Chinese
      {"Ein rotes Auto auf der nassen Straße in der Nacht", 3, 0},
      {"une voiture rouge dans la rue la nuit", 3, 0},
      {"雨の夜の街の赤い車", 3, 0},  // kana: not Chinese
      {"1234 5678", 3, 0},
  };
  for (const auto& c : cases) {
    // A single text is a query without candidates, which is a valid call.
    Call call({c.query});
    call.run();
    EXPECT_EQ(call.result.status, c.status) << c.query;
    EXPECT_EQ(call.result.language, c.language) << c.query;
    if (c.status == 3) {
      EXPECT_EQ(call.result.dimension, 0u);
      EXPECT_EQ(call.result.revision, 0u);
      EXPECT_EQ(call.ok[0], 0);
    } else {
      EXPECT_EQ(call.result.dimension, kDimension);
      EXPECT_EQ(call.result.revision, kRevision);
      EXPECT_EQ(call.result.processed, 1u);
    }
  }
  // English query: the French candidate keeps ok 0 and is still counted as processed.
  Call en({"a red car on a wet street at night", "une voiture rouge dans la rue la nuit",
           "a blue car parked in the street"});
  en.run();
  EXPECT_EQ(en.result.status, 1u);
  EXPECT_EQ(en.result.processed, 3u);
  // processed counts the texts examined, not the vectors made: here 3 against two flags set.
  // Callers have to look at ok for each slot.
  EXPECT_EQ(en.ok, (std::vector<std::uint8_t>{1, 0, 1}));
  // A Traditional Chinese query: Simplified and Traditional candidates both get vectors.
  Call zh({"雨夜街道上的紅色汽車與行人", "街道上停着一辆蓝色汽车", "街道上停著一輛藍色汽車"});
  zh.run();
  EXPECT_EQ(zh.result.language, kChinese);
  EXPECT_EQ(zh.ok, (std::vector<std::uint8_t>{1, 1, 1}));
}

TEST(SentenceEmbeddings, GoldenVectorsAreUnitLength) {
  Call c({"a red car on a wet street at night"});
  c.run();
  ASSERT_EQ(c.ok[0], 1);
  // Pins the encoder's output bit for bit. Stored vectors are matched by dimension, revision and
  // language only, so output that changes under the same kRevision would be compared with older
  // vectors as if they were alike.
  EXPECT_EQ(vector_digest(c.slot(0)), "2662c5371172a278bf12c1838a88bd5c63bc81b6e7bc6ab6f211ee4c1a755aa7");
  double norm = 0;
  // Summed in double so that rounding in the sum stays far below the tolerance; the stored floats
  // themselves are only of unit length to within rounding.
  for (std::size_t k = 0; k < kDimension; ++k) norm += double(c.slot(0)[k]) * c.slot(0)[k];
  EXPECT_NEAR(norm, 1.0, 1e-5);
  for (std::size_t k = kDimension; k < kSlot; ++k) EXPECT_EQ(c.slot(0)[k], 0.0f);
  Call z({"雨夜街道上的红色汽车"});
  z.run();
  ASSERT_EQ(z.ok[0], 1);
  EXPECT_EQ(vector_digest(z.slot(0)), "edafbcd1564aadba9d88176da8bff490744263b2a9d404c43502680063ced2ab");
}

TEST(SentenceEmbeddings, CachedVectorsAreCopiedOnlyForCandidatesOfTheSameProfile) {
  std::vector<float> marker(kDimension, 0.0f);
  // A vector with a single 1 at position 7 stands out from computed ones, so finding it in a slot
  // proves that it was copied.
  marker[7] = 1.0f;
  auto prepared = [&](cv_embedding_profile profile) {
    Call c({"a red car on a wet street at night", "a blue car parked in the street"});
    // The query's slot gets the marker and its flag too. That it is still computed shows that the
    // rule goes by position and not by the flag.
    for (std::size_t i = 0; i < 2; ++i) {
      std::copy(marker.begin(), marker.end(), c.cached.begin() + static_cast<std::ptrdiff_t>(i * kSlot));
      c.cached_ok[i] = 1;
    }
    // Describes the cached vectors, not the wanted output; the call compares it with the profile
    // it settles for the query.
    c.profile = profile;
    c.run();
    return c;
  };
  // Same profile: the candidate is copied, the query is always computed.
  const Call same = prepared({kDimension, kRevision, kEnglish});
  EXPECT_EQ(same.reused, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(same.ok, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(same.slot(1)[7], 1.0f);
  EXPECT_NE(same.slot(0)[7], 1.0f);
  // A copied vector counts as processed just like a computed one.
  EXPECT_EQ(same.result.processed, 2u);
  // Another revision, language or dimension: computed again.
  for (cv_embedding_profile other : {cv_embedding_profile{kDimension, kRevision + 1, kEnglish},
                                     cv_embedding_profile{kDimension, kRevision, kChinese},
                                     cv_embedding_profile{256, kRevision, kEnglish}}) {
    const Call c = prepared(other);
    EXPECT_EQ(c.reused, (std::vector<std::uint8_t>{0, 0}));
    // A profile that does not match is no error: the cached vectors are ignored and the work is
    // done as if there were none.
    EXPECT_EQ(c.ok, (std::vector<std::uint8_t>{1, 1}));
    EXPECT_NE(c.slot(1)[7], 1.0f);
  }
}

TEST(SentenceEmbeddings, DeadlineIsTestedBeforeEachText) {
  std::vector<std::string> texts(50, "a blue car parked in the street");
  texts[0] = "a red car on a wet street at night";
  Call c(texts);
  // The start reading, then one reading before each text: the 11th test finds the deadline passed.
  int readings = 0;
  // Reading 1 is the start, and text i is tested by reading i + 2. Texts 0 to 9 use readings 2 to
  // 11 and see 0 s; text 10 uses reading 12 and sees 10 s, beyond the 3000 ms budget.
  auto clock = [&] { return ++readings <= 11 ? 0.0 : 10.0; };
  embed_with_clock(c.pointers.data(), 50, c.vectors.data(), c.ok.data(), 3000, &c.result, c.cached.data(),
                   c.cached_ok.data(), &c.profile, c.reused.data(), clock);
  EXPECT_EQ(c.result.status, 2u);
  EXPECT_EQ(c.result.processed, 10u);
  // What was finished before the deadline stays usable, so a caller may keep the first ten vectors
  // despite status 2.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(c.ok[i], i < 10 ? 1 : 0) << i;
  for (std::size_t k = 0; k < kSlot; ++k) ASSERT_EQ(c.slot(10)[k], 0.0f);
  // A deadline before the query: nothing is examined.
  Call d({"a red car on a wet street at night"});
  int n = 0;
  // The clock counts seconds and the budget milliseconds: 0.010 s is exactly the 10 ms allowed, so
  // reaching the deadline already counts as passing it.
  embed_with_clock(d.pointers.data(), 1, d.vectors.data(), d.ok.data(), 10, &d.result, d.cached.data(),
                   d.cached_ok.data(), &d.profile, d.reused.data(), [&] { return ++n == 1 ? 0.0 : 0.010; });
  EXPECT_EQ(d.result.status, 2u);
  EXPECT_EQ(d.result.processed, 0u);
}

TEST(SentenceEmbeddings, TextLengthInUtf16Units) {
  // "street " is 7 units; 285 copies = 1995, then five more letters: exactly 2000; one more: 2001.
  std::string base;
  for (int i = 0; i < 285; ++i) base += "street ";
  const std::string at_limit = base + "night";
  const std::string over = at_limit + "s";
  // A character outside the basic plane counts two units.
  const std::string astral = base + "nigh\xF0\x9F\x98\x80";  // 1995 + 4 + 2 = 2001
  Call c({"a red car on a wet street at night", at_limit, over, astral, ""});
  c.run();
  EXPECT_EQ(c.result.status, 1u);
  // A text that is too long or empty loses only its own flag. The call goes on, and all five texts
  // are counted.
  EXPECT_EQ(c.ok, (std::vector<std::uint8_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(c.result.processed, 5u);
}

TEST(SentenceEmbeddings, EncoderNeedsAWordOrCharacter) {
  // Punctuation alone names no language, so such a query would end as unsupported.
  EXPECT_EQ(language_of("。。。"), 0u);
  float out[kDimension];
  // Even with the language given, text without a word or character yields no vector, and the
  // return value is the only sign of it; one word is enough.
  EXPECT_FALSE(encode("!!! ???", kEnglish, out));
  EXPECT_TRUE(encode("car", kEnglish, out));
}

}  // namespace
}  // namespace halvesta::agent::knowledge::embeddings
