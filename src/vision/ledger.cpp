/*
 * Records each photo-analysis request as steps in agent_steps, so that a call ID is reserved and
 * settled at most once per task and an interrupted request is looked up instead of sent again.
 * reserve() charges quota and estimated cost and writes the reservation; before_dispatch() checks
 * it again; settle() replaces the estimate with the reported cost and writes the outcome. replay()
 * answers a repeated call from the newest of those steps, and query() and cancel_for_task() deal
 * with the provider about a request already reserved. validate() is the shared gate. Leases are
 * released before provider calls, so tasks are reloaded afterwards.
 */
#include "vision/ledger.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "agent/budget.h"
#include "agent/projection/checkpoint.h"
#include "agent/store.h"
#include "base/uuid.h"
#include "memory/scope/memory_snapshot.h"
#include "policy/binding/model_binding.h"
#include "policy/consent.h"
#include "policy/policy_gate.h"
#include "providers/conversation/tamsel_chat.h"
#include "providers/observation.h"
#include "store/json_text.h"
#include "vision/reservations/vision_recovery.h"

namespace halvesta::agent::vision {
namespace {

using json::Ordered;
using json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kContextChanged = "账户、服务或上下文已改变，无法续接这次分析";

// Marks the error as not retriable, so a caller that honours the flag does not repeat a request
// that may already have been paid for.
AppError fixed(std::string code, std::string message) {
  return AppError(std::move(code), std::move(message)).with_retriable(false);
}

// Compared wherever a stored reservation is matched to a call, because an equal call ID alone does
// not prove that the arguments are the same.
std::string call_fingerprint(const ToolCall& call) { return store::fingerprint(value(call)); }

// Returns a reference into `v` or to a shared null, so `v` must outlive the result and must not be
// a temporary. An absent member and an explicit null look the same to the caller.
const Value& member_or_null(const Value& v, const char* key) {
  static const Value null;
  if (!v.is_object()) return null;
  const auto it = v.find(key);
  return it == v.end() ? null : *it;
}

// Saturates instead of wrapping. Testing against max - b keeps the check itself from overflowing:
// with a = max - 1 and b = 5, a exceeds max - 5 and the result is max.
std::uint64_t add64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Appends a ledger step whose body text is written as given (sorted members at the top, the
// receipt and the prefetch in their declared order).
void step_text(store::Lease& db, std::string_view task_id, std::string_view kind, const Ordered& body,
               std::string_view summary) {
  db.prepare("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,?,?,?,?)")
      .bind_all(task_id, kind, json::write(body), summary, store::timestamp())
      .run();
}

// The newest "vision_reserved" body of the call id as written (members in their stored order).
std::optional<Ordered> reserved_body(store::Lease& db, std::string_view task_id, std::string_view call_id) {
  auto st = db.prepare(
      "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='vision_reserved' AND "
      "json_extract(body_json,'$.callId')=? ORDER BY id DESC LIMIT 1");
  st.bind(1, task_id).bind(2, call_id);
  if (!st.step()) return std::nullopt;
  try {
    return json::parse_ordered(st.text_at(0));
  } catch (const json::JsonError& e) {
    // Stored text that does not parse leaves here as a contract error, so callers need not handle
    // the parser's own exception type.
    throw contract_error(e.what());
  }
}

// The pointer leads into task.pending, so it is valid only while that task lives and its pending
// batch is unchanged. It is null when nothing is pending or when the pending outcome is not a
// batch of tool calls.
const ToolCall* pending_call(const Task& task, const std::function<bool(const ToolCall&)>& match) {
  if (!task.pending) return nullptr;
  const auto* batch = std::get_if<ToolCallsOutcome>(&*task.pending);
  if (!batch) return nullptr;
  for (const ToolCall& c : batch->calls)
    if (match(c)) return &c;
  return nullptr;
}

// The SQL must take exactly two text parameters and yield a row, as COUNT(*) without grouping does
// even when nothing matches. The callers use it for their once-only checks.
std::int64_t count(store::Lease& db, const char* sql, std::string_view a, std::string_view b) {
  auto st = db.prepare(sql);
  st.bind(1, a).bind(2, b);
  st.require_row();
  return st.int64_at(0);
}

}  // namespace

// Throws unless the receipt still fits the task as it stands now. Callers run it inside a
// transaction, so that the task, consent and photo rows are judged against one state of the
// database. Paused and interrupted tasks pass the first test because recovery works on them.
void validate(store::Lease& db, const Task& task, const ToolCall& call, const VisionReceipt& receipt) {
  if (task.state != "interrupted" && task.state != "running" && task.state != "paused")
    throw fixed("CANCELLED", "这次分析已结束，不能继续处理");
  policy::PolicyGate::validate_scope(db, task, call);
  memory_scope::validate(db, task.id, task.projectId, task.providerId);
  const std::optional<tamsel_chat::ConversationContext> context = tamsel_chat::load(db, task.id);
  // A task without a stored conversation context counts as not allowing queued recovery, so a
  // receipt that allows it is refused.
  if ((context && context->allowQueuedRecovery) != receipt.allowQueuedRecovery)
    throw fixed("RECOVERY_ERROR", "本次分析的恢复选项不一致");
  // The revisions must be equal; a newer one is refused as well, because the request was planned
  // against the memory the task recorded.
  if (memory_scope::revision(db, task.projectId) != task.memoryRevision)
    throw fixed("RECOVERY_ERROR", std::string(kContextChanged));
  const std::optional<model_binding::ModelIdentity> bound = model_binding::load(db, task.id);
  const VisionPrefetch& planned = receipt.prefetch;
  // The order matters: `bound` is tested before it is dereferenced. An account must be present,
  // since two identities that both lack one could otherwise compare equal. The output limit may
  // run from 128 to the task's maxOutputTokens inclusive, so a budget below 128 accepts no
  // receipt.
  const bool same_context =
      bound && model_binding::observation_identity(*bound) == receipt.identity && receipt.identity.accountId &&
      planned.model_id == receipt.identity.modelId &&
      cache_version_for_tool(receipt.identity, call.name) == planned.cache_version &&
      base::parse_uuid(receipt.requestId).has_value() && receipt.outputLimit >= 128 &&
      receipt.outputLimit <= task.budget.maxOutputTokens;
  if (!same_context) throw fixed("RECOVERY_ERROR", std::string(kContextChanged));
  std::vector<std::string> ids;
  try {
    ids = read_strings(json::Ordered(member_or_null(call.args, "photo_ids")));
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
  // The requested IDs must equal the planned list, order included, while the hashes may come in
  // any order. For photos a and b, hashes for b and a pass; hashes for a and c fail, and so does a
  // single hash for a.
  bool same_photos = ids == planned.requested && receipt.photoHashes.size() == ids.size();
  for (const auto& [id, _] : receipt.photoHashes)
    same_photos = same_photos && std::find(ids.begin(), ids.end(), id) != ids.end();
  if (!same_photos) throw fixed("RECOVERY_ERROR", "这次分析的照片范围不一致");
  const std::string fp = call_fingerprint(call);
  // Matching by fingerprint means the task must still be waiting for this very call, not just for
  // one that reuses its ID.
  if (!pending_call(task, [&](const ToolCall& c) { return call_fingerprint(c) == fp; }))
    throw fixed("RECOVERY_ERROR", "未找到这次分析的待办操作");
  // The consent in force for the task's recipient, without asking for fresh quota: the
  // reservation has already spent the images of this request.
  const std::optional<std::int64_t> consent = policy::consent::authorize(db, task, 0);
  // The consent in force must be the one the request was planned under; another consent for the
  // same recipient does not stand in for it.
  if (!consent || consent != planned.consent_id)
    throw fixed("PERMISSION_DENIED", "照片使用许可已改变，无法续接这次分析");
  // A photo that is gone or now belongs to another project yields no row and is refused just like
  // one whose content has changed.
  for (const auto& [id, hash] : receipt.photoHashes) {
    auto st = db.prepare("SELECT content_sha256 FROM photos WHERE id=? AND project_id=?");
    st.bind(1, id).bind(2, task.projectId);
    if (!st.step() || st.text_at(0) != hash) throw AppError("REVISION_CONFLICT", "照片版本已改变，无法续接这次分析");
  }
}

// An empty result means that no step carries this call ID. Otherwise the newest step decides, so a
// settlement hides its reservation: a completed one returns the stored prefetch, and every other
// state throws.
std::optional<VisionPrefetch> replay(const store::Store& store, const Task& task, const ToolCall& call) {
  std::string text;
  {
    // This scope ends the lease once the text is copied, so the validation below can take its own
    // without two being held at once.
    store::Lease db = store.lease();
    auto st = db.prepare(
        "SELECT body_json FROM agent_steps WHERE task_id=? AND kind IN('vision_reserved','vision_settled') AND "
        "json_extract(body_json,'$.callId')=? ORDER BY id DESC LIMIT 1");
    st.bind(1, task.id).bind(2, call.callId);
    if (!st.step()) return std::nullopt;
    text = st.text_at(0);
  }
  const Value body = parse<Value>(text);
  if (member_or_null(body, "fingerprint") != Value(call_fingerprint(call)))
    throw fixed("IDEMPOTENCY_CONFLICT", "视觉调用 ID 已用于不同参数");
  const Value& hosted = member_or_null(body, "hostedRequest");
  // Validation comes before the status is looked at, so even a completed result is withheld when
  // the account, consent or photos have changed. The deferred transaction only reads and takes no
  // write lock in SQLite.
  if (hosted.is_object()) {
    const VisionReceipt receipt = read_receipt(hosted);
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    validate(db, load(db, task.id), call, receipt);
    tx.commit();
  }
  const Value& status = member_or_null(body, "status");
  if (status == "failed") throw fixed("BUDGET_EXCEEDED", "此前视觉请求失败；已保留预算记录，不自动重传，请重新委托");
  if (status == "completed") return read_prefetch(member_or_null(body, "prefetch"));
  // A hosted request can still be looked up with the provider, so the user is told to query it;
  // one without a receipt can only be delegated anew.
  if (hosted.is_object()) throw fixed("AI_RESULT_UNKNOWN", "照片分析结果尚未确认，请先查询处理结果，勿重复发送");
  throw fixed("BUDGET_EXCEEDED", "视觉请求的传输结果尚未确认；预算预留保留，请重新委托，恢复不会重复上传");
}

// Charges the consent quota, the task and the turn's usage row, and writes the reservation, all
// under a single commit. It must run before the photos are sent. The result is the task's
// remaining time in milliseconds.
std::uint64_t reserve(const store::Store& store, const ReservationInputs& in) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  Task task = load(db, in.task_id);
  if (task.state != "running") throw fixed("CANCELLED", "任务已暂停或停止");
  policy::PolicyGate::validate_scope(db, task, in.call);
  // The reservation step stays after settlement, so a call ID cannot be reserved again even if its
  // request failed.
  if (count(db,
            "SELECT COUNT(*) FROM agent_steps WHERE task_id=? AND kind='vision_reserved' AND "
            "json_extract(body_json,'$.callId')=?",
            task.id, in.call.callId) > 0)
    throw fixed("BUDGET_EXCEEDED", "视觉请求已预留，不能重复传输");
  budget::vision_limits(task, in.images, in.estimate, in.ceiling);
  const std::optional<std::int64_t> consent = policy::consent::authorize(db, task, in.images);
  if (!consent) throw fixed("PERMISSION_DENIED", "图像授权已撤回或配额不足；未上传");
  {
    // The limit is tested in the same statement that raises the count, so quota and revocation are
    // judged on the row being changed. With quota 10, used 8 and 3 images, 11 <= 10 is false, no
    // row changes and the reservation is refused.
    auto st = db.prepare("UPDATE privacy_consents SET used=used+? WHERE id=? AND used+?<=quota AND revoked_at IS NULL");
    st.bind(1, static_cast<std::int64_t>(in.images)).bind(2, *consent).bind(3, static_cast<std::int64_t>(in.images));
    if (st.run() != 1) throw fixed("PERMISSION_DENIED", "图像授权已失效或配额不足");
  }
  task.usage.cloudImages = add32(task.usage.cloudImages, in.images);
  task.usage.costMinorUsd = add32(task.usage.costMinorUsd, in.estimate);
  save(db, task);
  // Usage rows are keyed by model turn. The same number is stored below as "round", so that
  // settle() corrects this row even after the task has moved on to later turns.
  const std::string round = "turn-" + std::to_string(task.usage.modelTurns);
  db.prepare("UPDATE model_usage SET cloud_images=cloud_images+?, cost_minor_usd=cost_minor_usd+? WHERE task_id=? AND request_id=?")
      .bind_all(static_cast<std::int64_t>(in.images), static_cast<std::int64_t>(in.estimate), task.id, round)
      .run();
  const std::optional<model_binding::ModelIdentity> bound = model_binding::load(db, task.id);
  // A receipt that fails here stops the reservation before the commit.
  if (in.receipt) validate(db, task, in.call, *in.receipt);
  Ordered body = Ordered::object();  // members in ascending order
  body["callId"] = in.call.callId;
  body["cost"] = in.estimate;
  // The stricter limit is the one recorded: a ceiling of 50 with a task budget of 30 stores 30.
  body["effectiveCostLimitMinorUsd"] = std::min(in.ceiling, task.budget.maxCostMinorUsd);
  body["fingerprint"] = call_fingerprint(in.call);
  if (in.receipt) body["hostedRequest"] = text(*in.receipt);
  body["images"] = in.images;
  // A separate observation model takes precedence over the bound model; without a binding the
  // member is null.
  body["modelId"] = bound ? Ordered(bound->observation ? bound->observation->modelId : bound->modelId) : Ordered(nullptr);
  body["modelRole"] = "observation";
  body["rateCard"] = std::string(policy::name(in.card));
  body["recipientId"] = bound ? Ordered(model_binding::consent_provider(*bound)) : Ordered(nullptr);
  body["round"] = task.usage.modelTurns;
  body["status"] = "reserved";
  step_text(db, task.id, "vision_reserved", body, "已保存照片分析请求，中断后不会重复发送");
  checkpoint(db, task);
  tx.commit();
  // Widening before the multiplication keeps the product from overflowing 32 bits. A 60-second
  // budget with 45,000 ms used leaves 15,000; once the time is used up the result is 0, not a
  // wrapped value.
  const std::uint64_t limit = static_cast<std::uint64_t>(task.budget.maxDurationSeconds) * 1000;
  return limit > task.elapsedMs ? limit - task.elapsedMs : 0;
}

// Returns the error to raise instead of throwing it. The reservation is left unsettled and its
// charges stand, because the request may have reached the provider. The failure's own code is kept
// only in the step. A database error while recording is returned in place of the unknown-result
// error, and other errors are thrown.
AppError transport_failed(const store::Store& store, const std::string& task_id, const std::string& call_id,
                          const AppError& failure, std::uint64_t elapsed_ms) {
  try {
    store::Lease db = store.lease();
    store::Transaction tx(db);
    Task task = load(db, task_id);
    task.elapsedMs = add64(task.elapsedMs, elapsed_ms);
    step(db, task.id, "vision_transport_unconfirmed",
         Value{{"callId", call_id}, {"code", failure.code()}, {"elapsedMs", elapsed_ms}}, "尚未取得照片分析结果，可查询原请求");
    save(db, task);
    checkpoint(db, task);
    tx.commit();
  } catch (const AppError& e) {
    if (e.code() == "DATABASE") return e;
    throw;
  }
  return fixed("AI_RESULT_UNKNOWN", "照片分析结果尚未确认，请查询处理结果，勿重复发送");
}

// Closes a reservation made by reserve(). No prefetch means the request is recorded as failed, and
// no reported cost means the reserved estimate stands as the final charge.
void settle(std::optional<std::uint32_t> reported, const store::Store& store, const std::string& task_id,
            const ToolCall& call, const std::optional<VisionPrefetch>& prefetch_in, std::uint64_t elapsed_ms) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  Task task = load(db, task_id);
  std::optional<Ordered> body = reserved_body(db, task.id, call.callId);
  if (!body) throw AppError("DATABASE", "本地数据库操作失败：没有这次视觉调用的预留记录");
  // This test has to precede the cost correction: a second settlement would otherwise release or
  // add the difference again.
  if (count(db,
            "SELECT COUNT(*) FROM agent_steps WHERE task_id=? AND kind='vision_settled' AND "
            "json_extract(body_json,'$.callId')=?",
            task.id, call.callId) > 0)
    return;  // settled before: nothing more is written
  std::optional<VisionPrefetch> prefetch = prefetch_in;
  const Value hosted = body->contains("hostedRequest") ? Value((*body)["hostedRequest"]) : Value(nullptr);
  // A paid answer closes its reservation even when its receipt no longer validates: it is settled
  // as failed with the reported cost, and the refusal comes after the commit.
  std::optional<AppError> refused;
  if (prefetch && hosted.is_object()) {
    try {
      validate(db, task, call, read_receipt(hosted));
    } catch (const AppError& e) {
      // A database failure says nothing about the receipt, so it ends the settlement without
      // marking the request as failed.
      if (e.code() == "DATABASE") throw;
      refused = e;
      prefetch.reset();
    }
  }
  const Value& cost_value = (*body).contains("cost") ? Value((*body)["cost"]) : Value(nullptr);
  std::uint32_t reserved_cost = 0;
  try {
    reserved_cost = static_cast<std::uint32_t>(json::get_uint(cost_value, 0xFFFFFFFFu, "u32"));
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
  // At most one of the two is non-zero. With 10 reserved, a report of 7 releases 3 and a report of
  // 12 adds 2. Without a report both stay 0.
  std::uint32_t release = 0, extra = 0;
  if (reported) {
    release = reserved_cost > *reported ? reserved_cost - *reported : 0;
    extra = *reported > reserved_cost ? *reported - reserved_cost : 0;
  }
  // The subtraction stops at 0, since an unsigned total smaller than the release would wrap
  // around.
  task.usage.costMinorUsd = add32(task.usage.costMinorUsd > release ? task.usage.costMinorUsd - release : 0, extra);
  task.elapsedMs = add64(task.elapsedMs, elapsed_ms);
  // Taken from the reservation and not from the task, whose turn counter may have advanced since.
  const Value round = (*body).contains("round") ? Value((*body)["round"]) : Value(nullptr);
  db.prepare("UPDATE model_usage SET cost_minor_usd=cost_minor_usd-?+? WHERE task_id=? AND request_id=?")
      .bind_all(static_cast<std::int64_t>(release), static_cast<std::int64_t>(extra), task.id,
                "turn-" + (round.is_number_integer() ? std::to_string(round.get<std::int64_t>()) : std::string("0")))
      .run();
  // Starts from the whole reservation body, so the settled step also carries the call ID,
  // fingerprint and receipt that replay() needs when it reads only the newest step.
  Ordered settled = *body;
  settled["status"] = prefetch ? "completed" : "failed";
  settled["prefetch"] = prefetch ? text(*prefetch) : Ordered(nullptr);
  settled["reportedCost"] = reported ? Ordered(*reported) : Ordered(nullptr);
  step_text(db, task.id, "vision_settled", settled, "视觉请求已结算；失败或取消后仍保留传输预算记录");
  // The notice is for hosted results that arrive while the task is stopped; a running task just
  // continues with its result.
  if (prefetch && hosted.is_object() && (task.state == "paused" || task.state == "interrupted")) {
    const std::string recovered = "照片分析结果已找回，可继续本次任务";
    task.reason = recovered;
    const Value& id = member_or_null(hosted, "requestId");
    step(db, task.id, "vision_result_recovered", Value{{"requestId", id}}, recovered);
  }
  // Only a cost above the reservation pauses the task, and only a running one, so a task that is
  // already stopped keeps its state. The extra cost is recorded either way.
  if (extra > 0 && task.state == "running")
    transition(db, task, "paused", "服务商报告的用量超出预留估算；已记录全部用量，请核对模型计量配置后重新委托");
  save(db, task);
  checkpoint(db, task);
  tx.commit();
  if (refused) throw *refused;
}

// Needs the reservation that reserve() committed. The request ID and the fingerprint must both
// match it, so neither a different request nor changed arguments can go out under it. The full
// validation is then repeated, because consent or photos may have changed since the reservation.
void before_dispatch(const store::Store& store, const std::string& task_id, const std::string& request_id,
                     const ToolCall& call) {
  store::Lease db = store.lease();
  store::Transaction tx(db);
  const Task task = load(db, task_id);
  const std::optional<Value> body = vision_recovery::reservation(db, task_id);
  if (!body) throw fixed("RECOVERY_ERROR", "分析请求记录不存在");
  const VisionReceipt receipt = read_receipt(member_or_null(*body, "hostedRequest"));
  if (receipt.requestId != request_id || member_or_null(*body, "fingerprint") != Value(call_fingerprint(call)))
    throw fixed("RECOVERY_ERROR", "分析请求记录不一致");
  validate(db, task, call, receipt);
  tx.commit();
}

// Works in two transactions with the provider call between them, so no lease is held while waiting
// on the network. It returns quietly when there is no reservation or when a withdrawal result is
// already recorded for the request.
void cancel_for_task(const store::Store& store, const providers::OpenAiProvider& bound, const std::string& task_id,
                     const providers::hosted_jobs::Timing& timing) {
  VisionReceipt receipt;
  {
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    const std::optional<Value> body = vision_recovery::reservation(db, task_id);
    if (!body) return;
    receipt = read_receipt(member_or_null(*body, "hostedRequest"));
    if (count(db,
              "SELECT COUNT(*) FROM agent_steps WHERE task_id=? AND kind='vision_cancel_result' AND "
              "json_extract(body_json,'$.requestId')=?",
              task_id, receipt.requestId) > 0)
      return;
    tx.commit();
  }
  std::string state = "unconfirmed";
  // If the account or model no longer matches the receipt, the provider is not contacted and
  // "unconfirmed" is recorded.
  if (bound.identity() == receipt.identity) {
    try {
      state = providers::hosted_jobs::cancel(bound, receipt.requestId, timing) ? "cancelled" : "already_sent";
    } catch (const AppError&) {
      state = "unconfirmed";  // the withdrawal's own failure is not reported
    }
  }
  store::Lease db = store.lease();
  store::Transaction tx(db);
  const Task task = load(db, task_id);
  // The task is read afresh because its state could change while no lease was held. The outcome is
  // recorded only for a task that is cancelled by now.
  if (task.state != "cancelled") throw fixed("RECOVERY_ERROR", "本次任务尚未取消");
  step(db, task_id, "vision_cancel_result", Value{{"requestId", receipt.requestId}, {"state", state}},
       "本地任务已停止，已记录排队撤回结果");
  tx.commit();
}

// Asks the provider about the original request without sending photos again. A completed answer
// goes through settle(); any other state only adds a query step and leaves the reservation open,
// so the query can be repeated and the reserved charges stay.
VisionRecoveryView query(const store::Store& store, const providers::OpenAiProvider& provider,
                         const std::string& project_id, const std::string& task_id,
                         const providers::hosted_jobs::Timing& timing) {
  const providers::OpenAiProvider bound = provider.bind_account();
  VisionReceipt receipt;
  ToolCall call;
  policy::RateCard card = policy::RateCard::LegacyConservative;
  {
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    const Task task = load(db, task_id);
    if (task.projectId != project_id) throw fixed("PERMISSION_DENIED", "无法查看这次分析");
    if (task.state != "interrupted" && task.state != "paused") throw fixed("TASK_BUSY", "请先暂停这次分析");
    const std::optional<Value> body = vision_recovery::reservation(db, task_id);
    if (!body) throw fixed("RECOVERY_ERROR", "这次分析没有可查询的记录，请联系支持");
    receipt = read_receipt(member_or_null(*body, "hostedRequest"));
    if (bound.identity() != receipt.identity) throw fixed("AUTH_CHANGED", "请使用原账户查询这次分析");
    const Value& call_id = member_or_null(*body, "callId");
    const ToolCall* pending =
        pending_call(task, [&](const ToolCall& c) { return call_id.is_string() && c.callId == call_id.get<std::string>(); });
    if (!pending) throw fixed("RECOVERY_ERROR", "未找到这次分析的待办操作");
    // Copied because the pointer leads into the task, which ends with this block, while the call
    // is needed after the provider has answered.
    call = *pending;
    if (member_or_null(*body, "fingerprint") != Value(call_fingerprint(call)))
      throw fixed("IDEMPOTENCY_CONFLICT", "分析记录与照片范围不一致");
    validate(db, task, call, receipt);
    const Value& card_name = member_or_null(*body, "rateCard");
    const std::optional<policy::RateCard> parsed =
        card_name.is_string() ? policy::parse_rate_card(card_name.get<std::string>()) : std::nullopt;
    // Checked before the provider is asked, because the cost of a completed answer could not be
    // worked out without a rate card.
    if (!parsed) throw contract_error("invalid value: " + json::describe(card_name) + ", expected a rate card");
    card = *parsed;
    tx.commit();
  }
  // Runs with no lease held, so the hook can take its own. An exception from it ends the query
  // before the provider is asked.
  if (context_check()) context_check()(store, task_id);
  const auto started = Clock::now();
  bound.require_capabilities(policy::TaskType::VisionObserve);
  const providers::hosted_jobs::HostedJobOutcome outcome =
      providers::hosted_jobs::query(bound, receipt.requestId, receipt.outputLimit, timing);
  // The account is bound anew and compared once more, so an answer is not stored if the user
  // switched accounts during the wait.
  if (provider.bind_account().identity() != receipt.identity) throw fixed("AUTH_CHANGED", "请使用原账户查询这次分析");
  const std::uint32_t images = receipt.prefetch.uploaded;
  using providers::hosted_jobs::JobState;
  if (outcome.state == JobState::Completed) {
    const providers::observation::Parsed parsed = providers::observation::parse(bound, outcome.result);
    // Only the photos this request sent count, each once; the others sent stay unobserved.
    VisionPrefetch result = receipt.prefetch;
    std::set<std::string> cached;
    for (const auto& [id, _] : result.observations) cached.insert(id);
    std::vector<std::string> sent;
    // Suppose versions exist for a, b and c, and a was already observed: b and c count as sent. If
    // the answer then holds b, b and d, the first b is kept, the repeat and d are skipped, and c
    // ends up in `dropped`.
    for (const ObservationVersion& v : result.image_versions)
      if (!cached.count(v.photo_id) && std::find(sent.begin(), sent.end(), v.photo_id) == sent.end())
        sent.push_back(v.photo_id);
    std::set<std::string> seen;
    for (const Value& o : parsed.observations["observations"]) {
      const std::string id = o["photo_id"].get<std::string>();
      if (std::find(sent.begin(), sent.end(), id) == sent.end() || !seen.insert(id).second) continue;
      result.observations.emplace_back(id, o);
    }
    result.dropped.clear();
    for (const std::string& id : sent)
      if (!seen.count(id)) result.dropped.push_back(id);
    result.tokens = parsed.tokens;
    result.cost_minor_usd = reported_cost(card, parsed.tokens, images);
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    if (seen.empty()) {
      // Paid for but of no use: the reservation is closed as failed with the reported cost.
      settle(result.cost_minor_usd, store, task_id, call, std::nullopt, elapsed);
      throw fixed("MODEL_UNAVAILABLE", "分析结果未包含本次照片，无法继续使用");
    }
    // settle() validates the receipt again and can throw after its commit; in that case the
    // reported cost is recorded but no completed view is returned.
    settle(result.cost_minor_usd, store, task_id, call, result, elapsed);
    return VisionRecoveryView{"completed", images};
  }
  const std::string state = outcome.state == JobState::Pending    ? "pending"
                            : outcome.state == JobState::Rejected ? "rejected"
                            : outcome.state == JobState::Expired  ? "expired"
                                                                  : "unknown";
  // The earlier lease was given up before the provider call, so the task is reloaded and validated
  // again before the state is written down.
  store::Lease db = store.lease();
  store::Transaction tx(db);
  const Task task = load(db, task_id);
  validate(db, task, call, receipt);
  step(db, task_id, "vision_result_query", Value{{"requestId", receipt.requestId}, {"state", state}},
       "已查询原分析状态，未重新发送照片");
  tx.commit();
  return VisionRecoveryView{state, images};
}

// A single hook for the process, empty until something is assigned through this reference; query()
// skips it while it is empty.
ContextCheck& context_check() {
  static ContextCheck installed;
  return installed;
}

}  // namespace halvesta::agent::vision
