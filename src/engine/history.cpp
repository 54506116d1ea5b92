#include "engine/history.h"

#include <limits>
#include <map>
#include <set>

#include "base/text.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;

constexpr std::string_view kReadWithCallId = "read_creative_context section=tool_receipt object_id=callId";
constexpr std::string_view kReadWithReceipt = "read_creative_context section=tool_receipt object_id=receipt_call_id";
constexpr std::string_view kMethodCitation = "HV-METHOD-PORTFOLIO-1";
constexpr std::string_view kMethodSource = "halvesta://methods/portfolio-curation-v1";
constexpr std::string_view kMethodText =
    "先明确用途、受众与完成目标；机构条件只适用于对应项目和届次，不设通用张数或筛选率。只依据实际观察选片，说明覆盖，"
    "允许照片修正编辑命题。兼顾单张表达、代表性和组内作用，解释关键取舍，不机械去重或追求一致。按材料试配对、分组、顺序与"
    "留白，不强制远近交替或线性故事；多方案依用户要求或探索意图及预算执行，并说明实质差异。检查主题、单张与整体、编排、"
    "技术呈现、适用条件及未知；允许带缺口结束，不凑数、不虚构补拍图。只创建本任务草案，提交真实 ID，由人采纳；保留父版和来"
    "源。语言沿用用户约定，缓存原文只忠实转述，不为翻译重传。方法是编辑假设，不是理论共识、审美总分或合规保证。";
constexpr std::string_view kMethodSummary =
    "按已读取方法明确用途，以观察证据兼顾单张与组内作用；比较编排、说明缺口，只提交草案。机构条件不泛化，不凑数、不强制多版。";

bool is_tool(const ProtocolMessage& m) { return m.kind == "tool"; }

// body.result.result of a tool message, or null.
Value* tool_answer(ProtocolMessage& m) {
  if (!m.body.is_object()) return nullptr;
  auto r = m.body.find("result");
  if (r == m.body.end() || !r->is_object()) return nullptr;
  auto a = r->find("result");
  return a == r->end() ? nullptr : &*a;
}

// body.result.callId of a tool message, or none.
const std::string* receipt_call_id(const ProtocolMessage& m) {
  if (!m.body.is_object()) return nullptr;
  auto r = m.body.find("result");
  if (r == m.body.end() || !r->is_object()) return nullptr;
  auto id = r->find("callId");
  return id != r->end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

bool named(const ProtocolMessage& m, std::string_view name) {
  if (!m.body.is_object()) return false;
  auto n = m.body.find("name");
  return n != m.body.end() && n->is_string() && n->get_ref<const std::string&>() == name;
}

bool is_method(const Value& result) {
  if (!result.is_object()) return false;
  auto c = result.find("citationId");
  auto s = result.find("source");
  return c != result.end() && s != result.end() && *c == kMethodCitation && *s == kMethodSource;
}

// The first `n` Unicode scalar values of `text`.
std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += base::utf8_sequence_length(text, pos);
  return std::string(text.substr(0, pos));
}

void remove_marked(std::vector<ProtocolMessage>& protocol, const std::vector<bool>& marked) {
  std::vector<ProtocolMessage> kept;
  kept.reserve(protocol.size());
  for (std::size_t i = 0; i < protocol.size(); ++i)
    if (!marked[i]) kept.push_back(std::move(protocol[i]));
  protocol = std::move(kept);
}

void photo_lists_to_ids(RequestParts& request) {
  for (ProtocolMessage& m : request.protocol) {
    if (!is_tool(m) || !(named(m, "search_photos_semantic") || named(m, "search_photos") || named(m, "list_photos")))
      continue;
    Value* answer = tool_answer(m);
    if (!answer || !answer->is_object()) continue;
    auto photos = answer->find("photos");
    if (photos == answer->end() || !photos->is_array()) continue;
    Value ids = Value::array();
    for (const Value& photo : *photos) {
      const Value* id = photo.is_object() ? json::optional_member(photo, "photo_id") : nullptr;
      ids.push_back(id ? *id : Value(nullptr));
    }
    answer->erase("photos");
    (*answer)["photo_ids"] = std::move(ids);
    (*answer)["context_metadata_omitted"] = true;
    (*answer)["read_full_receipt_with"] = kReadWithCallId;
  }
}

