// The embedded tool contract and canvas instructions, pinned by digest, and the registry's names,
// definitions and strict argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/digest.h"
#include "base/text.h"
#include "policy/canvas_instructions.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"
#include "support/errors.h"

namespace halvesta::agent::policy {
namespace {

using testing::error_of;

TEST(ToolContract, TheEmbeddedTextsArePinnedByDigest) {
  // A change of either text strands every task whose grant was written under the old one.
  EXPECT_EQ(base::sha256_hex(ToolRegistry::contract_text()),
            "823412dd0697a0b011f4f6a99b46ba323479f70dff737694d4f726dcb4ea52eb");
  // Covers only the definitions made for the model, while the digest above covers the full text.
  // An edit to the contract's notes would move the first digest and leave this one alone.
  EXPECT_EQ(store::fingerprint(ToolRegistry::model_specs_for()),
            "0861c648b7610a5cdbc2412338b6b541223258e424d69114b51affb10c7e8745");
  Task task;
  task.projectId = "p";
  // The digest that a default grant stores. It covers the default tools only, so it differs from
  // the one for all definitions.
  EXPECT_EQ(task_scope::defaults(task).toolContractSha256,
            "e7b482cf8c13e201893a79ed9b3564f8574f98760188cbec1d934f5f96a83a9b");
  EXPECT_EQ(canvas_instructions::sha256(), "bdeea63cd50ede36b18c9985926dc0a40cee2505fb7b25b2d4f14e5e02b235fe");
  // size() counts bytes and count_scalars() counts characters. They differ, 1895 against 796,
  // because much of the text takes more than one byte per character in UTF-8.
  EXPECT_EQ(canvas_instructions::text().size(), 1895u);
  EXPECT_EQ(base::count_scalars(canvas_instructions::text()), 796u);
  EXPECT_EQ(canvas_instructions::text().substr(0, 3), "## ");
  // The closing line break is part of the hashed text, so an editor that strips it would change
  // the digest.
  EXPECT_EQ(canvas_instructions::text().back(), '\n');
}

TEST(ToolContract, HoldsTheThirtyThreeToolsWithStrictSchemasOnly) {
  const json::Value& c = ToolRegistry::contract();
  EXPECT_EQ(c["version"], "1.1.0-m2");
  EXPECT_EQ(c["notes"].size(), 3u);
  ASSERT_EQ(c["tools"].size(), 33u);
  // The first and last names anchor the order of the contract, which the definitions for a grant
  // follow.
  EXPECT_EQ(c["tools"][0]["name"], "get_project_context");
  EXPECT_EQ(c["tools"][32]["name"], "explain_photo_judgment");
  // Walks a schema and checks two rules at each object: no additional properties, and each
  // property listed as required. An argument that may be left open is therefore passed as null
  // instead of being omitted. The lambda is held in a std::function so that it can call itself,
  // and returns void because ASSERT_EQ needs that.
  std::function<void(const json::Value&, const std::string&)> strict = [&](const json::Value& s, const std::string& at) {
    if (s.is_object() && s.contains("type") && s["type"] == "object") {
      ASSERT_EQ(s["additionalProperties"], false) << at;
      json::Value keys = json::Value::array();
      for (auto it = s["properties"].begin(); it != s["properties"].end(); ++it) keys.push_back(it.key());
      // This is a copy, so sorting leaves the contract as it is. The property keys are iterated in
      // sorted order, so the two lists are equal only if they name the same keys, each once.
      json::Value required = s["required"];
      std::sort(required.begin(), required.end());
      EXPECT_EQ(required, keys) << at;
      // The path grows with each level, so a failure inside a nested item reads like
      // explain_photo_judgment.knowledge_refs[].
      for (auto it = s["properties"].begin(); it != s["properties"].end(); ++it) strict(*it, at + "." + it.key());
    }
    if (s.is_object() && s.contains("items")) strict(s["items"], at + "[]");
  };
  int aliases = 0;
  for (const json::Value& tool : c["tools"]) {
    EXPECT_EQ(tool["strict"], true);
    strict(tool["parameters"], tool["name"].get<std::string>());
    // Adds 1 for each tool that has an alias. The total of four agrees with the four renamed pairs
    // in the CanonicalNames test.
    aliases += tool.contains("v2Alias");
  }
  EXPECT_EQ(aliases, 4);
  // Fields meant for the registry, such as the alias, must stay out of what the model is given.
  // They would also enter the digest of each grant, since that is taken over these definitions.
  for (const json::Value& spec : ToolRegistry::model_specs_for()) {
    EXPECT_EQ(spec.size(), 5u);
    EXPECT_FALSE(spec.contains("access"));
    EXPECT_FALSE(spec.contains("v2Alias"));
    EXPECT_EQ(spec["type"], "function");
    EXPECT_EQ(spec["strict"], true);
  }
  // The three tool sets cover the contract exactly once.
  EXPECT_EQ(kDefaultTools.size() + kExtendedTools.size() + kCanvasTools.size(), 33u);
  // A total of 33 alone would miss a tool listed twice while another is absent. Such a list would
  // yield only 32 definitions, so the comparison with the full set catches it.
  std::vector<std::string> all = kDefaultTools;
  all.insert(all.end(), kExtendedTools.begin(), kExtendedTools.end());
  all.insert(all.end(), kCanvasTools.begin(), kCanvasTools.end());
  EXPECT_EQ(ToolRegistry::model_specs_for_grant(all), ToolRegistry::model_specs_for());
}

// A name that is not an alias passes through unchanged, even an unknown one. Refusing unknown
// names is left to callers such as validate() and require_tool().
TEST(ToolRegistry, CanonicalNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"retrieve_memory", "retrieve_preferences"},     {"create_edit_proposal", "create_selection_draft"},
      {"revise_edit_proposal", "update_draft_sequence"}, {"evaluate_sequence", "evaluate_draft"},
      {"list_photos", "list_photos"},                  {"no_such_tool", "no_such_tool"}};
  for (const auto& [given, expected] : cases) EXPECT_EQ(ToolRegistry::canonical(given), expected) << given;
  const AppError e = error_of([] { ToolRegistry::canonical("summarize_review_disagreement"); });
  EXPECT_EQ(e.code(), "NOT_IMPLEMENTED");
  EXPECT_EQ(e.message(),
            "评论分歧分析由共享服务的云 Agent Worker 执行：项目所有者在 Web 端显式授权模型发送后排队，本地任务不读取项目评论");
}

