/*
 * Refuses a tool call or a model round by throwing at the first rule it breaks. `validate_scope`
 * checks the call's arguments against the task, its grant and the database, while the two budget
 * methods work from the task's figures and the price estimate alone. `model_budget` prices a round
 * at the full `maxOutputTokens`; `output_limit` searches for a smaller size that fits, so it can
 * still find one where the first would refuse the cost.
 */
#include "policy/policy_gate.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "agent/budget.h"
#include "policy/pricing.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"

namespace halvesta::agent::policy {
namespace {

using budget::LimitKind;

AppError denied(const char* message) { return AppError("PERMISSION_DENIED", message); }

RateCard card(bool deepseek) { return deepseek ? RateCard::DeepSeekFlashPeak : RateCard::LegacyConservative; }

// Shows a complete argument object with real JSON nulls and the task's own project id, so that the
// caller can repeat it as it stands.
std::string list_photos_message(const std::string& project_id) {
  json::Ordered example = json::ordered_object(4);
  example["cursor"] = nullptr;
  example["limit"] = 100;
  example["project_id"] = project_id;
  example["status"] = nullptr;
  return "list_photos 参数不合法；status 仅允许 keep/reject/undecided 或 JSON null。首个分页可用以下完整参数：" +
         store::encode(example) + "。null 不加引号，不能写成字符串。";
}

// The photo ids the call names: `photo_ids`, else `ordered_photo_ids`, then each item's `photo_id`.
std::vector<std::string> named_photos(const json::Value& args) {
  // Elements that are not strings are skipped and duplicates are kept. `ordered_photo_ids` counts
  // only when `photo_ids` is not an array, while `items` is read in addition to either.
  std::vector<std::string> ids;
  const auto texts = [&](const json::Value& list) {
    for (const json::Value& e : list)
      if (e.is_string()) ids.push_back(e.get<std::string>());
  };
  const json::Value* photos = json::optional_member(args, "photo_ids");
  const json::Value* ordered = json::optional_member(args, "ordered_photo_ids");
  if (photos && photos->is_array()) texts(*photos);
  else if (ordered && ordered->is_array()) texts(*ordered);
  if (const json::Value* items = json::optional_member(args, "items"); items && items->is_array())
    for (const json::Value& item : *items)
      if (item.is_object())
        if (auto it = item.find("photo_id"); it != item.end() && it->is_string()) ids.push_back(it->get<std::string>());
  return ids;
}

}  // namespace

void PolicyGate::validate_scope(store::Lease& db, const Task& task, const ToolCall& call) {
  try {
    ToolRegistry::validate(call);
  } catch (const AppError& e) {
    // Only a validation failure of list_photos is reworded; other errors pass through unchanged.
    if (e.code() == "VALIDATION_ERROR" && call.name == "list_photos")
      throw AppError("VALIDATION_ERROR", list_photos_message(task.projectId));
    throw;
  }
  const TaskGrant grant = task_scope::require_tool(db, task, call.name);
  const json::Value& args = call.args;
  const json::Value* project = json::optional_member(args, "project_id");
  // A missing project id is refused, not filled in from the task.
  if (!project || !project->is_string() || project->get_ref<const std::string&>() != task.projectId)
    throw denied("工具不能访问其他项目");
  {
    auto st = db.prepare("SELECT COUNT(*) FROM projects WHERE id=? AND deleted_at IS NULL");
    st.bind(1, task.projectId);
    st.require_row();
    if (st.int64_at(0) != 1) throw denied("项目不可访问");
  }
  // The detail permission comes on top of the general photo checks below: an id must be in the
  // grant's `detailPhotoIds` and also pass those.
  if (call.name == "inspect_photo_detail") {
    const json::Value* photos = json::optional_member(args, "photo_ids");
    if (!photos || !photos->is_array()) throw denied("这张照片没有本次精查许可");
    for (const json::Value& e : *photos)
      if (!e.is_string() || std::find(grant.detailPhotoIds.begin(), grant.detailPhotoIds.end(),
                                      e.get_ref<const std::string&>()) == grant.detailPhotoIds.end())
        throw denied("这张照片没有本次精查许可");
  }
  const std::vector<std::string> ids = named_photos(args);
  if (!ids.empty()) {
    // One query finds the named photos that are not the project's (usually none); the ids are
    // then checked one by one, in order, with the same answers as a query per id.
    std::string list = "[";
    // Builds a JSON array such as ["a","b"] to bind as one parameter, so the SQL stays the same
    // for any number of ids. A length above 1 means that something already follows the bracket and
    // a comma is due.
    for (const std::string& id : ids) {
      if (list.size() > 1) list += ',';
      json::append_string(list, id);
    }
    list += ']';
    std::unordered_set<std::string> outside;
    auto st = db.prepare(
        "SELECT value FROM json_each(?) WHERE NOT EXISTS (SELECT 1 FROM photos WHERE id=json_each.value AND "
        "project_id=?)");
    st.bind(1, list).bind(2, task.projectId);
    while (st.step()) outside.insert(st.text_at(0));
    const std::unordered_set<std::string_view> allowed(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
    for (const std::string& id : ids) {
      // The task's own list is checked first, so an id that is both unlisted and foreign gets this
      // answer.
      if (!allowed.count(id)) throw denied("照片不在此任务授权范围");
      if (outside.count(id)) throw denied("照片不属于此项目");
    }
  }
  if (const json::Value* draft = json::optional_member(args, "draft_id")) {
    auto st = db.prepare("SELECT COUNT(*) FROM drafts WHERE id=? AND task_id=? AND project_id=? AND state='pending'");
    // A draft id that is not a string is bound as null. In SQL `id=NULL` matches no row, so the
    // count is 0 and the call is refused below.
    if (draft->is_string()) st.bind(1, draft->get_ref<const std::string&>());
    else st.bind(1, nullptr);
    st.bind(2, task.id).bind(3, task.projectId);
    st.require_row();
    if (st.int64_at(0) != 1) throw denied("草案不属于当前任务");
  }
}

void PolicyGate::model_budget(const Task& task, std::uint32_t in, std::uint32_t cost_ceiling, bool deepseek_card) {
  const Budget& b = task.budget;
  const Usage& u = task.usage;
  const std::uint32_t out = b.maxOutputTokens;
  // Widened before multiplying, since 32 bits would overflow above 4294967 seconds.
  const std::uint64_t time_limit = std::uint64_t{b.maxDurationSeconds} * 1000;
  // Asks for one more millisecond without wrapping at the maximum. With a limit of 60 seconds,
  // 59999 ms elapsed still passes and 60000 does not.
  const std::uint64_t next =
      task.elapsedMs == std::numeric_limits<std::uint64_t>::max() ? task.elapsedMs : task.elapsedMs + 1;
  if (next > time_limit) throw budget::exceeded(LimitKind::Time, task.elapsedMs, 1, time_limit, "model");
  if (u.modelTurns >= b.maxModelTurns) throw budget::exceeded(LimitKind::Rounds, u.modelTurns, 1, b.maxModelTurns, "model");
  // A round is refused once no tool call is left, even if it would have made none.
  if (u.toolCalls >= b.maxToolCalls) throw budget::exceeded(LimitKind::Steps, u.toolCalls, 1, b.maxToolCalls, "model");
  if (in > b.maxContextTokens) throw budget::exceeded(LimitKind::Context, 0, in, b.maxContextTokens, "model");
  const std::uint64_t used_tokens = std::uint64_t{u.inputEstimate} + u.outputEstimate;
  // The whole output allowance counts as asked for, because the real size is not known before the
  // round.
  const std::uint64_t asked = std::uint64_t{in} + out;
  if (used_tokens + asked > b.maxTotalTokens)
    throw budget::exceeded(LimitKind::Tokens, used_tokens, asked, b.maxTotalTokens, "model");
  // The round asks for no further images, so standing exactly at the limit passes.
  if (u.cloudImages > b.maxCloudImages)
    throw budget::exceeded(LimitKind::Images, u.cloudImages, 0, b.maxCloudImages, "model");
  const std::uint32_t est = pricing::estimate(task.providerId, card(deepseek_card), in, out);
  // The lower of the caller's ceiling and the task's own budget applies.
  const std::uint32_t limit = std::min(cost_ceiling, b.maxCostMinorUsd);
  if (std::uint64_t{u.costMinorUsd} + est > limit) throw budget::exceeded(LimitKind::Cost, u.costMinorUsd, est, limit, "model");
}

std::uint32_t PolicyGate::output_limit(const Task& task, std::uint32_t in, std::uint32_t cost_ceiling, bool deepseek_card) {
  const Budget& b = task.budget;
  // The estimate is 0 for other providers, so cost cannot narrow their output.
  if (task.providerId != "openai") return b.maxOutputTokens;
  const std::uint32_t limit = std::min(cost_ceiling, b.maxCostMinorUsd);
  // Stops at 0 when spending has reached the limit; the unsigned subtraction would otherwise wrap
  // to a huge allowance.
  const std::uint32_t remaining = limit > task.usage.costMinorUsd ? limit - task.usage.costMinorUsd : 0;
  const auto cost = [&](std::uint32_t out) { return pricing::estimate(task.providerId, card(deepseek_card), in, out); };
  // 128 tokens is the smallest output offered. If even that does not fit, the round is refused.
  if (cost(128) > remaining) throw budget::exceeded(LimitKind::Cost, task.usage.costMinorUsd, cost(128), limit, "model");
  if (b.maxOutputTokens <= 128) return 128;
  // Binary search that relies on the cost never falling as output grows. `lo` always fits, and
  // sizes above `hi` are too dear or over the budget's maximum. With 500 input tokens, 2 cents
  // left, a maximum of 4096 and the legacy card, the first middle, 2112, costs 3 cents, and the
  // search ends at 1500.
  std::uint32_t lo = 128, hi = b.maxOutputTokens;
  while (lo < hi) {
    // Rounds up so that the range shrinks each time: with 128 and 129 left, rounding down would
    // try 128 forever.
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (cost(mid) > remaining) hi = mid - 1;
    else lo = mid;
  }
  return lo;
}

}  // namespace halvesta::agent::policy
