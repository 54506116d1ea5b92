// What history events changed in the photos' decisions, read from the edit states they keep: the
// stretch where two stored states differ gives the same changes as both states read whole, notes
// that hold the texts' own marks included; events of formal commands, an undo and a sidecar batch
// read as such, and ids that are not the project's are refused.
#include "store/event_changes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/pipeline_fixture.h"
#include "store/edit_state.h"
#include "support/errors.h"
#include "support/project_fixture.h"
#include "support/store_values.h"

namespace halvesta::store {
namespace {

PhotoDecisionState photo(std::string id, std::string status = "undecided", std::int64_t rating = 0,
                         std::string note = "", std::optional<std::string> mark = std::nullopt) {
  PhotoDecisionState p;
  p.photoId = std::move(id);
  p.status = std::move(status);
  p.rating = rating;
  p.note = std::move(note);
  p.bookMark = std::move(mark);
  return p;
}

// The sequence lists each photo, so adding or removing a photo changes the text in the sequence as
// well as in the photos, while editing a photo leaves the sequence alone.
EditState state(std::vector<PhotoDecisionState> photos, std::string title = "项目") {
  EditState s;
  s.title = std::move(title);
  s.photos = std::move(photos);
  for (const PhotoDecisionState& p : s.photos) s.sequence.push_back(p.photoId);
  return s;
}

// The changes as one line each: "photo member before→after" (JSON texts of the values).
std::vector<std::string> lines(const std::optional<std::vector<DecisionChange>>& changes) {
  std::vector<std::string> out;
  // Keeps two results apart: "none" means the texts could not be read as edit states, an empty
  // list means they could and no decision changed.
  if (!changes) return {"none"};
  for (const DecisionChange& c : *changes) out.push_back(c.photoId + " " + c.member + " " + c.before.dump() + "→" + c.after.dump());
  return out;
}

// Notes that spell the marks around and between the photos of a stored state.
const std::string kMarks = R"(],"sequence":["x"],{"photoId":"zz","status":"keep"} ,{"photoId":")";

// Builds an expected line in the same form as lines() does. The values are JSON texts, so strings
// keep their quotes: line("a", "status", "undecided", "keep") gives a status "undecided"→"keep",
// and a missing book mark shows as null.
std::string line(const std::string& photo_id, const char* member, const json::Value& before, const json::Value& after) {
  return photo_id + " " + member + " " + before.dump() + "→" + after.dump();
}

// A photo without a book mark is stored with null, so the expected value has to be null too and
// not an empty string.
json::Value mark_value(const std::optional<std::string>& mark) { return mark ? json::Value(*mark) : json::Value(nullptr); }

// The changes a plain reading of both whole states gives.
std::vector<std::string> whole_reading(const EditState& before, const EditState& after) {
  // The reference for the random test: it pairs photos by id and never looks at the texts. Lines
  // follow the photos of the later state and, within a photo, the order status, rating, note,
  // bookMark; decision_changes must give the same order.
  std::vector<std::string> out;
  for (const PhotoDecisionState& now : after.photos)
    for (const PhotoDecisionState& then : before.photos) {
      // A photo found in only one of the states meets no partner here and so gives no line.
      if (then.photoId != now.photoId) continue;
      if (then.status != now.status) out.push_back(line(now.photoId, "status", then.status, now.status));
      if (then.rating != now.rating) out.push_back(line(now.photoId, "rating", then.rating, now.rating));
      if (then.note != now.note) out.push_back(line(now.photoId, "note", then.note, now.note));
      if (then.bookMark != now.bookMark)
        out.push_back(line(now.photoId, "bookMark", mark_value(then.bookMark), mark_value(now.bookMark)));
    }
  return out;
}

TEST(EventChanges, ChangesBetweenTwoStatesPhotoByPhotoInOrder) {
  // The note of "b" holds the marks in each case below, so they stand in the text even when
  // another photo is the one that changed.
  const std::vector<PhotoDecisionState> base{photo("a"), photo("b", "keep", 2, kMarks), photo("c"), photo("d"),
                                             photo("e", "reject")};
  // Copies the base and replaces the photos at the given indexes, so the cases do not affect one
  // another.
  auto with = [&](std::vector<std::pair<std::size_t, PhotoDecisionState>> changed) {
    std::vector<PhotoDecisionState> photos = base;
    for (auto& [i, p] : changed) photos[i] = std::move(p);
    return photos;
  };
  std::vector<PhotoDecisionState> added = base;
  added.push_back(photo("f", "keep", 5));
  // Drops "a", the first photo, so the remaining ones all move up by one index and have to be
  // matched by id.
  const std::vector<PhotoDecisionState> removed(base.begin() + 1, base.end());
  struct Case {
    const char* name;
    EditState after;
    // Only photos in both states count: neither the added "f" nor the missing "a" has a line,
    // though "d", changed along with the addition, does.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing", state(base), {}},
      {"the title only", state(base, "新标题"), {}},
      {"one status", state(with({{2, photo("c", "keep")}})), {line("c", "status", "undecided", "keep")}},
      {"rating and note of one photo", state(with({{3, photo("d", "undecided", 4, "暗")}})),
       {line("d", "rating", 0, 4), line("d", "note", "", "暗")}},
      {"a book mark", state(with({{0, photo("a", "undecided", 0, "", "spread")}})),
       {line("a", "bookMark", nullptr, "spread")}},
      {"a note holding the marks", state(with({{1, photo("b", "keep", 2, kMarks + "!")}})),
       {line("b", "note", kMarks, kMarks + "!")}},
      {"the photo beside a note holding the marks", state(with({{2, photo("c", "reject")}})),
       {line("c", "status", "undecided", "reject")}},
      {"the first and the last photo", state(with({{0, photo("a", "keep")}, {4, photo("e", "keep")}})),
       {line("a", "status", "undecided", "keep"), line("e", "status", "reject", "keep")}},
      {"a photo added, another changed", state([&] {
         // "f" was appended at the end, so index 3 is still "d".
         std::vector<PhotoDecisionState> p = added;
         p[3] = photo("d", "keep");
         return p;
       }()),
       {line("d", "status", "undecided", "keep")}},
      {"a photo gone", state(removed), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The base is the earlier state throughout, so the expected lines read from its values to
    // those of the case.
    EXPECT_EQ(lines(decision_changes(encode(state(base)), encode(c.after))), c.expected);
  }
}

TEST(EventChanges, TextsThatAreNotEditStatesHaveNoChanges) {
  const std::string s = encode(state({photo("a")}));
  // Valid JSON of other shapes, an empty text and one that breaks off. None of them may throw; the
  // answer is no value, which differs from the empty list two equal states give.
  for (const char* other : {"null", R"({"hash":"h","index":1,"originalPath":"/p/a.jpg","photoId":"a"})",
                            R"({"rating":2,"sidecarPath":"/p/a.xmp","status":"keep"})", "", "{\"title\":"}) {
    SCOPED_TRACE(other);
    // Either side alone is enough to make the pair unreadable, so the bad text is tried first as
    // the earlier and then as the later state.
    EXPECT_FALSE(decision_changes(other, s).has_value());
    EXPECT_FALSE(decision_changes(s, other).has_value());
  }
}

// States of a few hundred photos changed at random, a few photos at a time, notes among them
// holding the marks: the stretch read gives what reading both states whole gives.
TEST(EventChanges, TheDifferingStretchReadsLikeTheWholeStates) {
  // The fixed seed makes the engine give the same numbers in each run, so a failing round can be
  // repeated.
  std::mt19937 random(71);
  std::vector<PhotoDecisionState> photos;
  for (int i = 0; i < 300; ++i) photos.push_back(photo("p" + std::to_string(1000 + i)));
  EditState before = state(photos);
  const char* statuses[] = {"undecided", "keep", "reject"};
  // Besides the marks there are characters that JSON has to escape and a note of 600 characters,
  // far longer than the rest of a record.
  const std::string notes[] = {"", "暗", kMarks, "quote \" backslash \\ end", std::string(600, 'n')};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    EditState after = before;
    // Most rounds make 1 to 4 edits and every tenth makes 1 to 300. An edit may hit the same photo
    // again or set the value it already has, so a round can change fewer photos than it counts, or
    // none.
    const int count = 1 + static_cast<int>(random() % (round % 10 == 0 ? 300 : 4));
    for (int k = 0; k < count; ++k) {
      PhotoDecisionState& p = after.photos[random() % after.photos.size()];
      switch (random() % 4) {
        case 0: p.status = statuses[random() % 3]; break;
        case 1: p.rating = static_cast<std::int64_t>(random() % 6); break;
        case 2: p.note = notes[random() % std::size(notes)]; break;
        default: p.bookMark = random() % 2 ? std::optional<std::string>("full") : std::nullopt;
      }
    }
    // Rounds 7, 57 and so on up to 257 also add a photo at the end, so edits and a longer list are
    // read together.
    if (round % 50 == 7) after.photos.push_back(photo("p" + std::to_string(5000 + round), "keep"));
    // Stops at the first round that differs, because later rounds build on its state.
    ASSERT_EQ(lines(decision_changes(encode(before), encode(after))), whole_reading(before, after));
    // The next round starts from this state, so notes holding the marks pile up in photos that are
    // not being edited.
    before = std::move(after);
  }
}

// Adds to the pipeline fixture two helpers that look up stored events and read their changes, each
// with a lease that ends with the call.
class EventChangesOfAProject : public ::testing::Test, public testing::Pipeline {
 protected:
  // The ids of the project's events of one kind, oldest first.
  std::vector<std::string> events_of(const std::string& kind) {
    Lease db = store().lease();
    // Ordering by rowid gives the order of insertion, which also holds for events that share a
    // time.
    Statement st = db.prepare("SELECT id FROM decision_events WHERE project_id='p' AND event_type=? ORDER BY rowid");
    st.bind(1, kind);
    return st.first_texts();
  }
  std::vector<EventChanges> read(const std::vector<std::string>& ids, const std::string& project = "p") {
    Lease db = store().lease();
    return event_changes(db, project, ids);
  }
};

TEST_F(EventChangesOfAProject, FormalCommandsAnUndoAndASidecarBatchReadAsWhatTheyChanged) {
  run(pipeline::SetPhotoDecision{{"a", "b"}, "keep"});
  // The result is kept because the undo below needs the id of the group this command formed.
  const json::Value rated = run(pipeline::SetPhotoRating{{"b"}, 4});
  run(pipeline::UndoCommandGroup{rated["data"]["transactionGroupId"].get<std::string>()});
  run(pipeline::SetPhotoNote{"c", "雪"});
  // "a" and "b" were both kept by the first command, which a photo in the sequence has to be.
  run(pipeline::ReorderSequence{{"b", "a"}});
  {
    // The batch row is inserted directly, with texts that summarise the batch and are no edit
    // states. The block gives the lease back before events_of takes its own.
    Lease db = store().lease();
    testing::EventRow batch;
    batch.id = "sidecars";
    batch.project_id = "p";
    batch.actor = "user";
    batch.event_type = "sidecar_apply";
    batch.previous_json = R"({"mode":"batch"})";
    batch.next_json = R"({"applied":2,"mode":"batch","photoIds":["a","c"],"photoIdsTruncated":false,"skipped":0})";
    testing::insert_decision_event(db, batch);
  }
  // at(0) throws if a command left no event of its kind, so a missing event fails the test at this
  // place.
  const std::vector<std::string> ids{events_of("decision").at(0), events_of("rating").at(0), events_of("undo").at(0),
                                     events_of("note").at(0), events_of("reorder").at(0), "sidecars"};
  const std::vector<EventChanges> read_back = read(ids);
  ASSERT_EQ(read_back.size(), ids.size());
  // The answers come in the order of the ids asked for.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(read_back[i].eventId, ids[i]);
  EXPECT_EQ(lines(read_back[0].changes),
            (std::vector<std::string>{line("a", "status", "undecided", "keep"), line("b", "status", "undecided", "keep")}));
  EXPECT_EQ(lines(read_back[1].changes), std::vector<std::string>{line("b", "rating", 0, 4)});
  // An undo is an event with states of its own, so it reads as the rating going back from 4 to 0.
  EXPECT_EQ(lines(read_back[2].changes), std::vector<std::string>{line("b", "rating", 4, 0)});
  EXPECT_EQ(lines(read_back[3].changes), std::vector<std::string>{line("c", "note", "", "雪")});
  // The sequence is not a photo decision: the event is readable and its list is empty, unlike the
  // batch, which has no list at all.
  EXPECT_EQ(lines(read_back[4].changes), std::vector<std::string>{});
  EXPECT_EQ(lines(read_back[5].changes), std::vector<std::string>{"none"});
  // Where the changes cannot be told, the number of photos is given instead; events with changes
  // leave it unset.
  EXPECT_EQ(read_back[5].photoCount, 2);
  EXPECT_FALSE(read_back[0].photoCount.has_value());

  // In the text each unset part is written as null and not left out, so both members appear for
  // each event.
  EXPECT_EQ(event_changes_text({read_back[2], read_back[5]}),
            R"([{"eventId":")" + ids[2] + R"(","changes":[{"photoId":"b","member":"rating","before":4,"after":0}],)"
            R"("photoCount":null},{"eventId":"sidecars","changes":null,"photoCount":2}])");
  EXPECT_EQ(event_changes_text({}), "[]");
}

TEST_F(EventChangesOfAProject, RefusesIdsThatAreNotTheProjectsEventsAndTooManyAtOnce) {
  add_project("q");
  add_photos("q", {"x"});
  run(pipeline::SetPhotoDecision{{"x"}, "keep"}, "q");
  run(pipeline::SetPhotoDecision{{"a"}, "keep"});
  const std::string own = events_of("decision").at(0);
  std::string other;
  {
    Lease db = store().lease();
    // events_of looks only at project "p", so the event of "q" is fetched by a query of its own.
    other = testing::scalar(db, "SELECT id FROM decision_events WHERE project_id='q'");
  }
  struct Case {
    const char* name;
    // One wrong id refuses the whole request, even beside a valid one. An unknown id and one of
    // another project get the same answer. The 201 ids are all the same event, so the limit counts
    // the ids given and not the different ones.
    std::vector<std::string> ids;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"an unknown id", {own, "nothing"}, "NOT_FOUND", "历史记录不属于此项目"},
      {"another project's event", {other}, "NOT_FOUND", "历史记录不属于此项目"},
      {"201 ids", std::vector<std::string>(201, own), "INVALID_INPUT", "一次最多读取 200 条历史记录的改动"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = testing::error_of([&] { read(c.ids); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  // Exactly 200 are accepted, and a repeated id is answered each time it is given.
  EXPECT_EQ(read(std::vector<std::string>(200, own)).size(), 200u);
}

}  // namespace
}  // namespace halvesta::store