TEST(ToolRegistry, ValidateChecksIdThenToolThenStrictArguments) {
  // One byte over the limit; the table also holds an id of 160 bytes that is accepted.
  const std::string id161(161, 'c');
  struct Case {
    const char* what;
    std::string call_id;
    std::string name;
    json::Value args;
    std::string code;  // empty: accepted
    std::string message;
  };
  const json::Value list_ok = {{"project_id", "p"}, {"status", nullptr}, {"limit", 100}, {"cursor", nullptr}};
  // Takes its value by copy, so the shared argument sets stay intact from one case to the next.
  const auto with = [](json::Value v, const char* key, json::Value value) {
    v[key] = std::move(value);
    return v;
  };
  // The base arguments give cursor as null and are accepted. Removing the key is refused, which
  // separates "no value" from "not given".
  json::Value no_cursor = list_ok;
  no_cursor.erase("cursor");
  // Indices 0 and 2 are accepted here, and a case below replaces them with 3, which is refused.
  const json::Value judgment = {{"project_id", "p"},
                                {"photo_id", "a"},
                                {"observation_call_id", "c1"},
                                {"fact_indices", {0, 2}},
                                {"judgment", "好"},
                                {"reasoning", "因为"},
                                {"knowledge_refs", {{{"call_id", "k"}, {"citation_id", "x"}, {"claim_index", nullptr}}}},
                                {"uncertainty", "低"}};
  const std::string schema = "工具参数不符合严格 schema";
  // The case with an empty id also names an unknown tool, and the answer concerns the id, which
  // fixes the order of those two checks. An alias is resolved before its arguments are read:
  // retrieve_memory accepts the arguments of retrieve_preferences and refuses those of
  // list_photos. The name for which canonical() throws NOT_IMPLEMENTED is here refused as being
  // outside the list of tools.
  const Case cases[] = {
      {"list_photos accepted", "c", "list_photos", list_ok, "", ""},
      {"status keep", "c", "list_photos", with(list_ok, "status", "keep"), "", ""},
      {"empty call id", "", "no_such_tool", list_ok, "VALIDATION_ERROR", "call_id 不合法"},
      {"161-byte call id", id161, "list_photos", list_ok, "VALIDATION_ERROR", "call_id 不合法"},
      {"160-byte call id", std::string(160, 'c'), "list_photos", list_ok, "", ""},
      {"unknown tool", "c", "no_such_tool", list_ok, "PERMISSION_DENIED", "工具不在摄影工具白名单"},
      {"not a contract tool", "c", "summarize_review_disagreement", list_ok, "PERMISSION_DENIED", "工具不在摄影工具白名单"},
      {"no cursor", "c", "list_photos", no_cursor, "VALIDATION_ERROR", schema},
      {"extra argument", "c", "list_photos", with(list_ok, "extra", 1), "VALIDATION_ERROR", schema},
      {"limit 0", "c", "list_photos", with(list_ok, "limit", 0), "VALIDATION_ERROR", schema},
      {"status all", "c", "list_photos", with(list_ok, "status", "all"), "VALIDATION_ERROR", schema},
      {"status as text null", "c", "list_photos", with(list_ok, "status", "null"), "VALIDATION_ERROR", schema},
      {"two detail photos", "c", "inspect_photo_detail", {{"project_id", "p"}, {"photo_ids", {"a", "b"}}}, "VALIDATION_ERROR", schema},
      {"one detail photo", "c", "inspect_photo_detail", {{"project_id", "p"}, {"photo_ids", {"a"}}}, "", ""},
      {"judgment accepted", "c", "explain_photo_judgment", judgment, "", ""},
      {"fact index 3", "c", "explain_photo_judgment", with(judgment, "fact_indices", {3}), "VALIDATION_ERROR", schema},
      {"alias takes its tool's schema", "c", "retrieve_memory",
       {{"project_id", "p"}, {"scope", "project_local"}, {"limit", 5}}, "", ""},
      {"alias refuses another schema", "c", "retrieve_memory", list_ok, "VALIDATION_ERROR", schema},
  };
  for (const Case& c : cases) {
    const ToolCall call{c.call_id, c.name, c.args};
    if (c.code.empty()) {
      EXPECT_NO_THROW(ToolRegistry::validate(call)) << c.what;
      continue;
    }
    const AppError e = error_of([&] { ToolRegistry::validate(call); });
    EXPECT_EQ(e.code(), c.code) << c.what;
    EXPECT_EQ(e.message(), c.message) << c.what;
  }
}

