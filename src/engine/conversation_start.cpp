/*
 * Widens a task's grant for a conversation, then ties the stored task to that conversation.
 * add_to_grant only edits the grant in memory, reading the model binding to decide which tools
 * fit; bind must follow, because it reads the finished grant's detail photos and writes on the
 * same lease. Both refuse by throwing AppError and undo nothing themselves, so the caller has to
 * drop its transaction on a throw.
 */
#include "engine/conversation_start.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "agent/store.h"
#include "base/json.h"
#include "creative_context/continuation_binding.h"
#include "policy/tool_registry.h"
#include "providers/conversation/tamsel_chat.h"

namespace halvesta::agent::engine::conversation_start {
namespace {

constexpr std::array<std::string_view, 3> kAccountTools = {"search_photographers", "get_photobook_structure",
                                                           "compare_photography_series"};

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

void add_to_grant(store::Lease& db, policy::TaskGrant& grant, const Task& task, const StartConversation& start,
                  bool canvas) {
  if (!start.detailPhotoIds.empty()) {
    const std::vector<std::string>& ids = start.detailPhotoIds;
    bool ok = ids.size() <= 4;
    // Each id must be in the task's scope and must not occur earlier in the list. For {a, b, a},
    // the search before index 2 finds a at index 0 instead of stopping at begin + 2, so the list
    // is refused.
    for (std::size_t i = 0; ok && i < ids.size(); ++i)
      ok = contains(task.allowedPhotoIds, ids[i]) && std::find(ids.begin(), ids.begin() + i, ids[i]) == ids.begin() + i;
    if (!ok) throw AppError("PERMISSION_DENIED", "精查仅可明确指定本次范围内的 1–4 张照片");
    grant.detailPhotoIds = ids;
    grant.tools.emplace_back("inspect_photo_detail");
  }
  const std::optional<model_binding::ModelIdentity> bound = model_binding::load(db, task.id);
  // A task with no stored binding counts as having no account, so it goes without the account
  // tools too.
  const bool account = bound && bound->accountId;
  for (const std::string& tool : policy::kExtendedTools) {
    if (tool == "inspect_photo_detail") continue;
    if (tool == "fork_creative_draft" && !canvas) continue;
    if (!account && std::find(kAccountTools.begin(), kAccountTools.end(), tool) != kAccountTools.end()) continue;
    grant.tools.push_back(tool);
  }
}

void bind(store::Lease& db, const policy::TaskGrant& grant, const Task& task,
          const std::optional<model_binding::ModelIdentity>& identity, const StartConversation& start, bool canvas) {
  if (!grant.detailPhotoIds.empty())
    step(db, task.id, "detail_inspection_permission",
         json::Value{{"photoIds", grant.detailPhotoIds}, {"policy", policy::task_scope::kDetailPolicy}},
         "用户明确允许本次指定照片精查");
  if (start.sourceBoard && !canvas) throw AppError("PERMISSION_DENIED", "共享项目的画布请在协作页面查看");
  tamsel_chat::check(task, identity, start.focusPhotoIds, start.allowQueuedRecovery);
  if (const std::optional<policy::BoardBaseline> baseline = policy::task_scope::baseline(db, task)) {
    json::Value scope = json::Value::array();
    for (const std::string& id : task.allowedPhotoIds) scope.push_back(id);
    // The scope travels as one JSON array that json_each unpacks, so one prepared statement serves
    // every node however many photos are allowed. Nodes without a string assetId are passed over;
    // an asset with no alias to an allowed photo yields 0 and refuses the start.
    const std::string scope_text = json::canonical(scope);
    auto st = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM asset_aliases WHERE asset_id=? AND photo_id IN (SELECT value FROM json_each(?)))");
    for (const json::Value& node : baseline->nodes) {
      const json::Value* asset = json::optional_member(node, "assetId");
      if (!asset || !asset->is_string()) continue;
      st.reset();
      st.bind(1, asset->get_ref<const std::string&>()).bind(2, scope_text);
      st.require_row();
      if (st.int64_at(0) == 0)
        throw AppError("PERMISSION_DENIED", "画布包含本次范围外的照片，请调整照片范围或画布选区");
    }
  }
  tamsel_chat::bind(db, task, identity, start.focusPhotoIds, start.allowQueuedRecovery);
  // After the conversation context: the earlier drafts the task may continue are those of its
  // conversation. A refusal fails the whole request, so no task remains.
  if (start.continuation) context::bind_continuation(db, task, *start.continuation);
}

}  // namespace halvesta::agent::engine::conversation_start
