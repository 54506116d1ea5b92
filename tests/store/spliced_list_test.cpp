// The array text kept in pieces equals writing the whole list again after any run of changes:
// pieces that keep their length, grow or shrink, several at once, the first and the last, and
// more than the share that is spliced; a failing writer leaves it to be written whole. A text held
// past later changes stays as it was.
#include "store/spliced_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace halvesta::store {
namespace {

void write_text(std::string& out, const std::string& record) {
  if (record == "bad") throw std::runtime_error("bad record");
  out += '"';
  out += record;
  out += '"';
}

std::string whole(const std::vector<std::string>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    write_text(out, records[i]);
  }
  return out + "]";
}

TEST(SplicedList, SplicedTextEqualsTheWholeList) {
  using Edits = std::vector<std::pair<std::size_t, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<Edits> rounds;  // each round's edits, then the text is compared
  };
  const std::vector<std::string> ten = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
  const Case cases[] = {
      {"same length", ten, {{{3, "b3"}}, {{3, "c3"}, {7, "c7"}}}},
      {"growing and shrinking", ten, {{{0, "longer first"}}, {{9, ""}}, {{4, "four"}, {2, "x"}}, {{0, "a0"}}}},
      {"the same record twice in a round", ten, {{{5, "one"}, {5, "two, longer"}}}},
      {"more than an eighth changed", ten, {{{1, "x"}, {2, "yy"}, {3, "zzz"}}, {{1, "a1"}}}},
      {"one record", {"only"}, {{{0, "alone now"}}, {{0, ""}}}},
      {"unknown index ignored", {"p", "q"}, {{{5, "ignored"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> records = c.records;
    SplicedList<std::string> pieces(write_text);
    EXPECT_EQ(pieces.text(records), whole(records));
    for (const Edits& round : c.rounds) {
      const base::TextRope held = pieces.rope(records);
      const std::string was = whole(records);
      for (const auto& [i, value] : round) {
        if (i < records.size()) records[i] = value;
        pieces.changed(i);
      }
      EXPECT_EQ(pieces.text(records), whole(records));
      EXPECT_EQ(held.joined(), was);
    }
  }
}

TEST(SplicedList, DropAndEmptyListsAreWrittenWhole) {
  SplicedList<std::string> pieces(write_text);
  std::vector<std::string> records;
  EXPECT_EQ(pieces.text(records), "[]");
  records = {"a", "b"};
  // A list of another length is written whole even without a drop.
  EXPECT_EQ(pieces.text(records), whole(records));
  records = {"c", "d"};
  pieces.drop();
  EXPECT_EQ(pieces.text(records), whole(records));
  // Changes told before the first text are covered by writing it whole.
  SplicedList<std::string> fresh(write_text);
  fresh.changed(0);
  EXPECT_EQ(fresh.text(records), whole(records));
}

TEST(SplicedList, RecordsAddedAtTheEndAreAppended) {
  SplicedList<std::string> pieces(write_text);
  std::vector<std::string> records;
  EXPECT_EQ(pieces.text(records), "[]");
  records.push_back("first");
  EXPECT_EQ(pieces.text(records), whole(records));
  const base::TextRope held = pieces.rope(records);
  for (int i = 0; i < 15; ++i) records.push_back("r" + std::to_string(i));
  EXPECT_EQ(pieces.text(records), whole(records));
  EXPECT_EQ(held.joined(), R"(["first"])");
  // Added records, one of them also told as changed, beside a change to an earlier one.
  records[0] = "first, longer";
  pieces.changed(0);
  for (const char* r : {"a", "bb", "ccc"}) records.push_back(r);
  pieces.changed(17);
  EXPECT_EQ(pieces.text(records), whole(records));
  // A shorter list is written whole.
  records.pop_back();
  EXPECT_EQ(pieces.text(records), whole(records));
}

// A list of half a megabyte lies in several chunks: pieces that grow and shrink in any chunk, at
// the edges of chunks, and records appended, still give the whole list; each piece is found where
// its start says, any stretch reads across chunks, and a text held before stays as it was.
TEST(SplicedList, AListOfManyChunksStaysTheWholeList) {
  std::mt19937 rng(11);
  std::vector<std::string> records;
  for (int i = 0; i < 5000; ++i) records.push_back("record " + std::to_string(i) + std::string(rng() % 150, 'x'));
  SplicedList<std::string> pieces(write_text);
  ASSERT_EQ(pieces.text(records), whole(records));
  for (int round = 0; round < 40; ++round) {
    const base::TextRope held = pieces.rope(records);
    const std::string was = whole(records);
    for (int n = 0; n < 1 + round % 7; ++n) {
      const std::size_t i = round % 5 == 0 ? records.size() - 1 - n : rng() % records.size();
      records[i] = std::string(rng() % 400, static_cast<char>('a' + round % 26));
      pieces.changed(i);
    }
    if (round % 3 == 0)
      for (int n = 0; n < 200; ++n) records.push_back("added " + std::to_string(round) + std::string(rng() % 300, 'y'));
    const ArrayPieces now = pieces.pieces(records);
    const std::string expected = whole(records);
    ASSERT_EQ(now.copy(0), expected) << round;
    ASSERT_GT(now.chunks->size(), 4u);
    for (std::size_t i = 0; i < records.size(); i += 37) {
      const std::size_t at = (*now.starts)[i], n = (*now.starts)[i + 1] - 1 - at;
      ASSERT_EQ(now.within(at, n), "\"" + records[i] + "\"") << round << " " << i;
    }
    EXPECT_EQ(now.copy(100000, 300000), expected.substr(100000, 300000));
    EXPECT_EQ(held.joined(), was) << round;
  }
  EXPECT_EQ(pieces.text(records), whole(records));
  EXPECT_EQ(pieces.rope(records).joined(), whole(records));
}

TEST(SplicedList, AFailingWriterLeavesTheTextToBeWrittenWhole) {
  SplicedList<std::string> pieces(write_text);
  std::vector<std::string> records = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  ASSERT_EQ(pieces.text(records), whole(records));
  records[4] = "bad";
  pieces.changed(4);
  EXPECT_THROW(pieces.text(records), std::runtime_error);
  EXPECT_FALSE(pieces.valid());
  records[4] = "mended";
  EXPECT_EQ(pieces.text(records), whole(records));
}

// Many pieces to write at once are written side by side and laid out in turn: the same chunks,
// starts and stamps as pieces written one by one (appended in runs too short to be written apart);
// a failing writer among them leaves the text to be written whole.
TEST(SplicedList, PiecesWrittenSideBySideAreLaidOutAsThoseWrittenInTurn) {
  std::mt19937 rng(5);
  std::vector<std::string> records;
  // 20,000 pieces in three batches, the last a part; 16,387 in two full ones and a last of three
  // (fewer than the threads).
  for (const int n : {20000, 16387}) {
    SCOPED_TRACE(n);
    records.clear();
    for (int i = 0; i < n; ++i) records.push_back(std::to_string(i) + std::string(rng() % 90, 'x'));
    SplicedList<std::string> at_once(write_text), in_turn(write_text);
    const ArrayPieces a = at_once.pieces(records);
    std::vector<std::string> grown;
    for (const std::string& r : records) {
      grown.push_back(r);
      if (grown.size() % 1000 == 0) in_turn.pieces(grown);
    }
    const ArrayPieces b = in_turn.pieces(grown);
    ASSERT_EQ(a.copy(0), whole(records));
    ASSERT_EQ(a.chunks->size(), b.chunks->size());
    for (std::size_t k = 0; k < a.chunks->size(); ++k) ASSERT_EQ(*(*a.chunks)[k], *(*b.chunks)[k]) << k;
    EXPECT_EQ(*a.starts, *b.starts);
    EXPECT_EQ(*a.chunk_at, *b.chunk_at);
    EXPECT_EQ(a.changed_at->size(), records.size());
    EXPECT_EQ(a.size, b.size);
  }

  records[12345] = "bad";
  SplicedList<std::string> failing(write_text);
  EXPECT_THROW(failing.pieces(records), std::runtime_error);
  EXPECT_FALSE(failing.valid());
  records[12345] = "mended";
  EXPECT_EQ(failing.text(records), whole(records));
}

}  // namespace
}  // namespace halvesta::store
