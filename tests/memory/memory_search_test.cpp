// The keyword of a statement, the term rule, the index rows of hypotheses, bm25 over the real
// full-text table and the merge of keyword and similarity scores.
#include <gtest/gtest.h>

#include <cmath>

#include "memory/memory_search.h"
#include "support/project_store.h"

namespace memory_search_test {

using namespace halvesta;
using namespace halvesta::agent;
using halvesta::testing::ProjectStore;

namespace {

std::string joined(const std::set<std::string>& terms) {
  // `std::set` orders the terms by bytes, so the joined text has a fixed order, with Chinese terms
  // after ASCII ones.
  std::string out;
  for (const std::string& t : terms) out += (out.empty() ? "" : " ") + t;
  return out;
}

}  // namespace

TEST(MemorySearch, KeywordIsTheTextBetweenTheFirstCornerBrackets) {
  // The keyword runs from the first opening bracket to the next closing one, so `a「b「c」d」` gives
  // `b「c`. An unclosed bracket yields the whole statement, but an empty pair yields an empty
  // keyword.
  const std::pair<const char*, const char*> cases[] = {
      {"本项目多次人工判断的说明中出现「暖色」", "暖色"},
      {"no brackets", "no brackets"},
      {"open「only", "open「only"},
      {"」before「x」", "x"},
      {"a「b「c」d」", "b「c"},
      {"empty「」", ""},
  };
  for (const auto& [statement, key] : cases) EXPECT_EQ(memory_search::keyword(statement), key) << statement;
}

TEST(MemorySearch, TermsAreLowerCasedWordsAndTheirPairs) {
  // A word gives itself and its neighbouring character pairs: `warm` gives `wa`, `ar`, `rm` and
  // `warm`. Words of one character give nothing, and pairs do not cross a space or hyphen.
  const std::pair<const char*, const char*> cases[] = {
      {"Warm tones, 暖色调!", "ar es ne on rm to tones wa warm 暖色 暖色调 色调"},
      {"ABC-Def", "ab abc bc de def ef"},
      {"abc def", "ab abc bc de def ef"},
      {"a b c ! 色", ""},
      {"ÉTÉ", "té ét été"},
      {"x2 9", "x2"},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(joined(memory_search::terms(text)), terms) << text;
}

class MemoryIndex : public ::testing::Test {
 protected:
  MemoryIndex() {
    db_.add_project("p");
    db_.add_project("q");
  }
  ProjectStore db_;
};

TEST_F(MemoryIndex, SyncWritesARowOnlyWhenItsTermsChange) {
  auto sync = [&](const char* statement, std::int64_t id) {
    store::Lease db = db_.store().lease();
    memory_search::sync(db, "p", statement, id);
  };
  sync("本项目多次人工判断的说明中出现「暖色调」", 7);
  EXPECT_EQ(db_.scalar("SELECT terms FROM memory_search WHERE rowid=7"), "暖色 暖色调 色调");
  // `total_changes()` would rise even if equal terms were written again, so an equal count proves
  // that the row was left alone.
  const std::int64_t before = db_.scalar_int("SELECT total_changes()");
  sync("本项目多次人工判断的说明中出现「暖色调」", 7);
  EXPECT_EQ(db_.scalar_int("SELECT total_changes()"), before);
  sync("「」", 8);
  // `quote` shows an empty text as two quotes and NULL as a word, so this proves a row with empty
  // terms.
  EXPECT_EQ(db_.scalar("SELECT quote(terms) FROM memory_search WHERE rowid=8"), "''");
  sync("「冷色」", 7);
  EXPECT_EQ(db_.scalar("SELECT terms FROM memory_search WHERE rowid=7"), "冷色");
}

TEST_F(MemoryIndex, RanksAreBm25OfTheProjectsMatchingRows) {
  std::optional<store::Lease> db(db_.store().lease());
  memory_search::sync(*db, "p", "「暖色调」", 1);
  memory_search::sync(*db, "p", "「冷色」", 2);
  // Matches the goal below but belongs to `q`, so it must not show in the ranks of `p`.
  memory_search::sync(*db, "q", "「暖色」", 3);
  memory_search::sync(*db, "p", "「warm」", 4);
  const memory_search::KeywordRanks r = memory_search::ranks(*db, "p", "想要暖色 warm");
  const memory_search::KeywordRanks latin = memory_search::ranks(*db, "p", "Warm");
  EXPECT_TRUE(memory_search::ranks(*db, "p", "色 ! a").empty());
  EXPECT_TRUE(memory_search::ranks(*db, "p", "\"\"").empty());
  db.reset();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_LT(r.at(1), 0.0);
  EXPECT_LT(r.at(4), 0.0);
  // The value the full-text engine itself gives.
  EXPECT_NEAR(latin.at(4), std::stod(db_.scalar("SELECT bm25(memory_search) FROM memory_search WHERE memory_search MATCH "
                                                "'\"ar\" OR \"rm\" OR \"wa\" OR \"warm\"' AND project_id='p'")), 1e-9);
}

TEST_F(MemoryIndex, AQueryUsesOnlyTheFirst32TermsInByteOrder) {
  store::Lease db = db_.store().lease();
  memory_search::sync(db, "p", "「暖色」", 1);
  std::string goal;
  // Two-letter words from `aa` to `bf`, a single term each. 暖色 sorts after them by bytes and
  // becomes the 33rd term, so it is cut off and nothing matches.
  for (int i = 0; i < 32; ++i) goal += std::string{char('a' + i / 26), char('a' + i % 26), ' '};  // 32 terms
  EXPECT_TRUE(memory_search::ranks(db, "p", goal + "暖色").empty());
  EXPECT_EQ(memory_search::ranks(db, "p", "aa 暖色").size(), 1u);
}

TEST(MemorySearch, HybridScoresMergeTheTwoSignals) {
  using memory_search::hybrid_scores;
  EXPECT_EQ(hybrid_scores({{1, -3.0}}, {}), (std::map<std::int64_t, double>{{1, 1.0}}));
  EXPECT_EQ(hybrid_scores({{1, -4.0}, {2, -2.0}}, {}), (std::map<std::int64_t, double>{{1, 1.0}, {2, 0.0}}));
  EXPECT_EQ(hybrid_scores({}, {{3, 1.0}, {4, -1.0}, {5, std::nullopt}}),
            (std::map<std::int64_t, double>{{3, 0.4}, {4, 0.0}}));
  // Row 2 lies halfway between -4 and -2, which scales to 0.5, and its similarity 0.2 maps to (0.2
  // + 1) / 2 = 0.6. The expected value is 0.6 × 0.5 + 0.4 × 0.6 = 0.54. Row 1 has no similarity
  // score and keeps its full 1.0.
  const auto mixed = hybrid_scores({{1, -4.0}, {2, -3.0}, {3, -2.0}}, {{2, 0.2}});
  EXPECT_NEAR(mixed.at(2), 0.54, 1e-12);
  EXPECT_EQ(mixed.at(1), 1.0);
  EXPECT_EQ(hybrid_scores({{1, 2.0}, {2, -2.0}}, {}), (std::map<std::int64_t, double>{{1, 0.0}, {2, 1.0}}));
  // Equal ranks leave no span to scale by, so both rows get the full score.
  EXPECT_EQ(hybrid_scores({{1, -2.0}, {2, -2.0}}, {}), (std::map<std::int64_t, double>{{1, 1.0}, {2, 1.0}}));
}

}  // namespace memory_search_test
