/*
 * Carries out what the model asked for in its last turn and records the result. carry_out works on
 * the task's pending outcome: a batch of tool calls goes call by call through tool_with_knowledge,
 * while a question, final drafts or a no-action answer moves the task to another state. Slow work
 * such as image analysis, the cloud knowledge answer and semantic ranking is done before the write
 * transaction. Inside that transaction the task is loaded and checked again, since it may have
 * changed meanwhile, and a stored receipt per call_id keeps a repeated call from running twice.
 */
#include "engine/execution.h"

#include <chrono>
#include <limits>

#include "agent/budget.h"
#include "agent/projection/checkpoint.h"
#include "agent/store.h"
#include "base/text.h"
#include "bridges/photo_search.h"
#include "engine/task_operations.h"
#include "knowledge/knowledge.h"
#include "memory/memory_trace.h"
#include "memory/scope/memory_snapshot.h"
#include "policy/binding/model_binding.h"
#include "policy/policy_gate.h"
#include "policy/task_scope.h"
#include "providers/conversation/tamsel_chat.h"
#include "store/json_text.h"
#include "tools/tools.h"
#include "vision/prefetch.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;
using Clock = std::chrono::steady_clock;

// Adds without wrapping: a sum past the 64-bit maximum stays at the maximum, so an elapsed time
// cannot turn small and slip under its limit.
std::uint64_t add64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::size_t elements(const Value& result, const char* key) {
  if (!result.is_object()) return 0;
  auto it = result.find(key);
  return it != result.end() && it->is_array() ? it->size() : 0;
}

std::string json_of(const Value& result, const char* key) {
  if (!result.is_object() || !result.contains(key)) return "null";
  return json::canonical(result[key]);
}

// The same number may be held as signed or unsigned depending on how the value was made, so both
// are accepted; -1, a fraction or a missing key counts as 0.
std::uint64_t count_of(const Value& result, const char* key) {
  if (!result.is_object()) return 0;
  auto it = result.find(key);
  return it != result.end() && it->is_number_unsigned() ? it->get<std::uint64_t>()
         : it != result.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>()
                                                                                          : 0;
}

std::string image_summary(const Value& r) {
  const std::string mode = r.is_object() && r.contains("mode") && r["mode"].is_string() ? r["mode"].get<std::string>() : "";
  if (mode != "vision_observed") return "对照了 " + std::to_string(elements(r, "photos")) + " 张人工元数据；没有读图";
  std::vector<std::string> a, b;
  if (const std::size_t n = elements(r, "preview_rebuilt_photo_ids"))
    a.push_back("其中 " + std::to_string(n) + " 张的本地预览读不出来、已只读原图重算像素后送出");
  if (const std::size_t n = elements(r, "unobserved_photo_ids")) b.push_back(std::to_string(n) + " 张传过去了但模型没有给出观察");
  if (const std::size_t n = elements(r, "unreadable_photo_ids")) b.push_back(std::to_string(n) + " 张本地预览读不出来、没有送出");
  auto join = [](const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
  };
  if (!b.empty()) a.push_back("另有 " + join(b, "、") + "，不算看过");
  // counts leaves its bracket open for the notes to join. With 3 observations, 2 uploads, 1 cache
  // hit and 1 unobserved photo the text is 视觉观察了 3 张照片（上传 2 张，缓存命中 1 张；另有 1 张传过去了但模型没有给出观察，不算看过）.
  const std::string counts = std::to_string(elements(r, "observations")) + " 张照片（上传 " +
                             std::to_string(count_of(r, "uploaded_images")) + " 张，缓存命中 " +
                             std::to_string(count_of(r, "cache_hits")) + " 张";
  return a.empty() ? "视觉观察了 " + counts + "）" : "视觉观察了 " + counts + "；" + join(a, "；") + "）";
}

// A final outcome's text as the assistant's reply of a conversation; nothing for other tasks.
void tamsel_assistant(store::Lease& db, const std::string& task_id, const std::string& text) {
  tamsel_chat::assistant(db, task_id, text);
}

AppError knowledge_identity_changed() { return AppError("AUTH_CHANGED", "知识服务身份与任务不匹配"); }

// The bound identity of the task must be the client's (account, provider, endpoint).
void require_knowledge_identity(store::Lease& db, const Task& task, const knowledge::KnowledgeClient& client) {
  const std::optional<model_binding::ModelIdentity> bound = model_binding::load(db, task.id);
  if (!bound || !client.matches(*bound)) throw knowledge_identity_changed();
}

