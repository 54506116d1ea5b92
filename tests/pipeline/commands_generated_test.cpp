/*
 * Checks the JSON form of GUI commands and of the request that wraps one: typed values are written
 * with to_json, read back with read_command or read_request, and compared as values or as
 * canonical text. Inputs that must not read go through failure_of, which turns a JsonError into
 * its message so that a test can match a fragment of it. Both an object keyed by field name and an
 * array in field order are accepted. Reading judges shape and type, not whether a value makes
 * sense. The tests share no state and need no store.
 */
#include "pipeline/commands_generated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace commands_generated_test {

using namespace halvesta;
using namespace halvesta::pipeline;
using ::testing::HasSubstr;
using json::Value;

namespace {

// The reader's failure text for `text`, or "" when it reads.
template <class Read>
std::string failure_of(Read read, const std::string& text) {
  try {
    // Parsing sits inside the try too, so a JsonError from either step comes back as text. Another
    // exception type would escape and fail the test.
    read(json::parse(text));
  } catch (const json::JsonError& e) {
    return e.what();
  }
  // Since success gives an empty string, a HasSubstr check on a real message fails when bad input
  // is accepted.
  return "";
}
std::string read_failure(const std::string& text) { return failure_of(read_command, text); }
std::string request_failure(const std::string& text) { return failure_of(read_request, text); }

}  // namespace

TEST(GuiCommandTest, EveryKindRoundTripsThroughItsWrittenForm) {
  // Holds one value per kind, with SetPhotoBookMark twice to cover an absent and a present mark.
  // 9223372036854775807 is the largest signed 64-bit integer; a detour through double would round
  // it up and break the comparison.
  const std::vector<GuiCommand> commands = {
      CreateProject{" t ", "b"},
      UpdateProject{"t", ""},
      UpdateProjectBrief{"brief"},
      ArchiveProject{},
      RestoreProject{},
      SetPhotoDecision{{"a", "b"}, "KEEP"},
      SetPhotoRating{{}, -3},
      SetPhotoNote{"p", "  "},
      SetPhotoBookMark{"p", std::nullopt},
      SetPhotoBookMark{"p", "spread"},
      ReorderSequence{{"c", "a"}},
      RecordComparison{"l", "r", "left", "why"},
      SaveSequenceVersion{"v1"},
      RestoreSequenceVersion{"ver"},
      UndoCommandGroup{"g"},
      RedoCommandGroup{"g"},
      ApplyDraft{"d", 2, {"x"}, "full"},
      RebaseDraft{"d", 9223372036854775807},
      UpdateDraft{"d", 1, {"y", "x"}},
      DiscardDraft{"d", 1},
      ApplyProposal{"p", 3, {"o1"}, "nonce"},
  };
  for (const GuiCommand& c : commands) {
    Value written = to_json(c);
    SCOPED_TRACE(json::canonical(written));
    EXPECT_EQ(written["type"], std::string(kind_name(c)));
    EXPECT_EQ(read_command(written), c);
    // Going through text as well catches losses that the in-memory value would hide, such as
    // number precision or string escaping.
    EXPECT_EQ(read_command(json::parse(json::canonical(written))), c);
  }
  // Keys sort, so "type" is last and fields come alphabetically.
  EXPECT_EQ(json::canonical(to_json(ApplyDraft{"d", 2, {"x"}, "full"})),
            R"({"approvedPhotoIds":["x"],"draftId":"d","expectedDraftRevision":2,"mode":"full","type":"ApplyDraft"})");
  // A missing mark key reads as nullopt and is written as an explicit null, so the written form
  // carries the key however the input spelt it.
  EXPECT_EQ(json::canonical(to_json(read_command(json::parse(R"({"type":"SetPhotoBookMark","photoId":"p"})")))),
            R"({"mark":null,"photoId":"p","type":"SetPhotoBookMark"})");
  EXPECT_EQ(read_command(json::parse(R"({"type":"SetPhotoBookMark","photoId":"p","mark":null})")),
            GuiCommand(SetPhotoBookMark{"p", std::nullopt}));
}

TEST(GuiCommandTest, TheArrayFormTakesFieldsInDeclaredOrder) {
  // Both fields are strings, so a reader that swapped them would raise no error; only this
  // comparison would show it.
  EXPECT_EQ(read_command(json::parse(R"(["SetPhotoNote","p1","hello"])")), GuiCommand(SetPhotoNote{"p1", "hello"}));
  EXPECT_EQ(read_command(json::parse(R"(["ArchiveProject"])")), GuiCommand(ArchiveProject{}));
  // The reported length leaves out the kind name: the array has two elements, but just "p1" counts
  // as a field.
  EXPECT_THAT(read_failure(R"(["SetPhotoNote","p1"])"), HasSubstr("invalid length 1"));
  EXPECT_THAT(read_failure(R"(["SetPhotoNote","p1"])"), HasSubstr("SetPhotoNote with 2 elements"));
  EXPECT_THAT(read_failure(R"(["ArchiveProject",1])"), HasSubstr("invalid length 1"));
}

