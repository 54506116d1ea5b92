#pragma once
// Keeping a model request inside the task's context budget: older tool results superseded or
// shortened, and for conversations the five phases that move receipts, turns and messages out of
// the request until its input estimate fits. Every shortened place says what was left out and how
// the model can read it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"

namespace halvesta::agent::engine {

// The parts of a model request that the estimate and the fitting read and change.
struct RequestParts {
  json::Value layers = json::Value::object();
  std::vector<ProtocolMessage> protocol;
  json::Value tool_specs = json::Value::array();
  std::string prompt_version;
};

// The byte length of the compact text of {"layers","protocol","tool_specs","prompt_version"}, one
// byte counting as one token; 4294967295 when longer or when the request cannot be written.
std::uint32_t input_estimate(const RequestParts& request);

// Every tool result but the last of each tool name becomes {"reason": "同名工具已有更新结果",
// "superseded": true}; the number replaced.
std::size_t dedupe_repeated_tool_results(std::vector<ProtocolMessage>& protocol);

// Every tool result but the newest `keep` whose compact text has at least 241 characters becomes
// {"compressed": its first 200 characters and "…", "originalBytes": its byte length}; the number
// replaced.
std::size_t compress_old_tool_results(std::vector<ProtocolMessage>& protocol, std::size_t keep);

// The five phases for a conversation until the estimate is at most `maxContextTokens` − 2048 (0
// below that): photo lists to ids, method passages to the short method text, the method receipt
// archived, old turns archived, then the oldest conversation messages omitted. Never fails.
void fit_conversation_history(RequestParts& request, std::uint32_t max_context_tokens);

}  // namespace halvesta::agent::engine