// The knowledge tool's answer asked of the cloud service before the write transaction, so the
// service's answer is not awaited under the write lock; nothing when a check says the call will
// not run as a new call (the wrapper then refuses, replays or runs it itself). Writes nothing.
std::optional<Value> prepared_knowledge(const store::Store& store, const std::string& task_id, const ToolCall& call,
                                        const knowledge::KnowledgeClient& client) {
  {
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    const Task task = load(db, task_id);
    const Value* project = call.args.is_object() ? json::optional_member(call.args, "project_id") : nullptr;
    // These tests mirror those the wrapper makes under its write transaction. Failing one only
    // skips the early request: the wrapper then makes its own test on a fresh load and gives the
    // error or the budget stop.
    if (task.state != "running" || call.callId.empty() || call.callId.size() > 160 || !project || !project->is_string() ||
        project->get_ref<const std::string&>() != task.projectId || task.usage.toolCalls >= task.budget.maxToolCalls ||
        task.elapsedMs >= static_cast<std::uint64_t>(task.budget.maxDurationSeconds) * 1000)
      return std::nullopt;
    memory_scope::validate(db, task.id, task.projectId, task.providerId);
    auto receipt = db.prepare("SELECT EXISTS(SELECT 1 FROM tool_calls WHERE task_id=? AND call_id=?)");
    receipt.bind(1, task.id).bind(2, call.callId);
    if (receipt.step() && receipt.int64_at(0) != 0) return std::nullopt;
    try {
      policy::PolicyGate::validate_scope(db, task, call);
    } catch (const AppError& e) {
      // A refused scope is left for the wrapper, which repeats the check inside its savepoint and
      // stores the refusal as the call's receipt. A database failure is no such answer and goes
      // up.
      if (e.code() == "DATABASE") throw;
      return std::nullopt;
    }
    require_knowledge_identity(db, task, client);
  }  // rolled back: the preparation only reads
  return knowledge::execute(call.name, call.args, &client);
}

}  // namespace

std::optional<knowledge::KnowledgeClient> knowledge_client(const AgentEngine& engine, const Task& task) {
  const auto& provider = engine.cloud_provider();
  // Only an "openai" task on the hosted provider gets a client; with nullopt the knowledge tools
  // run through tools::execute like the others.
  if (!provider || task.providerId != "openai" || !provider->is_hosted()) return std::nullopt;
  return knowledge::KnowledgeClient(provider->identity(), provider->cloud());
}

std::string tool_summary(const std::string& name, const ToolResult& result) {
  if (!result.ok) return "工具校验拒绝或执行失败：" + (result.error ? result.error->message : std::string("未知错误"));
  const Value r = result.result.value_or(Value(nullptr));
  auto n = [&](const char* key) { return std::to_string(elements(r, key)); };
  if (name == "list_photos" || name == "search_photos") return "检索了 " + n("photos") + " 张授权照片的人工元数据";
  if (name == "search_photos_semantic") return "返回 " + n("photos") + " 张范围内语义候选；本地文本向量，不新增读图或上传";
  if (name == "finish_task") return "提交 " + n("draft_ids") + " 份草案等待审核";
  if (name == "get_sequence") return "读取序列与选区，共 " + n("photo_ids") + " 张";
  if (name == "evaluate_draft")
    return "核验 " + json_of(r, "count") + " 项草案：完全重复 " + n("identical_groups") + " 组、相邻相似 " +
           n("similar_adjacent") + " 处、人工重复组 " + n("human_hint_groups") + " 组";
  if (name == "create_selection_draft") return "创建 " + json_of(r, "count") + " 项候选草案";
  if (name == "update_draft_sequence") return "修订草案至 " + json_of(r, "count") + " 项";
  if (name == "retrieve_preferences") return "读取 " + n("human_facts") + " 条项目人工线索";
  if (name == "request_feedback") return "提出人工问题，等待答复";
  if (name == "get_project_context") return "读取项目目标与任务范围";
  if (name == "explain_photo_judgment") return "记录单张判断及其观察、方法出处；解释仍为推断";
  if (name == "inspect_photos" || name == "compare_photos" || name == "inspect_photo_detail") return image_summary(r);
  return "受限工具已完成";
}