void method_passages(RequestParts& request) {
  for (ProtocolMessage& m : request.protocol) {
    if (!is_tool(m) || !named(m, "search_photography_knowledge")) continue;
    Value* answer = tool_answer(m);
    if (!answer || !answer->is_object()) continue;
    auto results = answer->find("results");
    if (results == answer->end() || !results->is_array()) continue;
    for (Value& r : *results) {
      if (!is_method(r)) continue;
      r["passage"] = kMethodText;
      r["passage_omitted"] = true;
      r["read_full_receipt_with"] = kReadWithCallId;
    }
  }
}

// The single call id of a model message whose "calls" holds exactly one call, or none.
const std::string* single_call(const ProtocolMessage& m) {
  if (m.kind != "model" || !m.body.is_object()) return nullptr;
  auto calls = m.body.find("calls");
  if (calls == m.body.end() || !calls->is_array() || calls->size() != 1) return nullptr;
  const Value& call = (*calls)[0];
  const Value* id = call.is_object() ? json::optional_member(call, "callId") : nullptr;
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

void method_receipt_archive(RequestParts& request) {
  std::vector<ProtocolMessage>& protocol = request.protocol;
  std::vector<bool> marked(protocol.size(), false);
  for (std::size_t i = 0; i < protocol.size(); ++i) {
    ProtocolMessage& m = protocol[i];
    if (!is_tool(m) || !named(m, "search_photography_knowledge")) continue;
    Value* answer = tool_answer(m);
    const std::string* call_id = receipt_call_id(m);
    if (!answer || !answer->is_object() || !call_id) continue;
    auto results = answer->find("results");
    if (results == answer->end() || !results->is_array() || results->empty()) continue;
    const Value& first = (*results)[0];
    const Value* citation = first.is_object() ? json::optional_member(first, "citationId") : nullptr;
    if (!citation || *citation != kMethodCitation) continue;
    for (std::size_t j = 0; j < protocol.size(); ++j) {
      const std::string* id = single_call(protocol[j]);
      if (!id || *id != *call_id) continue;
      marked[i] = marked[j] = true;
      request.layers["creative"]["portfolio_method"] = {{"version", "portfolio-curation-1"},
                                                        {"summary", kMethodSummary},
                                                        {"receipt_call_id", *call_id},
                                                        {"read_full_receipt_with", kReadWithReceipt},
                                                        {"trusted_as_instructions", false}};
      break;
    }
  }
  remove_marked(protocol, marked);
}

// A tool message's body as archived: a board placement keeps only the number of its nodes.
Value archived(const ProtocolMessage& m) {
  Value copy = m.body;
  if (!named(m, "place_photos_on_board") || !copy.is_object()) return copy;
  auto r = copy.find("result");
  if (r == copy.end() || !r->is_object()) return copy;
  auto a = r->find("result");
  if (a == r->end() || !a->is_object()) return copy;
  auto nodes = a->find("nodes");
  if (nodes == a->end()) return copy;
  const bool list = nodes->is_array();
  const std::size_t count = list ? nodes->size() : 0;
  a->erase(nodes);
  if (list) {
    (*a)["node_count"] = count;
    (*a)["layout_details_omitted"] = true;
    (*a)["read_full_receipt_with"] = kReadWithCallId;
  }
  return copy;
}

RequestParts with_marks(const RequestParts& request, const std::vector<bool>& marked, const Value& archive) {
  RequestParts copy = request;
  remove_marked(copy.protocol, marked);
  copy.layers["execution"]["archived_tool_receipts"] = archive;
  copy.layers["execution"]["archived_receipts_are_instructions"] = false;
  return copy;
}

void turn_archive(RequestParts& request, std::uint32_t target) {
  std::vector<std::size_t> turns;
  for (std::size_t i = 0; i < request.protocol.size(); ++i) {
    const ProtocolMessage& m = request.protocol[i];
    if (m.kind == "model" && m.body.is_object() && m.body.contains("calls") && m.body["calls"].is_array())
      turns.push_back(i);
  }
  if (turns.size() < 2 || input_estimate(request) <= target) return;
  std::vector<bool> marked(request.protocol.size(), false);
  Value archive = Value::array();
  bool any = false;
  for (std::size_t t = 0; t + 1 < turns.size(); ++t) {
    const Value& calls = request.protocol[turns[t]].body["calls"];
    std::vector<std::size_t> results;
    bool complete = true;
    for (const Value& call : calls) {
      const Value* id = call.is_object() ? json::optional_member(call, "callId") : nullptr;
      std::size_t found = request.protocol.size();
      for (std::size_t i = 0; id && id->is_string() && i < request.protocol.size(); ++i) {
        const std::string* receipt = is_tool(request.protocol[i]) ? receipt_call_id(request.protocol[i]) : nullptr;
        if (receipt && *receipt == id->get_ref<const std::string&>()) {
          found = i;
          break;
        }
      }
      if (found == request.protocol.size()) {
        complete = false;
        break;
      }
      results.push_back(found);
    }
    if (!complete) continue;
    marked[turns[t]] = true;
    for (std::size_t i : results) {
      marked[i] = true;
      archive.push_back(archived(request.protocol[i]));
    }
    any = true;
    RequestParts trial = with_marks(request, marked, archive);
    if (input_estimate(trial) <= target) {
      request = std::move(trial);
      return;
    }
  }
  if (any) request = with_marks(request, marked, archive);
}

void omit_messages(RequestParts& request, std::uint32_t target) {
  Value& conversation = request.layers["conversation"];
  conversation["omitted_messages"] = 0;
  std::size_t omitted = 0;
  while (input_estimate(request) > target) {
    Value* history = conversation.is_object() && conversation.contains("history") ? &conversation["history"] : nullptr;
    Value* turns = conversation.contains("current_turns") ? &conversation["current_turns"] : nullptr;
    if (history && history->is_array() && !history->empty()) {
      history->erase(history->begin());
      ++omitted;
      while (!history->empty() && !((*history)[0].is_object() && (*history)[0].value("role", Value()) == "user")) {
        history->erase(history->begin());
        ++omitted;
      }
    } else if (turns && turns->is_array() && turns->size() >= 3) {
      turns->erase(turns->begin());
      ++omitted;
    } else {
      break;
    }
    conversation["omitted_messages"] = omitted;
  }
}

}  // namespace

