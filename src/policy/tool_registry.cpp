/*
 * Parses the embedded tool contract once, on first use, and serves definitions, digests and name
 * lookups from that copy. model_specs_for_grant and grant_digest both walk it in contract order,
 * so neither the order of a grant's tool list nor repeats in it affect the result. canonical and
 * validate go through find_tool, which also accepts v2 aliases. The references from contract and
 * model_specs_for point into the shared copy.
 */
#include "policy/tool_registry.h"

#include <cstdio>
#include <cstdlib>

#include "base/digest.h"
#include "policy/texts.h"
#include "schema.h"
#include "store/json_text.h"

namespace halvesta::agent::policy {

// task_scope::defaults gives this list to a task without a grant row, so an edit here changes what
// such tasks may call.
const std::vector<std::string> kDefaultTools = {
    "get_project_context", "list_photos",   "search_photos",          "search_photos_semantic", "inspect_photos",
    "compare_photos",      "retrieve_preferences", "get_sequence",    "create_selection_draft", "update_draft_sequence",
    "evaluate_draft",      "request_feedback",     "finish_task",     "get_comments",           "create_sequence_draft"};
const std::vector<std::string> kExtendedTools = {
    "explain_photo_judgment", "read_creative_context",   "fork_creative_draft",
    "search_photography_knowledge", "inspect_photo_detail", "search_photographers",
    "get_photobook_structure", "compare_photography_series", "propose_preference"};
const std::vector<std::string> kCanvasTools = {"create_board_draft", "place_photos_on_board", "get_board",
                                               "group_nodes",        "move_nodes",            "remove_nodes",
                                               "create_connector",   "add_editorial_note",    "finish_canvas_task"};

namespace {

// specs, names and canonical are filled in step and share one index; grant_digest relies on that.
struct Parsed {
  json::Value contract;
  json::Value specs = json::Value::array();
  std::vector<std::string> names;      // of the definitions, in contract order
  std::vector<std::string> canonical;  // each definition's canonical text
};

// Copies only the model-facing fields, so a tool's v2Alias reaches neither its definition nor the
// grant digest.
json::Value definition(const json::Value& tool) {
  json::Value d = json::Value::object();
  d["type"] = "function";
  d["name"] = tool["name"];
  d["description"] = tool["description"];
  d["parameters"] = tool["parameters"];
  d["strict"] = true;
  return d;
}

const Parsed& parsed() {
  // The function-local static is built by the first caller while concurrent callers wait. If
  // embedded_text throws, p stays uninitialised and the next call tries again.
  static const Parsed p = [] {
    Parsed out;
    try {
      out.contract = json::parse(ToolRegistry::contract_text());
    } catch (const json::JsonError& e) {
      // The contract is part of the program: a text that does not parse is a build fault.
      std::fprintf(stderr, "工具契约: %s\n", e.what());
      std::abort();
    }
    for (const json::Value& tool : out.contract["tools"]) {
      out.specs.push_back(definition(tool));
      out.names.push_back(tool["name"].get<std::string>());
      out.canonical.push_back(store::encode(out.specs.back()));
    }
    return out;
  }();
  return p;
}

// The contract entry for a name or v2 alias; null when none.
const json::Value* find_tool(std::string_view name) {
  // Name and alias are tested tool by tool, so if an alias equalled the name of a later tool, the
  // earlier entry would win.
  for (const json::Value& tool : parsed().contract["tools"]) {
    if (tool["name"].get_ref<const std::string&>() == name) return &tool;
    auto alias = tool.find("v2Alias");
    if (alias != tool.end() && alias->get_ref<const std::string&>() == name) return &tool;
  }
  return nullptr;
}

}  // namespace

std::string_view ToolRegistry::contract_text() { return embedded_text("tool_contract.json"); }

const json::Value& ToolRegistry::contract() { return parsed().contract; }

const json::Value& ToolRegistry::model_specs_for() { return parsed().specs; }

json::Value ToolRegistry::model_specs_for_grant(const std::vector<std::string>& tools) {
  json::Value out = json::Value::array();
  for (const json::Value& spec : parsed().specs) {
    const std::string& name = spec["name"].get_ref<const std::string&>();
    for (const std::string& t : tools)
      if (t == name) {
        out.push_back(spec);
        // Stops at the first match, so a name listed twice in tools still yields one definition.
        break;
      }
  }
  return out;
}

std::string ToolRegistry::grant_digest(const std::vector<std::string>& tools) {
  // The canonical text of the array is its elements' texts joined by "," in brackets.
  const Parsed& p = parsed();
  std::string text = "[";
  // With contract tools a, b, c, the lists {c, a} and {a, c, x} both hash the array of a and c:
  // order and unknown names leave no trace. An empty list hashes "[]".
  for (std::size_t i = 0; i < p.names.size(); ++i)
    for (const std::string& t : tools)
      if (t == p.names[i]) {
        // A length above 1 means an element already follows the opening bracket, so a comma is
        // due.
        if (text.size() > 1) text += ',';
        text += p.canonical[i];
        break;
      }
  text += ']';
  return base::sha256_hex(text);
}

std::string ToolRegistry::canonical(std::string_view name) {
  // Tested before the lookup, so this name is refused whether or not the contract has an entry for
  // it.
  if (name == "summarize_review_disagreement")
    throw AppError("NOT_IMPLEMENTED",
                   "评论分歧分析由共享服务的云 Agent Worker 执行：项目所有者在 Web 端显式授权模型发送后排队，"
                   "本地任务不读取项目评论");
  const json::Value* tool = find_tool(name);
  // Passing an unknown name through leaves the refusal to the caller: require_tool then fails to
  // find it in the grant and answers PERMISSION_DENIED.
  return tool ? (*tool)["name"].get<std::string>() : std::string(name);
}

// Consults only the contract; whether the task's grant lists the tool is checked separately by
// task_scope::require_tool. The first failing check decides the error.
void ToolRegistry::validate(const ToolCall& call) {
  if (call.callId.empty() || call.callId.size() > 160) throw AppError("VALIDATION_ERROR", "call_id 不合法");
  const json::Value* tool = find_tool(call.name);
  if (!tool) throw AppError("PERMISSION_DENIED", "工具不在摄影工具白名单");
  validate_schema((*tool)["parameters"], call.args);
}

void validate_schema(const json::Value& schema, const json::Value& value) {
  if (!local_domain::valid(schema, value)) throw AppError("VALIDATION_ERROR", "工具参数不符合严格 schema");
}

}  // namespace halvesta::agent::policy