namespace {

// Whether a closing answer speaks of a draft as made.
bool claims_draft(std::string_view text) {
  // A plain word search, so "no draft was needed" matches too. That is why carry_out also asks the
  // database before it fails the task.
  if (text.find("草案") != std::string_view::npos) return true;
  const std::string lower = base::to_lower_ascii(text);
  return lower.find("draft") != std::string::npos;
}

// Whether a draft the task tried to make was refused and the task saved no selection draft or
// draft board of its own at all.
bool draft_refused_and_none_saved(store::Lease& db, const Task& task) {
  // json_extract gives 0 for a JSON false, so the first part finds refused receipts. One saved
  // draft or board is enough to make the answer 0, even if another attempt was refused.
  auto st = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM tool_calls WHERE task_id=?1 AND tool_name IN('create_selection_draft','create_board_draft',"
      "'create_sequence_draft','fork_creative_draft') AND json_extract(result_json,'$.ok')=0) AND "
      "NOT EXISTS(SELECT 1 FROM drafts WHERE task_id=?1 AND project_id=?2) AND "
      "NOT EXISTS(SELECT 1 FROM board_draft_tasks WHERE task_id=?1)");
  st.bind(1, task.id).bind(2, task.projectId);
  st.require_row();
  return st.int64_at(0) == 1;
}

}  // namespace

