// The preference tools: reading the evidence-backed hypotheses of the project (or, for a task
// allowed to, the confirmed ones of the user's other local projects), and proposing a preference
// that quotes the user's own words. A proposal is a step of the task, never memory.
#include <algorithm>

#include "agent/contract_read.h"
#include "agent/store.h"
#include "providers/conversation/tamsel_chat.h"
#include "tools/branches.h"

namespace halvesta::agent::tools {
namespace {

using json::Value;

// The list and its elements are read inside one contract_read call, so a failure at any element
// yields no partial list.
std::vector<std::int64_t> message_ids_arg(const Value& args) {
  return contract_read([&] {
    const Value& list = json::get_array(json::required_member(args, "message_ids"));
    std::vector<std::int64_t> out;
    for (const Value& id : list) out.push_back(json::get_int64(id));
    return out;
  });
}

}  // namespace

// Scope "global_confirmed" is answered by the author hook alone; any other scope takes the
// project-local path. Hypotheses come from the hooks in Branches, and this function only limits
// and shapes the reply.
Value retrieve_preferences(store::Lease& db, const Task& task, const Value& args, const Branches& plugged) {
  const std::optional<std::uint64_t> asked = count_arg(args, "limit");
  // Five without a limit, ten at most: 25 becomes 10. The minimum is taken in 64 bits before the
  // cast, so a huge number cannot be cut to a small one.
  const std::size_t limit = asked ? static_cast<std::size_t>(std::min<std::uint64_t>(*asked, 10)) : 5;
  if (text_arg(args, "scope") == "global_confirmed") {
    if (!plugged.retrievable_author) throw AppError("NOT_IMPLEMENTED", "此版本尚不能执行工具 retrieve_preferences");
    const Value author = plugged.retrievable_author(db, task, limit);
    return {{"human_facts", Value::array()},
            {"hypotheses", author.value("hypotheses", Value::array())},
            {"mode", author.value("mode", Value(nullptr))},
            {"notice", author.value("notice", Value(nullptr))}};
  }
  // Both hooks are required together, since retrieval without the filter would return hypotheses
  // not yet narrowed to this task.
  if (!plugged.retrievable_for_goal || !plugged.filter_for_task)
    throw AppError("NOT_IMPLEMENTED", "此版本尚不能执行工具 retrieve_preferences");
  Value retrieval = plugged.retrievable_for_goal(db, task.projectId, task.goal, limit);
  // Edits `retrieval` in place, so it has to run before the hypotheses are taken out below.
  plugged.filter_for_task(db, task, retrieval);
  Value facts = Value::array();
  for (const PhotoSummary& p : photos(db, task)) {
    // The limit applies to the facts separately from the hypotheses. photos() lists the highest
    // ratings first, so those fill the list before unrated photos that only have a note.
    if (facts.size() >= limit) break;
    if (p.rating > 0 || !p.note.empty()) facts.push_back(to_json(p));
  }
  return {{"human_facts", facts},
          {"hypotheses", retrieval.value("hypotheses", Value::array())},
          {"mode", "evidence_backed_project_local"},
          {"notice", "假设来自人工证据的确定性推断，附证据 ID；纠正后不再检索。Agent 草案不计为证据"}};
}

Value propose_preference(store::Lease& db, const Task& task, const Value& args) {
  const std::optional<tamsel_chat::ConversationContext> context = tamsel_chat::load(db, task.id);
  // A task without a conversation context cannot propose anything; the owner stored in the
  // proposal comes from that context.
  if (!context) throw AppError("PERMISSION_DENIED", "请在当前对话中提出记忆建议");
  const std::vector<std::int64_t> message_ids = message_ids_arg(args);
  Value sources = Value::array();
  // Accepts only what the user said in this very task. A question written by request_feedback has
  // another kind and cannot serve as a source.
  auto st = db.prepare(
      "SELECT id,body,created_at FROM task_messages WHERE id=? AND task_id=? AND kind IN('user_goal','clarification_answer')");
  for (const std::int64_t id : message_ids) {
    st.reset();
    st.bind(1, id).bind(2, task.id);
    if (!st.step()) throw AppError("PERMISSION_DENIED", "记忆建议需要引用当前用户的说明");
    // The quotation is the stored message body, not text from the arguments, so the model can
    // choose a message but not reword it.
    sources.push_back({{"createdAt", st.text_at(2)}, {"messageId", st.int64_at(0)}, {"text", st.text_at(1)}});
  }
  const std::vector<std::string> photo_ids = strings_arg(args, "photo_ids");
  // One photo outside the grant rejects the whole proposal. An empty list passes, as photos are
  // optional evidence next to the quoted messages.
  for (const std::string& id : photo_ids)
    if (std::find(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end(), id) == task.allowedPhotoIds.end())
      throw AppError("PERMISSION_DENIED", "记忆证据照片超出本次范围");
  const std::string id = store::id();
  const Value proposal = {{"applicability", text_arg(args, "applicability")},
                          {"createdAt", store::timestamp()},
                          {"id", id},
                          {"owner", context->owner ? Value(*context->owner) : Value(nullptr)},
                          {"photoIds", photo_ids},
                          {"sources", sources},
                          {"statement", text_arg(args, "statement")}};
  // Reached only after every message and photo has passed. The id was made beforehand so that the
  // recorded step and the reply carry the same one.
  step(db, task.id, "preference_proposal", proposal, "有一条偏好建议等待确认");
  return {{"proposalId", id}, {"requiresHumanConfirmation", true}, {"savedAsMemory", false}};
}

}  // namespace halvesta::agent::tools
