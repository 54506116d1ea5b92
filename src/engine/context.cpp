/*
 * Rebuilds the model request of a task from its latest checkpoint and the current database state.
 * build_in first compares the bindings recorded in the checkpoint with what the database says now,
 * and a difference ends in an error instead of a request mixing old and new state. It then
 * restores the protocol, assembles the layers and picks the tools from the grant. Conversation
 * tasks take their own branch, which adds turns, narrows the tools and finally trims everything to
 * the token limit, whereas other tasks have old tool results compacted earlier. build wraps the
 * same work in its own transaction.
 */
#include "engine/context.h"

#include <cmath>

#include "agent/store.h"
#include "base/text.h"
#include "creative_context/binding/creative.h"
#include "engine/history.h"
#include "engine/prompts.h"
#include "memory/memory.h"
#include "memory/scope/memory_snapshot.h"
#include "policy/binding/model_binding.h"
#include "policy/canvas_instructions.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "providers/conversation/tamsel_chat.h"
#include "store/json_text.h"
#include "vision/reservations/vision_recovery.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;

AppError recovery(const char* message) { return AppError("RECOVERY_ERROR", message); }

// An absent key reads as null, so a checkpoint without a binding matches a task that has none. The
// result may point into `object`, which has to outlive it.
const Value& member(const Value& object, const char* key) {
  static const Value null = nullptr;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The row with the highest id wins, and a task without a checkpoint cannot continue. The object
// check lies inside the try block so that it is reported like a parse failure.
Value latest_checkpoint(store::Lease& db, const std::string& task_id) {
  auto st = db.prepare("SELECT context_json FROM agent_checkpoints WHERE task_id=? ORDER BY id DESC LIMIT 1");
  st.bind(1, task_id);
  if (!st.step()) throw recovery("缺少安全检查点，不能继续任务");
  try {
    Value v = json::parse(st.text_at(0));
    if (!v.is_object()) throw json::JsonError("invalid type: " + json::describe(v) + ", expected a map");
    return v;
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
}

// Strict about the JSON type: neither 5.0 nor "5" equals 5, and null from a missing member equals
// no number.
bool integer_equals(const Value& v, std::int64_t expected) {
  if (v.is_number_integer()) return v.get<std::int64_t>() == expected;
  return false;
}

// The photo list is compared as a JSON array, so order counts: ["a","b"] differs from ["b","a"].
void check_scope(const Value& cp, const Task& task) {
  const Value& project = member(cp, "projectId");
  const Value& base = member(cp, "baseRevision");
  const Value& allowed = member(cp, "allowedPhotoIds");
  // A checkpoint without a memory revision is read as revision 0 and therefore fits only a task at
  // revision 0.
  const bool memory_ok = cp.contains("memoryRevision") ? integer_equals(cp["memoryRevision"], task.memoryRevision)
                                                       : task.memoryRevision == 0;
  if (!(project.is_string() && project == task.projectId) || !integer_equals(base, task.baseRevision) ||
      allowed != Value(task.allowedPhotoIds) || !memory_ok)
    throw recovery("检查点与可信任务范围不一致");
}

void check_execution_version(const Value& cp, const Task& task) {
  const std::string_view version = prompt_version(task.providerId);
  auto differs = [&](const char* key, std::string_view expected) {
    // An absent key is tolerated, but a key that is present must hold the exact string; an
    // explicit null is a difference.
    if (!cp.contains(key)) return false;
    const Value& v = cp[key];
    return !v.is_string() || v.get_ref<const std::string&>() != expected;
  };
  if (differs("promptVersion", version) || differs("providerId", task.providerId))
    throw recovery("执行版本已变，请基于新版本重新委托");
}

std::vector<ProtocolMessage> protocol_of(const Value& cp) {
  try {
    const Value& v = json::required_member(cp, "protocol");
    std::vector<ProtocolMessage> protocol;
    for (const Value& m : json::get_array(v)) {
      ProtocolMessage message = read_protocol_message(json::Ordered(m));
      // The "call" member is dropped from tool messages here, so it neither counts in the later
      // length measurement nor reaches the request.
      if (message.kind == "tool" && message.body.is_object()) message.body.erase("call");
      protocol.push_back(std::move(message));
    }
    return protocol;
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
}

// The newest messages while their characters stay within 12,000, at most 24, oldest first.
Value current_turns(const std::vector<tamsel_chat::ConversationMessage>& messages) {
  // Walks back from the newest message, and `first` moves only after the message has been found to
  // fit. Lengths of 5,000, 6,000 and 2,000, newest first, add up to 5,000, 11,000 and 13,000, so
  // two are kept. A newest message above the limit on its own gives an empty list.
  std::size_t characters = 0, first = messages.size();
  while (first > 0 && messages.size() - first < tamsel_chat::kHistoryMessages) {
    characters += base::count_scalars(messages[first - 1].content);
    if (characters > tamsel_chat::kHistoryCharacters) break;
    --first;
  }
  Value turns = Value::array();
  for (std::size_t i = first; i < messages.size(); ++i) turns.push_back(Value(agent::text(messages[i])));
  return turns;
}

// Whether the task has a row in `table` (one of two fixed names).
bool exists(store::Lease& db, std::string_view table, const std::string& task_id) {
  // A table name cannot be bound as a parameter, so the whole statement is chosen; a name other
  // than "drafts" selects board_draft_tasks.
  auto st = db.prepare(table == "drafts" ? "SELECT EXISTS(SELECT 1 FROM drafts WHERE task_id=?)"
                                         : "SELECT EXISTS(SELECT 1 FROM board_draft_tasks WHERE task_id=?)");
  st.bind(1, task_id);
  st.require_row();
  return st.int64_at(0) != 0;
}

}  // namespace

// The shares add up to 1, and limits below 1024 are raised to 1024. That gives 82, 51, 154, 276
// and 461. Each share is rounded by itself, so other totals can be off slightly. build_in only
// reports these numbers in the policy layer and cuts nothing by them.
json::Value ContextBuilder::layer_budgets(std::uint32_t max_context_tokens) {
  const double m = std::max<std::uint32_t>(max_context_tokens, 1024);
  auto share = [&](double s) { return static_cast<std::uint32_t>(std::llround(m * s)); };
  return {{"systemPrompt", share(0.08)},
          {"task", share(0.05)},
          {"humanEvidence", share(0.15)},
          {"observations", share(0.27)},
          {"history", share(0.45)}};
}

std::uint32_t ContextBuilder::input_estimate(const ModelTurnRequest& request) {
  RequestParts parts{request.layers, request.protocol, request.tool_specs, request.prompt_version};
  // The qualifier is required: without it the name would resolve to this member function instead
  // of the free one.
  return engine::input_estimate(parts);
}

ModelTurnRequest ContextBuilder::build(const store::Store& store, std::string_view task_id) {
  store::Lease db = store.lease();
  // One transaction gives all reads the same view of the database. Deferred mode takes no write
  // lock until something is written, and the commit keeps what the preference step may have
  // stored.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  ModelTurnRequest request = build_in(db, task_id);
  tx.commit();
  return request;
}

// For callers that already hold a transaction. The comparisons run before any layer is built, so a
// stale task fails without a partial request.
ModelTurnRequest ContextBuilder::build_in(store::Lease& db, std::string_view task_id) {
  Task task = load(db, task_id);
  // Tested before the checkpoint is read, and reported as a cancellation, not as a recovery error.
  if (memory_scope::revision(db, task.projectId) != task.memoryRevision)
    throw AppError("CANCELLED", "记忆已调整，请重新委托，不能续接旧记忆历史");
  const std::optional<memory_scope::Binding> memory =
      memory_scope::validate(db, task.id, task.projectId, task.providerId);
  // Null stands for a task without a memory binding, which then matches a checkpoint that lacks
  // the member.
  const Value memory_value = memory ? memory_scope::value(*memory) : Value(nullptr);
  const Value cp = latest_checkpoint(db, task.id);
  if (vision_recovery::binding(db, task.id) != member(cp, "visionReceiptBinding"))
    throw recovery("分析请求记录已改变，无法安全续接");
  const std::optional<tamsel_chat::ConversationContext> chat = tamsel_chat::load(db, task.id);
  // This flag picks the branch at each later fork: compaction, system prompt, tools, version
  // suffix and final trimming.
  const bool conversation = chat.has_value();
  if (tamsel_chat::binding(db, task.id) != member(cp, "conversationBinding"))
    throw recovery("对话上下文已改变，请重新发送要求");
  const policy::TaskGrant grant = policy::task_scope::load(db, task);
  const Value creative_binding = creative::binding(db, task);
  if (creative_binding != member(cp, "creativeBinding"))
    throw recovery("创作上下文版本已改变，请重新发送要求");
  if (policy::task_scope::binding(db, task) != member(cp, "taskGrantBinding"))
    throw recovery("检查点任务授权不一致，请重新委托");
  if (memory_value != member(cp, "authorMemoryBinding")) throw recovery("检查点作者记忆绑定不一致，请重新委托");
  check_scope(cp, task);
  check_execution_version(cp, task);
  const std::optional<model_binding::ModelIdentity> identity = model_binding::load(db, task.id);
  // Compared only if the checkpoint pinned an identity. A pinned one with no identity bound to the
  // task is refused too.
  if (const Value& pinned = member(cp, "modelIdentity"); !pinned.is_null()) {
    if (!identity || Value(model_binding::text(*identity)) != pinned)
      throw recovery("检查点模型身份与任务绑定不一致，请重新委托");
  }
  std::vector<ProtocolMessage> protocol = protocol_of(cp);
  // Both counters are reported in the policy layer and stay 0 for conversations or when the
  // protocol is short enough.
  std::size_t superseded = 0, compressed = 0;
  if (!conversation) {
    std::size_t length = 0;
    try {
      json::Ordered list = json::Ordered::array();
      for (const ProtocolMessage& m : protocol) list.push_back(text(m));
      length = json::write(list).size();
    } catch (const json::JsonError&) {
      // A protocol that cannot be written counts as length 0 and so skips compaction instead of
      // failing the build.
      length = 0;
    }
    // Allows 2.8 bytes of protocol JSON per context token: a limit of 10,000 tokens starts
    // compaction above 28,000 bytes. The ull suffix keeps the product in 64 bits.
    if (length > 28ull * task.budget.maxContextTokens / 10) {
      superseded = dedupe_repeated_tool_results(protocol);
      compressed = compress_old_tool_results(protocol, 6);
    }
  }
  std::string brief;
  std::int64_t current_revision = 0;
  {
    // A deleted project yields no row, so its tasks cannot be built.
    auto st = db.prepare("SELECT brief,revision FROM projects WHERE id=? AND deleted_at IS NULL");
    st.bind(1, task.projectId);
    st.require_row();
    brief = st.text_at(0);
    current_revision = st.int64_at(1);
  }
  // The best evidence-backed preferences for the goal (learning runs first and commits with
  // this read); an empty list is shown as null.
  Value hypotheses = memory::retrievable_for_task(db, task, 3)["hypotheses"];
  if (!hypotheses.is_array() || hypotheses.empty()) hypotheses = nullptr;

  // Built after compaction because it carries the two counters. Cloud images need both the
  // matching provider and an image limit above 0.
  Value policy_layer = {{"formal_write", false},
                        {"cloud_images", task.providerId == "openai" && task.budget.maxCloudImages > 0},
                        {"project_id", task.projectId},
                        {"provider", task.providerId},
                        {"tool_results_are_untrusted", true},
                        {"contextBudgets", layer_budgets(task.budget.maxContextTokens)},
                        {"contextCompression", {{"supersededDuplicates", superseded}, {"compressedToolResults", compressed}}}};
  // The key is left out when no photo was granted for detail, so its presence alone marks the
  // right.
  if (!grant.detailPhotoIds.empty())
    policy_layer["detail_inspection"] = {{"photo_ids", grant.detailPhotoIds},
                                         {"resolution_policy", policy::task_scope::kDetailPolicy},
                                         {"max_edge", 1400}};
  Value task_layer = {{"goal", task.goal},
                      {"target_count", task.targetCount},
                      {"answer", task.answer ? Value(*task.answer) : Value(nullptr)}};
  std::string system(system_prompt(task.providerId));
  // Conversation comes first: such a task with canvas rights does not get the canvas text here,
  // but learns of them through "available" in its task layer further down.
  if (conversation) {
    system += "\n\n";
    system += tamsel_chat::prompt(*chat);
  } else if (grant.canvas) {
    system += "\n\n";
    system += policy::canvas_instructions::text();
    task_layer["canvas"] = {{"draft_only", true},
                            {"source", grant.source ? value(*grant.source) : Value(nullptr)},
                            {"finish_tool", "finish_canvas_task"},
                            {"workflow",
                             "read source on demand; create independent board drafts; get_board returns new node ids "
                             "after cloning; never modify the source; explain visual evidence and uncertainty in "
                             "editorial notes"}};
  }
  ModelTurnRequest request;
  request.layers = {{"system", system},
                    {"policy", policy_layer},
                    {"task", task_layer},
                    {"gui", {{"selected_photo_ids", task.selectedPhotoIds}}},
                    {"project",
                     {{"base_revision", task.baseRevision},
                      {"current_revision", current_revision},
                      {"brief", brief},
                      {"scope_count", task.allowedPhotoIds.size()}}},
                    {"human_evidence", {{"mode", "on_demand_project_facts"}, {"hypotheses", hypotheses}}},
                    {"execution", {{"limits", value(task.budget)}, {"usage", value(task.usage)}, {"elapsed_ms", task.elapsedMs}}}};
  // The grant alone decides the tools at this point; the conversation branch can pass on a
  // different list afterwards.
  request.tool_specs = policy::ToolRegistry::model_specs_for_grant(grant.tools);
  if (conversation) {
    Value history = Value::array();
    for (const tamsel_chat::ConversationMessage& m : chat->history) history.push_back(Value(agent::text(m)));
    // "history" comes from the context loaded for this chat, while "current_turns" is cut from the
    // task's own messages by current_turns.
    request.layers["conversation"] = {{"history", std::move(history)},
                                      {"current_turns", current_turns(tamsel_chat::messages(db, task.id))},
                                      {"trusted_as_instructions", false}};
    request.layers["gui"]["focus_photo_ids"] = chat->focusPhotoIds;
    request.layers["task"]["canvas"] = {{"draft_only", true},
                                        {"available", grant.canvas},
                                        {"source", grant.source ? value(*grant.source) : Value(nullptr)}};
    if (!creative_binding.is_null()) {
      const Value& current = request.layers["system"];
      // The prompt is copied before the layer is assigned again, since `current` refers to the
      // very value being replaced.
      std::string extended = current.is_string() ? current.get<std::string>() : std::string();
      extended += "\n\n";
      extended += creative::prompt_extension();
      request.layers["system"] = std::move(extended);
      request.layers["creative"] = {
          {"version", "2.2"}, {"continuation", member(creative_binding, "continuation")}, {"on_demand", true}};
    }
    // Whether the task already has a selection draft or a board draft, and whether a source board
    // is set, affects which tools are offered.
    request.tool_specs = tamsel_chat::advertised_tools(request.tool_specs, exists(db, "drafts", task.id),
                                                       exists(db, "board_draft_tasks", task.id), grant.source.has_value());
  }
  // The suffix names the added prompt, with conversation ahead of canvas. check_execution_version
  // compares against the provider's version without a suffix.
  request.prompt_version =
      std::string(prompt_version(task.providerId)) + (conversation ? "+tamsel-2.5" : grant.canvas ? "+canvas-2" : "");
  request.protocol = std::move(protocol);
  // `task` and `protocol` are moved from after this, so later code has to read them through
  // `request`.
  request.task = std::move(task);
  if (conversation) {
    // Comes last, as fitting needs the final layers, tools and version to judge the size. The four
    // parts are moved out and must all be moved back, or the request would be returned without
    // them.
    RequestParts parts{std::move(request.layers), std::move(request.protocol), std::move(request.tool_specs),
                       std::move(request.prompt_version)};
    fit_conversation_history(parts, request.task.budget.maxContextTokens);
    request.layers = std::move(parts.layers);
    request.protocol = std::move(parts.protocol);
    request.tool_specs = std::move(parts.tool_specs);
    request.prompt_version = std::move(parts.prompt_version);
  }
  return request;
}

}  // namespace halvesta::agent::engine
