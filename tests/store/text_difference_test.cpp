// A chain of differences applied as edits (`TextEdits`) gives what applying each difference to the
// text before it gives, and the edits read as one difference from the first text give the last.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/domain.h"
#include "store/text_difference.h"

namespace halvesta::store {
namespace {

// A 20 KB text edited `steps` times at random places: runs replaced, inserted and removed.
std::vector<std::string> random_chain(unsigned seed, int steps) {
  std::mt19937 rng(seed);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "{\"photo\":" + std::to_string(i) + ",\"rating\":0},";
  std::vector<std::string> texts{text};
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = rng() % (text.size() + 1);
    switch (rng() % 3) {
      case 0: text.replace(at, std::min<std::size_t>(rng() % 40, text.size() - at), "r" + std::to_string(i)); break;
      case 1: text.insert(at, "inserted " + std::to_string(i)); break;
      default: text.erase(at, rng() % 300); break;
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(TextEdits, AChainGivesWhatEachDifferenceAppliedInTurnGives) {
  const std::string big(5000, 'a');
  const struct {
    const char* name;
    std::vector<std::string> texts;  // the first, then each after one difference more
  } cases[] = {
      {"no difference", {big}},
      {"the same place changed again and again", {big, "b" + big.substr(1), "cc" + big.substr(1), "d" + big.substr(1)}},
      {"both ends grown and cut", {big, "front" + big + "back", big.substr(3, 4000), "x" + big.substr(3, 4000) + "y"}},
      {"an edit undone by the next", {big, big.substr(0, 2000) + "changed" + big.substr(2000), big}},
      {"to nothing and back", {"some text of its own", "", "another text"}},
      {"from nothing", {"", "a", "ab", "xab"}},
      {"93 random edits (the longest chain a stream reads)", random_chain(17, 93)},
      {"300 random edits", random_chain(23, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& first = c.texts.front();
    std::string step = first;
    TextEdits edits(first.size());
    for (std::size_t i = 1; i < c.texts.size(); ++i) {
      const std::string difference = text_difference(c.texts[i - 1], c.texts[i]);
      step = apply_difference(step, difference);
      edits.apply(difference);
      ASSERT_EQ(edits.size(), c.texts[i].size()) << i;
    }
    const std::string& last = c.texts.back();
    ASSERT_EQ(step, last);
    EXPECT_EQ(edits.text(first), last);
    EXPECT_EQ(apply_difference(first, edits.difference(first.size())), last);
    // Any stretch of the text, read or compared without the whole text put together.
    for (std::size_t at = 0; at <= last.size(); at += std::max<std::size_t>(1, last.size() / 7)) {
      const std::size_t n = std::min<std::size_t>(777, last.size() - at);
      EXPECT_EQ(edits.text(first, at, n), last.substr(at, n)) << at;
      EXPECT_TRUE(edits.holds_at(first, at, last.substr(at, n))) << at;
      if (n > 0) {
        EXPECT_FALSE(edits.holds_at(first, at, last.substr(at, n - 1) + '\x01')) << at;
      }
    }
    EXPECT_FALSE(edits.holds_at(first, last.size(), "beyond"));
  }
}

// Copies share the bytes inserted so far and go on apart: each gives its own text, whatever the
// other applies after the copy. A long run of large replacements, most of whose bytes are replaced
// again, still gives the right text after the bytes no longer used are dropped.
TEST(TextEdits, CopiesGoOnApartAndLongRunsStayRight) {
  const std::vector<std::string> texts = random_chain(41, 60);
  TextEdits edits(texts[0].size());
  for (std::size_t i = 1; i <= 30; ++i) edits.apply(text_difference(texts[i - 1], texts[i]));
  TextEdits copy = edits;
  for (std::size_t i = 31; i < texts.size(); ++i) edits.apply(text_difference(texts[i - 1], texts[i]));
  const std::string other = texts[30] + "and then something else";
  copy.apply(text_difference(texts[30], other));
  EXPECT_EQ(edits.text(texts[0]), texts.back());
  EXPECT_EQ(copy.text(texts[0]), other);
  EXPECT_EQ(apply_difference(texts[0], copy.difference(texts[0].size())), other);

  // 40 texts of 200 KB, each replacing most of the one before: 8 MB inserted, 200 KB used at the end.
  const std::string base(1000, '.');
  std::string before = base;
  TextEdits long_run(base.size());
  for (int i = 0; i < 40; ++i) {
    const std::string now = "[" + std::string(200000, static_cast<char>('a' + i % 26)) + std::to_string(i) + base;
    long_run.apply(text_difference(before, now));
    ASSERT_EQ(long_run.text(base), now) << i;
    before = now;
  }
}

// A difference that does not fit the text the edits stand for is refused and leaves them as they
// were.
TEST(TextEdits, ADifferenceThatDoesNotFitIsRefused) {
  const std::vector<std::string> texts = random_chain(5, 3);
  TextEdits edits(texts[0].size());
  edits.apply(text_difference(texts[0], texts[1]));
  const std::string other = text_difference(texts[0], texts[2]);  // from another base length
  const std::string fits = text_difference(texts[1], texts[2]);
  for (const std::string& bad : {other, fits.substr(0, fits.size() / 2), std::string("\x05")}) {
    EXPECT_THROW(edits.apply(bad), AppError);
    EXPECT_EQ(edits.text(texts[0]), texts[1]);
  }
  edits.apply(fits);
  EXPECT_EQ(edits.text(texts[0]), texts[2]);
}

// Texts of very different lengths (the first receipt of a large project against the empty
// project's): the difference gives the other text exactly either way, and holds no more than the
// bytes the other text brings. Texts of like lengths still find where they agree again past a change
// however far apart their changes lie.
TEST(TextDifference, TextsOfVeryDifferentLengthsAndFarChanges) {
  std::string large;
  for (int i = 0; large.size() < (3u << 20); ++i) large += "{\"id\":\"photo-" + std::to_string(i) + "\",\"rating\":0},";
  const std::string small = "{\"photos\":[],\"title\":\"bench\",\"updatedAt\":\"2026-12-25\"}";
  const std::string grown = "{\"photos\":[" + large + "],\"title\":\"bench\",\"updatedAt\":\"2026-12-26\"}";
  for (const auto& [from, to] : {std::pair{small, grown}, std::pair{grown, small}}) {
    const std::string difference = text_difference(from, to);
    EXPECT_EQ(apply_difference(from, difference), to);
    EXPECT_LT(difference.size(), (to.size() > from.size() ? to.size() : small.size()) + 64);
  }
  // One change near each end of a large text, and a block moved: the difference holds the
  // changed bytes, not the text.
  std::string far = large;
  far.replace(100, 5, "XXXXX");
  far.replace(far.size() - 200, 5, "YYYYY");
  const std::string moved = large.substr(1 << 20) + large.substr(0, 1 << 20);
  for (const std::string& to : {far, moved}) {
    const std::string difference = text_difference(large, to);
    EXPECT_EQ(apply_difference(large, difference), to);
    EXPECT_LT(difference.size(), (1u << 20) + 4096);
  }
  EXPECT_LT(text_difference(large, far).size(), 64u);
}

// A short text against one of megabytes that agrees with it again only far into the long one: the
// search for that place stops once it has looked through many times the short one's length, and
// the rest is replaced as it is, either way. Searched to the end, every such pair looked through
// the whole long text in each widening window.
TEST(TextDifference, AShortTextIsNotLookedForFarIntoALongOne) {
  std::mt19937 rng(7);
  const auto noise = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  const std::string shared = noise(8192);
  const std::string short_text = noise(2000) + shared + noise(2000);
  const std::string long_text = noise(7u << 19) + shared + noise(1u << 19);
  for (const auto& [from, to] : {std::pair{short_text, long_text}, std::pair{long_text, short_text}}) {
    const std::string difference = text_difference(from, to);
    // (compared whole but not printed: megabytes of noise)
    EXPECT_TRUE(difference == replacing_whole(from.size(), to.size()) + to)
        << from.size() << " bytes to " << to.size() << ": a difference of " << difference.size() << " bytes";
    EXPECT_EQ(apply_difference(from, difference), to);
  }
}

// The difference that replaces a base whole is its start followed by the text: applied to the base,
// as one of a chain of edits, and read back as a difference from the base, it gives the text; its
// lengths are the two texts'; any other base of the same length gives the text too, and a base of
// another length is refused.
TEST(TextDifference, ReplacingAWholeBaseGivesTheText) {
  const std::string big(300, 'q');
  const struct {
    const char* name;
    std::string base, text;
  } cases[] = {
      {"a small base and a large text", "{\"photos\":[]}", "{\"photos\":[" + big + "]}"},
      {"an empty base", "", big},
      {"an empty text", big, ""},
      {"both empty", "", ""},
      {"lengths past one varint byte", std::string(200, 'b'), std::string(70000, 't')},
      {"the same text", big, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string difference = replacing_whole(c.base.size(), c.text.size()) + c.text;
    EXPECT_EQ(apply_difference(c.base, difference), c.text);
    const DifferenceSizes sizes = difference_sizes(difference);
    EXPECT_EQ(sizes.base, c.base.size());
    EXPECT_EQ(sizes.text, c.text.size());
    TextEdits edits(c.base.size());
    edits.apply(difference);
    EXPECT_EQ(edits.text(c.base), c.text);
    EXPECT_EQ(apply_difference(c.base, edits.difference(c.base.size())), c.text);
    EXPECT_EQ(apply_difference(std::string(c.base.size(), '#'), difference), c.text);
    if (!c.base.empty()) {
      EXPECT_THROW(apply_difference(c.base + "x", difference), AppError);
    }
  }
}

}  // namespace
}  // namespace halvesta::store
