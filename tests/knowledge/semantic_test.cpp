/*
 * Checks the ranking of candidate texts against a query by sentence vectors, from the refusal of
 * bad input to the reuse of stored vectors and the limit on parallel work. Most tests go through
 * rank, which adds one key per text and calls rank_cached; that reads the stored index, if given a
 * path, and computes what is missing. One test calls native_rank with an index built in memory.
 * The report's index_read shows how far a call got: "not_requested" means that no index file was
 * looked for.
 */
#include "knowledge/semantic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "knowledge/sentence_embeddings.h"
#include "support/temp_dir.h"

namespace halvesta::agent::knowledge::semantic {
namespace {
namespace fs = std::filesystem;

const std::string kQuery = "a red car on a wet street at night";

// Keys are the lower-case hashes the index demands, and the same n gives the same keys, so a
// second ranking finds what an earlier one stored.
std::vector<std::string> keys_for(std::size_t n) {
  std::vector<std::string> k;
  for (std::size_t i = 0; i < n; ++i) k.push_back(base::sha256_hex("key" + std::to_string(i)));
  return k;
}

SemanticRanking rank(std::string query, std::vector<std::string> texts, std::optional<fs::path> index = std::nullopt,
                     std::uint32_t budget = 3000) {
  // Must come before the return statement, which moves texts away; their number is needed here.
  auto keys = keys_for(texts.size());
  return rank_cached(std::move(query), std::move(texts), std::move(keys), std::move(index), budget);
}

// Describes a ranking that produced nothing. The result lists still have one slot per candidate,
// so callers can index them by candidate whatever the status, and limited is set as soon as one
// candidate went without a vector.
void expect_empty(const SemanticRanking& r, const std::string& status, std::size_t n, const std::string& read) {
  EXPECT_EQ(r.report.status, status);
  EXPECT_EQ(r.report.candidates, n);
  EXPECT_EQ(r.report.embedded, 0u);
  EXPECT_EQ(r.report.limited, n > 0);
  EXPECT_EQ(r.report.index_read, read);
  EXPECT_FALSE(r.report.language);
  EXPECT_FALSE(r.report.revision);
  EXPECT_FALSE(r.report.dimensions);
  EXPECT_FALSE(r.profile);
  EXPECT_EQ(r.scores.size(), n);
  EXPECT_EQ(r.vectors.size(), n);
  for (const auto& s : r.scores) EXPECT_FALSE(s);
}

TEST(SemanticRanking, RefusedBeforeTheWorker) {
  expect_empty(rank(kQuery, {}), "no_documents", 0, "not_requested");
  expect_empty(rank(kQuery, std::vector<std::string>(501, "a car")), "input_or_budget_limit", 501, "not_requested");
  // One text but no keys: the two lists must have the same length.
  expect_empty(rank_cached(kQuery, {"a car"}, {}, std::nullopt, 3000), "input_or_budget_limit", 1, "not_requested");
  expect_empty(rank("   \t", {"a car"}), "input_or_budget_limit", 1, "not_requested");
  expect_empty(rank(std::string(401, 'a'), {"a car"}), "input_or_budget_limit", 1, "not_requested");
  // The explicit length of 9 keeps the zero byte inside the string; without it the literal would
  // end at "a red" and be a valid query.
  expect_empty(rank(std::string("a red\0car", 9), {"a car"}), "input_or_budget_limit", 1, "not_requested");
  expect_empty(rank(kQuery, {"a car"}, std::nullopt, 0), "input_or_budget_limit", 1, "not_requested");
  // At the limits: 500 candidates, a query of 400 characters.
  EXPECT_EQ(rank(kQuery, std::vector<std::string>(500, "a red car in the street")).report.status, "available");
  std::string long_query;
  while (long_query.size() < 400) long_query += "the red car ";
  // 34 copies of the 12-character piece give 408 characters, cut here to exactly 400. The next
  // check only rules out the limit status, as length is the point and not the score.
  long_query.resize(400);
  EXPECT_NE(rank(long_query, {"a red car in the street"}).report.status, "input_or_budget_limit");
}

TEST(SemanticRanking, ScoresAndReport) {
  const SemanticRanking r =
      rank(kQuery, {kQuery, "a blue car parked in the street", "une voiture rouge dans la rue la nuit"});
  EXPECT_EQ(r.report.status, "available");
  EXPECT_EQ(r.report.provider, "local_hashed_ngrams");
  EXPECT_EQ(r.report.language, "en");
  EXPECT_EQ(r.report.revision, 1u);
  EXPECT_EQ(r.report.dimensions, 512u);
  EXPECT_EQ(r.report.candidates, 3u);
  // The French candidate gets neither vector nor score because the query set the language to
  // English. It lowers embedded to 2 and sets limited, but the ranking stays available.
  EXPECT_EQ(r.report.embedded, 2u);
  EXPECT_TRUE(r.report.limited);
  EXPECT_EQ(r.report.cache_hits, 0u);
  EXPECT_EQ(r.report.generated, 2u);
  EXPECT_EQ(r.report.index_read, "unavailable");  // no index path
  ASSERT_TRUE(r.scores[0] && r.scores[1]);
  // The first candidate is the query itself, so its score is the top of the scale.
  EXPECT_NEAR(*r.scores[0], 1.0, 1e-6);
  EXPECT_GT(*r.scores[1], 0.0);
  EXPECT_LT(*r.scores[1], *r.scores[0]);
  EXPECT_FALSE(r.scores[2]);
  EXPECT_FALSE(r.vectors[2]);
  ASSERT_TRUE(r.vectors[0]);
  EXPECT_EQ(r.vectors[0]->size(), 512u);
  ASSERT_TRUE(r.profile);
  EXPECT_EQ(*r.profile, (semantic_index::Profile{1, 1, 512}));
  // Compares the whole text, so the order of members and the rendering of numbers are part of what
  // is promised to readers of the report.
  EXPECT_EQ(json::write(to_json(r.report)),
            R"({"status":"available","provider":"local_hashed_ngrams","language":"en","revision":1,"dimensions":512,)"
            R"("candidates":3,"embedded":2,"limited":true,"quality":"unmeasured","cache_hits":0,"generated":2,)"
            R"("index_read":"unavailable"})");

  // A Traditional query and a Simplified candidate count as one language, reported under a single
  // name.
  const SemanticRanking zh = rank("雨夜街道上的紅色汽車與行人", {"街道上停着一辆红色汽车"});
  EXPECT_EQ(zh.report.language, "zh-Hans");
  EXPECT_EQ(zh.report.embedded, 1u);

  const SemanticRanking fr = rank("une voiture rouge dans la rue la nuit", {kQuery});
  // The language is judged only after the index step, hence "unavailable" for the absent path
  // where the early refusals say "not_requested".
  expect_empty(fr, "unsupported_language", 1, "unavailable");
  EXPECT_NE(json::write(to_json(fr.report)).find("\"language\":null,\"revision\":null,\"dimensions\":null"), std::string::npos);

  // One empty candidate: the whole ranking is unavailable.
  expect_empty(rank(kQuery, {"a blue car", ""}), "unavailable", 2, "unavailable");
  // A text that is too long is treated like an empty one: it takes the whole ranking down instead
  // of being skipped, unlike a text in another language.
  expect_empty(rank(kQuery, {std::string(1001, 'a')}), "unavailable", 1, "unavailable");
}

TEST(SemanticRanking, StoredVectorsAreReused) {
  testing::TempDir dir{"halvesta-rank"};
  const fs::path file = dir / "cache" / "semantic-v1-test.json";
  std::ofstream(dir / "db.sqlite") << "";
  const std::vector<std::string> texts = {"a blue car parked in the street", "une voiture rouge dans la rue la nuit"};
  const auto keys = keys_for(2);
  // First ranking: nothing stored yet.
  SemanticRanking first = rank_cached(kQuery, texts, keys, file, 3000);
  EXPECT_EQ(first.report.index_read, "miss");
  // Only the English text could be computed; the French one has no vector to offer yet.
  EXPECT_EQ(first.report.generated, 1u);
  // Publish: the English candidate's vector, and the query's own vector negated for the French one.
  std::vector<float> negated(512);
  // Ranking the query against itself is a way to get at the query's own vector.
  const SemanticRanking self = rank(kQuery, {kQuery});
  // The exact opposite of the query's vector must score -1. A French text is not computed under an
  // English query, so that score can only come from the file.
  for (std::size_t k = 0; k < 512; ++k) negated[k] = -(*self.vectors[0])[k];
  // Vectors are found again by key, so keys[0] and keys[1] must be the ones passed to the next
  // ranking. The photo only matters for replacing entries.
  semantic_index::publish(file, *first.profile,
                          {{keys[0], base::sha256_hex("photo-a"), *first.vectors[0]},
                           {keys[1], base::sha256_hex("photo-b"), negated}});
  const SemanticRanking again = rank_cached(kQuery, texts, keys, file, 3000);
  EXPECT_EQ(again.report.index_read, "loaded");
  EXPECT_EQ(again.report.cache_hits, 2u);
  EXPECT_EQ(again.report.generated, 0u);
  EXPECT_EQ(again.report.embedded, 2u);
  EXPECT_FALSE(again.report.limited);
  EXPECT_NEAR(*again.scores[0], *first.scores[0], 1e-9);
  // The French candidate is scored from its stored vector although its language differs.
  EXPECT_NEAR(*again.scores[1], -1.0, 1e-6);
}

TEST(SemanticRanking, VectorsWithoutScore) {
  // Built in memory because write would refuse both vectors used here, the all-zero one and the
  // one with an infinity.
  semantic_index::Index index{1, semantic_index::Profile{1, 1, 512}, {}};
  const auto keys = keys_for(2);
  std::vector<float> zero(512, 0.0f), inf(512, 0.5f);
  inf[3] = std::numeric_limits<float>::infinity();
  index.entries.push_back({keys[0], base::sha256_hex("a"), zero});
  index.entries.push_back({keys[1], base::sha256_hex("b"), inf});
  const SemanticRanking r = native_rank(kQuery, {"a blue car", "a green car"}, 3000, index, keys);
  // A vector that allows no score costs that candidate its score but does not fail the ranking.
  EXPECT_EQ(r.report.status, "available");
  EXPECT_FALSE(r.scores[0]);
  EXPECT_FALSE(r.scores[1]);
  EXPECT_EQ(r.report.embedded, 0u);
  EXPECT_EQ(r.report.index_read, "not_requested");
  // A budget spent before the native call: nothing is computed.
  EXPECT_EQ(native_rank(kQuery, {"a blue car"}, 0, {}, keys_for(1)).report.status, "unavailable");
}

TEST(SemanticRanking, AThirdRankingIsBusy) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool go = false;
  // Runs at the start of each worker. It holds the worker there, and with it the permit, until go
  // is set.
  set_worker_start_hook([&] {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return go; });
  });
  // Sized up front so that each thread writes its own element without a lock; the elements are
  // read only after both joins.
  std::vector<SemanticRanking> slow(2);
  std::thread a([&] { slow[0] = rank(kQuery, {"a blue car"}); });
  std::thread b([&] { slow[1] = rank(kQuery, {"a blue car"}); });
  {
    std::unique_lock lock(mu);
    // Waiting releases the mutex, which the hooks need in order to count themselves. Once the
    // count is 2, both permits are known to be taken.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 2; }));
  }
  // Both permits stay held until `go`, which comes only after this call: a third that waited for a
  // permit would not be answered busy (the hook lets the two go on by itself after 20 s).
  const SemanticRanking third = rank(kQuery, {"a blue car", "a red car"});
  expect_empty(third, "busy", 2, "not_requested");
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  // The hook refers to local variables of this test, so it is removed after both workers are done
  // and before the last ranking, which would otherwise call it.
  set_worker_start_hook(nullptr);
  EXPECT_NE(slow[0].report.status, "busy");
  EXPECT_NE(slow[1].report.status, "busy");
  // Both permits are back.
  EXPECT_EQ(rank(kQuery, {"a blue car"}).report.status, "available");
}

}  // namespace
}  // namespace halvesta::agent::knowledge::semantic