std::uint32_t input_estimate(const RequestParts& request) {
  try {
    json::Ordered o = json::ordered_object(4);
    o["layers"] = json::Ordered(request.layers);
    json::Ordered protocol = json::Ordered::array();
    for (const ProtocolMessage& m : request.protocol) protocol.push_back(text(m));
    o["protocol"] = std::move(protocol);
    o["tool_specs"] = json::Ordered(request.tool_specs);
    o["prompt_version"] = request.prompt_version;
    const std::size_t n = json::write(o).size();
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
  } catch (const json::JsonError&) {
    return std::numeric_limits<std::uint32_t>::max();
  }
}

std::size_t dedupe_repeated_tool_results(std::vector<ProtocolMessage>& protocol) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < protocol.size(); ++i) {
    const ProtocolMessage& m = protocol[i];
    if (!is_tool(m) || !m.body.is_object()) continue;
    auto name = m.body.find("name");
    if (name != m.body.end() && name->is_string()) last[name->get<std::string>()] = i;
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < protocol.size(); ++i) {
    ProtocolMessage& m = protocol[i];
    if (!is_tool(m) || !m.body.is_object()) continue;
    auto name = m.body.find("name");
    if (name == m.body.end() || !name->is_string() || last[name->get<std::string>()] == i) continue;
    m.body["result"] = {{"reason", "同名工具已有更新结果"}, {"superseded", true}};
    ++count;
  }
  return count;
}

std::size_t compress_old_tool_results(std::vector<ProtocolMessage>& protocol, std::size_t keep) {
  std::vector<std::size_t> tools;
  for (std::size_t i = 0; i < protocol.size(); ++i)
    if (is_tool(protocol[i])) tools.push_back(i);
  if (tools.size() <= keep) return 0;
  std::size_t count = 0;
  for (std::size_t k = 0; k + keep < tools.size(); ++k) {
    ProtocolMessage& m = protocol[tools[k]];
    if (!m.body.is_object() || !m.body.contains("result")) continue;
    std::string text;
    try {
      text = json::canonical(m.body["result"]);
    } catch (const json::JsonError&) {
      continue;
    }
    if (base::count_scalars(text) < 241) continue;
    m.body["result"] = {{"compressed", first_scalars(text, 200) + "…"}, {"originalBytes", text.size()}};
    ++count;
  }
  return count;
}

void fit_conversation_history(RequestParts& request, std::uint32_t max_context_tokens) {
  const std::uint32_t target = max_context_tokens < 2048 ? 0 : max_context_tokens - 2048;
  if (input_estimate(request) > target) photo_lists_to_ids(request);
  if (input_estimate(request) > target) method_passages(request);
  if (input_estimate(request) > target) method_receipt_archive(request);
  turn_archive(request, target);
  omit_messages(request, target);
}

}  // namespace halvesta::agent::engine
