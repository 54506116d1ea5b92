#pragma once
// The tools the agent may call: one embedded contract (33 tools, every schema strict), parsed once.
// The registry gives the model-facing definitions (all, or a grant's), the canonical name of a
// tool (its v2 alias accepted) and the strict check of a call's arguments.
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"

namespace halvesta::agent::policy {

// The tool sets the request handler grants, in their order.
extern const std::vector<std::string> kDefaultTools;
extern const std::vector<std::string> kExtendedTools;
extern const std::vector<std::string> kCanvasTools;

class ToolRegistry {
 public:
  // The parsed contract {"version","notes","tools"}.
  static const json::Value& contract();
  // The contract's text as embedded.
  static std::string_view contract_text();

  // {"type":"function","name","description","parameters","strict":true} of all tools, in
  // contract order.
  static const json::Value& model_specs_for();
  // The definitions of the contract tools listed in `tools`, in contract order; unknown names
  // contribute nothing.
  static json::Value model_specs_for_grant(const std::vector<std::string>& tools);
  // The fingerprint of `model_specs_for_grant(tools)`, taken over each definition's canonical
  // text (written once, as the contract never changes while the program runs).
  static std::string grant_digest(const std::vector<std::string>& tools);

  // The tool's own name for a name or v2 alias; an unknown name unchanged.
  // "summarize_review_disagreement" is "NOT_IMPLEMENTED".
  static std::string canonical(std::string_view name);

  // Call id 1 to 160 bytes ("call_id 不合法"), a known tool ("工具不在摄影工具白名单"), and
  // arguments valid under its schema ("工具参数不符合严格 schema").
  static void validate(const ToolCall& call);
};

// The strict schema check alone: "VALIDATION_ERROR" "工具参数不符合严格 schema" on failure.
void validate_schema(const json::Value& schema, const json::Value& value);

}  // namespace halvesta::agent::policy
