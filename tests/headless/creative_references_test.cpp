// What a conversation consulted, through halvesta-headless with the scripted model: the task's
// earlier-work reads and knowledge searches become the projection's `creativeReferences`, one
// record per section and board, the later read winning, in key order, and a failed read counts for
// nothing.
#include <gtest/gtest.h>

#include <string>

#include "scripted_harness.h"
#include "support/canvas_rows.h"

namespace creative_references_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Spliced unquoted into the request text, so it must stay one complete JSON object. The script
// takes three model turns and seven tool calls, within the 8 and 60 allowed here, so neither limit
// cuts the conversation short.
constexpr const char* kCreativeReferencesBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

// Seeds the database before the harness runs: project "p", one photo and the boards "b1" and "b2".
// The store and its lease are locals of the constructor, so both are gone before a test calls
// run().
class HeadlessCreativeReferences : public ScriptedHarness {
 protected:
  HeadlessCreativeReferences() : ScriptedHarness("halvesta-creative-references") {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    PhotoRow photo;
    photo.id = "ph1";
    photo.project_id = "p";
    photo.import_index = 1;
    insert_photo(db, photo);
    for (const char* id : {"b1", "b2"}) {
      BoardRow board;
      board.id = id;
      board.project_id = "p";
      insert_board(db, board);
    }
  }
  // `object` is a JSON value and not a string because the "boards" section is read with a null
  // object_id, while "board" takes the id of one board.
  static Value read(const std::string& call, const std::string& section, const Value& object) {
    return {{"callId", call},
            {"name", "read_creative_context"},
            {"args", {{"project_id", "p"}, {"section", section}, {"object_id", object}, {"offset", 0}, {"limit", 10}}}};
  }
};

TEST_F(HeadlessCreativeReferences, TheProjectionListsOneRecordPerSectionAndBoardInKeyOrder) {
  // Kept in a variable so that k2 can reuse its args: the same query and limit under another call
  // id, so that both searches find the same citations.
  const Value search = {{"callId", "k1"},
                        {"name", "search_photography_knowledge"},
                        {"args", {{"project_id", "p"}, {"query", "开场 节奏"}, {"limit", 2}}}};
  // Round one reads b2, the boards and b1; round two reads b1 again, a board that does not exist
  // (refused: no record) and searches once more, finding the same citations.
  const Value rounds = Value::array(
      {Value{{"outcome", {{"kind", "tool_calls"}, {"calls", {read("r1", "board", "b2"), read("r2", "boards", nullptr),
                                                             read("r3", "board", "b1"), search}}}}},
       Value{{"outcome",
              {{"kind", "tool_calls"},
               {"calls", {read("r4", "board", "b1"), read("r5", "board", "gone"),
                          Value{{"callId", "k2"}, {"name", "search_photography_knowledge"}, {"args", search["args"]}}}}}}},
       Value{{"outcome", {{"kind", "no_action"}, {"reason", "看过了"}}}}});
  const std::string start =
      R"({"id":1,"cmd":"agent_request","args":{"request":{"requestId":"r1","projectId":"p","command":)"
      R"({"type":"StartConversation","goal":"看看之前的画布","selectedPhotoIds":[],"focusPhotoIds":[],"targetCount":2,)"
      R"("budget":)" + std::string(kCreativeReferencesBudget) + R"(,"sourceBoard":null}}}})";
  const std::string script = Value{{"*", rounds}}.dump();
  auto replies = run({start}, script);
  ASSERT_TRUE(replies.at(1)["resolve"]["ok"].get<bool>()) << replies.at(1);
  // The refused read is still stored as a tool call, with ok false, which json_extract gives as 0.
  // So "gone" has no record below because the read failed, not because the call never ran.
  EXPECT_EQ(scalar("SELECT json_extract(result_json,'$.ok') FROM tool_calls WHERE call_id='r5'"), "0");
  // Stops the test if the second read of b1 failed: a single record for b1 would then prove
  // nothing about repeated reads.
  ASSERT_EQ(scalar("SELECT json_extract(result_json,'$.ok') FROM tool_calls WHERE call_id='r4'"), "1")
      << scalar("SELECT result_json FROM tool_calls WHERE call_id='r4'");

  replies = run({R"({"id":2,"cmd":"get_agent_projection","args":{"projectId":"p"}})"}, script);
  const Value& tasks = replies.at(2)["resolve"]["tasks"];
  ASSERT_EQ(tasks.size(), 1u) << replies.at(2);
  const Value& refs = tasks[0]["creativeReferences"];
  std::vector<std::string> contexts;
  std::size_t knowledge = 0;
  for (const Value& r : refs) {
    if (r["kind"] == "context") contexts.push_back(json::canonical(r));
    else if (r["kind"] == "knowledge") ++knowledge;
  }
  const std::string revision = scalar("SELECT revision FROM boards WHERE id='b1'");
  // Four reads succeed (r1 to r4) but three records are expected, since r3 and r4 both read b1.
  // "boards" comes last although it was read second, so the order follows the key and not the
  // calls.
  EXPECT_EQ(contexts, (std::vector<std::string>{
                          R"({"kind":"context","label":"board","section":"board","version":)" + revision +
                              R"(,"visualEvidence":false})",
                          R"({"kind":"context","label":"board","section":"board","version":)" +
                              scalar("SELECT revision FROM boards WHERE id='b2'") + R"(,"visualEvidence":false})",
                          R"({"kind":"context","label":"boards","section":"boards","version":null,"visualEvidence":false})"}))
      << refs;
  // Both searches found the same citations: one record each.
  const Value first = json::parse(scalar("SELECT json_extract(result_json,'$.result.results') FROM tool_calls WHERE call_id='k1'"));
  // If k1 found two citations, two records are expected here, not four.
  EXPECT_EQ(knowledge, first.size()) << refs;
  // A record of some third kind would be in neither count, and the sum would fall short.
  EXPECT_EQ(refs.size(), contexts.size() + knowledge) << refs;
}

}  // namespace

}  // namespace creative_references_test
