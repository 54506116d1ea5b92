// The tool dispatcher: exact names and v2 aliases, unknown names, the branches other subsystems
// plug in (and "NOT_IMPLEMENTED" naming the tool while they are not), and sorted result keys.
#include <set>

#include "policy/tool_registry.h"
#include "tool_fixture.h"

namespace dispatcher_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Arguments that satisfy each tool's strict schema well enough for its branch to run.
Value args_for(std::string_view name) {
  // Filters that are not used are passed as null rather than left out. The last line gives only
  // project_id, so a tool that needs more may refuse, but with an error other than the one for
  // unknown names.
  if (name == "list_photos") return {{"project_id", "p"}, {"status", nullptr}, {"limit", 10}, {"cursor", nullptr}};
  if (name == "get_comments") return {{"project_id", "p"}, {"photo_id", nullptr}, {"limit", 10}};
  if (name == "evaluate_draft") return {{"project_id", "p"}, {"draft_id", "none"}};
  return {{"project_id", "p"}};
}

}  // namespace

TEST_F(ToolTest, NamesMatchByExactBytesOnly) {
  // Each name is a near miss of a tool or of a v2 alias: another case, an added blank, a missing
  // or extra character, or nothing at all. The arguments are valid for list_photos throughout, so
  // the refusal comes from the name.
  for (const char* name : {"summarize_review_disagreement", "List_photos", "list_photos ", " list_photos", "list_photo",
                           "get_boar", "", "evaluate_sequence_", "retrieve_memory2"})
    EXPECT_EQ(refusal(name, args_for("list_photos")), "PERMISSION_DENIED 未知工具") << name;
}

TEST_F(ToolTest, EveryContractToolReachesItsBranch) {
  // The count pins the size of the list, and the comparison of sets below fails on a name that
  // either side lacks, whatever the order.
  ASSERT_EQ(agent::tools::tool_names().size(), 33u);
  std::set<std::string> contract;
  for (const Value& tool : agent::policy::ToolRegistry::contract()["tools"]) contract.insert(tool["name"].get<std::string>());
  EXPECT_EQ(std::set<std::string>(agent::tools::tool_names().begin(), agent::tools::tool_names().end()), contract);
  // Branches owned elsewhere answer "NOT_IMPLEMENTED" naming the tool until they are plugged in.
  const std::set<std::string> elsewhere = {
      "search_photos",        "search_photos_semantic",   "retrieve_preferences", "read_creative_context",
      "fork_creative_draft",  "search_photography_knowledge", "search_photographers", "get_photobook_structure",
      "compare_photography_series", "explain_photo_judgment"};
  // The unplugged tools are called with project_id alone and still have to answer
  // "NOT_IMPLEMENTED", so that answer comes before any complaint about a missing query. For the
  // others any outcome will do except the message for unknown names.
  for (std::string_view name : agent::tools::tool_names()) {
    const std::string out = refusal(std::string(name), args_for(name));
    if (elsewhere.contains(std::string(name)))
      EXPECT_EQ(out, "NOT_IMPLEMENTED 此版本尚不能执行工具 " + std::string(name));
    else
      EXPECT_EQ(out.find("未知工具"), std::string::npos) << name << ": " << out;
  }
}

TEST_F(ToolTest, PluggedBranchesGetTheCanonicalNameAndTheirInputs) {
  // The plugged functions hold this vector by reference, so they may only be called while the test
  // runs.
  std::vector<std::string> seen;
  auto& plug = agent::tools::branches();
  plug.knowledge = [&](const std::string& name, const Value& args) {
    seen.push_back("knowledge " + name + " " + args["query"].get<std::string>());
    // Members added out of order come back sorted.
    Value out = Value::object();
    out["z"] = 1;
    out["a"] = 2;
    return out;
  };
  plug.photo_search = [&](store::Lease&, agent::Task&, const std::vector<agent::tools::PhotoSummary>& photos,
                          const std::string& query, std::uint64_t limit, const agent::ToolCall& c,
                          const agent::SemanticPrefetch* semantic) {
    // The record shows what the dispatcher handed over: tool name, query, limit, number of photos,
    // and a mark if there was a semantic prefetch. The expected text ends in "4 2", for limit 4
    // and the two photos in scope, with no prefetch.
    seen.push_back("search " + c.name + " " + query + " " + std::to_string(limit) + " " +
                   std::to_string(photos.size()) + (semantic ? " prefetch" : ""));
    return Value::object();
  };
  // The scope is set before the calls, because the photos passed to the search come from it.
  scope({"a", "b"});
  EXPECT_EQ(call("search_photography_knowledge", {{"project_id", "p"}, {"query", "森山"}, {"limit", 3}}).dump(),
            R"({"a":2,"z":1})");
  call("search_photos_semantic", {{"project_id", "p"}, {"query", "雨"}, {"limit", 4}});
  EXPECT_EQ(seen, (std::vector<std::string>{"knowledge search_photography_knowledge 森山",
                                            "search search_photos_semantic 雨 4 2"}));
}

TEST_F(ToolTest, V2AliasesRunTheirTools) {
  // The alias creates a draft holding only photo a, at revision 1, and the following calls work on
  // that same draft.
  const Value created = call("create_edit_proposal", {{"project_id", "p"},
                                                      {"title", "候选"},
                                                      {"base_project_revision", 3},
                                                      {"summary", "s"},
                                                      {"items", {{{"photo_id", "a"}, {"proposed_action", "keep"}, {"position", 0}, {"rationale", ""}}}}});
  const std::string id = created["draft_id"];
  // The expected revision must be the draft's current one, 1, and the change moves it to 2. The
  // new order also names b, which was not in the draft before, so the evaluation afterwards counts
  // two items.
  EXPECT_EQ(call("revise_edit_proposal", {{"project_id", "p"}, {"draft_id", id}, {"expected_draft_revision", 1},
                                          {"ordered_photo_ids", {"b", "a"}}})["draft_revision"],
            2);
  EXPECT_EQ(call("evaluate_sequence", {{"project_id", "p"}, {"draft_id", id}})["count"], 2);
  // The refusal names retrieve_preferences although retrieve_memory was called, which shows that
  // the alias is resolved before the branch is chosen.
  EXPECT_EQ(refusal("retrieve_memory", {{"project_id", "p"}, {"scope", "project_local"}, {"limit", 3}}),
            "NOT_IMPLEMENTED 此版本尚不能执行工具 retrieve_preferences");
}

}  // namespace dispatcher_test
