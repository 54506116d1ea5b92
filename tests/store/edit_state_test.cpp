// The stored form of a project's editable state.
#include "store/edit_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/errors.h"
#include "support/project_store.h"

namespace edit_state_test {

using namespace halvesta;
using namespace halvesta::store;
using halvesta::testing::error_of;
using halvesta::testing::ProjectStore;

// Fixes the stored form byte by byte: the member order, null for an archivedAt that was not set,
// and an empty brief written as "" rather than left out.
TEST(EditStateText, WritesInOrderAndReadsBack) {
  store::EditState s;
  s.title = "Walk";
  s.brief = "";
  s.photos = {{"a", "keep", 3, "n", "full"}};
  s.sequence = {"a"};
  s.comparisons = {"c1"};
  const std::string text = json::write(store::to_json(s));
  EXPECT_EQ(text, R"({"title":"Walk","brief":"","archivedAt":null,"photos":[{"photoId":"a","status":"keep",)"
                  R"("rating":3,"note":"n","bookMark":"full"}],"sequence":["a"],"comparisons":["c1"]})");
  // Comparing the second text with the first shows a member the reader drops or alters, since it
  // would be written differently the second time.
  EXPECT_EQ(json::write(store::to_json(store::read_edit_state(text))), text);
}

TEST(EditStateText, ReaderRules) {
  // Any member order, unknown members ignored, "archivedAt" missing or given.
  store::EditState s = store::read_edit_state(
      R"({"comparisons":[],"sequence":["b"],"photos":[],"brief":"x","title":"t","later":{"a":1}})");
  // The members come in another order than the writer's and "later" is unknown, yet the sequence
  // is found by its name.
  EXPECT_EQ(s.sequence, std::vector<std::string>{"b"});
  EXPECT_FALSE(s.archivedAt);
  EXPECT_EQ(store::read_edit_state(
                R"({"title":"t","brief":"","archivedAt":"2024-01-01T00:00:00+00:00","photos":[],"sequence":[],)"
                R"("comparisons":[]})")
                .archivedAt,
            "2024-01-01T00:00:00+00:00");
  // Each text breaks one rule: a missing member, a repeated one, a wrong type, a photo without its
  // other members, a root that is no object, and text that is not JSON. The objects also lack
  // archivedAt, but that is accepted above, so it is not what the refusals rest on.
  for (const char* bad : {
           R"({"title":"t","brief":"","photos":[],"sequence":[]})",                               // no comparisons
           R"({"title":"t","title":"u","brief":"","photos":[],"sequence":[],"comparisons":[]})",  // twice
           R"({"title":1,"brief":"","photos":[],"sequence":[],"comparisons":[]})",
           R"({"title":"t","brief":"","photos":[{"photoId":"a"}],"sequence":[],"comparisons":[]})",
           R"(["not an object"])",
           "not json",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(store::read_edit_state(bad), json::JsonError);
  }
}

// What one stored state's text differs from another in, read only where it differs: the state it
// stands for equals the whole text read, whether the photos stay in place (only the records that
// differ are read) or not; a current text that is not the current state's where they differ is
// told as none.
TEST(EditStateText, ADifferenceOfTwoStatesIsReadOnlyWhereTheyDiffer) {
  store::EditState current;
  current.title = "Walk";
  // The ids run from p100 to p139, all of one length, so the order of the list is also the order
  // of the ids as text. "p104a", inserted below at index 5, keeps that order between p104 and
  // p105.
  for (int i = 0; i < 40; ++i) current.photos.push_back({"p" + std::to_string(100 + i), "undecided", 0, "", std::nullopt});
  current.sequence = {};
  const std::string current_text = store::encode(current);
  struct Case {
    const char* name;
    std::function<void(store::EditState&)> change;
    // Whether the difference should name places. That holds only when photos were edited at their
    // own index; two equal texts give no places either, just like a photo added or removed.
    bool in_place;
  };
  const Case cases[] = {
      {"nothing", [](store::EditState&) {}, false},
      {"one photo", [](store::EditState& s) { s.photos[7].rating = 4; }, true},
      {"photos spread over the list, a note with quotes and marks",
       [](store::EditState& s) {
         // The first, a middle and the last photo change, so the differing stretch spans the whole
         // list while only three records differ. The note spells the start of a photo record, with
         // quotes and braces, which must be taken as part of a string and not as a border between
         // records.
         s.photos[0].status = "keep";
         s.photos[13].note = R"(say "{\"photoId\":\"x\"}", then ,{)";
         s.photos[39].bookMark = "full";
       },
       true},
      {"a photo fewer", [](store::EditState& s) { s.photos.erase(s.photos.begin() + 20); }, false},
      {"a photo more", [](store::EditState& s) { s.photos.insert(s.photos.begin() + 5, {"p104a", "keep", 2, "", std::nullopt}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::EditState target = current;
    c.change(target);
    const std::string target_text = store::encode(target);
    // A difference is expected for each case, also for equal texts and for lists of different
    // length; only its places may be missing.
    const std::optional<store::PhotosDifference> d = store::photos_difference(current, current_text, target_text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->places.has_value(), c.in_place);
    if (d->places) {
      std::size_t differing = 0;
      // Adds one for each index whose photos differ. The places guard matters here: the target
      // with a photo fewer has 39 photos and would be indexed past its end at i = 39.
      for (std::size_t i = 0; i < current.photos.size(); ++i) differing += !(current.photos[i] == target.photos[i]);
      EXPECT_EQ(d->places->size(), differing);
      // The two lists run in parallel: with[i] is the new record for the photo at index places[i]
      // of the current state.
      for (std::size_t i = 0; i < d->places->size(); ++i) EXPECT_EQ(d->with[i], target.photos[(*d->places)[i]]);
    }
    // Rebuilding the state must work with and without places, so this runs for each case.
    // Comparing encoded texts covers the title, sequence and comparisons along with the photos.
    const std::optional<store::EditState> read = store::state_from_difference(current, current_text, target_text);
    ASSERT_TRUE(read);
    EXPECT_EQ(store::encode(*read), target_text);
  }
  // The current text says otherwise than the current state in a photo that differs: none.
  store::EditState stale = current;
  // Photo 7 has rating 0 in the current state, 2 in the text passed as current and 4 in the
  // target. The disagreement lies inside a record that differs, which is where it is noticed.
  stale.photos[7].rating = 2;
  store::EditState target = current;
  target.photos[7].rating = 4;
  EXPECT_FALSE(store::photos_difference(current, store::encode(stale), store::encode(target)));
}

// ---- capture, restore, compatibility and selections ----

namespace {

// The defaults describe a photo nobody has decided on, as a freshly added one is captured below.
// The arguments follow the member order of the struct, which the braces rely on.
store::PhotoDecisionState decision(std::string id, std::string status = "undecided", std::int64_t rating = 0,
                                   std::string note = "", std::optional<std::string> mark = std::nullopt) {
  return {std::move(id), std::move(status), rating, std::move(note), std::move(mark)};
}

// A project "p" with photos b, a, c (imported in that order), a kept and in the sequence, and one
// comparison event that was never deactivated; plus a photo "x" of another project.
struct StateStore : ProjectStore {
  StateStore() {
    add_project("p");
    add_project("other");
    add_photos("p", {"b", "a", "c"});
    add_photos("other", {"x"});
    // The order of the statements matters: a sequence photo must be kept, so "a" gets its status
    // before its sequence row. cmp1 gets no comparison_state row and counts as active, while the
    // row with 0 makes cmp2 inactive.
    exec("UPDATE photo_decisions SET status='keep',rating=4,user_note='n',book_mark='full' WHERE photo_id='a';"
         "INSERT INTO sequence_items VALUES('p','a',0,'t');"
         "INSERT INTO comparison_events VALUES('cmp1','p','a','b','a','',''),('cmp2','p','b','c',NULL,'','');"
         "INSERT INTO comparison_state VALUES('cmp2',0)");
  }
  // The lease lasts only for the call, so a test can use this before and after a block that takes
  // its own.
  store::EditState capture_now() {
    store::Lease db = store().lease();
    return capture(db, "p");
  }
};

}  // namespace

TEST(EditStateTest, CaptureReadsDecisionsInIdOrderTheSequenceAndActiveComparisons) {
  StateStore s;
  const store::EditState state = s.capture_now();
  EXPECT_EQ(state.title, "项目");
  EXPECT_EQ(state.brief, "");
  EXPECT_FALSE(state.archivedAt);
  // The photos were added as b, a, c but come back as a, b, c. The photo "x" of the other project
  // is not among them.
  ASSERT_EQ(state.photos.size(), 3u);
  EXPECT_EQ(state.photos[0].photoId, "a");
  EXPECT_EQ(state.photos[0].bookMark, "full");
  EXPECT_EQ(state.photos[1].photoId, "b");
  EXPECT_EQ(state.sequence, std::vector<std::string>{"a"});
  // A comparison without a state row is active; cmp2 is left out because its row says 0.
  EXPECT_EQ(state.comparisons, std::vector<std::string>{"cmp1"});
  EXPECT_EQ(encode(state),
            R"({"title":"项目","brief":"","archivedAt":null,"photos":[{"photoId":"a","status":"keep","rating":4,)"
            R"("note":"n","bookMark":"full"},{"photoId":"b","status":"undecided","rating":0,"note":"","bookMark":null},)"
            R"({"photoId":"c","status":"undecided","rating":0,"note":"","bookMark":null}],"sequence":["a"],)"
            R"("comparisons":["cmp1"]})");
  EXPECT_EQ(read_edit_state(encode(state)), state);

  // A project without photos is captured as a state with empty lists, whereas an id that matches
  // no project is an error.
  ProjectStore empty;
  empty.add_project("e");
  store::Lease db = empty.store().lease();
  const store::EditState nothing = capture(db, "e");
  EXPECT_TRUE(nothing.photos.empty() && nothing.sequence.empty() && nothing.comparisons.empty());
  EXPECT_EQ(error_of([&] { capture(db, "missing"); }).code(), "DATABASE");
}

TEST(EditStateTest, RestoringACapturedStateChangesNoStateAndGivesEveryComparisonARow) {
  StateStore s;
  const store::EditState first = s.capture_now();
  {
    store::Lease db = s.store().lease();
    // The state goes through its text first, so what is applied is what a reader gets from the
    // stored form.
    apply_state(db, "p", read_edit_state(encode(first)));
  }
  EXPECT_EQ(s.capture_now(), first);
  // cmp1 had no row before and now has one saying active. The inner ORDER BY settles the order in
  // which the rows are joined.
  EXPECT_EQ(s.scalar("SELECT group_concat(comparison_id||':'||active, ',') FROM (SELECT * FROM comparison_state "
                     "ORDER BY comparison_id)"),
            "cmp1:1,cmp2:0");
  // The revision is no member of the edit state, so the comparison of the two captures cannot show
  // it.
  EXPECT_EQ(s.scalar("SELECT revision FROM projects WHERE id='p'"), "1");
}

TEST(EditStateTest, ApplyStateWritesDecisionsThenProjectThenSequenceThenComparisons) {
  StateStore s;
  store::EditState target = s.capture_now();
  target.title = "新";
  target.archivedAt = "2026-02-02T00:00:00+00:00";
  // "c" was undecided and becomes kept in the same call that puts it into the sequence, so its
  // decision has to be written first. "a" goes the other way: it is rejected and leaves the
  // sequence.
  target.photos = {decision("c", "keep", 5, "x", "spread"), decision("a", "reject")};  // b not listed
  target.sequence = {"c"};
  // The list replaces the active set: cmp2 is switched on again and cmp1, not listed, is switched
  // off. An id that names no event is passed over without an error.
  target.comparisons = {"cmp2", "not-an-event"};
  {
    store::Lease db = s.store().lease();
    apply_state(db, "p", target);
  }
  const store::EditState now = s.capture_now();
  EXPECT_EQ(now.title, "新");
  EXPECT_EQ(now.archivedAt, target.archivedAt);
  // Indexes follow the order by id, not the order in the target, which lists "c" before "a".
  EXPECT_EQ(now.photos[0], decision("a", "reject"));
  EXPECT_EQ(now.photos[1], decision("b"));  // left as it was
  EXPECT_EQ(now.photos[2], decision("c", "keep", 5, "x", "spread"));
  EXPECT_EQ(now.sequence, std::vector<std::string>{"c"});
  EXPECT_EQ(now.comparisons, std::vector<std::string>{"cmp2"});
}

TEST(EditStateTest, ApplyStateRefusals) {
  struct Case {
    // Each change spoils a state just captured from the same store, so the refusal comes from that
    // change alone. For the sequences, "b" is not kept, while "a" is kept but listed twice.
    std::function<void(store::EditState&)> change;
    std::string code, message;
  } cases[] = {
      {[](store::EditState& t) { t.photos.push_back(decision("x")); }, "NOT_FOUND", "快照包含其他项目或失效照片"},
      {[](store::EditState& t) { t.photos.push_back(decision("gone")); }, "NOT_FOUND", "快照包含其他项目或失效照片"},
      {[](store::EditState& t) { t.sequence = {"b"}; }, "DATABASE", "sequence photo must be kept in project"},
      {[](store::EditState& t) { t.sequence = {"a", "a"}; }, "DATABASE", "UNIQUE constraint failed"},
  };
  for (const auto& c : cases) {
    StateStore s;
    store::EditState target = s.capture_now();
    c.change(target);
    const std::string before = s.dump();
    {
      store::Lease db = s.store().lease();
      // Nothing commits this transaction, so whatever apply_state wrote before failing is undone
      // when the block ends. It is declared after the lease and therefore ends before it. The dump
      // below thus checks the refusal and the rollback together.
      store::Transaction tx(db);
      const AppError e = error_of([&] { apply_state(db, "p", target); });
      EXPECT_EQ(e.code(), c.code);
      // Only a part is compared, because SQLite adds the table and column names to its constraint
      // message.
      EXPECT_THAT(e.message(), ::testing::HasSubstr(c.message));
    }
    EXPECT_EQ(s.dump(), before);
  }
}

TEST(EditStateTest, CompatibleTable) {
  store::EditState expected;
  expected.title = "t";
  expected.photos = {decision("a", "keep"), decision("b")};
  expected.sequence = {"a"};
  expected.comparisons = {"c1"};
  struct Case {
    const char* name;
    // Gets both states, so a case can alter either side; most touch only the current one.
    std::function<void(store::EditState& current, store::EditState& expected)> change;
    bool compatible;
  } cases[] = {
      {"same", [](store::EditState&, store::EditState&) {}, true},
      {"photo added since", [](store::EditState& c, store::EditState&) { c.photos.push_back(decision("z")); }, true},
      {"photos in another order", [](store::EditState& c, store::EditState&) { std::swap(c.photos[0], c.photos[1]); }, true},
      {"note changed", [](store::EditState& c, store::EditState&) { c.photos[1].note = "x"; }, false},
      {"book mark changed", [](store::EditState& c, store::EditState&) { c.photos[0].bookMark = "full"; }, false},
      {"expected photo gone", [](store::EditState& c, store::EditState&) { c.photos.pop_back(); }, false},
      {"sequence reordered", [](store::EditState& c, store::EditState&) { c.sequence = {"b", "a"}; }, false},
      {"one more comparison", [](store::EditState& c, store::EditState&) { c.comparisons.push_back("c2"); }, false},
      {"title", [](store::EditState& c, store::EditState&) { c.title = "u"; }, false},
      {"brief", [](store::EditState& c, store::EditState&) { c.brief = "u"; }, false},
      {"archived", [](store::EditState& c, store::EditState&) { c.archivedAt = "t"; }, false},
      {"expected without photos", [](store::EditState& c, store::EditState& e) {
         // With no expected photos there is nothing to look up, so a current list holding only an
         // unrelated photo still fits. Sequence and comparisons stay equal on both sides.
         e.photos.clear();
         c.photos = {decision("q", "reject")};
       }, true},
      {"current without photos", [](store::EditState& c, store::EditState&) { c.photos.clear(); }, false},
  };
  for (const auto& c : cases) {
    store::EditState current = expected, exp = expected;
    c.change(current, exp);
    // The argument order counts: each expected photo must be in the current state with the same
    // decision, while extra photos and their order in the current state do not matter. The other
    // members must be equal, the order of the sequence included.
    EXPECT_EQ(compatible(current, exp), c.compatible) << c.name;
  }
}

TEST(EditStateTest, SelectionsHoldOneToAThousandDifferentPhotosOfTheProject) {
  ProjectStore s;
  s.add_project("p");
  s.add_project("other");
  std::vector<std::string> ids;
  // One more than the limit: the full list serves as the case that is too long, its first 1000 as
  // the longest valid selection.
  for (int i = 0; i < 1001; ++i) ids.push_back("ph" + std::to_string(i));
  s.add_photos("p", ids);
  s.add_photos("other", {"x"});
  store::Lease db = s.store().lease();
  const std::vector<std::string> thousand(ids.begin(), ids.begin() + 1000);
  // Passes by not throwing.
  validate_selection(db, "p", thousand);
  // The last list repeats a photo of another project and is still told as INVALID_INPUT, so size
  // and repeats are judged before membership.
  for (const auto& bad : {std::vector<std::string>{}, ids, std::vector<std::string>{"x", "x"}}) {
    const AppError e = error_of([&] { validate_selection(db, "p", bad); });
    EXPECT_EQ(e.code(), "INVALID_INPUT");
    EXPECT_EQ(e.message(), "选区需包含 1–1000 张不同照片");
  }
  // One valid id does not save a list with foreign or unknown ones, and both kinds get the same
  // answer. "PH1" differs from an existing id only in case, so ids are matched exactly.
  for (const auto& bad : {std::vector<std::string>{"ph1", "x", "nope"}, std::vector<std::string>{"PH1"}}) {
    const AppError e = error_of([&] { validate_selection(db, "p", bad); });
    EXPECT_EQ(e.code(), "NOT_FOUND");
    EXPECT_EQ(e.message(), "选区包含不属于该项目的照片");
  }
}

}  // namespace edit_state_test