TEST(GuiCommandTest, ReadFailuresNameTheOffendingKeyKindOrValue) {
  // Each message is a fragment of the failure text. Where a row has two faults, the fragment fixes
  // which one wins: `photoid` is unknown and `photoId` is missing, and the unknown key is
  // reported. 4.0 and 4e0 are refused although their value is whole, and 9223372036854775808 is
  // one past the i64 maximum.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"photoIds":[]})", "missing field `type`"},
      {R"({"type":"archiveProject"})", "unknown variant `archiveProject`, expected one of `CreateProject`, "},
      {R"({"type":"Archive_Project"})", "unknown variant `Archive_Project`"},
      {R"({"type":"ArchiveProject","title":"x"})", "unknown field `title`, there are no fields"},
      {R"({"type":"SetPhotoRating","photoIds":[],"rating":1,"photoId":"a"})",
       "unknown field `photoId`, expected `photoIds` or `rating`"},
      {R"({"type":"SetPhotoNote","photoid":"a","note":""})", "unknown field `photoid`"},
      {R"({"type":"SetPhotoRating","photoIds":[],"rating":4.0})", "invalid type: floating point `4.0`, expected i64"},
      {R"({"type":"SetPhotoRating","photoIds":[],"rating":4e0})", "invalid type: floating point"},
      {R"({"type":"SetPhotoRating","photoIds":[],"rating":"4"})", "invalid type: string \"4\", expected i64"},
      {R"({"type":"SetPhotoRating","photoIds":[],"rating":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"SetPhotoRating","photoIds":["a",1],"rating":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"SetPhotoRating","photoIds":[]})", "missing field `rating`"},
      {R"({"type":"RebaseDraft","draftId":"d","expectedDraftRevision":null})", "invalid type: null, expected i64"},
      {R"({"type":"UpdateProject","title":1,"brief":""})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"SetPhotoBookMark","photoId":"p","mark":1})", "invalid type: integer `1`"},
      {R"({"type":3})", "invalid type: integer `3`"},
      {R"("ArchiveProject")", "invalid type: string \"ArchiveProject\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(read_failure(c.text), HasSubstr(c.message));
  }
  // Values are not judged here: a negative rating, an upper-case status and an empty list read.
  EXPECT_EQ(read_command(json::parse(R"({"type":"SetPhotoRating","photoIds":[],"rating":-3})")),
            GuiCommand(SetPhotoRating{{}, -3}));
  // A successful read therefore doesn't mean that the command will be accepted when it runs.
  EXPECT_EQ(read_command(json::parse(R"({"type":"SetPhotoDecision","photoIds":["a"],"status":"KEEP"})")),
            GuiCommand(SetPhotoDecision{{"a"}, "KEEP"}));
}

TEST(GuiCommandTest, DraftCommandsAreTheFourDraftKinds) {
  // Must stay in the order of kGuiCommandNames, because the loop compares the two index by index.
  const std::vector<GuiCommand> all = {
      CreateProject{},       UpdateProject{},       UpdateProjectBrief{},     ArchiveProject{},   RestoreProject{},
      SetPhotoDecision{},    SetPhotoRating{},      SetPhotoNote{},           SetPhotoBookMark{}, ReorderSequence{},
      RecordComparison{},    SaveSequenceVersion{}, RestoreSequenceVersion{}, UndoCommandGroup{}, RedoCommandGroup{},
      ApplyDraft{},          RebaseDraft{},         UpdateDraft{},            DiscardDraft{},     ApplyProposal{}};
  std::vector<std::string_view> drafts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(kind_name(all[i]), kGuiCommandNames[i]);
    if (is_draft_command(all[i])) drafts.push_back(kind_name(all[i]));
  }
  EXPECT_THAT(drafts, ::testing::ElementsAre("ApplyDraft", "RebaseDraft", "UpdateDraft", "DiscardDraft"));
}

TEST(GuiCommandRequestTest, ReadsTheSixKeysAndWritesThemSorted) {
  const char* text =
      R"({"commandId":"c","projectId":"p","expectedProjectRevision":-1,"causationId":null,)"
      R"("idempotencyKey":"k","command":{"type":"ArchiveProject"}})";
  GuiCommandRequest r = read_request(json::parse(text));
  EXPECT_EQ(r.command_id, "c");
  EXPECT_EQ(r.expected_project_revision, -1);
  EXPECT_FALSE(r.causation_id);
  EXPECT_EQ(json::canonical(to_json(r)),
            R"({"causationId":null,"command":{"type":"ArchiveProject"},"commandId":"c",)"
            R"("expectedProjectRevision":-1,"idempotencyKey":"k","projectId":"p"})");
  EXPECT_EQ(read_request(to_json(r)), r);
  // The request has an array form as well, and the command inside it may be an array in turn.
  EXPECT_EQ(read_request(json::parse(R"(["c","p",-1,null,"k",["ArchiveProject"]])")), r);
  // An empty causation id is a value of its own and must not collapse into an absent one.
  r.causation_id = "";
  EXPECT_EQ(read_request(to_json(r)).causation_id, std::optional<std::string>(""));

  // causationId may be null but its key is required, unlike `mark` in SetPhotoBookMark, which may
  // be left out.
  EXPECT_THAT(request_failure(R"({"commandId":"c","projectId":"p","expectedProjectRevision":0,)"
                              R"("idempotencyKey":"k","command":{"type":"ArchiveProject"}})"),
              HasSubstr("missing field `causationId`"));
  EXPECT_THAT(request_failure(R"({"commandId":"c","projectId":"p","expectedProjectRevision":0,"causationId":null,)"
                              R"("idempotencyKey":"k","command":{"type":"ArchiveProject"},"extra":1})"),
              HasSubstr("unknown field `extra`, expected one of `commandId`, `projectId`"));
  // A request has no leading kind name, so here the length counts all the elements: five where six
  // are needed.
  EXPECT_THAT(request_failure(R"(["c","p",0,null,"k"])"), HasSubstr("invalid length 5"));
  EXPECT_THAT(request_failure(R"({"commandId":"c","projectId":"p","expectedProjectRevision":0,"causationId":null,)"
                              R"("idempotencyKey":"k","command":{"type":"Nope"}})"),
              HasSubstr("unknown variant `Nope`"));
}

}  // namespace commands_generated_test
