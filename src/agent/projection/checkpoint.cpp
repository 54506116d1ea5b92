/*
 * Gathers what a task looks like now and appends it as one row, reading and inserting on the
 * caller's lease and opening no transaction of its own. The steps, the bindings and the call ids
 * are read first. The context object is then built by hand as text, so that the protocol can be
 * spliced in without being held as a parsed value. The insert comes last, so an exception from any
 * earlier read or encoding leaves no row behind.
 */
#include "agent/projection/checkpoint.h"

#include <optional>
#include <string>

#include "agent/store.h"
#include "base/json_check.h"
#include "creative_context/binding/creative.h"
#include "memory/scope/memory_scope.h"
#include "policy/binding/model_binding.h"
#include "policy/binding/task_scope.h"
#include "providers/conversation/tamsel_chat.h"
#include "vision/reservations/vision_recovery.h"

namespace halvesta::agent {

void checkpoint(store::Lease& db, const Task& task) {
  // The protocol is by far the largest member: the bodies that are already canonical text (as
  // `step` writes them) are passed on as they are, the others parsed and written again.
  std::string protocol = "[";
  {
    // Id order keeps the model and tool steps in their sequence. The statement lives in its own
    // block, so it is gone before the bindings are read.
    auto st = db.prepare("SELECT kind,body_json FROM agent_steps WHERE task_id=? AND kind IN('model','tool') ORDER BY id");
    st.bind(1, task.id);
    while (st.step()) {
      std::string body = st.text_at(1);
      // A body with extra spaces or unsorted keys takes this slower path. One that does not parse
      // throws here and ends the checkpoint.
      if (!json::is_canonical(body)) body = canonical_text(parse<json::Value>(body));
      // A size above 1 means an element already follows the bracket, so two steps give
      // `[{...},{...}]` and no steps give `[]`.
      if (protocol.size() > 1) protocol += ',';
      protocol += R"({"body":)";
      protocol += body;
      protocol += R"(,"kind":)";
      json::append_string(protocol, st.text_at(0));
      protocol += '}';
    }
    protocol += ']';
  }
  const json::Value conversation = tamsel_chat::binding(db, task.id);
  const json::Value creative = creative::binding(db, task);
  const json::Value grant = task_scope::binding(db, task);
  const std::optional<memory_scope::Binding> memory = memory_scope::load(db, task.id);
  const std::optional<model_binding::ModelIdentity> identity = model_binding::load(db, task.id);
  json::Value calls = json::Value::array();
  {
    auto st = db.prepare("SELECT call_id FROM tool_calls WHERE task_id=? ORDER BY rowid");
    st.bind(1, task.id);
    while (st.step()) calls.push_back(st.text_at(0));
  }
  const json::Value vision = vision_recovery::binding(db, task.id);

  // The twenty members in ascending order of their names, each value in canonical form.
  const bool openai = task.providerId == "openai";
  const auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  std::string context = "{";
  // This only appends and never sorts, so the calls below fix the member order. A new member has
  // to be inserted at its sorted place.
  const auto member = [&](std::string_view key, const json::Value& v) {
    if (context.size() > 1) context += ',';
    json::append_string(context, key);
    context += ':';
    context += canonical_text(v);
  };
  member("allowedPhotoIds", task.allowedPhotoIds);
  member("answer", text_or_null(task.answer));
  member("authorMemoryBinding", memory ? memory_scope::value(*memory) : json::Value(nullptr));
  member("baseRevision", task.baseRevision);
  member("conversationBinding", conversation);
  member("creativeBinding", creative);
  member("finalDraftIds", task.finalDraftIds);
  member("goal", task.goal);
  member("memoryRevision", task.memoryRevision);
  // A bound identity wins. Without one the value is "unbound" for openai and "metadata-mock-1" for
  // every other provider id.
  member("modelId", identity ? identity->modelId : openai ? "unbound" : "metadata-mock-1");
  member("modelIdentity", identity ? json::Value(model_binding::text(*identity)) : json::Value(nullptr));
  member("pending", task.pending ? value(*task.pending) : json::Value(nullptr));
  member("projectId", task.projectId);
  member("promptVersion", openai ? "m3-openai-17" : "m2-mock-2");
  // The protocol is already JSON text. Passing it through `member` would store it as one quoted
  // string instead of an array.
  context += R"(,"protocol":)";
  context += protocol;
  member("providerId", task.providerId);
  member("question", text_or_null(task.question));
  member("selectedPhotoIds", task.selectedPhotoIds);
  member("taskGrantBinding", grant);
  member("visionReceiptBinding", vision);
  context += '}';
  const std::string calls_text = canonical_text(calls);
  const std::string budget_text = canonical_text(
      json::Value{{"elapsedMs", task.elapsedMs}, {"limits", value(task.budget)}, {"usage", value(task.usage)}});

  db.prepare(
        "INSERT INTO agent_checkpoints(task_id,state,context_json,completed_calls_json,budget_json,created_at) "
        "VALUES(?,?,?,?,?,?)")
      .bind_all(task.id, task.state, context, calls_text, budget_text, store::timestamp())
      .run();
}

}  // namespace halvesta::agent