ToolResult tool_with_knowledge(const store::Store& store, const std::string& task_id, const ToolCall& call,
                               const knowledge::KnowledgeClient* client, const VisionPrefetch* vision) {
  const auto start = Clock::now();
  const bool cloud_knowledge = client && knowledge::is_tool(call.name);
  std::optional<Value> prepared;
  // An error here leaves before the write transaction is open, so the call gets no receipt.
  // nullopt means no early answer: the call then falls to tools::execute below.
  if (cloud_knowledge) prepared = prepared_knowledge(store, task_id, call, *client);
  // The semantic ranking runs before the write transaction opens, so no embedding holds the lock.
  std::optional<SemanticPrefetch> semantic;
  std::optional<AppError> prepare_failed;  // ends the call as its failed receipt
  try {
    if (call.name == "search_photos_semantic") semantic = photo_search::prepare(store, task_id, call);
  } catch (const AppError& e) {
    // Held back and thrown again inside the savepoint, so that the failed preparation becomes the
    // call's receipt and the model can read it.
    prepare_failed = e;
  }
  // Preparation time is measured before the lease below is asked for. effect_start is taken later,
  // so waiting for that lease is charged to neither part of the call's duration.
  const std::uint64_t pre_ms = ms_since(start);
  store::Lease db = store.lease();
  store::Transaction tx(db);
  Task task = load(db, task_id);
  memory_scope::validate(db, task.id, task.projectId, task.providerId);
  if (cloud_knowledge) {
    client->check_account();
    require_knowledge_identity(db, task, *client);
  }
  if (call.callId.empty() || call.callId.size() > 160) throw AppError("VALIDATION_ERROR", "call_id 不合法");
  const Value* project = call.args.is_object() ? json::optional_member(call.args, "project_id") : nullptr;
  if (!project || !project->is_string() || project->get_ref<const std::string&>() != task.projectId)
    throw AppError("PERMISSION_DENIED", "项目 scope 不匹配");
  const std::string fingerprint = store::fingerprint(value(call));
  {
    auto st = db.prepare("SELECT fingerprint,result_json FROM tool_calls WHERE task_id=? AND call_id=?");
    st.bind(1, task.id).bind(2, call.callId);
    if (st.step()) {
      // The fingerprint is made from the call, so the same call_id with other arguments is refused
      // rather than answered with a result that belongs to another request.
      if (st.text_at(0) != fingerprint) throw AppError("IDEMPOTENCY_CONFLICT", "同 call_id 参数不一致");
      ToolResult stored;
      try {
        stored = read_tool_result(json::parse_ordered(st.text_at(1)));
      } catch (const json::JsonError& e) {
        throw AppError("VALIDATION_ERROR", e.what());
      }
      // A stored success is given out only if the task may still use the tool. A stored failure is
      // replayed without that test.
      if (stored.ok) policy::task_scope::require_tool(db, task, call.name);
      return stored;  // rolled back: a replay writes nothing
    }
  }
  // Checked after the replay, so a receipt can still be read on a stopped task and costs no step.
  if (task.state != "running") throw AppError("CANCELLED", "任务已停止");
  const std::uint64_t elapsed = add64(task.elapsedMs, pre_ms);
  const std::uint64_t time_limit = static_cast<std::uint64_t>(task.budget.maxDurationSeconds) * 1000;
  std::optional<AppError> stop;
  // With maxToolCalls 20, the call that finds 19 used goes ahead and makes it 20; the next one
  // stops. For a limit of 60 s, 59800 ms stored plus 250 ms of preparation is 60050, past 60000,
  // and stops too.
  if (task.usage.toolCalls >= task.budget.maxToolCalls)
    stop = budget::exceeded(budget::LimitKind::Steps, task.usage.toolCalls, 1, task.budget.maxToolCalls, "tool");
  else if (elapsed >= time_limit)
    stop = budget::exceeded(budget::LimitKind::Time, elapsed, 1, time_limit, "tool");
  if (stop) {
    task.elapsedMs = elapsed;
    budget::record_budget_stop(db, task, *stop);
    checkpoint(db, task);
    // Committed before the throw, which would otherwise roll back the recorded stop and the
    // elapsed time.
    tx.commit();
    throw *stop;
  }
  const auto effect_start = Clock::now();
  task.usage.toolCalls += 1;
  // The savepoint lets a failed tool lose its own writes while the transaction lives on to store
  // the receipt, the step and the checkpoint.
  db.exec("SAVEPOINT tool_effect");
  ToolResult result;
  bool account_changed = false;
  try {
    if (prepare_failed) throw *prepare_failed;
    policy::PolicyGate::validate_scope(db, task, call);
    Value answer;
    if (prepared) {
      // The account may have changed while the service answered: then the whole call ends.
      try {
        client->check_account();
      } catch (const AppError&) {
        // The flag tells the handler below to pass this error on: the transaction is dropped, with
        // no receipt and no step counted.
        account_changed = true;
        throw;
      }
      answer = std::move(*prepared);
    } else {
      answer = tools::execute(db, task, call, vision, semantic ? &*semantic : nullptr);
    }
    result = ToolResult{call.callId, true, std::move(answer), std::nullopt, {}, 0, 0};
  } catch (const AppError& e) {
    // A statement the database refused (a title already used, a photo twice) is the call's own
    // failure like any other: its receipt lets the model see it.
    if (account_changed) throw;
    try {
      db.exec("ROLLBACK TO tool_effect");
    } catch (const AppError&) {
      throw e;  // the failure ended the whole transaction: nothing can be stored, its own error ends the call
    }
    // The reload discards whatever the tool changed in task, and the first increment with it, so
    // the call is counted again: 4 stored, 5 in memory, 4 after the reload, 5 once more.
    task = load(db, task_id);
    task.usage.toolCalls += 1;
    result = failure(call.callId, e);
  }
  db.exec("RELEASE tool_effect");
  result.durationMs = add64(pre_ms, ms_since(effect_start));
  // pre_ms enters the stored total only here; elapsed above served the limit test and the stop.
  // 300 ms of preparation and 120 ms of effect add 420.
  task.elapsedMs = add64(task.elapsedMs, result.durationMs);
  save(db, task);
  db.prepare("INSERT INTO tool_calls VALUES(?,?,?,?,?)")
      .bind_all(task.id, call.callId, call.name, fingerprint, store::encode(text(result)))
      .run();
  step(db, task.id, "tool", Value{{"call", value(call)}, {"name", call.name}, {"result", value(result)}},
       tool_summary(call.name, result));
  if (result.ok && (call.name == "retrieve_preferences" || call.name == "retrieve_memory") && result.result &&
      result.result->is_object() && result.result->contains("hypotheses") && (*result.result)["hypotheses"].is_array())
    step(db, task.id, "memory_query_trace",
         Value{{"callId", call.callId},
               {"memoryReads", memory_trace::capture(db, (*result.result)["hypotheses"])},
               {"round", task.usage.modelTurns}},
         "记录本次记忆查询的来路，不代表模型采纳");
  checkpoint(db, task);
  tx.commit();
  return result;
}