// Neither the order of a grant's list nor an unknown name in it affects the result: the unknown
// name is dropped, and the definitions come out in the order of the contract, which kCanvasTools
// already has.
TEST(ToolRegistry, GrantDefinitionsFollowTheContractOrder) {
  std::vector<std::string> reversed(kCanvasTools.rbegin(), kCanvasTools.rend());
  reversed.push_back("no_such_tool");
  const json::Value specs = ToolRegistry::model_specs_for_grant(reversed);
  // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(specs.size(), kCanvasTools.size());
  for (std::size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i]["name"], kCanvasTools[i]);
  // The consequence for grants: two that list the same tools in a different order carry the same
  // digest.
  EXPECT_EQ(store::fingerprint(specs), store::fingerprint(ToolRegistry::model_specs_for_grant(kCanvasTools)));
  // The grant digest is the fingerprint of those definitions.
  for (const std::vector<std::string>& tools : {reversed, kDefaultTools, kExtendedTools, std::vector<std::string>{}})
    EXPECT_EQ(ToolRegistry::grant_digest(tools), store::fingerprint(ToolRegistry::model_specs_for_grant(tools)));
}

// Uses a schema that belongs to no tool, so neither a call id nor a tool name plays a part. The
// type is a list, which lets "a" be null or text while the key itself stays required.
TEST(ToolRegistry, ValidateSchemaIsTheStrictCheckAlone) {
  const json::Value schema = {{"type", "object"},
                              {"properties", {{"a", {{"type", {"string", "null"}}}}}},
                              {"required", {"a"}},
                              {"additionalProperties", false}};
  EXPECT_NO_THROW(validate_schema(schema, {{"a", nullptr}}));
  EXPECT_NO_THROW(validate_schema(schema, {{"a", "x"}}));
  // One input for each rule: a wrong type, a missing key and an extra key. They share code and
  // message, so a caller cannot tell from the error which rule was broken.
  for (const json::Value& bad : {json::Value{{"a", 1}}, json::Value::object(), json::Value{{"a", "x"}, {"b", 1}}}) {
    const AppError e = error_of([&] { validate_schema(schema, bad); });
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    EXPECT_EQ(e.message(), "工具参数不符合严格 schema");
  }
}

}  // namespace
}  // namespace halvesta::agent::policy