bool carry_out(const AgentEngine& engine, ModelTurnRequest& ctx) {
  // The caller must pass a task whose pending outcome is set. It is copied, so the loop below does
  // not depend on ctx.
  const ModelOutcome outcome = *ctx.task.pending;
  const std::string task_id = ctx.task.id;
  if (const auto* batch = std::get_if<ToolCallsOutcome>(&outcome)) {
    for (const ToolCall& call : batch->calls) {
      // Rebuilt for each call: the task may be cancelled between two calls, and the checkpoint
      // comparison has to hold again. This loop leaves pending as it is when it returns false;
      // calls already done replay from their receipts if the batch is carried out again.
      ModelTurnRequest before = ContextBuilder::build(engine.store(), task_id);
      if (before.task.state != "running") return false;
      // The images of an image-tool call are obtained before the call's transaction.
      std::optional<VisionPrefetch> vision;
      if (engine.observation_provider() && before.task.providerId == "openai" && vision::is_vision_tool(call.name)) {
        try {
          vision = vision::prefetch(engine.store(), *engine.observation_provider(), before.task, call);
        } catch (const AppError& e) {
          if (e.code() != "BUDGET_EXCEEDED") throw;
          // A budget limit, or a request the ledger will not send again: the stop pauses the
          // task, so that its project takes the next request.
          agent_budget_stop(engine.store(), task_id, e);
          return false;
        }
      }
      try {
        const std::optional<knowledge::KnowledgeClient> client = knowledge_client(engine, before.task);
        tool_with_knowledge(engine.store(), task_id, call, client ? &*client : nullptr, vision ? &*vision : nullptr);
      } catch (const AppError& e) {
        if (e.code() == "BUDGET_EXCEEDED") return false;  // recorded by the wrapper
        throw;
      }
      engine.notify(before.task.projectId);
      ModelTurnRequest after = ContextBuilder::build(engine.store(), task_id);
      if (after.task.state != "running") return false;
    }
    store::Lease db = engine.store().lease();
    store::Transaction tx(db);
    Task task = load(db, task_id);
    // pending is cleared only after the last call. If the task stopped meanwhile, nothing is
    // written and the transaction is dropped.
    if (task.state == "running") {
      task.pending.reset();
      save(db, task);
      checkpoint(db, task);
      tx.commit();
    }
    return true;
  }
  store::Lease db = engine.store().lease();
  store::Transaction tx(db);
  Task task = load(db, task_id);
  // The task is loaded afresh, so an answer that arrives after a cancellation changes nothing.
  if (task.state != "running") throw AppError("CANCELLED", "任务已停止");
  memory_scope::validate(db, task.id, task.projectId, task.providerId);
  if (const auto* ask = std::get_if<NeedsInputOutcome>(&outcome)) {
    // Counts characters, not bytes: 2000 Chinese characters pass although they take 6000 bytes in
    // UTF-8.
    const std::size_t n = base::count_scalars(ask->question);
    if (n < 1 || n > 2000) throw AppError("VALIDATION_ERROR", "问题不合法");
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'clarification_question',?,?)")
        .bind_all(task.id, ask->question, store::timestamp())
        .run();
    task.question = ask->question;
    task.pending.reset();
    transition(db, task, "needs_input", "等待人工答复");
  } else if (const auto* drafts = std::get_if<FinalDraftsOutcome>(&outcome)) {
    // A refusal comes before anything is written, so the summary reaches the conversation only
    // with drafts that passed.
    tools::validate_final(db, task, drafts->draft_ids);
    tamsel_assistant(db, task.id, drafts->summary);
    task.finalDraftIds = drafts->draft_ids;
    task.pending.reset();
    transition(db, task, "review_ready", drafts->summary);
    // The drafts belong to baseRevision. If that is 7 and the project now stands at 8, the task
    // goes to review_ready and then to stale in one transaction.
    auto st = db.prepare("SELECT revision FROM projects WHERE id=?");
    st.bind(1, task.projectId);
    st.require_row();
    if (st.int64_at(0) != task.baseRevision) transition(db, task, "stale", "基线变化，需重新比较");
  } else if (const auto* none = std::get_if<NoActionOutcome>(&outcome)) {
    tamsel_assistant(db, task.id, none->reason);
    task.pending.reset();
    // An answer that speaks of a draft when the task's draft was refused and none was saved is not a
    // success: the task ends failed, saying that no draft is there.
    if (claims_draft(none->reason) && draft_refused_and_none_saved(db, task))
      transition(db, task, "failed", "DRAFT_MISSING：模型称已完成草案，但没有保存任何草案");
    else
      transition(db, task, "completed", none->reason);
  }
  // Shared by the three endings: the new state, the cleared pending and the checkpoint become
  // visible together at the commit.
  save(db, task);
  checkpoint(db, task);
  tx.commit();
  return true;
}

}  // namespace halvesta::agent::engine
